import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppStatus, EffectiveConfig, ProbeResult, UsageFetch, UsageSummary } from './bridge';
import { createCore, type Core } from './core';
import { keyActions } from './actions/keys';
import { switchActions } from './actions/switches';

// Every command waits until the test answers it.
const waiting = vi.hoisted(() => [] as { cmd: string; answer: (result: unknown) => void }[]);
vi.mock('./bridge', async (original) => ({
  ...(await original<typeof import('./bridge')>()),
  call: (cmd: string) => new Promise((answer) => waiting.push({ cmd, answer })),
}));

const settle = () => new Promise<void>((done) => setTimeout(done, 0));

const summary = (token_name: string, ...plans: number[]): UsageSummary => ({
  token_name,
  total_used_usd: 1,
  total_granted_usd: 10,
  unlimited_quota: false,
  expires_at: null,
  plans: plans.map((plan_id) => ({
    plan_id,
    plan_name: `plan ${plan_id}`,
    period_used_usd: 1,
    period_total_usd: 5,
    today_used_usd: null,
    today_total_usd: null,
    today_reset_at: null,
    next_reset_at: null,
    end_at: null,
    credits: [],
  })),
});

// Both keys stored: the usage command merges both, the connection test reads the Codex key alone.
const merged: UsageFetch = { summary: summary('codex key', 1, 2), live: true, error: null };
const codexOnly: ProbeResult = { ok: true, status: 200, error: null, usage: summary('codex key', 1) };
const unreachable: UsageFetch = { summary: null, live: false, error: 'network_unreachable' };
const status = {
  has_key: true,
  codex: { installed: true, active: false },
  claude: { installed: true, active: false },
} as AppStatus;
const switchedOn = { ...status, codex: { installed: true, active: true } } as AppStatus;
const config = { base_url: 'http://127.0.0.1:1', source: 'baked', notice: null, fetched_at: null } as EffectiveConfig;

// A step: an operation to start, or the answer to a waiting command.
type Step = ((core: Core) => unknown) | [cmd: string, result: unknown];

const start: Step[] = [
  (core) => core.retryStart(),
  ['refresh_remote_config', null],
  ['get_status', status],
  ['get_effective_config', config],
];
// The start-up, its answers in the order that shows both keys' plans.
const shown: Step[] = [...start, ['test_connection', codexOnly], ['get_usage', merged]];
const switchOn: Step[] = [
  (core) => switchActions(core).toggleTool('codex'),
  ['switch_codex_on', switchedOn],
  ['get_status', switchedOn],
  ['get_effective_config', config],
];

async function run(steps: Step[]): Promise<Core> {
  const core = createCore({ start: { lang: 'en', theme: 'system', flippedPlans: new Set() }, popoverMode: false });
  for (const step of steps) {
    if (typeof step === 'function') {
      void step(core);
    } else {
      const [cmd, result] = step;
      const at = waiting.findIndex((w) => w.cmd === cmd);
      expect(at, `no ${cmd} call waits`).toBeGreaterThanOrEqual(0);
      waiting.splice(at, 1)[0].answer(result);
    }
    await settle();
  }
  return core;
}

const plans = (core: Core) => core.get().usageSummary?.plans.map((p) => p.plan_id) ?? null;

describe('the plans of both keys', () => {
  beforeEach(() => {
    waiting.length = 0;
  });

  it.each<[string, Step[], number[] | null]>([
    ['at start, the connection test answering last', [...start, ['get_usage', merged], ['test_connection', codexOnly]], [1, 2]],
    ['at start, the connection test answering first', [...start, ['test_connection', codexOnly], ['get_usage', merged]], [1, 2]],
    ['after a switch-on', [...shown, ...switchOn, ['test_connection', codexOnly]], [1, 2]],
    ['after a manual refresh', [...shown, (core) => core.refreshUsage(), ['get_usage', merged], ['test_connection', codexOnly]], [1, 2]],
    // Without the usage command's figures, the connection test's are better than none.
    ['at start, the usage command giving none', [...start, ['get_usage', unreachable], ['test_connection', codexOnly]], [1]],
    [
      'after a key save, from the new key before the usage command answers',
      [
        ...shown,
        (core) => {
          const keys = keyActions(core);
          keys.setKeyInput('sk-new');
          return keys.saveKey();
        },
        ['validate_and_save_api_key', { vendor: 'codex' }],
        ['refresh_remote_config', null],
        ['get_status', status],
        ['get_effective_config', config],
        ['test_connection', codexOnly],
        ['test_connection', { ...codexOnly, usage: summary('new key', 7) }],
      ],
      [7],
    ],
  ])('%s', async (_, steps, expected) => {
    expect(plans(await run(steps))).toEqual(expected);
  });
});
