// Usage section: bars, plan list and the refresh button (drawn inside the header).
import type { SectionProps } from '../view';

export function Usage({ v }: SectionProps) {
  void v;
  return null;
}
