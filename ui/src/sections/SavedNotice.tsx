// Saved notice: under which tool the pasted key was filed.
import type { SectionProps } from '../view';

export function SavedNotice({ v }: SectionProps) {
  const { s, t } = v;
  if (!s.savedVendor) return null;
  return <section class="saved-key-notice">{t(s.savedVendor === 'claude' ? 'saved_as_claude' : 'saved_as_codex')}</section>;
}
