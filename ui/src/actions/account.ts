// The header (name, avatar, sign-out, token name), the plan flips, the diagnostics panel, help
// and updates.
import { AVATAR_MAX_BYTES, byteList, nameValue } from '../account';
import { call, failureText } from '../bridge';
import type { Core } from '../core';
import { savePlanFlips, toggledFlips } from '../planFlips';
import { SITE } from '../site';

const COPIED_MS = 1500;
const ARMED_MS = 4000;
const CONFIRM_MS = 8000;
export const UPDATE_CHECK_MS = 86_400_000;

function pngUrl(bytes: ArrayBuffer | Uint8Array): string {
  return URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'image/png' }));
}

// Copies through a hidden text field and the page's copy command, for a web view whose
// clipboard refuses; gives whether the copy happened.
export function legacyCopyToClipboard(text: string): boolean {
  let field: HTMLTextAreaElement | null = null;
  try {
    field = document.createElement('textarea');
    field.value = text;
    field.readOnly = true;
    Object.assign(field.style, { position: 'fixed', top: '0', left: '0', opacity: '0', pointerEvents: 'none' });
    document.body.appendChild(field);
    field.focus();
    field.select();
    return document.execCommand('copy');
  } catch (e) {
    console.error('legacyCopyToClipboard threw:', e);
    return false;
  } finally {
    field?.remove();
  }
}

export function accountActions(core: Core) {
  let confirmTimer: ReturnType<typeof setTimeout> | undefined;

  function showAvatar(url: string | null): void {
    const old = core.get().avatarUrl;
    if (old) URL.revokeObjectURL(old);
    core.set({ avatarUrl: url });
  }

  return {
    openName(): void {
      core.set((s) => ({ nameDraft: s.displayName ?? '', editingName: true }));
    },

    setNameDraft(nameDraft: string): void {
      core.set({ nameDraft });
    },

    // Escape: the field closes and nothing is stored.
    cancelName(): void {
      core.set({ editingName: false, nameDraft: '' });
    },

    // Runs once per close of the field (the field sees to that). A failure shows in the error
    // line and the button goes back to the name that is stored.
    async commitName(draft: string): Promise<void> {
      const before = core.get().displayName;
      const name = nameValue(draft);
      core.set({ displayName: name, editingName: false });
      try {
        await call('set_display_name', { name });
      } catch (e) {
        console.error('set_display_name failed:', e);
        if (core.get().displayName === name) core.set({ displayName: before });
        core.fail(e);
      }
    },

    async uploadAvatar(file: File): Promise<void> {
      if (file.size > AVATAR_MAX_BYTES) return core.failText('avatar_error');
      try {
        const buffer = await file.arrayBuffer();
        await call('set_avatar', { bytes: byteList(buffer) });
        showAvatar(pngUrl(buffer));
      } catch (e) {
        console.error('set_avatar failed:', e);
        core.failText('avatar_error');
      }
    },

    async removeAvatar(): Promise<void> {
      try {
        await call('clear_avatar', {});
        showAvatar(null);
      } catch (e) {
        console.error('clear_avatar failed:', e);
      }
    },

    async copyTokenName(): Promise<void> {
      const name = core.get().usageSummary?.token_name;
      if (!name) return;
      try {
        await navigator.clipboard.writeText(name);
        core.flash('tokenNameCopied', true, false, COPIED_MS);
      } catch (e) {
        console.error('clipboard write failed:', e);
      }
    },

    // First click arms for 4 s; a second click within them signs out.
    async signOut(): Promise<void> {
      const s = core.get();
      if (s.signingOut) return;
      if (!s.signOutArmed) return core.flash('signOutArmed', true, false, ARMED_MS);
      core.unflash('signOutArmed', false);
      core.set({ signingOut: true, busy: true, errorText: null });
      try {
        try {
          await call('sign_out', {});
          core.gate.newAccount();
          core.set({ pasteOpen: false, restartHint: null, usageSummary: null, probe: null });
        } catch (e) {
          core.failMapped(e);
        }
        // Also after a failure: a tool switched off before the failing step stays off.
        await core.loadStatus();
      } finally {
        core.set({ signingOut: false, busy: false });
      }
    },

    togglePlanFlip(planId: number): void {
      const flippedPlans = toggledFlips(core.get().flippedPlans, planId);
      savePlanFlips(flippedPlans);
      core.set({ flippedPlans });
    },

    openHelp(): void {
      const url = `https://${SITE}/${core.get().lang}/help`;
      call('plugin:opener|open_url', { url }).catch((e) => console.error('open_url failed:', e));
    },

    async loadDiagnostics(): Promise<void> {
      try {
        const diagnosticText = await call('diagnostic_dump', {});
        core.set({ diagnosticText });
      } catch (e) {
        console.error('diagnostic_dump invoke failed:', e);
        core.failWith('copy_diagnostic_failed_collect', e);
      }
    },

    closeDiagnostics(): void {
      core.unflash('diagnosticCopied', false);
      core.set({ diagnosticText: null });
    },

    async copyDiagnostics(): Promise<void> {
      const text = core.get().diagnosticText;
      if (!text) return;
      try {
        await navigator.clipboard.writeText(text);
      } catch (e) {
        console.error('diagnostic copy via clipboard API failed:', e);
        if (!legacyCopyToClipboard(text)) return;
      }
      core.flash('diagnosticCopied', true, false, COPIED_MS);
    },

    // The update check at start and every 24 hours; gives the stopper. An offer, once made,
    // stays: a later check that finds nothing leaves it.
    startUpdateChecks(): () => void {
      let live = true;
      const check = () =>
        call('plugin:updater|check', {}).then(
          (update) => {
            if (live && update) core.set({ availableUpdate: update });
          },
          (e) => console.warn('update check failed:', failureText(e)),
        );
      void check();
      const timer = setInterval(check, UPDATE_CHECK_MS);
      return () => {
        live = false;
        clearInterval(timer);
        clearTimeout(confirmTimer);
      };
    },

    // The pill's click: the install button stands for 8 s unless an install starts.
    confirmUpdate(): void {
      clearTimeout(confirmTimer);
      core.set({ updateConfirm: true });
      confirmTimer = setTimeout(() => {
        if (!core.get().installingUpdate) core.set({ updateConfirm: false });
      }, CONFIRM_MS);
    },

    async installUpdate(): Promise<void> {
      const { availableUpdate, installingUpdate } = core.get();
      if (!availableUpdate || installingUpdate) return;
      clearTimeout(confirmTimer);
      core.set({ installingUpdate: true });
      try {
        await call('plugin:updater|download_and_install', { handle: availableUpdate.handle });
        await call('plugin:process|restart', {});
      } catch (e) {
        console.error('update install failed:', failureText(e));
        core.set({ installingUpdate: false, updateConfirm: false });
      }
    },
  };
}
