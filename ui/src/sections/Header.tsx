// Header: account row and sign-out, the expiry line and the usage section.
import type { SectionProps } from '../view';

export function Header({ v }: SectionProps) {
  void v;
  return null;
}
