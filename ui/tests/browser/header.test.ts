// The header against a real host: the display name in preferences.json, the avatar in
// avatar.png, the token-name copy and the two-step sign-out with its real key files and switches.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { JAN5, serveUsage, withKey } from './figures';
import { mainView, settled, usePopovers, type Popover, type PopoverOptions } from './popover';
import { look } from './workspace';

const open = usePopovers();

async function openHeader(options: PopoverOptions & { key?: boolean; prefs?: unknown } = {}) {
  const { key = true, prefs, ...rest } = options;
  const p = await open({
    ...rest,
    deferOpen: true,
    before: async (p) => {
      if (key) withKey(p);
      if (prefs !== undefined) p.host.writeData('preferences.json', typeof prefs === 'string' ? prefs : JSON.stringify(prefs));
      await rest.before?.(p);
    },
  });
  await p.page.clock.install({ time: JAN5 * 1000 });
  await p.open();
  await mainView(p);
  return p;
}

const nameButton = (page: Page) => page.locator('button.account-name');
const nameField = (page: Page) => page.getByRole('textbox', { name: 'Click to rename' });
const errorLine = (page: Page) => page.locator('section.error .error-text');
const prefsFile = (p: Popover) => join(p.host.dataDir, 'preferences.json');
const readPrefs = (p: Popover) => (existsSync(prefsFile(p)) ? readFileSync(prefsFile(p), 'utf8') : null);

describe('display name', () => {
  // How the field closes: each way stores at most once, and Escape never.
  it.each([
    { name: 'Enter stores it trimmed', type: '  Night owl  ', close: 'Enter', calls: [{ name: 'Night owl' }], shows: 'Night owl', stored: 'Night owl' },
    { name: 'leaving the field stores it', type: 'Ann', close: 'blur', calls: [{ name: 'Ann' }], shows: 'Ann', stored: 'Ann' },
    { name: 'Escape stores nothing', type: 'Bob', close: 'Escape', calls: [], shows: 'Kit', stored: 'Kit' },
    { name: 'a blank name clears it: the e-mail shows', type: '   ', close: 'Enter', calls: [{ name: null }], shows: 'kit@example.test', stored: undefined },
  ])('$name', async ({ type, close, calls, shows, stored }) => {
    const p = await openHeader({ prefs: { display_name: 'Kit', account_email: 'kit@example.test' } });
    await expect.poll(() => nameButton(p.page).textContent()).toBe('Kit');
    await nameButton(p.page).click();
    const field = nameField(p.page);
    expect(await field.inputValue()).toBe('Kit');
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await field.getAttribute('maxlength')).toBe('40');
    await field.fill(type);
    if (close === 'blur') await p.page.locator('footer .brand-mark').click();
    else await field.press(close);
    await expect.poll(() => nameButton(p.page).textContent()).toBe(shows);
    // The name shows before the call reaches the host, and the host stores it before it answers;
    // a moment more shows that no other call follows.
    await expect.poll(() => p.callsOf('set_display_name').map((c) => c.args)).toEqual(calls);
    await p.page.waitForTimeout(200);
    await settled(p);
    expect(p.callsOf('set_display_name').map((c) => c.args)).toEqual(calls);
    const prefs = JSON.parse(readPrefs(p)!);
    expect(prefs.display_name).toBe(stored);
    expect(prefs.account_email).toBe('kit@example.test');
  });

  // The shell hides the popover on an Escape that the page has not prevented by the time the
  // key has passed the whole page: the field's own Escape keeps it, the next one does not.
  it('Escape in the field closes the field and leaves the popover shown', async () => {
    const p = await openHeader({ prefs: { display_name: 'Kit' } });
    await p.page.evaluate(() => {
      const kept: boolean[] = ((window as any).__escapes = []);
      window.addEventListener('keydown', (e) => e.key === 'Escape' && kept.push(e.defaultPrevented));
    });
    await nameButton(p.page).click();
    await nameField(p.page).press('Escape');
    await expect.poll(() => nameButton(p.page).textContent()).toBe('Kit');
    await p.page.keyboard.press('Escape');
    expect(await p.page.evaluate(() => (window as any).__escapes)).toEqual([true, false]);
  });

  it('shows the key ending when neither name nor e-mail is set, and the ending as the field hint', async () => {
    const p = await openHeader();
    await expect.poll(() => nameButton(p.page).textContent()).toBe('····7f3a');
    await nameButton(p.page).click();
    expect(await nameField(p.page).getAttribute('placeholder')).toBe('····7f3a');
  });

  it('shows a failed save and goes back to what is stored', async () => {
    const damaged = '{"display_name": "Kit"';
    const p = await openHeader({ prefs: damaged });
    await expect.poll(() => nameButton(p.page).textContent()).toBe('····7f3a');
    await nameButton(p.page).click();
    await nameField(p.page).fill('Bob');
    await nameField(p.page).press('Enter');
    await expect.poll(() => errorLine(p.page).textContent()).toContain('invalid JSON in');
    expect(await errorLine(p.page).textContent()).toContain('preferences.json');
    expect(await nameButton(p.page).textContent()).toBe('····7f3a');
    expect(readPrefs(p)).toBe(damaged);
  });

  it('without a key: name disabled, no sign-out or copy, the avatar still open to a pick', async () => {
    const p = await openHeader({ key: false });
    expect(await nameButton(p.page).textContent()).toBe('Not signed in');
    expect(await nameButton(p.page).isDisabled()).toBe(true);
    expect(await p.page.getByRole('button', { name: 'Sign out' }).count()).toBe(0);
    expect(await p.page.getByRole('button', { name: 'Copy token name (for support)' }).count()).toBe(0);
    const avatar = p.page.getByRole('button', { name: 'Click to upload a PNG avatar' });
    expect(await avatar.isDisabled()).toBe(false);
    expect(await avatar.getAttribute('class')).toBe('avatar empty');
    const chooser = p.page.waitForEvent('filechooser');
    await avatar.click();
    expect((await chooser).isMultiple()).toBe(false);
  });
});

const PNG_SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10];
const ONE_PIXEL_PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

// A real 48 × 48 PNG drawn by the page itself.
async function drawnPng(page: Page): Promise<Buffer> {
  const bytes = await page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 48;
    const g = canvas.getContext('2d')!;
    const grad = g.createLinearGradient(0, 0, 48, 48);
    grad.addColorStop(0, '#4a6850');
    grad.addColorStop(1, '#c9925e');
    g.fillStyle = grad;
    g.fillRect(0, 0, 48, 48);
    const blob: Blob = await new Promise((ok) => canvas.toBlob((b) => ok(b!), 'image/png'));
    return [...new Uint8Array(await blob.arrayBuffer())];
  });
  return Buffer.from(bytes);
}

function signed(size: number): Buffer {
  const b = Buffer.alloc(size, 7);
  Buffer.from(PNG_SIGNATURE).copy(b);
  return b;
}

describe('avatar', () => {
  const avatarFile = (p: Popover) => join(p.host.dataDir, 'avatar.png');
  const pick = (p: Popover, buffer: Buffer, name = 'me.png', mimeType = 'image/png') =>
    p.page.locator('input[type=file]').setInputFiles({ name, mimeType, buffer });
  const look = (p: Popover) => p.page.locator('button.avatar').getAttribute('class');

  it('stores a picture, keeps the old one on a refusal, and removes it', async () => {
    const p = await openHeader();
    expect(await look(p)).toBe('avatar filled');
    const png = await drawnPng(p.page);
    await pick(p, png);
    await expect.poll(() => look(p)).toBe('avatar image');
    expect(readFileSync(avatarFile(p)).equals(png)).toBe(true);
    expect(await p.page.locator('button.avatar img').getAttribute('alt')).toBe('');

    // The same file again is a new pick.
    await pick(p, png);
    await expect.poll(() => p.callsOf('set_avatar').length).toBe(2);

    // A JPEG under the limit is refused by the host; the picture stays.
    await pick(p, Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, 74, 70, 73, 70]), 'me.jpg', 'image/jpeg');
    await expect.poll(() => errorLine(p.page).textContent()).toBe('Could not load avatar (must be a PNG under 2 MB)');
    expect(await look(p)).toBe('avatar image');
    expect(readFileSync(avatarFile(p)).equals(png)).toBe(true);

    await p.page.locator('.avatar-wrap').hover();
    await p.page.getByRole('button', { name: 'Remove avatar' }).click();
    await expect.poll(() => look(p)).toBe('avatar filled');
    expect(existsSync(avatarFile(p))).toBe(false);
    expect(await p.page.getByRole('button', { name: 'Remove avatar' }).count()).toBe(0);
  });

  it.each([
    { name: 'one byte over the limit is refused before any command', size: 2_097_153, calls: 0, error: true },
    { name: 'exactly the limit is sent and stored', size: 2_097_152, calls: 1, error: false },
  ])('$name', async ({ size, calls, error }) => {
    const p = await openHeader();
    const bytes = signed(size);
    await pick(p, bytes);
    if (error) await expect.poll(() => errorLine(p.page).textContent()).toBe('Could not load avatar (must be a PNG under 2 MB)');
    // The Debug build reads the 2 MiB as a JSON list of numbers: 13 s of CPU, 43 s at load 40.
    else await expect.poll(() => existsSync(avatarFile(p)), { timeout: 100_000 }).toBe(true);
    expect(p.callsOf('set_avatar')).toHaveLength(calls);
    if (!error) {
      expect(readFileSync(avatarFile(p)).equals(bytes)).toBe(true);
      // Signed but no picture: the look it would have without one, and the × to remove it.
      await expect.poll(() => look(p)).toBe('avatar filled');
      // The file is written before set_avatar has answered the page.
      await expect.poll(() => p.page.locator('button.avatar-clear').count()).toBe(1);
    }
  }, 180_000);

  it.each([
    { name: 'a stored picture shows at start', bytes: () => Buffer.from(ONE_PIXEL_PNG, 'base64'), look: 'avatar image' },
    { name: 'a stored file that is no picture shows the plain look', bytes: () => signed(64), look: 'avatar filled' },
  ])('$name', async ({ bytes, look: expected }) => {
    const p = await openHeader({
      before: (p) => {
        mkdirSync(p.host.dataDir, { recursive: true });
        writeFileSync(avatarFile(p), bytes());
      },
    });
    await expect.poll(() => look(p)).toBe(expected);
    expect(await p.page.locator('button.avatar-clear').count()).toBe(1);
  });
});

describe('token name', () => {
  it('copies the token name and says so for 1.5 s', async () => {
    const p = await openHeader({ before: (p) => serveUsage(p, { name: 'acme-team-token' }) });
    await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const copy = p.page.getByRole('button', { name: 'Copy token name (for support)' });
    await copy.click();
    await expect.poll(() => copy.getAttribute('class')).toBe('copy-id copied');
    expect(await copy.getAttribute('title')).toBe('Copied');
    expect(await p.page.evaluate(() => navigator.clipboard.readText())).toBe('acme-team-token');
    await p.page.clock.runFor(1_500);
    await expect.poll(() => copy.getAttribute('class')).toBe('copy-id');
    expect(await copy.getAttribute('title')).toBe('Copy token name (for support)');
  });
});

describe('sign-out', () => {
  const signOutButton = (p: Popover) => p.page.locator('header button.ghost-link');
  const keyFiles = (p: Popover) => ['secret-codex', 'secret-claude', 'secret'].filter((f) => existsSync(join(p.host.dataDir, f)));
  const status = (p: Popover) => p.host.ok<{ has_key: boolean; codex: { active: boolean }; claude: { active: boolean } }>('get_status');
  // What each tool's switch row shows: null when the row has no switch (or no rows are drawn).
  const rows = (p: Popover) =>
    Promise.all(
      (['codex', 'claude'] as const).map(async (tool) => {
        const sw = p.page.locator(`section.switches [data-tool=${tool}]`).getByRole('switch');
        return (await sw.count()) ? sw.getAttribute('aria-checked') : null;
      }),
    );

  it('arms on the first click and disarms after 4 s', async () => {
    const p = await openHeader();
    await signOutButton(p).click();
    expect(await signOutButton(p).textContent()).toBe('Confirm sign out');
    expect(await signOutButton(p).getAttribute('class')).toBe('ghost-link danger');
    expect(await signOutButton(p).getAttribute('title')).toBe('Forget your key and turn off any active switch');
    await p.page.clock.runFor(4_000);
    await expect.poll(() => signOutButton(p).textContent()).toBe('Sign out');
    expect(p.callsOf('sign_out')).toHaveLength(0);
  });

  it('signs out on the second click: keys gone, the switch off, key entry, no late usage', async () => {
    const p = await openHeader({
      before: async (p) => {
        withKey(p, 'claude');
        await p.host.ok('switch_codex_on', { baseUrl: p.gateway.url });
      },
    });
    await p.page.locator('.usage-section').waitFor();
    // Claude Code is not installed here: its row offers Install.
    expect(await rows(p)).toEqual(['true', null]);
    const held = p.hold('get_usage');
    await p.page.getByRole('button', { name: 'Refresh usage' }).click();
    await signOutButton(p).click();
    await signOutButton(p).click();
    await expect.poll(() => nameButton(p.page).textContent()).toBe('Not signed in');
    await held.release();
    // The late usage answer has been taken in by the page, and shows nothing.
    await settled(p);
    expect(await p.page.locator('.usage-section').count()).toBe(0);
    await look(signOutButton(p)).count().toBe(0);
    // Key entry takes the switch rows' place.
    await look(p.page.locator('section.switches')).count().toBe(0);
    await look(p.page.locator('section.sign-in')).count().toBe(1);
    expect(keyFiles(p)).toEqual([]);
    const after = await status(p);
    expect([after.has_key, after.codex.active]).toEqual([false, false]);
  });

  it('shows a failed sign-out and reloads what it left', async () => {
    const p = await openHeader({
      before: async (p) => {
        withKey(p, 'claude');
        mkdirSync(join(p.host.home, '.claude'), { recursive: true });
        await p.host.ok('switch_codex_on', { baseUrl: p.gateway.url });
        await p.host.ok('switch_claude_on', { baseUrl: p.gateway.url });
        writeFileSync(join(p.host.home, '.claude', 'settings.json'), '{"env": ');
      },
    });
    await expect.poll(() => rows(p)).toEqual(['true', 'true']);
    await signOutButton(p).click();
    await signOutButton(p).click();
    await expect.poll(() => errorLine(p.page).textContent()).toContain('invalid JSON in');
    // Codex was switched off before the failing step: its row shows it.
    await expect.poll(() => rows(p)).toEqual(['false', 'true']);
    expect(await errorLine(p.page).textContent()).toContain('settings.json');
    const order = p.calls.map((c) => c.cmd);
    expect(order.lastIndexOf('get_status')).toBeGreaterThan(order.indexOf('sign_out'));
    const after = await status(p);
    expect([after.has_key, after.codex.active, after.claude.active]).toEqual([true, false, true]);
    expect(await signOutButton(p).textContent()).toBe('Sign out');
    expect(await signOutButton(p).isDisabled()).toBe(false);
  });
});
