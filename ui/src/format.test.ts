import { describe, expect, it } from 'vitest';
import { dailyCapCountdown, formatDate, formatDuration, formatUsd } from './format';

// Dates are local: pin a zone east of UTC so a late-evening UTC instant is already the next day.
process.env.TZ = 'Asia/Shanghai';

describe('money', () => {
  it.each([
    [12.5, '$12.50'],
    [1234.567, '$1234.57'],
    [0, '$0.00'],
    [-0, '$0.00'],
    [1e6, '$1000000.00'],
    [3.5, '$3.50'],
    [NaN, '$0.00'],
  ])('%s reads %s', (amount, text) => expect(formatUsd(amount)).toBe(text));
});

describe('dates in the local zone', () => {
  const jan5 = Date.UTC(2026, 0, 4, 18, 30) / 1000; // 02:30 on the 5th in Shanghai
  it.each([
    [jan5, 'en', '2026-01-05'],
    [jan5, 'zh', '2026/01/05'],
    [Date.UTC(2026, 11, 31, 15, 59, 59) / 1000, 'en', '2026-12-31'],
    [Date.UTC(2026, 11, 31, 16, 0, 0) / 1000, 'en', '2027-01-01'],
    [NaN, 'en', ''],
    [1e16, 'zh', ''],
    [null, 'en', ''],
  ] as const)('%s in %s reads "%s"', (seconds, lang, text) => expect(formatDate(seconds, lang)).toBe(text));
});

describe('durations', () => {
  it.each([
    [0, 'en', '1 min'],
    [-5, 'en', '1 min'],
    [1, 'en', '1 min'],
    [59, 'en', '59 min'],
    [60, 'en', '1 hr'],
    [125, 'en', '2 hr 5 min'],
    [125, 'zh', '2 小时 5 分钟'],
    [1440, 'zh', '24 小时'],
    [NaN, 'en', '1 min'],
  ] as const)('%s minutes in %s read "%s"', (minutes, lang, text) => expect(formatDuration(minutes, lang)).toBe(text));
});

describe('daily-cap countdown', () => {
  const reset = 1_800_000_000;
  it.each([
    [59_000, 'en', 'Daily cap resets in 1 min'],
    [60_000, 'en', 'Daily cap resets in 1 min'],
    [119_999, 'en', 'Daily cap resets in 1 min'],
    [125 * 60_000, 'en', 'Daily cap resets in 2 hr 5 min'],
    [125 * 60_000, 'zh', '日额度 2 小时 5 分钟 后重置'],
    [1, 'en', 'Daily cap resets in 1 min'],
    [0, 'en', 'Daily cap resetting now'],
    [-30_000, 'zh', '日额度正在刷新'],
  ] as const)('%s ms before the reset in %s reads "%s"', (left, lang, text) =>
    expect(dailyCapCountdown(reset, reset * 1000 - left, lang)).toBe(text),
  );
});
