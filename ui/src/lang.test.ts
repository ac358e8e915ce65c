import { describe, expect, it } from 'vitest';
import { chooseLanguage } from './lang';
import { nextTheme, parseTheme } from './theme';

describe('language at start', () => {
  it.each([
    [null, 'zh-TW', 'zh'],
    [null, 'zh-Hans-CN', 'zh'],
    [null, 'ZH', 'zh'],
    [null, 'en-US', 'en'],
    [null, 'fr-FR', 'en'],
    [null, undefined, 'en'],
    [null, '', 'en'],
    ['zh', 'en-US', 'zh'],
    ['en', 'zh-CN', 'en'],
    ['de', 'zh-CN', 'zh'],
    ['ZH', 'en-US', 'en'],
  ] as const)('stored %j, tag %j: %s', (stored, tag, lang) => {
    expect(chooseLanguage(stored, tag)).toBe(lang);
  });
});

describe('theme', () => {
  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    ['sepia', 'system'],
    ['', 'system'],
    [null, 'system'],
  ] as const)('stored %j starts as %s', (stored, theme) => {
    expect(parseTheme(stored)).toBe(theme);
  });

  it('cycles system, light, dark and back', () => {
    expect([nextTheme('system'), nextTheme('light'), nextTheme('dark')]).toEqual(['light', 'dark', 'system']);
  });
});
