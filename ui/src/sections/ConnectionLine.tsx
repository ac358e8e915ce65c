// Connection line: a failed connection test or usage fetch, with Retry when trying again can help.
import { isRetryable, translateError } from '../errors';
import type { SectionProps } from '../view';

export function ConnectionLine({ v }: SectionProps) {
  const { s, t, core } = v;
  const probe = s.probe;
  if (!probe || probe.ok) return null;
  const error = probe.error;
  return (
    <section class="probe bad">
      <span class="line-dot" aria-hidden="true" />
      <span>
        {translateError(v.lang, error ?? '')}
        {error && isRetryable(error) && (
          <button
            type="button"
            class="ghost-link probe-retry"
            disabled={s.refreshing}
            aria-busy={s.refreshing}
            onClick={() => void core.refreshUsage()}
          >
            {t('retry')}
          </button>
        )}
      </span>
    </section>
  );
}
