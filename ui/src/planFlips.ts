// Which plan cards the user flipped open or shut, kept in "velnor-plan-flips" as a JSON array
// of plan ids in the order they were flipped.
import { readStored, writeStored } from './storage';

export const PLAN_FLIPS_KEY = 'velnor-plan-flips';

// Anything but a JSON array gives no flips; entries that are no numbers are dropped.
export function parsePlanFlips(stored: string | null): Set<number> {
  if (stored === null) return new Set();
  try {
    const parsed: unknown = JSON.parse(stored);
    if (!Array.isArray(parsed)) return new Set();
    return new Set(parsed.filter((x): x is number => typeof x === 'number' && Number.isFinite(x)));
  } catch {
    return new Set();
  }
}

export function loadPlanFlips(): Set<number> {
  return parsePlanFlips(readStored(PLAN_FLIPS_KEY));
}

// A refused write is dropped: the flip holds for this page only.
export function savePlanFlips(flips: ReadonlySet<number>): void {
  writeStored(PLAN_FLIPS_KEY, JSON.stringify([...flips]));
}

// A new set with `id` removed when it was there, else added at the end.
export function toggledFlips(flips: ReadonlySet<number>, id: number): Set<number> {
  const next = new Set(flips);
  if (!next.delete(id)) next.add(id);
  return next;
}
