// Drift notice: a switch turned off because its tool's file was changed outside the app.
import { driftToolKeys } from '../banners';
import type { SectionProps } from '../view';

export function DriftNotice({ v }: SectionProps) {
  const { s, t, actions } = v;
  const tools = s.appStatus?.drift_recovered_tools ?? [];
  if (tools.length === 0) return null;
  const gotIt = t('drift_recovered_dismiss');
  const dismiss = () => void actions.dismissDrift();
  return (
    <section class="env-conflict-banner">
      <div class="env-conflict-header">
        <b>{t('drift_recovered_title')}</b>
        <button type="button" class="env-conflict-dismiss" aria-label={gotIt} title={gotIt} onClick={dismiss}>
          ×
        </button>
      </div>
      <p class="env-conflict-summary">
        {t('drift_recovered_body', { tools: driftToolKeys(tools).map((k) => t(k)).join(', ') })}
      </p>
      <button type="button" class="env-conflict-fix" onClick={dismiss}>
        {gotIt}
      </button>
    </section>
  );
}
