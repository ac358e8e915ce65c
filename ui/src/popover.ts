// The popover's height follows its content, within what the monitor under it allows.
import type { Monitor } from './bridge';

export const POPOVER_WIDTH = 360;
export const MIN_HEIGHT = 220;
export const DEFAULT_MAX_HEIGHT = 1100;

// The tallest the popover may be on `monitor`: its logical height less 80, within 220..1100.
// No monitor, or figures that are not finite positive numbers, keep 1100.
export function maxHeightFor(monitor: Monitor | null | undefined): number {
  const physical = monitor?.size?.height;
  if (typeof physical !== 'number' || !Number.isFinite(physical) || physical <= 0) return DEFAULT_MAX_HEIGHT;
  const raw = monitor?.scaleFactor;
  const scale = raw === undefined || raw === null ? 1 : raw;
  if (typeof scale !== 'number' || !Number.isFinite(scale) || scale <= 0) return DEFAULT_MAX_HEIGHT;
  return Math.min(DEFAULT_MAX_HEIGHT, Math.max(MIN_HEIGHT, Math.floor(physical / scale - 80)));
}

// The plan list's maximum height: what the limit leaves beside the other sections, 200..620.
export function planListMax(maxHeight: number, rootHeight: number, listHeight: number): number {
  const others = rootHeight - listHeight;
  return Math.min(620, Math.max(200, maxHeight - others));
}

// The window height for content `wanted` pixels tall.
export function windowHeight(wanted: number, maxHeight: number): number {
  return Math.max(MIN_HEIGHT, Math.min(Math.ceil(wanted), maxHeight));
}
