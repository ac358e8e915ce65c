// What the footer's version mark and update control read.
import type { Update } from './bridge';
import { t, type Lang } from './texts';

// The pill, or the install button, with its tooltip and accessible label.
export function updateControl(update: Update, confirm: boolean, installing: boolean, lang: Lang) {
  const key = !confirm ? 'update_available' : installing ? 'updating' : 'install_and_restart';
  const text = t(lang, key);
  return {
    face: confirm ? text : '↑ v' + update.version,
    title: text + ' · v' + update.version,
    label: text + ' v' + update.version,
  };
}

