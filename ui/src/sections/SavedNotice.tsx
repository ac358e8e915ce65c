// Saved-key notice.
import type { SectionProps } from '../view';

export function SavedNotice({ v }: SectionProps) {
  void v;
  return null;
}
