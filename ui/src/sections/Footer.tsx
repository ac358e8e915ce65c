// Footer: brand mark and the controls (theme and language buttons among them).
import type { Theme } from '../bridge';
import { ThemeIcon } from '../icons';
import { languageButton, setLanguage } from '../lang';
import { nextTheme, THEME_TITLES, themeLabel } from '../theme';
import type { SectionProps } from '../view';

export function ThemeButton({ theme, onChange }: { theme: Theme; onChange: (theme: Theme) => void }) {
  return (
    <button
      type="button"
      class="theme-toggle"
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
      class="lang-toggle"
      aria-label={marks.label}
      title={marks.title}
      onClick={() => setLanguage(lang === 'en' ? 'zh' : 'en')}
    >
      {marks.face}
    </button>
  );
}

export function Footer({ v }: SectionProps) {
  return (
    <footer>
      <span class="brand-mark">{v.t('app_name')}</span>
      <div class="footer-right">
        <ThemeButton theme={v.s.theme} onChange={(theme) => v.core.setTheme(theme)} />
        <LanguageButton lang={v.lang} />
      </div>
    </footer>
  );
}
