import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LoginTicket } from '../bridge';

// The bridge as a desktop without a browser, or with one, answers it.
const desktop = vi.hoisted(() => ({ browser: [] as boolean[], opened: [] as string[], answer: Promise.resolve() }));
const TICKET: LoginTicket = { user_code: 'ABCD-EFGH', connect_url: 'https://velnor.example/en/connect?code=ABCD-EFGH', expires_in: 600, interval: 5 };

vi.mock('../bridge', () => ({
  call: vi.fn(async (cmd: string, args: { url?: string }) => {
    if (cmd === 'login_start') return TICKET;
    if (cmd !== 'plugin:opener|open_url') return null;
    await desktop.answer;
    if (!desktop.browser.shift()) throw 'Failed to find default application for content type ‘x-scheme-handler/https’';
    desktop.opened.push(args.url!);
    return null;
  }),
}));

const { createCore } = await import('../core');
const { keyActions } = await import('./keys');

beforeEach(() => vi.spyOn(console, 'warn').mockImplementation(() => {}));
afterEach(() => {
  vi.restoreAllMocks();
  desktop.opened = [];
});

describe('sign-in page that does not open', () => {
  it.each([
    { name: 'a browser opens it', browser: [true], reopen: false, shown: false },
    { name: 'no browser: the address is shown', browser: [false], reopen: false, shown: true },
    { name: 'opened on the second try: the address goes again', browser: [false, true], reopen: true, shown: false },
    { name: 'failing again: it stays', browser: [false, false], reopen: true, shown: true },
  ])('$name', async ({ browser, reopen, shown }) => {
    desktop.browser = [...browser];
    const core = createCore({ start: { lang: 'en', theme: 'system', flippedPlans: new Set() }, popoverMode: false });
    const keys = keyActions(core);
    await keys.startSignIn();
    await vi.waitFor(() => expect(desktop.browser).toHaveLength(browser.length - 1));
    if (reopen) keys.reopenSignIn();
    await vi.waitFor(() => expect(desktop.browser).toHaveLength(0));
    await Promise.resolve();
    expect(core.get().loginOpenFailed).toBe(shown);
    expect(core.get().loginTicket).toBe(TICKET);
  });

  it('a failure for a ticket no longer current changes nothing', async () => {
    desktop.browser = [false];
    let answer = () => {};
    desktop.answer = new Promise((r) => (answer = r));
    const core = createCore({ start: { lang: 'en', theme: 'system', flippedPlans: new Set() }, popoverMode: false });
    const keys = keyActions(core);
    await keys.startSignIn();
    keys.cancelSignIn();
    answer();
    await vi.waitFor(() => expect(desktop.browser).toHaveLength(0));
    await new Promise((r) => setTimeout(r, 0));
    expect(core.get().loginOpenFailed).toBe(false);
    desktop.answer = Promise.resolve();
  });
});
