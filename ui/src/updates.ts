// What the footer's version mark and update control read.
import type { Update } from './bridge';
import { t, type Lang } from './texts';

// The pill, or the install button, with its tooltip and accessible label.
// While installing only the face changes: the tooltip and label still name what was confirmed.
export function updateControl(update: Update, confirm: boolean, installing: boolean, lang: Lang) {
  const text = t(lang, confirm ? 'install_and_restart' : 'update_available');
  return {
    face: !confirm ? '↑ v' + update.version : installing ? t(lang, 'updating') : text,
    title: text + ' · v' + update.version,
    label: text + ' v' + update.version,
  };
}

