// Claude Code installer panel: confirm the command, watch it run, retry or close after a failure.
import { useLayoutEffect, useRef } from 'preact/hooks';
import type { SectionProps } from '../view';

export function InstallerPanel({ v }: SectionProps) {
  const { s, t, actions } = v;
  const log = useRef<HTMLPreElement>(null);
  useLayoutEffect(() => {
    const el = log.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [s.installLog]);
  const phase = s.installPhase;
  if (phase === 'idle') return null;
  const actionRow = (primary: 'install_claude_confirm' | 'retry') => (
    <div class="install-actions">
      <button type="button" class="ghost" onClick={() => actions.closeInstallPanel()}>
        {t('cancel')}
      </button>
      <button type="button" class="primary" onClick={() => void actions.runInstaller()}>
        {t(primary)}
      </button>
    </div>
  );
  return (
    <section class="install-panel" aria-labelledby="install-heading">
      <div class="install-panel-head" id="install-heading">
        {t('install_claude_heading')}
      </div>
      {phase === 'confirm' && (
        <>
          <p class="install-blurb">{t('install_claude_blurb')}</p>
          <code class="install-cmd">{s.installCommand}</code>
          {actionRow('install_claude_confirm')}
        </>
      )}
      {phase === 'running' && (
        <p class="install-blurb" role="status">
          {t('install_claude_running')}
        </p>
      )}
      {phase === 'error' && (
        <>
          <p class="install-blurb install-error" role="alert">
            {t(s.installRegionBlocked ? 'install_claude_region_blocked' : 'install_claude_failed')}
          </p>
          {actionRow('retry')}
        </>
      )}
      {s.installLog.length > 0 && (
        <pre class="install-log" ref={log}>
          {s.installLog.join('\n')}
        </pre>
      )}
    </section>
  );
}
