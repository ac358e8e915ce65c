// Shell-conflict banner and its success line.
import { guideHref } from '../banners';
import { SITE } from '../site';
import type { SectionProps } from '../view';
import { FixBanner, SuccessLine } from './FixBanner';

export function EnvConflictBanner({ v }: SectionProps) {
  const { s, t, actions } = v;
  const shown = s.envConflicts.length > 0 && !s.envConflictsDismissed;
  return (
    <>
      {shown && (
        <FixBanner
          v={v}
          title={t('env_conflict_title')}
          summary={t('env_conflict_summary', { count: s.envConflicts.length })}
          items={s.envConflicts.map((c) => ({ code: c.varName, source: c.sourcePath }))}
          caveat={t('env_conflict_caveat')}
          guideLink={{ href: guideHref(SITE, v.lang), label: t('env_conflict_guide_link'), open: actions.openGuide }}
          onDismiss={actions.dismissEnvConflicts}
          onFix={() => void actions.fixEnvConflicts()}
          fixing={s.envFixing}
          fixLabel={t('env_conflict_fix_btn')}
          fixingLabel={t('env_conflict_fixing')}
        />
      )}
      {s.envFixSuccess && <SuccessLine text={t('env_conflict_fix_success')} />}
    </>
  );
}
