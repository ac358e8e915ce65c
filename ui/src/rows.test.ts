import { describe, expect, it } from 'vitest';
import { restartWarning, rowControl, type RowInput } from './rows';

const base: RowInput = {
  tool: 'codex',
  installed: true,
  active: false,
  keySuffix: 'abcd',
  busy: false,
  switching: false,
  canInstall: false,
  installBusy: false,
};

describe('row control', () => {
  it.each<[string, Partial<RowInput>, object]>([
    ['installed, no own key, off: Add key with the Codex hint', { keySuffix: null }, { kind: 'add-key', tooltip: 'no_key_codex' }],
    ['the Claude row names its own plan', { tool: 'claude', keySuffix: null, canInstall: true }, { kind: 'add-key', tooltip: 'no_key_claude' }],
    ['Add key waits while busy', { keySuffix: null, busy: true }, { kind: 'add-key', disabled: true }],
    ['on without its own key keeps the switch', { keySuffix: null, active: true }, { kind: 'switch', on: true, label: 'switch_off' }],
    ['not installed with an installer: Install', { tool: 'claude', installed: false, canInstall: true }, { kind: 'install', label: 'install_claude_cta', disabled: false }],
    ['Install while the installer runs', { tool: 'claude', installed: false, canInstall: true, installBusy: true }, { kind: 'install', label: 'install_claude_busy', disabled: true }],
    ['not installed, no key, with an installer: Install, not Add key', { tool: 'claude', installed: false, keySuffix: null, canInstall: true }, { kind: 'install' }],
    ['Codex not installed: an unavailable, disabled switch', { installed: false }, { kind: 'switch', unavailable: true, disabled: true, tooltip: 'tool_not_installed' }],
    ['Codex not installed and no key: still the unavailable switch', { installed: false, keySuffix: null }, { kind: 'switch', unavailable: true }],
    ['off: label asks to switch on, no tooltip', {}, { kind: 'switch', on: false, label: 'switch_on', tooltip: null, disabled: false, unavailable: false }],
    ['switching shows its tooltip', { switching: true, busy: true }, { kind: 'switch', switching: true, tooltip: 'switching', disabled: true }],
  ])('%s', (_name, input, expected) => {
    expect(rowControl({ ...base, ...input })).toMatchObject(expected);
  });
});

describe('restart warning', () => {
  it.each([
    [null, true, []],
    ['codex', false, ['restart_codex']],
    ['codex', true, ['restart_codex', 'codex_chatgpt_parked']],
    ['claude', true, ['restart_claude_code']],
  ] as const)('hint %s, parked %s', (hint, parked, keys) => {
    expect(restartWarning(hint, parked)).toEqual(keys);
  });
});
