// The shape the three repair banners share, and their success line.
import type { View } from '../view';

export interface FixBannerProps {
  v: View;
  title: string;
  summary: string;
  items: readonly { code: string; source: string }[];
  caveat: string;
  guideLink?: { href: string; label: string; open: () => void };
  onDismiss: () => void;
  onFix: () => void;
  fixing: boolean;
  // Nothing the fix could do: the button stays, disabled.
  nothingToFix?: boolean;
  fixLabel: string;
  fixingLabel: string;
}

export function FixBanner(p: FixBannerProps) {
  const later = p.v.t('env_conflict_dismiss');
  return (
    <section class="env-conflict-banner">
      <div class="env-conflict-header">
        <b>{p.title}</b>
        <button type="button" class="env-conflict-dismiss" aria-label={later} title={later} onClick={p.onDismiss}>
          ×
        </button>
      </div>
      <p class="env-conflict-summary">{p.summary}</p>
      <ul class="env-conflict-list">
        {p.items.map((item, i) => (
          <li key={i}>
            <code>{item.code}</code> <span class="env-conflict-source">{item.source}</span>
          </li>
        ))}
      </ul>
      <p class="env-conflict-caveat">{p.caveat}</p>
      {p.guideLink && (
        <a
          class="env-conflict-guide-link"
          href={p.guideLink.href}
          onClick={(e) => {
            e.preventDefault();
            p.guideLink?.open();
          }}
        >
          {p.guideLink.label} →
        </a>
      )}
      <button
        type="button"
        class="env-conflict-fix"
        disabled={p.fixing || p.nothingToFix}
        aria-busy={p.fixing}
        onClick={p.onFix}
      >
        {p.fixing ? p.fixingLabel : p.fixLabel}
      </button>
    </section>
  );
}

export function SuccessLine({ text }: { text: string }) {
  return (
    <section class="env-conflict-success" role="status">
      {text}
    </section>
  );
}
