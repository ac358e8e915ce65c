import { describe, expect, it } from 'vitest';
import { createGate } from './latest';

describe('stale answers', () => {
  type Step = ['begin', string, string, boolean?] | ['newAccount'];
  it.each<[string, Step[], Record<string, boolean>]>([
    ['the only call applies', [['begin', 'a', 'usage']], { a: true }],
    ['a later call of the same operation supersedes', [['begin', 'a', 'usage'], ['begin', 'b', 'usage']], { a: false, b: true }],
    ['other operations do not', [['begin', 'a', 'usage'], ['begin', 'b', 'health']], { a: true, b: true }],
    [
      'a new account drops usage and probe answers begun before it',
      [['begin', 'a', 'usage', true], ['begin', 'p', 'probe', true], ['newAccount'], ['begin', 'h', 'health']],
      { a: false, p: false, h: true },
    ],
    ['calls begun after the new account apply', [['newAccount'], ['begin', 'a', 'usage', true]], { a: true }],
    ['unbound calls ignore the account', [['begin', 's', 'status'], ['newAccount']], { s: true }],
  ])('%s', (_name, steps, expected) => {
    const gate = createGate();
    const checks: Record<string, () => boolean> = {};
    for (const step of steps) {
      if (step[0] === 'newAccount') gate.newAccount();
      else checks[step[1]] = gate.begin(step[2], step[3]);
    }
    expect(Object.fromEntries(Object.entries(checks).map(([k, f]) => [k, f()]))).toEqual(expected);
  });
});
