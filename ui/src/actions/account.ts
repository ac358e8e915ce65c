// The header (name, avatar, sign-out, token name), the diagnostics panel, help and updates.
import type { Core } from '../core';

export function accountActions(core: Core) {
  void core;
  return {
    // The update check at start and every 24 hours; gives the stopper.
    startUpdateChecks(): () => void {
      return () => {};
    },
  };
}
