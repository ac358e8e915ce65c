// What a switch row shows, derived from the status alone so the row component only draws.
import type { Tool } from './bridge';
import type { TextKey } from './texts';

export type RowInput = {
  tool: Tool;
  installed: boolean;
  active: boolean;
  keySuffix: string | null;
  busy: boolean;
  switching: boolean;
  // Only the Claude Code row can offer its installer.
  canInstall: boolean;
  installBusy: boolean;
};

export type RowControl =
  | { kind: 'add-key'; tooltip: TextKey; disabled: boolean }
  | { kind: 'install'; label: TextKey; disabled: boolean }
  | {
      kind: 'switch';
      on: boolean;
      label: TextKey;
      tooltip: TextKey | null;
      disabled: boolean;
      unavailable: boolean;
      switching: boolean;
    };

export function rowControl(r: RowInput): RowControl {
  const on = r.active;
  if (r.installed && !r.keySuffix && !on) {
    return { kind: 'add-key', tooltip: r.tool === 'claude' ? 'no_key_claude' : 'no_key_codex', disabled: r.busy };
  }
  if (!r.installed && r.canInstall) {
    return { kind: 'install', label: r.installBusy ? 'install_claude_busy' : 'install_claude_cta', disabled: r.installBusy };
  }
  return {
    kind: 'switch',
    on,
    label: on ? 'switch_off' : 'switch_on',
    tooltip: !r.installed ? 'tool_not_installed' : r.switching ? 'switching' : null,
    disabled: !r.installed || r.busy,
    unavailable: !r.installed,
    switching: r.switching,
  };
}

// The command that flips a tool, and whether it takes the gateway address.
export function toggleCommand(tool: Tool, turnOn: boolean) {
  if (tool === 'codex') return turnOn ? ('switch_codex_on' as const) : ('switch_codex_off' as const);
  return turnOn ? ('switch_claude_on' as const) : ('switch_claude_off' as const);
}

// The warning after a switch-on: which texts, in order, joined by a space.
export function restartWarning(hint: Tool | null, chatgptParked: boolean): TextKey[] {
  if (!hint) return [];
  if (hint === 'codex') return chatgptParked ? ['restart_codex', 'codex_chatgpt_parked'] : ['restart_codex'];
  return ['restart_claude_code'];
}
