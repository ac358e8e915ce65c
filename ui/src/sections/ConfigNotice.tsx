// Configuration notice.
import type { SectionProps } from '../view';

export function ConfigNotice({ v }: SectionProps) {
  void v;
  return null;
}
