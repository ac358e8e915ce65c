// Money, dates and durations as the usage display shows them.
import { t, type Lang } from './texts';

// "$" and exactly two decimals, no grouping, in both languages.
export function formatUsd(amount: number): string {
  const n = Number.isFinite(amount) ? amount : 0;
  return '$' + (Object.is(n, -0) ? 0 : n).toFixed(2);
}

const pad = (n: number, width: number) => String(n).padStart(width, '0');

// The local calendar date of a Unix time; an instant that is no valid date gives "".
export function formatDate(seconds: number | null | undefined, lang: Lang): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '';
  const d = new Date(seconds * 1000);
  if (Number.isNaN(d.getTime())) return '';
  const sep = lang === 'zh' ? '/' : '-';
  return [pad(d.getFullYear(), 4), pad(d.getMonth() + 1, 2), pad(d.getDate(), 2)].join(sep);
}

// Whole minutes as hours and minutes, never below one minute.
export function formatDuration(minutes: number, lang: Lang): string {
  const m = Number.isFinite(minutes) ? Math.max(1, Math.floor(minutes)) : 1;
  const hours = Math.floor(m / 60);
  const rest = m % 60;
  const [hr, min] = lang === 'zh' ? ['小时', '分钟'] : ['hr', 'min'];
  const parts: string[] = [];
  if (hours > 0) parts.push(`${hours} ${hr}`);
  if (rest > 0 || hours === 0) parts.push(`${rest} ${min}`);
  return parts.join(' ');
}

// What is left of the daily cap's day, from the section clock.
export function dailyCapCountdown(resetSeconds: number, nowMs: number, lang: Lang): string {
  const left = resetSeconds * 1000 - nowMs;
  if (!(left > 0)) return t(lang, 'daily_cap_reset_soon');
  return t(lang, 'daily_cap_reset_in', { duration: formatDuration(Math.floor(left / 60000), lang) });
}
