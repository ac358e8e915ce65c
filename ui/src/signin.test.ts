import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LoginPoll, LoginTicket } from './bridge';
import { retryMessage, startPolling } from './signin';

const ticket = (expires_in: number, interval: number): LoginTicket => ({
  user_code: 'ABCD-EFGH',
  connect_url: 'https://velnor.example/en/connect?login=1&code=ABCD-EFGH',
  expires_in,
  interval,
});

// One scripted answer per poll: a result, or a failure text.
type Step = LoginPoll | { fail: string };

function harness(steps: Step[]) {
  const seen: string[] = [];
  let polls = 0;
  const poll = vi.fn(async () => {
    const s = steps[polls++] ?? { status: 'pending' };
    if ('fail' in s) throw s.fail;
    return s;
  });
  const stop = (t: LoginTicket) =>
    startPolling(t, {
      poll,
      message: (k) => seen.push(`message ${k}`),
      expired: () => seen.push('expired'),
      approved: (v) => seen.push(`approved ${v.join(',')}`),
    });
  return { seen, poll, stop };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('poll sequence', () => {
  it('first poll after the interval, then one interval after each ends', async () => {
    const h = harness([{ status: 'pending' }, { status: 'pending' }]);
    h.stop(ticket(600, 5));
    await vi.advanceTimersByTimeAsync(4999);
    expect(h.poll).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.poll).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.poll).toHaveBeenCalledTimes(2);
  });

  it.each<[string, Step[], number, string[]]>([
    ['approval with keys', [{ status: 'pending' }, { status: 'pending' }, { status: 'approved', email: 'a@b', vendors: ['claude'] }], 3, ['approved claude']],
    ['approval without a plan', [{ status: 'approved', email: null, vendors: [] }], 1, ['approved ']],
    ['the portal says expired', [{ status: 'expired' }], 1, ['expired']],
    ['two failures say nothing', [{ fail: 'server_error:503' }, { fail: 'server_error:503' }, { status: 'pending' }], 3, []],
    [
      'the third failure in a row speaks, the next result clears it',
      [{ fail: 'server_error:503' }, { fail: 'server_error:503' }, { fail: 'server_error:503' }, { status: 'pending' }],
      4,
      ['message sign_in_retrying_server', 'message null'],
    ],
    [
      'every failure from the third on speaks',
      [{ fail: 'timeout' }, { fail: 'timeout' }, { fail: 'network_unreachable' }, { fail: 'server_error:502' }],
      4,
      ['message sign_in_retrying_network', 'message sign_in_retrying_server'],
    ],
    [
      'a result between failures starts the count again',
      [{ fail: 'timeout' }, { fail: 'timeout' }, { status: 'pending' }, { fail: 'timeout' }, { fail: 'timeout' }],
      5,
      [],
    ],
  ])('%s', async (_name, steps, polls, seen) => {
    const h = harness(steps);
    h.stop(ticket(600, 1));
    await vi.advanceTimersByTimeAsync(polls * 1000);
    expect(h.poll).toHaveBeenCalledTimes(polls);
    expect(h.seen).toEqual(seen);
    await vi.advanceTimersByTimeAsync(10_000);
    if (seen.some((s) => s.startsWith('approved') || s === 'expired')) expect(h.poll).toHaveBeenCalledTimes(polls);
  });

  it('past the deadline the due poll expires without calling', async () => {
    const h = harness([]);
    h.stop(ticket(3, 1));
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.poll).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.seen).toEqual(['expired']);
    expect(h.poll).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.poll).toHaveBeenCalledTimes(3);
  });

  it('a stop during a poll in flight drops its outcome and polls no more', async () => {
    let release!: (p: LoginPoll) => void;
    const seen: string[] = [];
    const poll = vi.fn(() => new Promise<LoginPoll>((r) => (release = r)));
    const stop = startPolling(ticket(600, 1), {
      poll,
      message: (k) => seen.push(`message ${k}`),
      expired: () => seen.push('expired'),
      approved: () => seen.push('approved'),
    });
    await vi.advanceTimersByTimeAsync(1000);
    expect(poll).toHaveBeenCalledTimes(1);
    stop();
    release({ status: 'approved', email: null, vendors: ['codex'] });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(seen).toEqual([]);
    expect(poll).toHaveBeenCalledTimes(1);
  });

  it('a stop before the first poll clears its timer', async () => {
    const h = harness([]);
    const stop = h.stop(ticket(600, 1));
    stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.poll).not.toHaveBeenCalled();
  });
});

describe('retry message', () => {
  it.each([
    ['server_error:503', 'sign_in_retrying_server'],
    ['server_error', 'sign_in_retrying_server'],
    ['timeout', 'sign_in_retrying_network'],
    ['network_unreachable', 'sign_in_retrying_network'],
    ['bad_response:x', 'sign_in_retrying_network'],
  ])('%s', (failure, key) => {
    expect(retryMessage(failure)).toBe(key);
  });
});
