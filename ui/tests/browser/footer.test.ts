// The footer against a real host: the help page, the real diagnostics report and its copy,
// and the update offer through the imitated updater.
import { describe, expect, it } from 'vitest';
import { JAN5, withKey } from './figures';
import { mainView, usePopovers, type Popover, type PopoverOptions } from './popover';

const open = usePopovers();

// The options object is the popover's own: a test may change what the updater answers later.
async function openFooter(options: PopoverOptions = {}) {
  const p = await open(Object.assign(options, { deferOpen: true, before: (p: Popover) => withKey(p) }));
  await p.page.clock.install({ time: JAN5 * 1000 });
  await p.open();
  await mainView(p);
  return p;
}

describe('help', () => {
  it.each([
    { locale: 'en-US', label: 'Help & guides', url: 'https://velnor.example/en/help' },
    { locale: 'zh-CN', label: '帮助与指南', url: 'https://velnor.example/zh/help' },
  ])('opens $url', async ({ locale, label, url }) => {
    const p = await openFooter({ locale });
    const help = p.page.getByRole('button', { name: label });
    expect(await help.getAttribute('title')).toBe(label);
    await help.click();
    await expect.poll(() => p.opened).toEqual([url]);
  });
});

describe('diagnostics', () => {
  const panel = (p: Popover) => p.page.locator('section.diagnostic-panel');
  const report = (p: Popover) => p.page.getByRole('textbox', { name: 'Diagnostic info' });
  const copyButton = (p: Popover) => panel(p).locator('button.diagnostic-copy-btn');

  it('shows the real report, selects it on a click and copies it', async () => {
    const p = await openFooter();
    await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await p.page.getByRole('button', { name: 'View diagnostic info (for support)' }).click();
    const text = await report(p).inputValue();
    expect(text).toMatch(/^=== /m);
    expect(await report(p).getAttribute('readonly')).not.toBeNull();
    expect(await report(p).getAttribute('rows')).toBe('12');
    expect(await report(p).getAttribute('spellcheck')).toBe('false');
    await report(p).click();
    expect(await report(p).evaluate((el: HTMLTextAreaElement) => [el.selectionStart, el.selectionEnd])).toEqual([0, text.length]);

    await copyButton(p).click();
    await expect.poll(() => copyButton(p).textContent()).toBe('Copied');
    expect(await p.page.evaluate(() => navigator.clipboard.readText())).toBe(text);
    await p.page.clock.runFor(1_500);
    await expect.poll(() => copyButton(p).textContent()).toBe('Copy');

    await panel(p).getByRole('button', { name: 'Close' }).click();
    expect(await panel(p).count()).toBe(0);
  });

  it('falls back to the page copy when the clipboard refuses', async () => {
    const p = await openFooter();
    await p.page.evaluate(() => {
      const copied: string[] = [];
      (window as any).__copied = copied;
      navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
      document.addEventListener('copy', () => copied.push(String(document.getSelection())));
    });
    await p.page.getByRole('button', { name: 'View diagnostic info (for support)' }).click();
    const text = await report(p).inputValue();
    await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 1_000);
    await copyButton(p).click();
    await expect.poll(() => copyButton(p).textContent()).toBe('Copied');
    expect(await copyButton(p).getAttribute('class')).toBe('diagnostic-copy-btn copied');
    expect(await p.page.evaluate(() => (window as any).__copied)).toEqual([text]);
    // The stand-in field is gone again.
    expect(await p.page.locator('body > textarea').count()).toBe(0);
    await p.page.clock.runFor(1_499);
    expect(await copyButton(p).textContent()).toBe('Copied');
    await p.page.clock.runFor(1);
    await expect.poll(() => copyButton(p).textContent()).toBe('Copy');
  });
});

describe('updates', () => {
  const pill = (p: Popover) => p.page.locator('footer .update-pill');
  const confirm = (p: Popover) => p.page.locator('footer .update-confirm');

  it('shows the version when nothing is offered, and checks again a day later', async () => {
    const p = await openFooter({ update: null });
    await p.page.locator('footer .version', { hasText: 'v2.0.3' }).waitFor();
    expect(p.callsOf('plugin:updater|check')).toHaveLength(1);
    // Held still from a moment after the first check, so the machine's own pace cannot move the day.
    const first = p.callsOf('plugin:updater|check')[0].at;
    await p.page.clock.pauseAt(first + 30_000);
    await p.page.clock.runFor(86_400_000 - 30_000 - 1_000);
    expect(p.callsOf('plugin:updater|check')).toHaveLength(1);
    await p.page.clock.runFor(1_000);
    await expect.poll(() => p.callsOf('plugin:updater|check').length).toBe(2);
  });

  it('offers the update, asks for 8 s, installs and restarts; a failed download goes back to the pill', async () => {
    const options: PopoverOptions = { update: { version: '2.0.4', handle: 41 }, install: { fail: 'download failed: 502' } };
    const p = await openFooter(options);
    await pill(p).waitFor();
    expect(await pill(p).textContent()).toBe('↑ v2.0.4');
    expect(await pill(p).getAttribute('title')).toBe('New version available · v2.0.4');
    expect(await pill(p).getAttribute('aria-label')).toBe('New version available v2.0.4');

    await pill(p).click();
    expect(await confirm(p).textContent()).toBe('Install & Restart');
    expect(await confirm(p).getAttribute('title')).toBe('Install & Restart · v2.0.4');
    await p.page.clock.runFor(8_000);
    await pill(p).waitFor();

    await pill(p).click();
    await confirm(p).click();
    await pill(p).waitFor();
    expect(p.callsOf('plugin:updater|download_and_install').map((c) => c.args)).toEqual([{ handle: 41 }]);
    expect(p.restarts).toBe(0);

    options.install = null;
    await pill(p).click();
    const held = p.hold('plugin:updater|download_and_install');
    await confirm(p).click();
    await expect.poll(() => confirm(p).textContent()).toBe('Updating…');
    expect(await confirm(p).isDisabled()).toBe(true);
    await p.page.clock.runFor(9_000);
    expect(await confirm(p).textContent(), 'no time-out while installing').toBe('Updating…');
    await held.release();
    await expect.poll(() => p.restarts).toBe(1);
    expect(p.callsOf('plugin:updater|download_and_install')).toHaveLength(2);
  });

  it('keeps an offer when a later check finds nothing or fails', async () => {
    const options: PopoverOptions = { update: { version: '2.0.4', handle: 7 } };
    const p = await openFooter(options);
    await pill(p).waitFor();
    options.update = null;
    await p.page.clock.runFor(86_400_000);
    await expect.poll(() => p.callsOf('plugin:updater|check').length).toBe(2);
    options.update = { fail: 'update endpoint did not respond with a successful status code' };
    await p.page.clock.runFor(86_400_000);
    await expect.poll(() => p.callsOf('plugin:updater|check').length).toBe(3);
    expect(await pill(p).textContent()).toBe('↑ v2.0.4');
  });
});
