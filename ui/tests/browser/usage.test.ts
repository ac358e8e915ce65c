// The usage display against the real get_usage: gateway figures on a loopback gateway, the page's
// time zone pinned and its clock under the test's hand.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { DAY, JAN5, servePerKey, serveUsage, usd, withKey, type Plan } from './figures';
import { mainView, settled, usePopovers, type Popover, type PopoverOptions } from './popover';

const open = usePopovers();

// A popover whose page clock starts at `at` (Unix seconds), with the gateway serving `data`.
async function openAt(at: number, data: Parameters<typeof serveUsage>[1], options: PopoverOptions = {}) {
  const p = await open({
    timezone: 'UTC',
    ...options,
    deferOpen: true,
    before: async (p) => {
      withKey(p);
      serveUsage(p, data);
      await options.before?.(p);
    },
  });
  await p.page.clock.install({ time: at * 1000 });
  await p.open();
  await mainView(p);
  await p.page.locator('.usage-section').waitFor();
  return p;
}

// What the section shows, card by card: title, collapsed note, bars (label, figures, level,
// fill width) and the lines under them.
async function readSection(page: Page) {
  return page.locator('.usage-section').evaluate((section) => {
    const text = (el: Element | null) => el?.textContent ?? null;
    const bar = (row: Element) => ({
      label: text(row.querySelector('.usage-bar-label')),
      figures: text(row.querySelector('.usage-bar-pct')),
      level: [...row.classList].filter((c) => c !== 'usage-bar-row').join(' '),
      fill: (row.querySelector('.usage-bar-fill') as HTMLElement | null)?.style.width ?? null,
    });
    const cards = [...section.querySelectorAll('.plan-card')].map((card) => ({
      title: text(card.querySelector('.plan-name')),
      expanded: card.querySelector('.plan-disclosure')?.getAttribute('aria-expanded'),
      note: text(card.querySelector('.plan-collapsed-note')),
      bars: [...card.querySelectorAll('.usage-bar-row')].map(bar),
      lines: [...card.querySelectorAll('.usage-meta')].map(text),
    }));
    return { cards, bars: cards.length ? [] : [...section.querySelectorAll('.usage-bar-row')].map(bar), lines: cards.length ? [] : [...section.querySelectorAll('.usage-meta')].map(text) };
  });
}

const titles = async (page: Page) => (await readSection(page)).cards.map((c) => c.title);

describe('figures through get_usage', () => {
  it('orders the plans, levels the bars and dates the credits', async () => {
    const end = JAN5 + 5 * DAY;
    const reset = JAN5 + 2 * DAY;
    const codex: Plan[] = [
      { plan_id: 14, plan_name: 'R91', total: 10, used: 9.1, end_time: end, next_reset_time: reset,
        credits: { img: { limit: 20, used: 19, remaining: 1, reset_at: JAN5 + 3 * DAY, expires_at: JAN5 + 4 * DAY } } },
      { plan_id: 5, plan_name: 'Spent', total: 10, used: 10, end_time: JAN5 + DAY },
      { plan_id: 20, plan_name: 'Open-ended', total: 10, used: 1 },
      { plan_id: 12, plan_name: 'R76', total: 10, used: 7.6, end_time: end },
      { plan_id: 13, plan_name: 'R90', total: 10, used: 9, end_time: end, next_reset_time: reset,
        cap: { quota: 0, used: 3 }, credits: { img: { limit: 0, used: 0, remaining: 5, reset_at: reset, expires_at: end } } },
      { plan_id: 11, plan_name: 'R75', total: 10, used: 7.5, end_time: end, cap: { quota: 10, used: 12 } },
    ];
    const claude: Plan[] = [{ plan_id: 12, plan_name: 'R76 of the other key', total: 4, used: 1, end_time: end + DAY }];
    const p = await openAt(JAN5, {}, { before: (p) => servePerKey(p, { codex, claude }) });
    await expect.poll(() => titles(p.page)).toHaveLength(7);
    const { cards } = await readSection(p.page);
    const period = (figures: string, level: string, fill: string) => ({ label: 'This period', figures, level, fill });
    expect(cards).toEqual([
      { title: 'R75', expanded: 'true', note: null, bars: [period('$7.50 / $10.00 · 75%', '', '75%'),
          { label: 'Today', figures: '$12.00 / $10.00 · 100%', level: 'danger', fill: '100%' }], lines: ['Plan ends 2026-01-10'] },
      { title: 'R76', expanded: 'true', note: null, bars: [period('$7.60 / $10.00 · 76%', 'warn', '76%')], lines: ['Plan ends 2026-01-10'] },
      { title: 'R90', expanded: 'true', note: null, bars: [period('$9.00 / $10.00 · 90%', 'warn', '90%'),
          { label: 'img', figures: '0 / 0 · 5 left', level: '', fill: '0%' },
          { label: 'Today', figures: '$3.00 / $0.00 · 0%', level: '', fill: '0%' }],
        lines: ['Plan ends 2026-01-10', 'Resets 2026-01-07'] },
      { title: 'R91', expanded: 'true', note: null, bars: [period('$9.10 / $10.00 · 91%', 'danger', '91%'),
          { label: 'img', figures: '19 / 20 · 1 left', level: 'danger', fill: '95%' }],
        lines: ['img credits reset 2026-01-08', 'img credits end 2026-01-09', 'Plan ends 2026-01-10', 'Resets 2026-01-07'] },
      { title: 'R76 of the other key', expanded: 'true', note: null, bars: [period('$1.00 / $4.00 · 25%', '', '25%')], lines: ['Plan ends 2026-01-11'] },
      { title: 'Open-ended', expanded: 'true', note: null, bars: [period('$1.00 / $10.00 · 10%', '', '10%')], lines: [] },
      { title: 'Spent', expanded: 'false', note: 'Used up · ends 2026-01-06', bars: [], lines: [] },
    ]);

    // The levels draw in the palette's own colours.
    const colours = await p.page.evaluate(() => {
      const of = (value: string) => {
        const probe = document.createElement('span');
        probe.style.color = value;
        document.body.append(probe);
        const colour = getComputedStyle(probe).color;
        probe.remove();
        return colour;
      };
      const pct = (title: string) => {
        const card = [...document.querySelectorAll('.plan-card')].find((c) => c.querySelector('.plan-name')?.textContent === title)!;
        const el = card.querySelector('.usage-bar-pct')!;
        return [getComputedStyle(el).color, getComputedStyle(card.querySelector('.usage-bar-fill')!).backgroundColor];
      };
      return { warn: of('var(--usage-warn)'), danger: of('var(--usage-danger)'), r76: pct('R76'), r91: pct('R91'), r75: pct('R75') };
    });
    expect(colours.r76).toEqual([colours.warn, colours.warn]);
    expect(colours.r91).toEqual([colours.danger, colours.danger]);
    expect(colours.r75[0]).not.toBe(colours.warn);
    expect(colours.r75[0]).not.toBe(colours.danger);
  });

  const cases: { name: string; locale?: string; data: Parameters<typeof serveUsage>[1]; sees: string[]; check?: (p: Popover) => Promise<void> }[] = [
    {
      name: 'no plans, unlimited: the amount used and no bar',
      data: { unlimited_quota: true, total_used: usd(3.5), total_granted: 0 },
      sees: ['Unlimited', '$3.50'],
      check: async (p) => expect(await p.page.locator('.usage-bar-track').count()).toBe(0),
    },
    {
      name: 'no plans: the account bar',
      data: { total_used: usd(0.5), total_granted: usd(2) },
      sees: ['Total used', '$0.50 / $2.00 · 25%'],
    },
    {
      name: 'plans present: unlimited plays no part',
      data: { unlimited_quota: true, plans: [{ plan_id: 1, plan_name: 'Team', total: 8, used: 2 }] },
      sees: ['Team', '$2.00 / $8.00 · 25%'],
      check: async (p) => expect(await p.page.getByText('Unlimited').count()).toBe(0),
    },
    {
      name: 'Chinese figures and dates',
      locale: 'zh-CN',
      data: {
        expires_at: JAN5,
        plans: [{ plan_id: 7, plan_name: '   ', end_time: JAN5 + 30 * DAY, credits: { img: { limit: 50, used: 12, remaining: 38 } } }],
      },
      sees: ['2026/01/05 到期', '套餐 #7', '12 / 50 · 剩 38 次', '套餐 2026/02/04 到期'],
    },
    {
      name: 'names are text, never markup',
      data: { name: '<b>token</b>', plans: [{ plan_id: 2, plan_name: '<b>x</b>', credits: { '<i>m</i>': { limit: 3, used: 1, remaining: 2 } } }] },
      sees: ['<b>x</b>', '<i>m</i>'],
      check: async (p) => expect(await p.page.locator('.usage-section b, .usage-section i').count()).toBe(0),
    },
  ];
  it.each(cases)('$name', async ({ locale, data, sees, check }) => {
    const p = await openAt(JAN5, data, { locale });
    for (const text of sees) await p.page.getByText(text, { exact: true }).first().waitFor();
    await check?.(p);
  });
});

// The page's clock moved to `at` (Unix seconds) and held there.
const pauseAt = (p: Popover, at: number) => p.page.clock.pauseAt(at * 1000);
const refresh = (p: Popover) => p.page.getByRole('button', { name: 'Refresh usage' }).click();

describe('the section clock', () => {
  it('drops a plan at the first tick after it ends, then reads that the plans have expired', async () => {
    const p = await openAt(JAN5, { plans: [
      { plan_id: 1, plan_name: 'Ends soon', total: 5, used: 1, end_time: JAN5 + 30 },
      { plan_id: 2, plan_name: 'Ends later', total: 5, used: 1, end_time: JAN5 + 90 },
    ] });
    expect(await titles(p.page)).toEqual(['Ends soon', 'Ends later']);
    await p.page.clock.runFor(45_000);
    expect(await titles(p.page), 'no tick yet').toEqual(['Ends soon', 'Ends later']);
    await p.page.clock.runFor(16_000);
    await expect.poll(() => titles(p.page)).toEqual(['Ends later']);
    await p.page.clock.runFor(60_000);
    await p.page.getByText('Your plans have expired', { exact: true }).waitFor();
  });

  it('counts the daily cap down every 30 s', async () => {
    const p = await openAt(JAN5, { plans: [
      { plan_id: 1, plan_name: 'Soon', total: 5, used: 1, cap: { quota: 1, used: 0.5, reset_at: JAN5 + 59 } },
      { plan_id: 2, plan_name: 'Later', total: 5, used: 1, cap: { quota: 1, used: 0.5, reset_at: JAN5 + 125 * 60 + 30 } },
    ] });
    const lines = async () => (await readSection(p.page)).cards.map((c) => c.lines.at(-1));
    expect(await lines()).toEqual(['Daily cap resets in 1 min', 'Daily cap resets in 2 hr 5 min']);
    await p.page.clock.runFor(61_000);
    await expect.poll(lines).toEqual(['Daily cap resetting now', 'Daily cap resets in 2 hr 4 min']);
  });

  // A new summary, or a new tick period, reads the clock again rather than showing it old.
  it.each([
    {
      name: 'a new summary between ticks',
      first: [{ plan_id: 1, plan_name: 'Stays', total: 5, used: 1, end_time: JAN5 + DAY }],
      pause: JAN5 + 50,
      then: [
        { plan_id: 1, plan_name: 'Stays', total: 5, used: 1, end_time: JAN5 + DAY },
        { plan_id: 2, plan_name: 'Already over', total: 5, used: 1, end_time: JAN5 + 40 },
      ],
      sees: ['Stays'],
      line: 'Plan ends 2026-01-06',
    },
    {
      name: 'a summary that starts the clock ticking',
      first: [{ plan_id: 1, plan_name: 'Untimed', total: 5, used: 1 }],
      pause: JAN5 + 2 * 3600,
      then: [
        { plan_id: 2, plan_name: 'Over an hour ago', total: 5, used: 1, end_time: JAN5 + 3600 },
        { plan_id: 3, plan_name: 'Capped', total: 5, used: 1, cap: { quota: 1, used: 0.2, reset_at: JAN5 + 3 * 3600 + 30 } },
      ],
      sees: ['Capped'],
      line: 'Daily cap resets in 1 hr',
    },
  ])('$name', async ({ first, pause, then, sees, line }) => {
    const p = await openAt(JAN5, { plans: first });
    await pauseAt(p, pause);
    serveUsage(p, { plans: then });
    await refresh(p);
    await expect.poll(async () => (await p.page.locator('.usage-refresh.spinning').count())).toBe(0);
    await expect.poll(() => titles(p.page)).toEqual(sees);
    expect((await readSection(p.page)).cards[0].lines.at(-1)).toBe(line);
  });
});

describe('plan cards and the list', () => {
  it('keeps a flip across a reload and flips back', async () => {
    const plans: Plan[] = [
      { plan_id: 3, plan_name: 'Live', total: 5, used: 1 },
      { plan_id: 9, plan_name: 'Gone', total: 5, used: 5 },
    ];
    const p = await openAt(JAN5, { plans });
    const head = (name: string) => p.page.locator('.plan-card', { hasText: name }).locator('button.plan-disclosure');
    const stored = () => p.page.evaluate(() => localStorage.getItem('velnor-plan-flips'));
    await expect.poll(() => head('Live').getAttribute('aria-expanded')).toBe('true');
    expect(await head('Live').getAttribute('title')).toBe('Hide plan details');
    expect(await head('Gone').getAttribute('aria-expanded')).toBe('false');
    expect(await head('Gone').getAttribute('title')).toBe('Show plan details');

    await head('Gone').click();
    await head('Live').click();
    expect(await stored()).toBe('[9,3]');
    await p.page.reload();
    await mainView(p);
    await expect.poll(() => head('Live').getAttribute('aria-expanded')).toBe('false');
    expect(await head('Gone').getAttribute('aria-expanded')).toBe('true');
    expect(await p.page.locator('.plan-card', { hasText: 'Gone' }).locator('.usage-bar-pct').textContent()).toBe('$5.00 / $5.00 · 100%');

    await head('Live').click();
    expect(await head('Live').getAttribute('aria-expanded')).toBe('true');
    expect(await stored()).toBe('[9]');
  });

  it('scrolls the plan list within its maximum height', async () => {
    const plans: Plan[] = Array.from({ length: 9 }, (_, i) => ({
      plan_id: i + 1, total: 10, used: i, end_time: JAN5 + (i + 1) * DAY, cap: { quota: 2, used: 1, reset_at: JAN5 + 3600 },
    }));
    const p = await openAt(JAN5, { plans }, { monitor: { size: { width: 1440, height: 900 }, scaleFactor: 1 } });
    const list = p.page.getByRole('group', { name: 'Your plans' });
    await expect.poll(() => list.locator('.plan-card').count()).toBe(9);
    const box = await list.evaluate((el) => ({
      max: getComputedStyle(el).maxHeight,
      set: (el.closest('main') as HTMLElement).style.getPropertyValue('--plan-list-max'),
      client: el.clientHeight,
      scroll: el.scrollHeight,
      focusable: el.tabIndex,
    }));
    expect(box.max).toBe(box.set);
    expect(parseFloat(box.max)).toBeGreaterThanOrEqual(200);
    expect(parseFloat(box.max)).toBeLessThanOrEqual(620);
    expect(box.client).toBeLessThanOrEqual(parseFloat(box.max));
    expect(box.scroll).toBeGreaterThan(box.client);
    expect(box.focusable).toBe(0);
    expect(Math.max(...p.sizes.map((s) => s.height))).toBeLessThanOrEqual(820);
  });

  it('spins and stays disabled while a forced refresh is held', async () => {
    const p = await openAt(JAN5, { plans: [{ plan_id: 1, total: 5, used: 1 }] });
    const button = p.page.getByRole('button', { name: 'Refresh usage' });
    const held = p.hold('get_usage');
    const before = p.callsOf('get_usage').length;
    await button.click();
    await expect.poll(() => button.getAttribute('class')).toBe('usage-refresh spinning');
    expect(await button.isDisabled()).toBe(true);
    await button.click({ force: true });
    expect(p.callsOf('get_usage').slice(before).map((c) => c.args.forceRefresh)).toEqual([true]);
    await held.release();
    await expect.poll(() => button.getAttribute('class')).toBe('usage-refresh');
    expect(await button.isDisabled()).toBe(false);
  });
});

// The connection test reads the Codex key alone; the usage command merges both keys' figures.
describe('the plans of both keys', () => {
  const plans = {
    codex: [{ plan_id: 1, plan_name: 'Codex plan', total: 10, used: 1 }],
    claude: [{ plan_id: 2, plan_name: 'Claude plan', total: 10, used: 2 }],
  };
  const both = ['Codex plan', 'Claude plan'];

  it('stay after a switch-on', async () => {
    const p = await openAt(JAN5, {}, { before: (p) => servePerKey(p, plans) });
    await settled(p);
    expect(await titles(p.page)).toEqual(both);
    const probes = p.callsOf('test_connection').length;
    const toggle = p.page.locator('section.switches [data-tool=codex]').getByRole('switch');
    await toggle.click();
    await expect.poll(() => toggle.getAttribute('aria-checked')).toBe('true');
    await expect.poll(() => p.callsOf('test_connection').length).toBe(probes + 1);
    await settled(p);
    expect(await titles(p.page)).toEqual(both);
  });

  it.each([
    { name: 'the connection test answering first', first: 'test_connection', then: ['Codex plan'] },
    { name: 'the connection test answering last', first: 'get_usage', then: both },
  ])('show at start with $name', async ({ first, then }) => {
    let held: Record<string, ReturnType<Popover['hold']>> = {};
    const p = await open({
      before: (p) => {
        servePerKey(p, plans);
        held = { test_connection: p.hold('test_connection'), get_usage: p.hold('get_usage') };
      },
    });
    await mainView(p);
    const second = first === 'get_usage' ? 'test_connection' : 'get_usage';
    await held[first].release(0);
    await expect.poll(() => titles(p.page)).toEqual(then);
    await expect.poll(() => held[second].count()).toBe(1);
    await held[second].releaseAll();
    await settled(p);
    expect(await titles(p.page)).toEqual(both);
  });
});
