// Connection line (shown while the probe failed).
import type { SectionProps } from '../view';

export function ConnectionLine({ v }: SectionProps) {
  void v;
  return null;
}
