// Health banner and its success line.
import { healthCaveat, healthKindLabel, repairKinds } from '../banners';
import type { SectionProps } from '../view';
import { FixBanner, SuccessLine } from './FixBanner';

export function HealthBanner({ v }: SectionProps) {
  const { s, t, actions } = v;
  const findings = s.healthFindings;
  const kindText = (kind: string) => {
    const label = healthKindLabel(kind);
    return 'key' in label ? t(label.key) : label.raw;
  };
  return (
    <>
      {findings.length > 0 && !s.healthDismissed && (
        <FixBanner
          v={v}
          title={t('health_title')}
          summary={t('health_summary', { count: findings.length })}
          items={findings.map((f) => ({ code: kindText(f.kind), source: f.detail }))}
          caveat={t(healthCaveat(findings))}
          onDismiss={actions.dismissHealth}
          onFix={() => void actions.repairHealth()}
          fixing={s.healthRepairing}
          nothingToFix={repairKinds(findings).length === 0}
          fixLabel={t('health_fix_btn')}
          fixingLabel={t('health_fixing')}
        />
      )}
      {s.healthSuccessText && <SuccessLine text={t(s.healthSuccessText)} />}
    </>
  );
}
