// Switch rows.
import type { SectionProps } from '../view';

export function SwitchRows({ v }: SectionProps) {
  void v;
  return null;
}
