// Shell-conflict banner and its success line.
import type { SectionProps } from '../view';

export function EnvConflictBanner({ v }: SectionProps) {
  void v;
  return null;
}
