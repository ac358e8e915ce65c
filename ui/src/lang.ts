// The interface language: chosen at start, switched by the user, remembered in "velnor-lang".
import { readStored, writeStored } from './storage';
import type { Lang } from './texts';

export const LANG_KEY = 'velnor-lang';

// A stored "en" or "zh" wins; otherwise a preferred tag beginning "zh" gives Chinese. Nothing is written.
export function chooseLanguage(stored: string | null, tag: string | null | undefined): Lang {
  if (stored === 'en' || stored === 'zh') return stored;
  return tag?.toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

export function initialLanguage(): Lang {
  return chooseLanguage(readStored(LANG_KEY), typeof navigator === 'undefined' ? null : navigator.language);
}

let current: Lang | null = null;
const listeners = new Set<(lang: Lang) => void>();

export function currentLanguage(): Lang {
  return (current ??= initialLanguage());
}

export function setLanguage(lang: Lang): void {
  if (lang === currentLanguage()) return;
  current = lang;
  writeStored(LANG_KEY, lang);
  for (const listener of [...listeners]) listener(lang);
}

export function onLanguage(listener: (lang: Lang) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// The language button's fixed marks, the same in both languages.
export function languageButton(lang: Lang): { face: string; title: string; label: string } {
  return lang === 'en'
    ? { face: '中', title: '切换到中文', label: 'Toggle language' }
    : { face: 'EN', title: 'Switch to English', label: 'Toggle language' };
}
