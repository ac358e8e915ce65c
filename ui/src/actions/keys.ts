// Sign-in and key entry: the browser sign-in and its poll, the paste form and the key save.
import type { Core } from '../core';

export function keyActions(core: Core) {
  void core;
  return {};
}
