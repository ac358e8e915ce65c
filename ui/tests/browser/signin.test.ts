// The browser sign-in, the paste form and the connection line against a real host, a loopback
// portal and a loopback gateway.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { mainView, usePopovers, type Popover, type PopoverOptions } from './popover';
import type { Reply } from './servers';
import { approved, installClaude, models, pending, scriptPortal, TICKET, look } from './workspace';

const openPopover = usePopovers();
const screens = fileURLToPath(new URL('../../test-results/screens/', import.meta.url));
mkdirSync(screens, { recursive: true });

const signIn = (p: Popover) => p.page.getByRole('button', { name: /Sign in with your browser|在浏览器中登录/ });
const card = (p: Popover) => p.page.locator('section.card.sign-in');
const keyField = (p: Popover) => p.page.locator('section.paste-form input[type=password]');
const confirm = (p: Popover) => p.page.locator('section.paste-form button.primary');
const errorLine = (p: Popover) => p.page.locator('section.error');

describe('browser sign-in', () => {
  const polls = (p: Popover) => p.portal.requests.filter((r) => r.path === '/api/desktop-auth/poll').length;
  it.each<{ name: string; polls: Reply[]; locale?: string; ticket?: Partial<typeof TICKET>; sees: RegExp; polled?: number }>([
    {
      name: 'an approval with a Claude key closes key entry onto the rows',
      polls: [pending, pending, approved({ claude: 'sk-claude-approved-k9q2' })],
      sees: /····k9q2/,
      polled: 3,
    },
    {
      name: 'in Chinese the sign-in page opens in Chinese',
      locale: 'zh-CN',
      polls: [approved({ codex: 'sk-codex-approved-r4t5' })],
      sees: /····r4t5/,
      polled: 1,
    },
    {
      name: 'an approval without any key says there is no plan',
      polls: [approved({})],
      sees: /Signed in, but this account has no plan yet\. Buy one on velnor\.example, then sign in again\./,
      polled: 1,
    },
    {
      name: 'past the deadline the ticket expires without another poll',
      polls: [pending],
      ticket: { expires_in: 3, interval: 1 },
      sees: /That sign-in expired\. Start again\./,
    },
  ])('$name', async ({ polls: answers, locale, ticket, sees, polled }) => {
    const p = await openPopover({ locale, before: (p) => (installClaude(p), scriptPortal(p, answers, ticket)) });
    await mainView(p);
    await signIn(p).click();
    await expect.poll(() => p.opened.length).toBe(1);
    const page = locale === 'zh-CN' ? 'zh' : 'en';
    expect(p.opened[0]).toBe(`${p.portal.url}/${page}/connect?login=login-1&code=${TICKET.user_code}`);
    expect(p.callsOf('login_start').map((c) => c.args)).toEqual([{ locale: page }]);
    await p.page.getByText(sees).waitFor({ timeout: 30_000 });
    // The sequence has ended: no poll follows.
    const seen = polls(p);
    if (polled !== undefined) expect(seen).toBe(polled);
    await p.page.waitForTimeout(1500);
    expect(polls(p)).toBe(seen);
  });

  it('from the third failure in a row the card says the site is down, until an answer comes', async () => {
    const down: Reply = { status: 503 };
    const p = await openPopover({ before: (p) => scriptPortal(p, [down, down, down, pending]) });
    await mainView(p);
    await signIn(p).click();
    const line = card(p).locator('p[role=status]');
    await look(line, 10_000).text().toBe("The site can't fetch your keys right now. Retrying…");
    expect(polls(p)).toBe(3);
    await look(line, 5000).count().toBe(0);
    await look(card(p)).text().toContain(TICKET.user_code);
  });

  it.each([
    { scheme: 'light', locale: 'en-US', says: "Couldn't open your browser. Open this address in a browser yourself:" },
    { scheme: 'dark', locale: 'zh-CN', says: '无法打开浏览器，请自己在浏览器中打开这个网址：' },
    { scheme: 'dark', locale: 'en-US', says: "Couldn't open your browser. Open this address in a browser yourself:" },
    { scheme: 'light', locale: 'zh-CN', says: '无法打开浏览器，请自己在浏览器中打开这个网址：' },
  ] as const)('without a browser the card gives the address to open by hand ($scheme, $locale)', async ({ scheme, locale, says }) => {
    const options: PopoverOptions = {
      scheme,
      locale,
      opener: { fail: 'Failed to find default application for content type ‘x-scheme-handler/https’' },
      before: (p) => scriptPortal(p, [pending]),
    };
    const p = await openPopover(options);
    await mainView(p);
    await signIn(p).click();
    const address = card(p).locator('code.sign-in-url');
    const page = locale === 'zh-CN' ? 'zh' : 'en';
    const url = `${p.portal.url}/${page}/connect?login=login-1&code=${TICKET.user_code}`;
    await look(address).text().toBe(url);
    await look(card(p).locator('p[role=status]')).text().toBe(says);
    // Selected whole by one click, so that it copies as it is.
    await look(address).css('user-select').toBe('all');
    await p.page.screenshot({ path: `${screens}sign-in-no-browser-${scheme}-${page}.png`, fullPage: true });
    expect(p.opened).toEqual([]);

    // A browser that opens on the second try takes the address away again.
    options.opener = null;
    await card(p).getByRole('button', { name: /Open the page again|重新打开网页/ }).click();
    await look(address).count().toBe(0);
    expect(p.opened).toEqual([url]);
  });

  it('a portal that went away reads as the network', async () => {
    const p = await openPopover({ before: (p) => scriptPortal(p, [pending]) });
    await mainView(p);
    await signIn(p).click();
    await look(card(p)).text().toContain(TICKET.user_code);
    await p.portal.close();
    await look(card(p)).text().toContain("Can't reach velnor.example. Retrying…");
  });

  it('a cancel while an approval is in flight leaves the view as it was', async () => {
    const p = await openPopover({ before: (p) => scriptPortal(p, [approved({ claude: 'sk-claude-late-zz99' })]) });
    await mainView(p);
    const held = p.hold('login_poll');
    await signIn(p).click();
    await expect.poll(() => p.callsOf('login_poll').length).toBe(1);
    await p.page.getByRole('button', { name: 'Cancel' }).click();
    await held.release();
    await p.page.waitForTimeout(1500);
    await look(signIn(p)).disabled().toBe(false);
    await look(p.page.locator('section.switches')).count().toBe(0);
    expect(p.callsOf('login_poll')).toHaveLength(1);
    expect(p.callsOf('login_cancel')).toHaveLength(1);
  });

  it('a double click starts one sign-in, the button waiting meanwhile', async () => {
    const p = await openPopover({ before: (p) => scriptPortal(p, [pending]) });
    await mainView(p);
    const held = p.hold('login_start');
    await signIn(p).dblclick();
    await look(signIn(p)).disabled().toBe(true);
    await held.release();
    await look(card(p)).text().toContain(TICKET.user_code);
    expect(p.callsOf('login_start')).toHaveLength(1);
    expect(p.opened).toHaveLength(1);
  });
});

describe('paste form', () => {
  const secret = (p: Popover, vendor: string) => readFileSync(join(p.host.dataDir, `secret-${vendor}`), 'utf8');

  it('stores the key without the spaces around it and says where it went', async () => {
    const p = await openPopover({ before: (p) => (installClaude(p), models(p, ['claude-opus-4'])) });
    await mainView(p);
    await look(keyField(p)).focused().toBe(true);
    await look(keyField(p)).attr('placeholder').toBe('sk-...');
    await keyField(p).fill('  sk-claude-pasted-m3n4 \n');
    await confirm(p).click();
    await look(p.page.locator('section.saved-key-notice')).text().toBe('Saved as your Claude key.');
    expect(secret(p, 'claude')).toBe('sk-claude-pasted-m3n4');
    expect(p.callsOf('validate_and_save_api_key')[0].args.key).toBe('sk-claude-pasted-m3n4');
    await look(p.page.locator('[data-tool=claude]')).text().toContain('····m3n4');
    await look(keyField(p)).count().toBe(0);
  });

  it('a field of spaces keeps Confirm disabled and Enter does nothing', async () => {
    const p = await openPopover();
    await mainView(p);
    await keyField(p).fill('   ');
    await look(confirm(p)).disabled().toBe(true);
    await keyField(p).press('Enter');
    await p.page.waitForTimeout(300);
    expect(p.callsOf('validate_and_save_api_key')).toHaveLength(0);
  });

  it.each([
    { name: 'a key for both tools is not placed', models: ['claude-sonnet-4', 'gpt-5'] as string[] | number, sees: "This key isn't a Claude or Codex key from Velnor. Copy the key from your Velnor dashboard." },
    { name: 'a key the gateway rejects', models: 401, sees: 'API key is invalid or has been reset. Paste it again.' },
  ])('$name: the error line says so and the field keeps the text', async ({ models: list, sees }) => {
    const p = await openPopover({ before: (p) => models(p, list) });
    await mainView(p);
    await keyField(p).fill('sk-doubtful-0000');
    await keyField(p).press('Enter');
    await look(errorLine(p)).text().toContain(sees);
    await look(keyField(p)).value().toBe('sk-doubtful-0000');
    await look(keyField(p)).disabled().toBe(false);
  });

  it('opened through Change, the form has a Cancel that closes it without saving', async () => {
    const p = await openPopover({ before: (p) => (installClaude(p), p.host.writeKey('codex', 'sk-codex-stored-aa11')) });
    await mainView(p);
    await look(p.page.locator('section.paste-form')).count().toBe(0);
    await p.page.locator('[data-tool=codex] button.toggle-change').focus();
    await look(p.page.locator('[data-tool=codex] button.toggle-change')).css('opacity').toBe('1');
    await p.page.locator('[data-tool=codex] button.toggle-change').click();
    await keyField(p).fill('sk-not-saved');
    await p.page.locator('section.paste-form button.cancel-link').click();
    await look(p.page.locator('section.switches')).visible().toBe(true);
    expect(p.callsOf('validate_and_save_api_key')).toHaveLength(0);
    await p.page.locator('[data-tool=codex] button.toggle-change').click();
    await look(keyField(p)).value().toBe('');
  });

  it('without a stored key there is no Cancel', async () => {
    const p = await openPopover();
    await mainView(p);
    await look(p.page.locator('section.paste-form')).visible().toBe(true);
    await look(p.page.locator('section.paste-form button.cancel-link')).count().toBe(0);
  });
});

describe('connection line', () => {
  it.each([
    { status: 429, sees: 'Too many requests. Slow down and try again in a moment.', retry: true },
    { status: 401, sees: 'API key is invalid or has been reset. Paste it again.', retry: false },
  ])('usage answering $status', async ({ status, sees, retry }) => {
    const p = await openPopover({
      before: (p) => {
        installClaude(p);
        p.host.writeKey('codex', 'sk-codex-line-bb22');
        p.gateway.route('/api/usage/token/', () => ({ status }));
      },
    });
    await mainView(p);
    const line = p.page.locator('section.probe.bad');
    await look(line).text().toContain(sees);
    await look(line.locator('button.probe-retry')).count().toBe(retry ? 1 : 0);
    // Drawn as a line: 12 px in the failure's colour, led by its dot, Retry in the line's own type.
    const bad = 'rgb(155, 58, 46)';
    await look(line).css('font-size').toBe('12px');
    await look(line).css('color').toBe(bad);
    const dot = line.locator('.line-dot');
    expect(await dot.boundingBox()).toMatchObject({ width: 6, height: 6 });
    await look(dot).css('background-color').toBe(bad);
    if (retry) {
      await look(line.locator('button.probe-retry')).css('font-size').toBe('12px');
      await look(line.locator('button.probe-retry')).css('color').toBe(bad);
    }
    if (retry) {
      const before = p.callsOf('test_connection').length;
      await line.locator('button.probe-retry').click();
      await expect.poll(() => p.callsOf('test_connection').length).toBe(before + 1);
      expect(p.callsOf('get_usage').at(-1)?.args.forceRefresh).toBe(true);
    }
  });
});
