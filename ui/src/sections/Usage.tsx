// The expiry line and the usage section of the header: one account bar, an "Unlimited" line,
// or the list of plan cards with their bars, dates and the daily-cap countdown.
import type { Ref } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import type { CreditSummary, PlanSummary, UsageSummary } from '../bridge';
import { dailyCapCountdown, formatDate, formatUsd } from '../format';
import { RefreshIcon } from '../icons';
import {
  barLevel,
  barPercent,
  barRatio,
  clockPeriod,
  collapsedNote,
  creditExpiryDate,
  creditResetDate,
  isPlanExpanded,
  planKeys,
  planTitle,
  showsResetLine,
  shownPlans,
} from '../plans';
import { t, type Lang } from '../texts';
import type { SectionProps } from '../view';

const classes = (...names: (string | false | null | undefined)[]) => names.filter(Boolean).join(' ');

export function ExpiresLine({ usage, lang }: { usage: UsageSummary; lang: Lang }) {
  if (usage.expires_at == null) return null;
  return <div class="expires-line">{t(lang, 'expires_line', { date: formatDate(usage.expires_at, lang) })}</div>;
}

// Drawn by the header while a key is stored and figures are in.
export function Usage({ v }: SectionProps) {
  const { s, lang, core, actions } = v;
  if (!s.usageSummary) return null;
  return (
    <UsageSection
      usage={s.usageSummary}
      lang={lang}
      refreshing={s.refreshing}
      onRefresh={() => void core.refreshUsage()}
      listRef={core.planList as Ref<HTMLDivElement>}
      flippedPlans={s.flippedPlans}
      onTogglePlan={actions.togglePlanFlip}
    />
  );
}

type UsageProps = {
  usage: UsageSummary;
  lang: Lang;
  refreshing: boolean;
  onRefresh: () => void;
  listRef: Ref<HTMLDivElement>;
  flippedPlans: ReadonlySet<number>;
  onTogglePlan: (planId: number) => void;
};

// The section clock: read when the section appears and whenever a new summary arrives or the
// tick period changes, so a countdown or an expiry never runs on an old time.
function useSectionClock(usage: UsageSummary): number {
  const period = clockPeriod(usage.plans);
  const [nowMs, setNowMs] = useState(() => Date.now());
  useEffect(() => {
    setNowMs(Date.now());
    if (period === null) return;
    const timer = setInterval(() => setNowMs(Date.now()), period);
    return () => clearInterval(timer);
  }, [usage, period]);
  return nowMs;
}

export function UsageSection({ usage, lang, refreshing, onRefresh, listRef, flippedPlans, onTogglePlan }: UsageProps) {
  const nowMs = useSectionClock(usage);
  let body;
  if (usage.plans.length === 0 && usage.unlimited_quota) {
    body = (
      <div class="usage-bar-row">
        <div class="usage-bar-header">
          <span class="usage-bar-label">{t(lang, 'usage_unlimited')}</span>
          <span class="usage-bar-pct">{formatUsd(usage.total_used_usd)}</span>
        </div>
      </div>
    );
  } else if (usage.plans.length > 0) {
    const plans = shownPlans(usage.plans, nowMs);
    const keys = planKeys(plans);
    body =
      plans.length === 0 ? (
        <div class="usage-meta">{t(lang, 'plans_all_expired')}</div>
      ) : (
        <div class="plan-list" ref={listRef} tabIndex={0} role="group" aria-label={t(lang, 'plan_list_label')}>
          {plans.map((plan, i) => (
            <PlanCard
              key={keys[i]}
              plan={plan}
              lang={lang}
              nowMs={nowMs}
              flipped={flippedPlans.has(plan.plan_id)}
              onToggle={() => onTogglePlan(plan.plan_id)}
            />
          ))}
        </div>
      );
  } else {
    body = <UsageBar label={t(lang, 'usage_total')} spent={usage.total_used_usd} total={usage.total_granted_usd} />;
  }
  return (
    <div class="usage-section">
      {body}
      <RefreshUsageButton refreshing={refreshing} onRefresh={onRefresh} lang={lang} />
    </div>
  );
}

type CardProps = { plan: PlanSummary; lang: Lang; nowMs: number; flipped: boolean; onToggle: () => void };

export function PlanCard({ plan, lang, nowMs, flipped, onToggle }: CardProps) {
  const expanded = isPlanExpanded(plan, flipped);
  const hasCap = plan.today_used_usd != null && plan.today_total_usd != null;
  return (
    <div class={classes('plan-card', !expanded && 'plan-card-collapsed')}>
      <button
        type="button"
        class="plan-disclosure"
        aria-expanded={expanded}
        title={t(lang, expanded ? 'plan_collapse' : 'plan_expand')}
        onClick={onToggle}
      >
        <span class="plan-name">{planTitle(plan, lang)}</span>
        {!expanded && <span class="plan-collapsed-note">{collapsedNote(plan, lang)}</span>}
      </button>
      {expanded && (
        <>
          {plan.period_total_usd > 0 && (
            <UsageBar label={t(lang, 'usage_period')} spent={plan.period_used_usd} total={plan.period_total_usd} />
          )}
          {plan.credits.map((credit) => (
            <CreditBar key={credit.model_key} credit={credit} plan={plan} lang={lang} />
          ))}
          {hasCap && <UsageBar label={t(lang, 'usage_today')} spent={plan.today_used_usd!} total={plan.today_total_usd!} />}
          {plan.end_at != null && (
            <div class="usage-meta">{t(lang, 'plan_expiry_line', { date: formatDate(plan.end_at, lang) })}</div>
          )}
          {showsResetLine(plan) && (
            <div class="usage-meta">{t(lang, 'next_reset_line', { date: formatDate(plan.next_reset_at, lang) })}</div>
          )}
          {hasCap && plan.today_reset_at != null && (
            <div class="usage-meta">{dailyCapCountdown(plan.today_reset_at, nowMs, lang)}</div>
          )}
        </>
      )}
    </div>
  );
}

function Bar({ label, figures, ratio, title }: { label: string; figures: string; ratio: number; title?: string }) {
  const percent = barPercent(ratio);
  return (
    <div class={classes('usage-bar-row', barLevel(ratio))} title={title}>
      <div class="usage-bar-header">
        <span class="usage-bar-label">{label}</span>
        <span class="usage-bar-pct">{figures}</span>
      </div>
      <div class="usage-bar-track">
        <div class="usage-bar-fill" style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

export function UsageBar({ label, spent, total }: { label: string; spent: number; total: number }) {
  const amounts = `${formatUsd(spent)} / ${formatUsd(total)}`;
  const ratio = barRatio(spent, total);
  return <Bar label={label} ratio={ratio} title={amounts} figures={`${amounts} · ${barPercent(ratio)}%`} />;
}

export function CreditBar({ credit, plan, lang }: { credit: CreditSummary; plan: PlanSummary; lang: Lang }) {
  const reset = creditResetDate(credit, plan);
  const expiry = creditExpiryDate(credit, plan);
  const figures = t(lang, 'credits_line', {
    used: String(credit.used_calls),
    total: String(credit.total_calls),
    left: String(credit.remaining_calls),
  });
  return (
    <>
      <Bar label={credit.model_key} ratio={barRatio(credit.used_calls, credit.total_calls)} figures={figures} />
      {reset != null && (
        <div class="usage-meta">
          {t(lang, 'credit_reset_line', { model: credit.model_key, date: formatDate(reset, lang) })}
        </div>
      )}
      {expiry != null && (
        <div class="usage-meta">
          {t(lang, 'credit_expiry_line', { model: credit.model_key, date: formatDate(expiry, lang) })}
        </div>
      )}
    </>
  );
}

export function RefreshUsageButton({ refreshing, onRefresh, lang }: { refreshing: boolean; onRefresh: () => void; lang: Lang }) {
  const label = t(lang, 'refresh_usage');
  return (
    <div class="usage-refresh-row">
      <button
        type="button"
        class={classes('usage-refresh', refreshing && 'spinning')}
        disabled={refreshing}
        aria-busy={refreshing}
        title={label}
        aria-label={label}
        onClick={onRefresh}
      >
        <RefreshIcon />
      </button>
    </div>
  );
}
