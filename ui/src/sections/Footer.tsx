// Footer: brand mark and the controls: help, diagnostics, theme, language, and the version or
// the update offer.
import type { Theme } from '../bridge';
import { DiagnosticsIcon, HelpIcon, ThemeIcon } from '../icons';
import { languageButton, setLanguage } from '../lang';
import { nextTheme, THEME_TITLES, themeLabel } from '../theme';
import { updateControl } from '../updates';
import type { SectionProps } from '../view';

export function ThemeButton({ theme, onChange }: { theme: Theme; onChange: (theme: Theme) => void }) {
  return (
    <button
      type="button"
      class="footer-button theme-toggle"
      aria-label={themeLabel(theme)}
      title={THEME_TITLES[theme]}
      onClick={() => onChange(nextTheme(theme))}
    >
      <ThemeIcon theme={theme} />
    </button>
  );
}

export function LanguageButton({ lang }: Pick<SectionProps['v'], 'lang'>) {
  const marks = languageButton(lang);
  return (
    <button
      type="button"
      class="footer-button lang-toggle"
      aria-label={marks.label}
      title={marks.title}
      onClick={() => setLanguage(lang === 'en' ? 'zh' : 'en')}
    >
      {marks.face}
    </button>
  );
}

// The running version, or the offer: a pill, then for a while the install button.
function UpdateControl({ v }: SectionProps) {
  const { s, lang, actions } = v;
  if (!s.availableUpdate) return <span class="version">{'v' + s.appVersion}</span>;
  const texts = updateControl(s.availableUpdate, s.updateConfirm, s.installingUpdate, lang);
  return s.updateConfirm ? (
    <button
      type="button"
      class="update-confirm"
      title={texts.title}
      aria-label={texts.label}
      disabled={s.installingUpdate}
      aria-busy={s.installingUpdate}
      onClick={actions.installUpdate}
    >
      {texts.face}
    </button>
  ) : (
    <button type="button" class="update-pill" title={texts.title} aria-label={texts.label} onClick={actions.confirmUpdate}>
      {texts.face}
    </button>
  );
}

export function Footer({ v }: SectionProps) {
  const help = v.t('help_link');
  const diagnostics = v.t('copy_diagnostic');
  return (
    <footer class="footer row spread">
      <span class="brand-mark">{v.t('app_name')}</span>
      <div class="footer-right row">
        <button type="button" class="footer-button help-toggle" title={help} aria-label={help} onClick={v.actions.openHelp}>
          <HelpIcon />
        </button>
        <button
          type="button"
          class="footer-button diagnostic-toggle"
          title={diagnostics}
          aria-label={diagnostics}
          onClick={v.actions.loadDiagnostics}
        >
          <DiagnosticsIcon />
        </button>
        <ThemeButton theme={v.s.theme} onChange={(theme) => v.core.setTheme(theme)} />
        <LanguageButton lang={v.lang} />
        <UpdateControl v={v} />
      </div>
    </footer>
  );
}
