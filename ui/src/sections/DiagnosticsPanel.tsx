// Diagnostics panel.
import type { SectionProps } from '../view';

export function DiagnosticsPanel({ v }: SectionProps) {
  void v;
  return null;
}
