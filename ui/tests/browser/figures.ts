// Gateway usage figures as the gateway sends them: money in quota units, times in Unix seconds.
import type { Popover } from './popover';
import { usageReply } from './servers';

export const UNITS_PER_USD = 500_000;
export const usd = (dollars: number) => Math.round(dollars * UNITS_PER_USD);

// 2026-01-05 12:00 UTC, the instant most tests' page clocks start from.
export const JAN5 = Date.UTC(2026, 0, 5, 12) / 1000;
export const DAY = 86_400;

export interface Credit {
  limit: number;
  used: number;
  remaining: number;
  reset_at?: number;
  expires_at?: number;
}

export interface Plan {
  plan_id: number;
  plan_name?: string;
  total?: number; // dollars
  used?: number; // dollars
  next_reset_time?: number;
  end_time?: number;
  cap?: { quota: number; used: number; reset_at?: number }; // dollars
  credits?: Record<string, Credit>;
}

export function subscription(p: Plan) {
  const credits: Record<string, unknown> = {};
  for (const [model, c] of Object.entries(p.credits ?? {})) {
    credits[model] = { reset_period: 'month', reset_at: 0, expires_at: 0, ...c };
  }
  return {
    plan_id: p.plan_id,
    plan_name: p.plan_name ?? `Plan ${p.plan_id}`,
    amount_total: usd(p.total ?? 0),
    amount_used: usd(p.used ?? 0),
    next_reset_time: p.next_reset_time ?? 0,
    end_time: p.end_time ?? 0,
    status: 'active',
    daily_cap: p.cap ? { quota: usd(p.cap.quota), used: usd(p.cap.used), reset_at: p.cap.reset_at ?? 0 } : null,
    model_credits: credits,
  };
}

// The gateway answers every usage request with these figures from now on.
export function serveUsage(p: Popover, data: Record<string, unknown> & { plans?: Plan[] }) {
  const { plans, ...rest } = data;
  const body = plans ? { ...rest, subscriptions: plans.map(subscription) } : rest;
  p.gateway.route('/api/usage/token/', () => usageReply(body));
}

// A key for the popover's host, so that the header shows usage.
export function withKey(p: Popover, vendor: 'codex' | 'claude' = 'codex') {
  p.host.writeKey(vendor, vendor === 'codex' ? 'sk-test-codex-7f3a' : 'sk-test-claude-9b2c');
}

// Both keys stored, the gateway answering each key with its own plans.
export function servePerKey(p: Popover, plans: { codex: Plan[]; claude: Plan[] }) {
  withKey(p);
  withKey(p, 'claude');
  p.gateway.route('/api/usage/token/', (req) => {
    const own = String(req.headers.authorization).includes('claude') ? plans.claude : plans.codex;
    return usageReply({ subscriptions: own.map(subscription) });
  });
}
