// Drift notice.
import type { SectionProps } from '../view';

export function DriftNotice({ v }: SectionProps) {
  void v;
  return null;
}
