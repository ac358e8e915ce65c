// The repair banners' derived texts and requests.
import type { HealthFinding, RepairOutcome } from './bridge';
import type { TextKey } from './texts';

const kindKeys: Record<string, TextKey> = {
  proxy_down: 'health_kind_proxy_down',
  proxy_foreign: 'health_kind_proxy_foreign',
  remote_url_override: 'health_kind_remote_url_override',
  untrusted_cached_base_url: 'health_kind_untrusted_cached_base_url',
};

// A known kind gives its text key; any other is shown as it came.
export function healthKindLabel(kind: string): { key: TextKey } | { raw: string } {
  const key = Object.hasOwn(kindKeys, kind) ? kindKeys[kind] : undefined;
  return key ? { key } : { raw: kind };
}

// The kinds to repair: fixable ones only, each once, in the order of their first finding.
export function repairKinds(findings: readonly HealthFinding[]): string[] {
  const kinds: string[] = [];
  for (const f of findings) if (f.fixable && !kinds.includes(f.kind)) kinds.push(f.kind);
  return kinds;
}

// The failed outcomes as "kind (detail)" joined by "; ", or null when none failed.
export function repairFailures(outcomes: readonly RepairOutcome[]): string | null {
  const failed = outcomes.filter((o) => !o.ok).map((o) => `${o.kind} (${o.detail})`);
  return failed.length ? failed.join('; ') : null;
}

export function healthCaveat(findings: readonly HealthFinding[]): TextKey {
  return findings.some((f) => !f.fixable) ? 'health_caveat_manual' : 'health_caveat';
}

// The drift notice's {tools}: display names in list order.
export function driftToolKeys(tools: readonly string[]): TextKey[] {
  return tools.map((t) => (t === 'codex' ? 'tool_codex' : 'tool_claude_code'));
}

// Where the recovery guide lives for a language.
export function guideHref(site: string, lang: string): string {
  return `https://${site}/${lang}/help/env-backups`;
}

// The leftover-key banner's one item source: the file and the key's ending.
export function staleAuthSource(authPath: string, keySuffix: string): string {
  return `${authPath} (…${keySuffix})`;
}
