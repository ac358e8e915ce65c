// The root view: owns the state (`core`), draws the loading view until the status is in, then
// the sections in their fixed order, and keeps the popover's height fitted to them.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { accountActions } from './actions/account';
import { keyActions } from './actions/keys';
import { switchActions } from './actions/switches';
import { createCore, documentLang } from './core';
import { ConfigNotice } from './sections/ConfigNotice';
import { ConnectionLine } from './sections/ConnectionLine';
import { DiagnosticsPanel } from './sections/DiagnosticsPanel';
import { DriftNotice } from './sections/DriftNotice';
import { EnvConflictBanner } from './sections/EnvConflictBanner';
import { ErrorLine } from './sections/ErrorLine';
import { Footer } from './sections/Footer';
import { Guard } from './sections/Guard';
import { Header } from './sections/Header';
import { HealthBanner } from './sections/HealthBanner';
import { InstallerPanel } from './sections/InstallerPanel';
import { PasteForm } from './sections/PasteForm';
import { RestartWarning } from './sections/RestartWarning';
import { SavedNotice } from './sections/SavedNotice';
import { SignInCard } from './sections/SignInCard';
import { StaleAuthBanner } from './sections/StaleAuthBanner';
import { SwitchRows } from './sections/SwitchRows';
import { keyEntryShown, type Start } from './state';
import { t } from './texts';
import type { Actions, View } from './view';

export interface AppProps {
  start: Start;
  popoverMode: boolean;
}

export function App({ start, popoverMode }: AppProps) {
  const [core] = useState(() => createCore({ start, popoverMode }));
  const [actions] = useState<Actions>(() => ({ ...keyActions(core), ...switchActions(core), ...accountActions(core) }));
  const [s, setS] = useState(core.get());
  const root = useRef<HTMLElement>(null);

  useLayoutEffect(() => {
    setS(core.get());
    return core.subscribe(setS);
  }, [core]);
  useEffect(
    () => core.start({ toggleTool: actions.toggleTool, startUpdateChecks: actions.startUpdateChecks }),
    [core, actions],
  );
  useEffect(() => actions.followSignIn(), [actions]);
  useLayoutEffect(() => {
    document.documentElement.lang = documentLang(s.lang);
  }, [s.lang]);
  // After every render, before it is painted.
  useLayoutEffect(() => core.fitWindow(root.current));

  const v: View = { s, lang: s.lang, t: (key, vars) => t(s.lang, key, vars), core, actions };

  if (!s.appStatus || !s.effectiveConfig) {
    return (
      <main class="container" ref={root}>
        <p class="loading">{v.t('loading')}</p>
        <ErrorLine v={v} retry />
      </main>
    );
  }

  const entry = keyEntryShown(s);
  const hasKey = s.appStatus.has_key;
  const switchArea = !entry && hasKey;
  return (
    <main class="container" ref={root}>
      <Guard v={v}>
        <Header v={v} />
      </Guard>
      <Guard v={v}>
        <EnvConflictBanner v={v} />
      </Guard>
      <Guard v={v}>
        <StaleAuthBanner v={v} />
      </Guard>
      <Guard v={v}>
        <HealthBanner v={v} />
      </Guard>
      <Guard v={v}>
        <DriftNotice v={v} />
      </Guard>
      <Guard v={v}>
        <DiagnosticsPanel v={v} />
      </Guard>
      <Guard v={v}>
        <ConfigNotice v={v} />
      </Guard>
      {entry && (
        <Guard v={v}>
          <SignInCard v={v} />
        </Guard>
      )}
      {entry && (
        <Guard v={v}>
          <PasteForm v={v} />
        </Guard>
      )}
      {s.probe && !s.probe.ok && (
        <Guard v={v}>
          <ConnectionLine v={v} />
        </Guard>
      )}
      {!entry && s.savedVendor && (
        <Guard v={v}>
          <SavedNotice v={v} />
        </Guard>
      )}
      {switchArea && (
        <Guard v={v}>
          <SwitchRows v={v} />
        </Guard>
      )}
      {switchArea && s.installPhase !== 'idle' && (
        <Guard v={v}>
          <InstallerPanel v={v} />
        </Guard>
      )}
      {!entry && s.restartHint && (
        <Guard v={v}>
          <RestartWarning v={v} />
        </Guard>
      )}
      <ErrorLine v={v} />
      <Guard v={v}>
        <Footer v={v} />
      </Guard>
    </main>
  );
}
