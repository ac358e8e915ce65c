// Configuration notice: the text of the configuration in force, as it came.
import type { SectionProps } from '../view';

export function ConfigNotice({ v }: SectionProps) {
  const notice = v.s.effectiveConfig?.notice;
  if (!notice) return null;
  return (
    <section class="warning">
      <span class="line-dot" aria-hidden="true" />
      <span>{notice}</span>
    </section>
  );
}
