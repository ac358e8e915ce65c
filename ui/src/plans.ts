// What the usage display computes from a summary: which plans show, in what order, how full
// each bar is and when the section clock ticks.
import type { CreditSummary, PlanSummary } from './bridge';
import { formatDate, formatUsd } from './format';
import { t, type Lang } from './texts';

const has = (v: number | null | undefined): v is number => typeof v === 'number';

// A plan that has ended by the section clock is no longer shown.
export function isPlanShown(plan: PlanSummary, nowMs: number): boolean {
  return !(has(plan.end_at) && plan.end_at * 1000 <= nowMs);
}

// Nothing left to spend: no budget or all of it spent, and no call credits left.
export function isPlanExhausted(plan: PlanSummary): boolean {
  const budgetGone = plan.period_total_usd <= 0 || plan.period_used_usd >= plan.period_total_usd;
  return budgetGone && plan.credits.every((c) => c.remaining_calls <= 0);
}

// Plans still usable first, then the earliest end (none ends last), then the smaller id.
export function comparePlans(a: PlanSummary, b: PlanSummary): number {
  const ea = isPlanExhausted(a), eb = isPlanExhausted(b);
  if (ea !== eb) return ea ? 1 : -1;
  const ta = has(a.end_at) ? a.end_at : Infinity, tb = has(b.end_at) ? b.end_at : Infinity;
  if (ta !== tb) return ta < tb ? -1 : 1;
  return a.plan_id - b.plan_id;
}

export function shownPlans(plans: readonly PlanSummary[], nowMs: number): PlanSummary[] {
  return plans.filter((p) => isPlanShown(p, nowMs)).sort(comparePlans);
}

// List keys by plan id; both vendors may carry a plan of the same id, and each is drawn.
export function planKeys(plans: readonly PlanSummary[]): string[] {
  const seen = new Map<number, number>();
  return plans.map((p) => {
    const n = seen.get(p.plan_id) ?? 0;
    seen.set(p.plan_id, n + 1);
    return n === 0 ? String(p.plan_id) : `${p.plan_id}#${n}`;
  });
}

// Exhausted plans start collapsed; a flip inverts the default.
export function isPlanExpanded(plan: PlanSummary, flipped: boolean): boolean {
  return isPlanExhausted(plan) === flipped;
}

export function planTitle(plan: PlanSummary, lang: Lang): string {
  return plan.plan_name.trim() !== '' ? plan.plan_name : t(lang, 'plan_label_fallback', { id: String(plan.plan_id) });
}

// The reset line shows only for a reset that comes before the plan ends.
export function showsResetLine(plan: PlanSummary): plan is PlanSummary & { next_reset_at: number } {
  return has(plan.next_reset_at) && (!has(plan.end_at) || plan.next_reset_at < plan.end_at);
}

export function collapsedNote(plan: PlanSummary, lang: Lang): string {
  if (isPlanExhausted(plan)) {
    if (showsResetLine(plan)) return t(lang, 'plan_exhausted_resets', { date: formatDate(plan.next_reset_at, lang) });
    if (has(plan.end_at)) return t(lang, 'plan_exhausted_ends', { date: formatDate(plan.end_at, lang) });
    return t(lang, 'plan_exhausted');
  }
  if (plan.period_total_usd > 0) return `${formatUsd(plan.period_used_usd)} / ${formatUsd(plan.period_total_usd)}`;
  const left = plan.credits.reduce((sum, c) => sum + c.remaining_calls, 0);
  return t(lang, 'plan_credits_left', { left: String(left) });
}

export type BarLevel = '' | 'warn' | 'danger';

// How full a bar is, in [0, 1]; a total of 0 or less, or figures that are no numbers, give 0.
export function barRatio(spent: number, total: number): number {
  if (!(total > 0)) return 0;
  const r = spent / total;
  if (!Number.isFinite(r)) return 0;
  return Math.min(Math.max(r, 0), 1);
}

// Rounded half up: 74.5 % reads 75 %.
export function barPercent(ratio: number): number {
  return Math.floor(ratio * 100 + 0.5);
}

export function barLevel(ratio: number): BarLevel {
  if (ratio > 0.9) return 'danger';
  if (ratio > 0.75) return 'warn';
  return '';
}

// The credit's own date lines, only where they differ from its plan's.
export function creditResetDate(credit: CreditSummary, plan: PlanSummary): number | null {
  return has(credit.next_reset_at) && credit.next_reset_at !== plan.next_reset_at ? credit.next_reset_at : null;
}
export function creditExpiryDate(credit: CreditSummary, plan: PlanSummary): number | null {
  return has(credit.expires_at) && credit.expires_at !== plan.end_at ? credit.expires_at : null;
}

// The section clock ticks only while something on screen moves with time.
export function clockPeriod(plans: readonly PlanSummary[]): number | null {
  if (plans.some((p) => has(p.today_reset_at) && has(p.today_used_usd))) return 30_000;
  if (plans.some((p) => has(p.end_at))) return 60_000;
  return null;
}
