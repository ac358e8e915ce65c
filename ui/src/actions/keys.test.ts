import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppStatus, EffectiveConfig, ProbeResult, UsageFetch, UsageSummary } from '../bridge';
import { createCore, type Core } from '../core';
import { accountActions } from './account';
import { keyActions } from './keys';

// Every command waits until the test answers it.
const waiting = vi.hoisted(() => [] as { cmd: string; answer: (result: unknown) => void }[]);
vi.mock('../bridge', async (original) => ({
  ...(await original<typeof import('../bridge')>()),
  call: (cmd: string) => new Promise((answer) => waiting.push({ cmd, answer })),
}));

const settle = () => new Promise<void>((done) => setTimeout(done, 0));

async function answer(cmd: string, result: unknown): Promise<void> {
  const at = waiting.findIndex((w) => w.cmd === cmd);
  expect(at, `no ${cmd} call waits`).toBeGreaterThanOrEqual(0);
  waiting.splice(at, 1)[0].answer(result);
  await settle();
}

const oldSummary: UsageSummary = {
  token_name: 'old key',
  total_used_usd: 1,
  total_granted_usd: 10,
  unlimited_quota: false,
  expires_at: null,
  plans: [],
};
const oldUsage: UsageFetch = { summary: oldSummary, live: true, error: null };
const oldProbe: ProbeResult = { ok: false, status: 401, error: 'old key refused', usage: null };

function signedIn(): Core {
  const core = createCore({ start: { lang: 'en', theme: 'system', flippedPlans: new Set() }, popoverMode: false });
  core.set({
    appStatus: { has_key: true } as AppStatus,
    effectiveConfig: { base_url: 'http://127.0.0.1:1', source: 'baked', notice: null, fetched_at: null } as EffectiveConfig,
  });
  return core;
}

// Each change of account ends with the old key's answers still on their way.
const changes: [string, (core: Core) => Promise<void>][] = [
  [
    'a key save',
    async (core) => {
      const keys = keyActions(core);
      keys.setKeyInput('sk-new');
      void keys.saveKey();
      await settle();
    },
  ],
  [
    'a sign-out',
    async (core) => {
      const account = accountActions(core);
      void account.signOut();
      void account.signOut();
      await answer('sign_out', { has_key: false });
    },
  ],
];

describe('answers asked for with the old key', () => {
  beforeEach(() => {
    waiting.length = 0;
  });

  it.each(changes)('are dropped after %s', async (_, change) => {
    const core = signedIn();
    void core.refreshUsage();
    await settle();
    await change(core);
    await answer('get_usage', oldUsage);
    await answer('test_connection', oldProbe);
    expect(core.get().usageSummary).toBeNull();
    expect(core.get().probe).toBeNull();
  });
});
