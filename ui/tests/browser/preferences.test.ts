import { describe, expect, it } from 'vitest';
import { mainView, usePopovers, type Popover } from './popover';

const open = usePopovers();

const stored = (p: Popover, key: string) => p.page.evaluate((k) => localStorage.getItem(k), key);
const paper = (p: Popover) =>
  p.page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--paper').trim());
const themeButton = (p: Popover) => p.page.locator('button.theme-toggle');
const langButton = (p: Popover) => p.page.getByRole('button', { name: 'Toggle language' });

describe('language', () => {
  it('the language button changes every text at once, stores zh, and the choice survives a reload', async () => {
    const p = await open();
    await mainView(p);
    expect(await stored(p, 'velnor-lang')).toBeNull();
    const texts = () =>
      Promise.all([
        p.page.locator('.brand-mark').textContent(),
        p.page.locator('.help-toggle').getAttribute('aria-label'),
        langButton(p).textContent(),
      ]);
    expect(await texts()).toEqual(['Velnor', 'Help & guides', '中']);
    expect(await langButton(p).getAttribute('title')).toBe('切换到中文');
    await langButton(p).click();
    expect(await texts()).toEqual(['小岑沐', '帮助与指南', 'EN']);
    expect(await langButton(p).getAttribute('title')).toBe('Switch to English');
    expect(await p.page.evaluate(() => document.documentElement.lang)).toBe('zh-CN');
    expect(await stored(p, 'velnor-lang')).toBe('zh');
    await p.page.reload();
    await mainView(p);
    expect(await texts()).toEqual(['小岑沐', '帮助与指南', 'EN']);
  });

  it.each([
    ['zh-TW', '小岑沐', '加载中…'],
    ['en-GB', 'Velnor', 'Loading…'],
  ])('locale %s starts in its language and stores nothing', async (locale, brand, loading) => {
    const p = await open({ locale, deferOpen: true });
    const held = p.hold('get_status');
    await p.open();
    await expect.poll(() => p.page.locator('p.loading').textContent()).toBe(loading);
    await held.releaseAll();
    await mainView(p);
    expect(await p.page.locator('.brand-mark').textContent()).toBe(brand);
    expect(await stored(p, 'velnor-lang')).toBeNull();
  });
});

describe('theme', () => {
  it('clicks go light, dark, system: each sent to the window and stored', async () => {
    const p = await open();
    await mainView(p);
    await expect.poll(() => p.callsOf('set_window_appearance').length).toBe(1);
    const seen: [unknown, string | null, string | null, string | null][] = [];
    for (let i = 0; i < 3; i++) {
      await themeButton(p).click();
      await expect.poll(() => p.callsOf('set_window_appearance').length).toBe(i + 2);
      seen.push([
        p.callsOf('set_window_appearance').at(-1)!.args.theme,
        await stored(p, 'velnor-theme'),
        await themeButton(p).getAttribute('aria-label'),
        await themeButton(p).getAttribute('title'),
      ]);
    }
    expect(seen).toEqual([
      ['light', 'light', 'Theme: light', 'Theme: light (click for dark)'],
      ['dark', 'dark', 'Theme: dark', 'Theme: dark (click for system)'],
      ['system', 'system', 'Theme: system', 'Theme: follow system (click for light)'],
    ]);
  });

  it.each([
    ['sepia', 'system'],
    ['dark', 'dark'],
    ['', 'system'],
  ])('stored %j starts as %s and is written back', async (value, theme) => {
    const p = await open({ storage: { 'velnor-theme': value } });
    await mainView(p);
    await expect.poll(() => p.callsOf('set_window_appearance')[0]?.args.theme).toBe(theme);
    expect(await stored(p, 'velnor-theme')).toBe(theme);
  });

  it('dark on a light system shows the dark palette', async () => {
    const p = await open({ scheme: 'light', storage: { 'velnor-theme': 'dark' } });
    await mainView(p);
    await expect.poll(() => paper(p)).toBe('#1e1a17');
  });

  it('system follows the system scheme while open', async () => {
    const p = await open({ scheme: 'light' });
    await mainView(p);
    await expect.poll(() => paper(p)).toBe('#faf6f0');
    await p.setSystemScheme('dark');
    await expect.poll(() => paper(p)).toBe('#1e1a17');
  });
});

describe('storage that refuses', () => {
  it('starts from the defaults, still sets the window and still switches language', async () => {
    const p = await open({ locale: 'zh-CN', storage: 'blocked' });
    await mainView(p);
    await expect.poll(() => p.callsOf('set_window_appearance')[0]?.args.theme).toBe('system');
    expect(await p.page.locator('.brand-mark').textContent()).toBe('小岑沐');
    await langButton(p).click();
    expect(await p.page.locator('.brand-mark').textContent()).toBe('Velnor');
  });
});
