import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { mainView, usePopovers, type Monitor, type Popover } from './popover';

const open = usePopovers();

// A data directory deep enough that the failure naming it fills well over 1100 pixels.
const deep = Array.from({ length: 14 }, (_, i) => `${String.fromCharCode(97 + i)}`.repeat(200)).join('/');

describe('popover height', () => {
  it.each<[string, number, Monitor]>([
    ['1800 px at scale 2', 820, { size: { width: 2880, height: 1800 }, scaleFactor: 2 }],
    ['500 px at scale 2', 220, { size: { width: 800, height: 500 }, scaleFactor: 2 }],
    ['no monitor', 1100, null],
  ])('on %s tall content is held at %i; once it is gone the window shrinks', async (_name, max, monitor) => {
    const p = await open({ monitor, host: { dataDirName: deep }, before: (p) => p.host.writeData('state.json', '[') });
    await p.page.getByRole('alert').waitFor();
    await expect.poll(() => p.sizes.at(-1)?.height).toBe(max);
    expect(Math.max(...p.sizes.map((s) => s.height))).toBe(max);
    expect(p.sizes.every((s) => s.width === 360)).toBe(true);
    rmSync(join(p.host.dataDir, 'state.json'));
    await p.page.getByRole('button', { name: 'Retry' }).click();
    await mainView(p);
    // The main view is shorter than the failure was: the window follows it down to its own height.
    const content = await p.page.locator('main.container').evaluate((e) => Math.ceil(e.getBoundingClientRect().height));
    const settled = Math.max(220, Math.min(content, max));
    if (max > 220) expect(settled).toBeLessThan(max);
    await expect.poll(() => p.sizes.at(-1)?.height).toBe(settled);
    const heights = p.sizes.map((s) => s.height);
    expect(heights.filter((h, i) => h === heights[i - 1]), 'no height asked for twice in a row').toEqual([]);
  });

  it('the popover says once that its first view is drawn, after the window took its appearance', async () => {
    let appearance: ReturnType<Popover['hold']> | undefined;
    const p = await open({ before: (p) => void (appearance = p.hold('set_window_appearance')) });
    await expect.poll(() => p.callsOf('set_window_appearance').length).toBe(1);
    await p.page.waitForTimeout(300);
    expect(p.callsOf('plugin:window|drawn')).toEqual([]);
    await appearance!.releaseAll();
    await expect.poll(() => p.callsOf('plugin:window|drawn').length).toBe(1);
    await mainView(p);
    await p.page.waitForTimeout(300);
    expect(p.callsOf('plugin:window|drawn')).toHaveLength(1);
  });

  it('a window labelled main-windows is never resized', async () => {
    const p = await open({ label: 'main-windows' });
    await mainView(p);
    await p.page.waitForTimeout(300);
    expect(p.callsOf('plugin:window|set_size')).toEqual([]);
    expect(p.callsOf('plugin:window|current_monitor')).toEqual([]);
    expect(p.callsOf('plugin:window|drawn')).toEqual([]);
    expect(await p.page.locator('main.container').evaluate((e) => e.style.getPropertyValue('--plan-list-max'))).toBe('');
  });

  it('a window whose label cannot be read counts as the popover', async () => {
    const p = await open({ label: undefined });
    await mainView(p);
    await expect.poll(() => p.sizes.length).toBeGreaterThan(0);
  });
});
