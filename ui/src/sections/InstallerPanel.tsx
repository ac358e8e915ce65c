// Installer panel.
import type { SectionProps } from '../view';

export function InstallerPanel({ v }: SectionProps) {
  void v;
  return null;
}
