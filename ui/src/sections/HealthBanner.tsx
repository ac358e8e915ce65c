// Health banner and its success line.
import type { SectionProps } from '../view';

export function HealthBanner({ v }: SectionProps) {
  void v;
  return null;
}
