// Restart warning.
import type { SectionProps } from '../view';

export function RestartWarning({ v }: SectionProps) {
  void v;
  return null;
}
