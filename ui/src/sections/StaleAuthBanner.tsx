// Leftover-key banner and its success line.
import { staleAuthSource } from '../banners';
import type { SectionProps } from '../view';
import { FixBanner, SuccessLine } from './FixBanner';

export function StaleAuthBanner({ v }: SectionProps) {
  const { s, t, actions } = v;
  const finding = s.staleAuth;
  return (
    <>
      {finding && !s.staleAuthDismissed && (
        <FixBanner
          v={v}
          title={t('stale_auth_title')}
          summary={t('stale_auth_summary')}
          items={[{ code: 'OPENAI_API_KEY', source: staleAuthSource(finding.authPath, finding.keySuffix) }]}
          caveat={t('stale_auth_caveat')}
          onDismiss={actions.dismissStaleAuth}
          onFix={() => void actions.fixStaleAuth()}
          fixing={s.staleAuthFixing}
          fixLabel={t('stale_auth_fix_btn')}
          fixingLabel={t('stale_auth_fixing')}
        />
      )}
      {s.staleAuthFixSuccess && <SuccessLine text={t('stale_auth_fix_success')} />}
    </>
  );
}
