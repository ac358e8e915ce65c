import { describe, expect, it } from 'vitest';
import { appendLogLine, installSucceeded, regionBlocked } from './installer';

describe('installer log', () => {
  it('keeps the last 200 lines', () => {
    let log: string[] = [];
    for (let i = 1; i <= 250; i++) log = appendLogLine(log, `line ${i}`);
    expect(log).toHaveLength(200);
    expect(log[0]).toBe('line 51');
    expect(log[199]).toBe('line 250');
  });
});

describe('installer outcome', () => {
  it.each([
    [{ success: false, code: 42 }, true, false],
    [{ success: false, code: 1 }, false, false],
    [{ success: false, code: null }, false, false],
    [{ success: false, code: '42' }, false, false],
    [{ success: false, code: 42.5 }, false, false],
    [{ success: false }, false, false],
    [null, false, false],
    [{ success: true, code: 0 }, false, true],
    [{ success: 'true', code: 0 }, false, false],
  ])('%j', (payload, blocked, succeeded) => {
    expect(regionBlocked(payload)).toBe(blocked);
    expect(installSucceeded(payload)).toBe(succeeded);
  });
});
