// The error line: the last failure the user should see, until closed.
import { errorNoteText } from '../core';
import type { SectionProps } from '../view';

// `retry` is offered on the loading view, where the status could not be loaded.
export function ErrorLine({ v, retry }: SectionProps & { retry?: boolean }) {
  const note = v.s.errorText;
  if (!note) return null;
  return (
    <section class="error row spread" role="alert">
      <span class="error-text">{errorNoteText(v.lang, note)}</span>
      {retry && (
        <button type="button" class="ghost-link retry" onClick={() => v.core.retryStart()}>
          {v.t('retry')}
        </button>
      )}
      <button type="button" class="close" aria-label="dismiss" onClick={() => v.core.clearError()}>
        ×
      </button>
    </section>
  );
}
