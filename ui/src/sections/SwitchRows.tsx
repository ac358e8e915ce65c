// Switch rows: Codex, then Claude Code, each with its one control.
import type { Tool, ToolStatus } from '../bridge';
import { rowControl } from '../rows';
import type { SectionProps, View } from '../view';

interface RowProps {
  v: View;
  tool: Tool;
  label: string;
  slice: ToolStatus;
  keySuffix: string | null;
  onInstall?: () => void;
  installBusy?: boolean;
}

function ToolToggleRow({ v, tool, label, slice, keySuffix, onInstall, installBusy = false }: RowProps) {
  const { s, t, actions } = v;
  const on = slice.active;
  const state = on ? 'on' : 'off';
  const nameId = `tool-name-${tool}`;
  const c = rowControl({
    tool,
    installed: slice.installed,
    active: on,
    keySuffix,
    busy: s.busy,
    switching: s.switchingTool === tool,
    canInstall: onInstall !== undefined,
    installBusy,
  });
  return (
    <div class={`toggle-row ${state}`} data-tool={tool}>
      <span class={`toggle-dot ${state}`} aria-hidden="true" />
      <span class="toggle-label">
        <span id={nameId}>{label}</span>
        {keySuffix && (
          <>
            <span class="toggle-key">····{keySuffix}</span>
            <button
              type="button"
              class="ghost-link toggle-change"
              disabled={s.busy}
              onClick={() => actions.openKeyEntry()}
            >
              {t('change_key')}
            </button>
          </>
        )}
      </span>
      {c.kind === 'add-key' && (
        <button
          type="button"
          class="install-cta"
          title={t(c.tooltip)}
          disabled={c.disabled}
          onClick={() => actions.openKeyEntry()}
        >
          {t('add_key_cta')}
        </button>
      )}
      {c.kind === 'install' && (
        <button
          type="button"
          class="install-cta"
          title={t('install_claude_heading')}
          disabled={c.disabled}
          aria-busy={installBusy}
          onClick={onInstall}
        >
          {t(c.label)}
        </button>
      )}
      {c.kind === 'switch' && (
        <button
          type="button"
          role="switch"
          aria-checked={c.on}
          aria-label={t(c.label)}
          aria-describedby={nameId}
          aria-busy={c.switching}
          class={`toggle-switch ${state}${c.switching ? ' switching' : ''}${c.unavailable ? ' unavailable' : ''}`}
          title={c.tooltip ? t(c.tooltip) : undefined}
          disabled={c.disabled}
          onClick={() => void actions.toggleTool(tool)}
        >
          <span class="toggle-knob" />
        </button>
      )}
    </div>
  );
}

export function SwitchRows({ v }: SectionProps) {
  const { s, t, actions } = v;
  const status = s.appStatus;
  if (!status) return null;
  return (
    <section class="switches">
      <ToolToggleRow v={v} tool="codex" label={t('tool_codex')} slice={status.codex} keySuffix={status.keys.codex} />
      <ToolToggleRow
        v={v}
        tool="claude"
        label={t('tool_claude_code')}
        slice={status.claude}
        keySuffix={status.keys.claude}
        onInstall={() => void actions.openInstallPanel()}
        installBusy={s.installPhase === 'running'}
      />
    </section>
  );
}
