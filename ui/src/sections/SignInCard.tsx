// Sign-in card (shown while key entry is): idle with its button, or waiting with the user code.
import type { SectionProps } from '../view';

export function SignInCard({ v }: SectionProps) {
  const { s, t, actions } = v;
  const ticket = s.loginTicket;
  return (
    <section class="card sign-in">
      {ticket ? (
        <>
          <h2>{t('sign_in_waiting')}</h2>
          <div class="sign-in-code">{ticket.user_code}</div>
          <p class="paste-hint">{t('sign_in_code_hint')}</p>
          {s.loginOpenFailed && (
            <>
              <p class="paste-hint" role="status">
                {t('sign_in_open_failed')}
              </p>
              <code class="install-cmd sign-in-url">{ticket.connect_url}</code>
            </>
          )}
          <div class="row">
            <button type="button" class="ghost-link" onClick={() => actions.reopenSignIn()}>
              {t('sign_in_reopen')}
            </button>
            <button type="button" class="ghost-link" onClick={() => actions.cancelSignIn()}>
              {t('cancel')}
            </button>
          </div>
        </>
      ) : (
        <>
          <h2>{t('sign_in_heading')}</h2>
          <p class="paste-hint">{t('sign_in_hint')}</p>
          <button
            type="button"
            class="primary"
            disabled={s.busy || s.signingIn}
            aria-busy={s.signingIn}
            onClick={() => void actions.startSignIn()}
          >
            {t('sign_in_cta')}
          </button>
        </>
      )}
      {s.loginMessage && (
        <p class="paste-hint" role="status">
          {t(s.loginMessage)}
        </p>
      )}
    </section>
  );
}
