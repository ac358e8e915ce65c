import { describe, expect, it } from 'vitest';
import { maxHeightFor, planListMax, windowHeight } from './popover';

describe('popover height', () => {
  it.each([
    ['900 logical px', { size: { width: 1440, height: 900 } }, 820],
    ['1800 physical at scale 2', { size: { width: 2880, height: 1800 }, scaleFactor: 2 }, 820],
    ['500 physical at scale 2', { size: { width: 800, height: 500 }, scaleFactor: 2 }, 220],
    ['250 logical px', { size: { width: 400, height: 250 } }, 220],
    ['a tall monitor', { size: { width: 1440, height: 2400 } }, 1100],
    ['no monitor', null, 1100],
    ['a height that is not a number', { size: { width: 1, height: NaN } }, 1100],
    ['an infinite height', { size: { width: 1, height: Infinity } }, 1100],
    ['a zero scale', { size: { width: 1, height: 900 }, scaleFactor: 0 }, 1100],
    ['an infinite scale', { size: { width: 1, height: 900 }, scaleFactor: Infinity }, 1100],
    ['no size', {} as never, 1100],
  ])('%s gives a limit of %i', (_name, monitor, max) => {
    expect(maxHeightFor(monitor)).toBe(max);
  });

  it.each([
    [820, 700, 200, 320],
    [600, 700, 200, 200],
    [1100, 700, 200, 600],
    [1100, 300, 100, 620],
  ])('limit %i, root %i, list %i: the plan list may be %i', (max, root, list, out) => {
    expect(planListMax(max, root, list)).toBe(out);
  });

  it.each([
    [100, 820, 220],
    [400.2, 820, 401],
    [900, 820, 820],
    [1200, 1100, 1100],
  ])('content %d under %i: %i', (content, max, out) => {
    expect(windowHeight(content, max)).toBe(out);
  });
});
