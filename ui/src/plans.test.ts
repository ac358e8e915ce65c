import { describe, expect, it } from 'vitest';
import type { CreditSummary, PlanSummary } from './bridge';
import {
  barLevel,
  barPercent,
  barRatio,
  clockPeriod,
  collapsedNote,
  comparePlans,
  creditExpiryDate,
  creditResetDate,
  isPlanExhausted,
  isPlanExpanded,
  planKeys,
  planTitle,
  shownPlans,
} from './plans';

process.env.TZ = 'UTC';

const DAY = 86_400;
const JAN5 = Date.UTC(2026, 0, 5, 12) / 1000;
const NOW = JAN5 - DAY;

function plan(over: Partial<PlanSummary> = {}): PlanSummary {
  return {
    plan_id: 1,
    plan_name: 'Pro',
    period_used_usd: 1,
    period_total_usd: 10,
    next_reset_at: null,
    end_at: null,
    today_used_usd: null,
    today_total_usd: null,
    today_reset_at: null,
    credits: [],
    ...over,
  };
}

function credit(over: Partial<CreditSummary> = {}): CreditSummary {
  return { model_key: 'img', total_calls: 50, used_calls: 12, remaining_calls: 38, next_reset_at: null, expires_at: null, ...over };
}

describe('exhausted plans', () => {
  it.each([
    ['budget left', plan(), false],
    ['budget spent exactly, no credits', plan({ period_used_usd: 10 }), true],
    ['budget overspent', plan({ period_used_usd: 12 }), true],
    ['budget spent, a credit with 3 left', plan({ period_used_usd: 10, credits: [credit({ remaining_calls: 3 })] }), false],
    ['budget spent, credit at 0', plan({ period_used_usd: 10, credits: [credit({ remaining_calls: 0 })] }), true],
    ['no budget, no credits, a daily cap', plan({ period_total_usd: 0, period_used_usd: 0, today_used_usd: 0, today_total_usd: 5 }), true],
    ['no budget, one of two credits left', plan({ period_total_usd: 0, credits: [credit({ remaining_calls: 0 }), credit({ remaining_calls: 1 })] }), false],
    ['negative budget', plan({ period_total_usd: -1, period_used_usd: -5 }), true],
  ])('%s → %s', (_, p, exhausted) => expect(isPlanExhausted(p)).toBe(exhausted));
});

describe('plan order and the expiry filter', () => {
  it.each([
    [
      'usable before exhausted, whatever the dates',
      [plan({ plan_id: 1, period_used_usd: 10, end_at: JAN5 }), plan({ plan_id: 2, end_at: JAN5 + 9 * DAY })],
      [2, 1],
    ],
    ['earlier end first', [plan({ plan_id: 1, end_at: JAN5 + DAY }), plan({ plan_id: 2, end_at: JAN5 })], [2, 1]],
    ['no end after every end', [plan({ plan_id: 1 }), plan({ plan_id: 9, end_at: JAN5 })], [9, 1]],
    ['same end by id', [plan({ plan_id: 7, end_at: JAN5 }), plan({ plan_id: 3, end_at: JAN5 })], [3, 7]],
    ['no end by id', [plan({ plan_id: 7 }), plan({ plan_id: 3 })], [3, 7]],
    ['ended plans leave', [plan({ plan_id: 1, end_at: NOW - 1 }), plan({ plan_id: 2, end_at: NOW }), plan({ plan_id: 3, end_at: NOW + 1 })], [3]],
  ])('%s', (_, plans, ids) => {
    expect(shownPlans(plans, NOW * 1000).map((p) => p.plan_id)).toEqual(ids);
  });

  it('orders consistently in both directions', () => {
    const a = plan({ plan_id: 1, end_at: JAN5 }), b = plan({ plan_id: 2, end_at: JAN5 });
    expect(Math.sign(comparePlans(a, b))).toBe(-Math.sign(comparePlans(b, a)));
    expect(comparePlans(a, a)).toBe(0);
  });

  it('keys every card apart when both vendors carry the same plan id', () => {
    expect(planKeys([plan({ plan_id: 4 }), plan({ plan_id: 5 }), plan({ plan_id: 4 }), plan({ plan_id: 4 })])).toEqual([
      '4', '5', '4#1', '4#2',
    ]);
  });
});

describe('cards', () => {
  it.each([
    [plan(), false, true],
    [plan(), true, false],
    [plan({ period_used_usd: 10 }), false, false],
    [plan({ period_used_usd: 10 }), true, true],
  ])('expanded(%o, flipped %s) is %s', (p, flipped, expanded) => expect(isPlanExpanded(p, flipped)).toBe(expanded));

  it.each([
    [plan({ plan_name: '<b>x</b>' }), 'en', '<b>x</b>'],
    [plan({ plan_name: '   ', plan_id: 7 }), 'en', 'Plan #7'],
    [plan({ plan_name: '\t', plan_id: 7 }), 'zh', '套餐 #7'],
    [plan({ plan_name: ' Max ' }), 'en', ' Max '],
  ] as const)('title of %o in %s is "%s"', (p, lang, title) => expect(planTitle(p, lang)).toBe(title));

  const spent = { period_used_usd: 10 };
  it.each([
    ['resets before it ends', plan({ ...spent, next_reset_at: JAN5, end_at: JAN5 + DAY }), 'en', 'Used up · resets 2026-01-05'],
    ['resets with no end', plan({ ...spent, next_reset_at: JAN5 }), 'zh', '已用完 · 2026/01/05 重置'],
    ['reset on the end day', plan({ ...spent, next_reset_at: JAN5, end_at: JAN5 }), 'en', 'Used up · ends 2026-01-05'],
    ['reset after the end', plan({ ...spent, next_reset_at: JAN5 + DAY, end_at: JAN5 }), 'en', 'Used up · ends 2026-01-05'],
    ['no dates', plan(spent), 'en', 'Used up'],
    ['a budget', plan({ period_used_usd: 7.6 }), 'en', '$7.60 / $10.00'],
    ['credits only', plan({ period_total_usd: 0, credits: [credit({ remaining_calls: 3 }), credit({ remaining_calls: 4 })] }), 'en', '7 left'],
    ['credits only, Chinese', plan({ period_total_usd: 0, credits: [credit()] }), 'zh', '剩 38 次'],
  ] as const)('collapsed note: %s', (_, p, lang, note) => expect(collapsedNote(p, lang)).toBe(note));

  it.each([
    ['same dates as the plan', credit({ next_reset_at: JAN5, expires_at: JAN5 + DAY }), null, null],
    ['dates of its own', credit({ next_reset_at: JAN5 + 2 * DAY, expires_at: JAN5 + 3 * DAY }), JAN5 + 2 * DAY, JAN5 + 3 * DAY],
    ['no dates', credit(), null, null],
  ])('credit lines: %s', (_, c, reset, expiry) => {
    const p = plan({ next_reset_at: JAN5, end_at: JAN5 + DAY, credits: [c] });
    expect([creditResetDate(c, p), creditExpiryDate(c, p)]).toEqual([reset, expiry]);
  });
});

describe('bars', () => {
  it.each([
    [7.6, 10, 0.76, 76, 'warn'],
    [7.5, 10, 0.75, 75, ''],
    [7.501, 10, 0.7501, 75, 'warn'],
    [9, 10, 0.9, 90, 'warn'],
    [9.1, 10, 0.91, 91, 'danger'],
    [12, 10, 1, 100, 'danger'],
    [3, 0, 0, 0, ''],
    [3, -2, 0, 0, ''],
    [-3, 10, 0, 0, ''],
    [NaN, 10, 0, 0, ''],
    [Infinity, 10, 0, 0, ''],
    [5, Infinity, 0, 0, ''],
    [0.745, 1, 0.745, 75, ''],
    [0.005, 1, 0.005, 1, ''],
  ])('%s of %s: ratio %s, %s %%, level "%s"', (spent, total, ratio, percent, level) => {
    const r = barRatio(spent, total);
    expect(r).toBeCloseTo(ratio, 10);
    expect(barPercent(r)).toBe(percent);
    expect(barLevel(r)).toBe(level);
  });
});

describe('section clock', () => {
  it.each([
    ['a daily cap with a reset', [plan({ end_at: JAN5 }), plan({ today_used_usd: 1, today_reset_at: JAN5 })], 30_000],
    ['a reset without figures', [plan({ today_reset_at: JAN5 })], null],
    ['a reset without figures, an end', [plan({ today_reset_at: JAN5, end_at: JAN5 })], 60_000],
    ['only ends', [plan({ end_at: JAN5 })], 60_000],
    ['nothing timed', [plan()], null],
    ['no plans', [], null],
  ])('%s → %s', (_, plans, period) => expect(clockPeriod(plans)).toBe(period));
});
