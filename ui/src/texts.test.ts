import { describe, expect, it } from 'vitest';
import { sentences, TEXTS, t, type TextKey } from './texts';

const keys = Object.keys(TEXTS.en) as TextKey[];
const marks = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).filter((n) => n !== 'site').sort();

describe('text table', () => {
  it('has the same 125 keys in both languages, none empty', () => {
    expect(keys).toHaveLength(125);
    expect(Object.keys(TEXTS.zh).sort()).toEqual([...keys].sort());
    for (const key of keys) {
      expect(TEXTS.en[key], key).not.toBe('');
      expect(TEXTS.zh[key], key).not.toBe('');
    }
  });

  it.each(keys)('%s carries the same placeholders in both languages', (key) => {
    expect(marks(TEXTS.zh[key])).toEqual(marks(TEXTS.en[key]));
  });

  it.each([
    ['en', 'credits_line', { used: 12, total: 50, left: 38 }, '12 / 50 · 38 left'],
    ['zh', 'credits_line', { used: 12, total: 50, left: 38 }, '12 / 50 · 剩 38 次'],
    ['en', 'loading', undefined, 'Loading…'],
    ['zh', 'loading', undefined, '加载中…'],
    ['en', 'drift_recovered_body', { tools: 'Codex, Claude Code' },
      'Codex, Claude Code had been reverted outside this app, so we turned the switch off to match. Toggle ON again to re-enable.'],
    // A value is inserted as it is, never filled in again.
    ['en', 'credit_reset_line', { model: '{date}', date: '2026-01-05' }, '{date} credits reset 2026-01-05'],
    ['en', 'sign_in_retrying_network', undefined, "Can't reach velnor.example. Retrying…"],
    ['zh', 'env_conflict_caveat', undefined,
      '操作可逆：删除前会自动备份到 env-backups/，如需恢复可参考 velnor.example 上的指南。一键修复后，terminal 新开窗口即可生效。'],
    ['zh', 'sign_out_hint', undefined, '忘记你的 key,并关闭已开启的开关'],
  ] as const)('%s %s', (lang, key, vars, text) => {
    expect(t(lang, key, vars)).toBe(text);
  });
});

describe('sentences', () => {
  it.each([
    [['Restart Codex CLI / Desktop / VS Code for the change to take effect.', 'Your ChatGPT sign-in is set aside.'],
      'Restart Codex CLI / Desktop / VS Code for the change to take effect. Your ChatGPT sign-in is set aside.'],
    [['请重启 Codex CLI / Desktop / VS Code 让切换生效。', '你的 ChatGPT 登录已暂存。'],
      '请重启 Codex CLI / Desktop / VS Code 让切换生效。你的 ChatGPT 登录已暂存。'],
    [['真的吗？', '是的！', '好'], '真的吗？是的！好'],
    [['One.'], 'One.'],
    [[], ''],
  ])('%j', (texts, shown) => {
    expect(sentences(texts)).toBe(shown);
  });
});
