// Restart warning: the tool last switched on takes the change at its next start.
import { restartWarning } from '../rows';
import { sentences } from '../texts';
import type { SectionProps } from '../view';

export function RestartWarning({ v }: SectionProps) {
  const { s, t } = v;
  const keys = restartWarning(s.restartHint, s.appStatus?.codex_chatgpt_parked === true);
  if (keys.length === 0) return null;
  return (
    <section class="warning">
      <span class="line-dot" aria-hidden="true" />
      <span>{sentences(keys.map((k) => t(k)))}</span>
    </section>
  );
}
