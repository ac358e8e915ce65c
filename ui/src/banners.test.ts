import { describe, expect, it } from 'vitest';
import { driftToolKeys, healthCaveat, healthKindLabel, repairFailures, repairKinds, staleAuthSource } from './banners';

describe('health kind label', () => {
  it.each([
    ['proxy_down', { key: 'health_kind_proxy_down' }],
    ['proxy_foreign', { key: 'health_kind_proxy_foreign' }],
    ['remote_url_override', { key: 'health_kind_remote_url_override' }],
    ['untrusted_cached_base_url', { key: 'health_kind_untrusted_cached_base_url' }],
    ['disk_full', { raw: 'disk_full' }],
    ['toString', { raw: 'toString' }],
    ['__proto__', { raw: '__proto__' }],
    ['', { raw: '' }],
  ])('%s', (kind, label) => {
    expect(healthKindLabel(kind)).toEqual(label);
  });
});

const f = (kind: string, fixable: boolean) => ({ kind, detail: `${kind} detail`, fixable });

describe('kinds sent for repair', () => {
  it.each([
    ['one kind found twice goes once', [f('proxy_down', true), f('proxy_down', true)], ['proxy_down']],
    ['first-seen order', [f('b', true), f('a', true), f('b', true)], ['b', 'a']],
    ['only fixable ones', [f('remote_url_override', false), f('untrusted_cached_base_url', true)], ['untrusted_cached_base_url']],
    ['a kind fixable in one finding only', [f('x', false), f('x', true)], ['x']],
    ['nothing fixable', [f('remote_url_override', false)], []],
  ])('%s', (_name, findings, kinds) => {
    expect(repairKinds(findings)).toEqual(kinds);
  });
});

describe('repair failure text', () => {
  it.each([
    ['all ok', [{ kind: 'proxy_down', ok: true, detail: 'listening' }], null],
    ['none', [], null],
    ['one failed', [{ kind: 'proxy_foreign', ok: false, detail: 'port taken' }], 'proxy_foreign (port taken)'],
    [
      'failed ones only, joined',
      [
        { kind: 'a', ok: false, detail: 'x' },
        { kind: 'b', ok: true, detail: 'y' },
        { kind: 'c', ok: false, detail: '' },
      ],
      'a (x); c ()',
    ],
  ])('%s', (_name, outcomes, text) => {
    expect(repairFailures(outcomes)).toBe(text);
  });
});

describe('banner texts', () => {
  it.each([
    [[f('a', true)], 'health_caveat'],
    [[f('a', true), f('b', false)], 'health_caveat_manual'],
  ])('caveat for %j', (findings, key) => {
    expect(healthCaveat(findings)).toBe(key);
  });

  it('drift names follow the list, anything but codex reading as Claude Code', () => {
    expect(driftToolKeys(['codex', 'claude'])).toEqual(['tool_codex', 'tool_claude_code']);
    expect(driftToolKeys(['claude', 'other'])).toEqual(['tool_claude_code', 'tool_claude_code']);
  });

  it('leftover key source names the file and the ending', () => {
    expect(staleAuthSource('/h/.codex/auth.json', 'wxyz')).toBe('/h/.codex/auth.json (…wxyz)');
  });
});
