// The diagnostics panel: the plain-text report, read-only, for copying.
import type { SectionProps } from '../view';

export function DiagnosticsPanel({ v }: SectionProps) {
  const { s, t, actions } = v;
  if (s.diagnosticText === null) return null;
  const close = t('close');
  return (
    <section class="diagnostic-panel" aria-labelledby="diagnostic-panel-title">
      <div class="diagnostic-panel-header">
        <h2 id="diagnostic-panel-title">{t('diagnostic_panel_title')}</h2>
        <button type="button" class="diagnostic-panel-close" title={close} aria-label={close} onClick={actions.closeDiagnostics}>
          ×
        </button>
      </div>
      <textarea
        class="diagnostic-dump"
        readOnly
        rows={12}
        spellcheck={false}
        aria-labelledby="diagnostic-panel-title"
        value={s.diagnosticText}
        onClick={(e) => e.currentTarget.select()}
      />
      <button
        type="button"
        class={s.diagnosticCopied ? 'diagnostic-copy-btn copied' : 'diagnostic-copy-btn'}
        onClick={actions.copyDiagnostics}
      >
        {t(s.diagnosticCopied ? 'copied' : 'copy_diagnostic_action')}
      </button>
    </section>
  );
}
