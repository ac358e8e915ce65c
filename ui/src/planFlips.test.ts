import { describe, expect, it } from 'vitest';
import { parsePlanFlips, toggledFlips } from './planFlips';

describe('stored plan flips', () => {
  it.each([
    [null, []],
    ['[3,1,2]', [3, 1, 2]],
    ['[1,"2",null,true,{"a":1},[4],7]', [1, 7]],
    ['[2,2,5]', [2, 5]],
    ['{"0":1}', []],
    ['"[1]"', []],
    ['42', []],
    ['not json', []],
    ['', []],
  ])('%j loads as %j', (stored, ids) => expect([...parsePlanFlips(stored)]).toEqual(ids));

  it('keeps the order in which plans were flipped, through flipping back', () => {
    let flips = parsePlanFlips(null);
    for (const id of [5, 2, 9, 2, 2]) flips = toggledFlips(flips, id);
    expect(JSON.stringify([...flips])).toBe('[5,9,2]');
    expect([...parsePlanFlips(JSON.stringify([...flips]))]).toEqual([5, 9, 2]);
  });

  it('leaves the set it was given alone', () => {
    const flips = new Set([1]);
    toggledFlips(flips, 1);
    expect([...flips]).toEqual([1]);
  });
});
