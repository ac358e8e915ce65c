// Leftover-key banner and its success line.
import type { SectionProps } from '../view';

export function StaleAuthBanner({ v }: SectionProps) {
  void v;
  return null;
}
