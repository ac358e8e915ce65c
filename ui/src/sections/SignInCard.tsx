// Sign-in card (shown while key entry is).
import type { SectionProps } from '../view';

export function SignInCard({ v }: SectionProps) {
  void v;
  return null;
}
