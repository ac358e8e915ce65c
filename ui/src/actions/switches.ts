// The switch rows, the installer panel, the drift notice and the repair banners.
import { call, type Tool } from '../bridge';
import { guideHref, repairFailures, repairKinds } from '../banners';
import type { Core } from '../core';
import { toggleCommand } from '../rows';
import { SITE } from '../site';

export function switchActions(core: Core) {
  return {
    // What a click on a tool's switch does; the tray items do the same. While another switch,
    // key save or sign-out runs, the status it would flip is about to change: it does nothing.
    async toggleTool(tool: Tool): Promise<void> {
      const { appStatus, effectiveConfig, busy } = core.get();
      if (!appStatus || !effectiveConfig || !appStatus[tool].installed || busy) return;
      const turnOn = !appStatus[tool].active;
      core.set({ busy: true, switchingTool: tool, errorText: null });
      try {
        const cmd = toggleCommand(tool, turnOn);
        if (cmd === 'switch_codex_on' || cmd === 'switch_claude_on') await call(cmd, { baseUrl: effectiveConfig.base_url });
        else await call(cmd, {});
        core.set({ restartHint: turnOn ? tool : null });
        const loaded = await core.loadStatus();
        if (loaded) await core.runConnectionTest(loaded.status, loaded.config);
        if (tool === 'codex') void core.detectStaleAuth();
      } catch (e) {
        core.failMapped(e);
      } finally {
        core.set({ busy: false, switchingTool: null });
      }
    },

    async openInstallPanel(): Promise<void> {
      try {
        const plan = await call('claude_install_plan', {});
        if (!plan.supported) {
          core.set({ errorText: { as: 'text', key: 'install_claude_unsupported' } });
          return;
        }
        core.set({ installCommand: plan.command, installLog: [], installPhase: 'confirm' });
      } catch (e) {
        core.fail(e);
      }
    },

    async runInstaller(): Promise<void> {
      if (core.get().installPhase === 'running') return;
      core.set({ installLog: [], installRegionBlocked: false, installPhase: 'running' });
      try {
        await call('install_claude_code', {});
      } catch (e) {
        core.fail(e);
        core.set({ installPhase: 'error' });
      }
    },

    closeInstallPanel(): void {
      core.set({ installPhase: 'idle', installLog: [], installRegionBlocked: false });
    },

    openGuide(): void {
      call('plugin:opener|open_url', { url: guideHref(SITE, core.get().lang) }).catch(() => {});
    },

    async fixEnvConflicts(): Promise<void> {
      const { envConflicts, envFixing } = core.get();
      if (envConflicts.length === 0 || envFixing) return;
      core.set({ envFixing: true });
      try {
        await call('fix_env_conflicts', { conflicts: [...envConflicts] });
        core.set({ envConflicts: [] });
        core.flash('envFixSuccess', true, false, 4000);
      } catch (e) {
        console.error('fix_env_conflicts failed:', e);
        core.failWith('env_conflict_fix_failed', e);
      } finally {
        core.set({ envFixing: false });
      }
    },

    async fixStaleAuth(): Promise<void> {
      const { staleAuth, staleAuthFixing } = core.get();
      if (!staleAuth || staleAuthFixing) return;
      core.set({ staleAuthFixing: true });
      try {
        const { backupPath } = await call('fix_stale_codex_auth', {});
        core.set({ staleAuth: null });
        if (typeof backupPath === 'string' && backupPath !== '') core.flash('staleAuthFixSuccess', true, false, 4000);
      } catch (e) {
        console.error('fix_stale_codex_auth failed:', e);
        core.failWith('stale_auth_fix_failed', e);
      } finally {
        core.set({ staleAuthFixing: false });
      }
    },

    async repairHealth(): Promise<void> {
      const { healthFindings, healthRepairing } = core.get();
      const kinds = repairKinds(healthFindings);
      if (kinds.length === 0 || healthRepairing) return;
      core.set({ healthRepairing: true });
      try {
        const failures = repairFailures(await call('health_repair', { kinds }));
        if (failures) core.failWith('health_fix_failed', failures);
        else core.flash('healthSuccessText', 'health_fix_success', null, 4000);
        void core.checkHealth();
      } catch (e) {
        console.error('health_repair failed:', e);
        core.failWith('health_fix_failed', e);
      } finally {
        core.set({ healthRepairing: false });
      }
    },

    // The notice goes at once; the status the command returns follows.
    async dismissDrift(): Promise<void> {
      core.set((s) => (s.appStatus ? { appStatus: { ...s.appStatus, drift_recovered_tools: [] } } : {}));
      try {
        core.set({ appStatus: await call('dismiss_drift_notice', {}) });
      } catch (e) {
        console.error('dismiss_drift_notice failed:', e);
      }
    },

    dismissEnvConflicts: () => core.set({ envConflictsDismissed: true }),
    dismissStaleAuth: () => core.set({ staleAuthDismissed: true }),
    dismissHealth: () => core.set({ healthDismissed: true }),
  };
}
