import { describe, expect, it } from 'vitest';
import { withKey } from './figures';
import { mainView, settled, usePopovers, type Popover } from './popover';

const open = usePopovers();

const usageCalls = (p: Popover) => p.callsOf('get_usage');

describe('automatic usage refresh', () => {
  it('with Codex on: one non-forced usage call every 720 to 780 s', async () => {
    const p = await open({
      deferOpen: true,
      before: async (p) => {
        p.host.writeKey('codex', 'sk-test-codex-0001');
        await p.host.ok('switch_codex_on', { baseUrl: p.gateway.url });
      },
    });
    await p.page.clock.install();
    await p.open();
    await mainView(p);
    await expect.poll(() => usageCalls(p).length).toBe(1);
    await settled(p);
    const start = usageCalls(p)[0].at;
    for (let n = 2; n <= 3; n++) {
      await p.page.clock.runFor(700_000);
      await p.page.waitForTimeout(100);
      expect(usageCalls(p)).toHaveLength(n - 1);
      await p.page.clock.runFor(81_000);
      await expect.poll(() => usageCalls(p).length).toBe(n);
      // The next wait starts once this answer is in.
      await settled(p);
    }
    const [, second, third] = usageCalls(p);
    expect([second.args.forceRefresh, third.args.forceRefresh]).toEqual([false, false]);
    // Each wait starts once the previous answer is in: none within 700 s of it (above), one
    // within 781 s, and never sooner than 720 s after the previous call.
    for (const gap of [second.at - start, third.at - second.at]) expect(gap).toBeGreaterThanOrEqual(719_000);
  });

  it('with both tools off: none', async () => {
    const p = await open({ deferOpen: true, before: (p) => p.host.writeKey('codex', 'sk-test-codex-0001') });
    await p.page.clock.install();
    await p.open();
    await mainView(p);
    await expect.poll(() => usageCalls(p).length).toBe(1);
    await settled(p);
    await p.page.clock.runFor(1_600_000);
    await p.page.waitForTimeout(200);
    expect(usageCalls(p)).toHaveLength(1);
  });
});

describe('automatic usage refresh stops', () => {
  const codexSwitch = (p: Popover) => p.page.locator('section.switches [data-tool=codex]').getByRole('switch');
  const stops = {
    'Codex switched off': async (p: Popover) => {
      await codexSwitch(p).click();
      await expect.poll(() => codexSwitch(p).getAttribute('aria-checked')).toBe('false');
    },
    'signed out': async (p: Popover) => {
      const signOut = p.page.locator('header button.ghost-link');
      await signOut.click();
      await signOut.click();
      await p.page.locator('section.sign-in').waitFor();
    },
  };

  // `pending`: the timer is waiting; `in flight`: its usage call is out when the stop comes, and
  // answers after it.
  it.each([
    { stop: 'Codex switched off', when: 'pending' },
    { stop: 'Codex switched off', when: 'in flight' },
    { stop: 'signed out', when: 'pending' },
    { stop: 'signed out', when: 'in flight' },
  ] as const)('$stop while a refresh is $when: no later usage call', async ({ stop, when }) => {
    const p = await open({
      deferOpen: true,
      before: async (p) => {
        withKey(p);
        await p.host.ok('switch_codex_on', { baseUrl: p.gateway.url });
      },
    });
    await p.page.clock.install();
    await p.open();
    await mainView(p);
    await expect.poll(() => usageCalls(p).length).toBe(1);
    await settled(p);
    const held = when === 'in flight' ? p.hold('get_usage') : null;
    await p.page.clock.runFor(when === 'in flight' ? 781_000 : 600_000);
    const before = when === 'in flight' ? 2 : 1;
    await expect.poll(() => usageCalls(p).length).toBe(before);
    await stops[stop](p);
    await held?.releaseAll();
    await settled(p);
    await p.page.clock.runFor(1_600_000);
    await p.page.waitForTimeout(200);
    expect(usageCalls(p)).toHaveLength(before);
  });
});
