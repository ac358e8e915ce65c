// Paste form (shown while key entry is).
import type { SectionProps } from '../view';

export function PasteForm({ v }: SectionProps) {
  void v;
  return null;
}
