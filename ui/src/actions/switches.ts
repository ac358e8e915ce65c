// The switch rows, the installer panel, the drift notice and the repair banners.
import type { Tool } from '../bridge';
import type { Core } from '../core';

export function switchActions(core: Core) {
  void core;
  return {
    // What a click on a tool's switch does; the tray items do the same.
    toggleTool(tool: Tool): void {
      void tool;
    },
  };
}
