// Sign-in and key entry: the browser sign-in and its poll, the paste form and the key save.
import { call } from '../bridge';
import type { Core } from '../core';
import { startPolling } from '../signin';
import type { LoginTicket, Tool } from '../bridge';

export function keyActions(core: Core) {
  // A page that does not open leaves its address on the card, to be opened by hand.
  function openInBrowser(ticket: LoginTicket): void {
    call('plugin:opener|open_url', { url: ticket.connect_url }).then(
      () => {
        if (core.get().loginTicket === ticket) core.set({ loginOpenFailed: false });
      },
      (e) => {
        console.warn('open_url failed:', e);
        if (core.get().loginTicket === ticket) core.set({ loginOpenFailed: true });
      },
    );
  }

  async function approved(vendors: Tool[]): Promise<void> {
    // Usage and probe answers asked for the old account must not land on the new one.
    core.gate.newAccount();
    core.set({ loginTicket: null, pasteOpen: false, loginMessage: vendors.length === 0 ? 'signed_in_no_plan' : null });
    if (await core.loadStatus()) await core.refreshUsage();
  }

  return {
    // One sign-in start at a time: a second click would open a second page with a code that no longer counts.
    async startSignIn(): Promise<void> {
      const s = core.get();
      if (s.busy || s.signingIn) return;
      core.set({ errorText: null, loginMessage: null, loginOpenFailed: false, signingIn: true });
      try {
        const ticket = await call('login_start', { locale: s.lang });
        core.set({ loginTicket: ticket });
        openInBrowser(ticket);
      } catch (e) {
        core.failMapped(e);
      } finally {
        core.set({ signingIn: false });
      }
    },

    reopenSignIn(): void {
      const ticket = core.get().loginTicket;
      if (ticket) openInBrowser(ticket);
    },

    cancelSignIn(): void {
      core.set({ loginTicket: null });
      call('login_cancel', {}).catch(() => {});
    },

    // Polls for whichever ticket is current; a new ticket, or none, stops the previous sequence.
    // Gives the stopper for when the view goes away.
    followSignIn(): () => void {
      let current: LoginTicket | null = null;
      let stop = () => {};
      const follow = () => {
        const ticket = core.get().loginTicket;
        if (ticket === current) return;
        stop();
        stop = () => {};
        current = ticket;
        if (!ticket) return;
        stop = startPolling(ticket, {
          poll: () => call('login_poll', {}),
          message: (loginMessage) => core.set({ loginMessage }),
          expired: () => core.set({ loginTicket: null, loginMessage: 'sign_in_expired' }),
          approved: (vendors) => void approved(vendors),
        });
      };
      follow();
      const off = core.subscribe(follow);
      return () => {
        off();
        stop();
      };
    },

    setKeyInput(keyInput: string): void {
      core.set({ keyInput });
    },

    openKeyEntry(): void {
      core.set({ pasteOpen: true });
    },

    cancelKeyEntry(): void {
      core.set({ keyInput: '', pasteOpen: false });
    },

    async saveKey(): Promise<void> {
      const s = core.get();
      const key = s.keyInput.trim();
      if (!key || !s.effectiveConfig || s.busy) return;
      const baseUrl = s.effectiveConfig.base_url;
      core.gate.newAccount();
      core.set({ busy: true, errorText: null, probe: null });
      try {
        const { vendor } = await call('validate_and_save_api_key', { baseUrl, key });
        core.set({ savedVendor: vendor, keyInput: '', pasteOpen: false });
        await call('refresh_remote_config', {}).catch(() => {});
        await core.loadStatus();
        const fresh = core.gate.begin('probe', true);
        const probe = await call('test_connection', { baseUrl });
        if (fresh()) core.set({ probe });
        await core.refreshUsage();
      } catch (e) {
        core.failMapped(e);
      } finally {
        core.set({ busy: false });
      }
    },
  };
}
