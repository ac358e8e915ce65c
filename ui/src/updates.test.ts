import { describe, expect, it } from 'vitest';
import { updateControl } from './updates';

describe('update control texts', () => {
  const update = { version: '2.0.4', handle: 7 };
  it.each([
    [false, false, 'en', { face: '↑ v2.0.4', title: 'New version available · v2.0.4', label: 'New version available v2.0.4' }],
    [true, false, 'en', { face: 'Install & Restart', title: 'Install & Restart · v2.0.4', label: 'Install & Restart v2.0.4' }],
    [true, true, 'en', { face: 'Updating…', title: 'Install & Restart · v2.0.4', label: 'Install & Restart v2.0.4' }],
    [false, false, 'zh', { face: '↑ v2.0.4', title: '有新版本 · v2.0.4', label: '有新版本 v2.0.4' }],
    [true, false, 'zh', { face: '安装并重启', title: '安装并重启 · v2.0.4', label: '安装并重启 v2.0.4' }],
    [true, true, 'zh', { face: '更新中…', title: '安装并重启 · v2.0.4', label: '安装并重启 v2.0.4' }],
  ] as const)('confirm %s, installing %s, %s', (confirm, installing, lang, texts) =>
    expect(updateControl(update, confirm, installing, lang)).toEqual(texts),
  );
});
