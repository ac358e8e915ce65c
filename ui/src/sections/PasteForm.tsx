// Paste form (shown while key entry is): one key, filed under whichever tool it belongs to.
import { useEffect, useRef } from 'preact/hooks';
import type { SectionProps } from '../view';

// The beginning of a gateway key.
const KEY_PLACEHOLDER = 'sk-...';

export function PasteForm({ v }: SectionProps) {
  const { s, t, actions } = v;
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const empty = s.keyInput.trim() === '';
  return (
    <section class="card paste-form">
      <h2 id="paste-heading">{t('paste_heading_or')}</h2>
      <p class="paste-hint">{t('paste_vendor_hint')}</p>
      <div class="row">
        <input
          ref={field}
          type="password"
          aria-labelledby="paste-heading"
          placeholder={KEY_PLACEHOLDER}
          value={s.keyInput}
          disabled={s.busy}
          autocomplete="off"
          autocapitalize="off"
          spellcheck={false}
          onInput={(e) => actions.setKeyInput(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.isComposing) void actions.saveKey();
          }}
        />
        <button
          type="button"
          class="primary"
          disabled={s.busy || empty}
          aria-busy={s.busy}
          onClick={() => void actions.saveKey()}
        >
          {s.busy ? t('testing') : t('save_test')}
        </button>
      </div>
      {s.appStatus?.has_key && s.pasteOpen && (
        <button type="button" class="cancel-link" disabled={s.busy} onClick={() => actions.cancelKeyEntry()}>
          {t('cancel')}
        </button>
      )}
    </section>
  );
}
