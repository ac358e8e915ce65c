// The root view's state and the operations every section shares: loading the status, the
// connection test and usage, the start-up sequence, the automatic usage refresh, the event
// listeners and the popover's height. `App` creates one and draws from it.
import {
  call,
  failureText,
  on,
  type AppStatus,
  type EffectiveConfig,
  type EnvConflict,
  type ProbeResult,
  type Theme,
  type Tool,
} from './bridge';
import { pictureBytes } from './account';
import { errorLineText } from './errors';
import { createGate, type Gate } from './latest';
import { onLanguage } from './lang';
import { maxHeightFor, planListMax, POPOVER_WIDTH, windowHeight, DEFAULT_MAX_HEIGHT } from './popover';
import { appendLog, initialState, usageRefreshWanted, type ErrorNote, type Start, type UiState } from './state';
import { t, type Lang, type TextKey, type Vars } from './texts';
import { applyTheme } from './theme';

export type Patch = Partial<UiState> | ((s: UiState) => Partial<UiState>);

export interface Loaded {
  status: AppStatus;
  config: EffectiveConfig;
}

// What the sections' own operations give the start-up sequence and the tray events.
export interface StartHooks {
  toggleTool(tool: Tool): void;
  // Starts the update checks; gives their stopper.
  startUpdateChecks(): () => void;
}

export interface CoreOptions {
  start: Start;
  popoverMode: boolean;
  random?: () => number;
}

export type Core = ReturnType<typeof createCore>;

export const USAGE_REFRESH_MS = 720_000;
export const USAGE_SPREAD_MS = 60_000;

// A failure as the probe record the connection line reads.
export function failedProbe(error: string): ProbeResult {
  return { ok: false, status: null, error, usage: null };
}

// The text of the error line in `lang`.
export function errorNoteText(lang: Lang, note: ErrorNote): string {
  switch (note.as) {
    case 'raw':
      return note.error;
    case 'mapped':
      return errorLineText(lang, note.error);
    case 'prefixed':
      return `${t(lang, note.key)}: ${note.error}`;
    case 'text':
      return t(lang, note.key);
  }
}

export function documentLang(lang: Lang): string {
  return lang === 'zh' ? 'zh-CN' : 'en';
}

export function createCore(options: CoreOptions) {
  const random = options.random ?? Math.random;
  const popoverMode = options.popoverMode;
  let state = initialState(options.start);
  const subscribers = new Set<(s: UiState) => void>();
  const gate: Gate = createGate();
  const oneShots = new Map<keyof UiState, ReturnType<typeof setTimeout>>();
  let running = false;
  let usageTimer: ReturnType<typeof setTimeout> | undefined;
  let usageRun = 0;
  let maxWindowHeight = DEFAULT_MAX_HEIGHT;
  let lastWindowHeight = 0;
  let rootEl: HTMLElement | null = null;
  const planList: { current: HTMLElement | null } = { current: null };
  // Whether `usageSummary` holds the usage command's figures, merged from every stored key, for
  // the account in use; it goes false when the account changes.
  let mergedShown: () => boolean = () => false;

  function get(): UiState {
    return state;
  }

  function set(patch: Patch): void {
    const p = typeof patch === 'function' ? patch(state) : patch;
    const keys = Object.keys(p) as (keyof UiState)[];
    if (keys.every((k) => Object.is(state[k], p[k]))) return;
    const before = state;
    state = { ...state, ...p };
    if (before.appStatus !== state.appStatus || before.effectiveConfig !== state.effectiveConfig) armUsageTimer();
    for (const subscriber of [...subscribers]) subscriber(state);
  }

  function subscribe(subscriber: (s: UiState) => void): () => void {
    subscribers.add(subscriber);
    return () => subscribers.delete(subscriber);
  }

  function text(key: TextKey, vars?: Vars): string {
    return t(state.lang, key, vars);
  }

  // The error line.
  function fail(error: unknown): void {
    set({ errorText: { as: 'raw', error: failureText(error) } });
  }
  function failMapped(error: unknown): void {
    set({ errorText: { as: 'mapped', error: failureText(error) } });
  }
  function failWith(key: TextKey, error: unknown): void {
    set({ errorText: { as: 'prefixed', key, error: failureText(error) } });
  }
  function failText(key: TextKey): void {
    set({ errorText: { as: 'text', key } });
  }
  function clearError(): void {
    set({ errorText: null });
  }

  // Sets `key` to `value` for `ms`, then back to `reset`; setting it again restarts the time.
  function flash<K extends keyof UiState>(key: K, value: UiState[K], reset: UiState[K], ms: number): void {
    clearTimeout(oneShots.get(key));
    set({ [key]: value } as Partial<UiState>);
    oneShots.set(
      key,
      setTimeout(() => {
        oneShots.delete(key);
        set({ [key]: reset } as Partial<UiState>);
      }, ms),
    );
  }
  // Ends a flash early.
  function unflash<K extends keyof UiState>(key: K, reset: UiState[K]): void {
    clearTimeout(oneShots.get(key));
    oneShots.delete(key);
    set({ [key]: reset } as Partial<UiState>);
  }

  // Both records at once; on failure the text goes to the error line untranslated and nothing is given back.
  async function loadStatus(): Promise<Loaded | null> {
    const fresh = gate.begin('status');
    try {
      const [status, config] = await Promise.all([call('get_status', {}), call('get_effective_config', {})]);
      if (fresh()) set({ appStatus: status, effectiveConfig: config });
      return { status, config };
    } catch (e) {
      if (fresh()) fail(e);
      return null;
    }
  }

  async function runConnectionTest(status: AppStatus | null, config: EffectiveConfig | null): Promise<void> {
    if (!status?.has_key || !config) return;
    const fresh = gate.begin('probe', true);
    try {
      const probe = await call('test_connection', { baseUrl: config.base_url });
      if (!fresh()) return;
      // The test reads one key (the Codex key when both are stored): its figures fill in only
      // until the merged ones have come, and never replace them.
      const fillIn = probe.usage && !(state.usageSummary && mergedShown());
      set(fillIn ? { probe, usageSummary: probe.usage } : { probe });
    } catch (e) {
      if (fresh()) set({ probe: failedProbe(failureText(e)) });
    }
  }

  async function loadUsage(config: EffectiveConfig | null, force = false, alive: () => boolean = () => true) {
    if (!config) return;
    const fresh = gate.begin('usage', true);
    try {
      const usage = await call('get_usage', { baseUrl: config.base_url, forceRefresh: force });
      if (!fresh() || !alive()) return;
      const patch: Partial<UiState> = {};
      if (usage.summary) {
        patch.usageSummary = usage.summary;
        mergedShown = gate.begin('mergedUsage', true);
      }
      if (usage.error !== null) patch.probe = failedProbe(usage.error);
      else if (usage.live) patch.probe = { ok: true, status: 200, error: null, usage: null };
      set(patch);
    } catch (e) {
      console.error('get_usage failed:', e);
    }
  }

  // The manual refresh: forced usage and the connection test, once at a time.
  async function refreshUsage(): Promise<void> {
    const { appStatus, effectiveConfig, refreshing } = state;
    if (!appStatus?.has_key || !effectiveConfig || refreshing) return;
    set({ refreshing: true });
    await Promise.allSettled([loadUsage(effectiveConfig, true), runConnectionTest(appStatus, effectiveConfig)]);
    set({ refreshing: false });
  }

  async function detectStaleAuth(): Promise<void> {
    const fresh = gate.begin('staleAuth');
    try {
      const staleAuth = await call('detect_stale_codex_auth', {});
      if (fresh()) set({ staleAuth });
    } catch (e) {
      console.error('detect_stale_codex_auth failed:', e);
    }
  }

  async function checkHealth(): Promise<void> {
    const fresh = gate.begin('health');
    try {
      const healthFindings = await call('health_check', {});
      if (fresh()) set({ healthFindings });
    } catch (e) {
      console.error('health_check failed:', e);
    }
  }

  async function detectEnvConflicts(): Promise<void> {
    const fresh = gate.begin('envConflicts');
    try {
      const [claude, codex] = await Promise.all([
        call('detect_env_conflicts', { app: 'claude' }),
        call('detect_env_conflicts', { app: 'codex' }),
      ]);
      const envConflicts: EnvConflict[] = [...claude, ...codex];
      if (fresh()) set({ envConflicts });
    } catch (e) {
      console.error('detect_env_conflicts failed:', e);
    }
  }

  // Start-up step 5, also what Retry on the loading view runs again.
  async function loadAtStart(): Promise<void> {
    await call('refresh_remote_config', {}).catch(() => {});
    const loaded = await loadStatus();
    if (!loaded) return;
    void runConnectionTest(loaded.status, loaded.config);
    void loadUsage(loaded.config, false);
  }

  function retryStart(): void {
    clearError();
    void loadAtStart();
  }

  function setTheme(theme: Theme): void {
    set({ theme });
    void applyTheme(theme);
  }

  // A pending refresh is cancelled, and one under way neither stores nor re-arms.
  function armUsageTimer(): void {
    clearTimeout(usageTimer);
    usageTimer = undefined;
    const run = ++usageRun;
    if (!running || !usageRefreshWanted(state)) return;
    const config = state.effectiveConfig;
    const current = () => run === usageRun;
    const schedule = () => {
      const delay = USAGE_REFRESH_MS + Math.floor(random() * USAGE_SPREAD_MS);
      usageTimer = setTimeout(async () => {
        usageTimer = undefined;
        await loadUsage(config, false, current);
        if (current()) schedule();
      }, delay);
    };
    schedule();
  }

  // After every render, before it is painted (popover only).
  function fitWindow(root: HTMLElement | null): void {
    rootEl = root;
    if (!popoverMode || !root) return;
    const list = planList.current;
    if (list) {
      const max = planListMax(maxWindowHeight, root.getBoundingClientRect().height, list.getBoundingClientRect().height);
      root.style.setProperty('--plan-list-max', `${max}px`);
    }
    const height = windowHeight(root.getBoundingClientRect().height, maxWindowHeight);
    if (height === lastWindowHeight) return;
    lastWindowHeight = height;
    // The paper and the edge follow the window, not the view, which can be taller.
    document.documentElement.style.setProperty('--popover-height', `${height}px`);
    call('plugin:window|set_size', { width: POPOVER_WIDTH, height }).catch(() => {});
  }

  function queryMonitor(): void {
    call('plugin:window|current_monitor', {}).then(
      (monitor) => {
        maxWindowHeight = maxHeightFor(monitor);
        fitWindow(rootEl);
      },
      () => {},
    );
  }

  function onInstallDone(payload: unknown): void {
    const done = (payload ?? {}) as { success?: unknown; code?: unknown };
    if (done.success === true) {
      set({ installPhase: 'idle', installLog: [] });
      void loadStatus();
    } else {
      set({ installRegionBlocked: done.code === 42, installPhase: 'error' });
    }
  }

  // Start-up steps, each started without waiting for the others; gives the clean-up.
  function start(hooks: StartHooks): () => void {
    running = true;
    const offLanguage = onLanguage((lang) => set({ lang }));
    const themed = applyTheme(state.theme);
    // The shell shows the popover once its first view is in the document in the window's own
    // colours, so the first frame on the screen is that view.
    if (popoverMode) void themed.then(() => call('plugin:window|drawn', {}).catch(() => {}));
    call('app_version', {}).then(
      (appVersion) => set({ appVersion }),
      () => set({ appVersion: '?' }),
    );
    call('get_display_name', {}).then(
      (displayName) => set({ displayName }),
      () => {},
    );
    call('get_avatar', {}).then(
      (bytes) => {
        if (bytes && bytes.length > 0) {
          const picture = new Blob([pictureBytes(bytes) as BlobPart], { type: 'image/png' });
          set({ avatarUrl: URL.createObjectURL(picture) });
        }
      },
      () => {},
    );
    void loadAtStart();
    void detectEnvConflicts();
    void detectStaleAuth();
    void checkHealth();
    const stopUpdates = hooks.startUpdateChecks();
    if (popoverMode) queryMonitor();
    const listeners = [
      on('tray_toggle_codex', () => state.appStatus?.has_key && hooks.toggleTool('codex')),
      on('tray_toggle_claude', () => state.appStatus?.has_key && hooks.toggleTool('claude')),
      on('claude-install-log', (line) => set((s) => ({ installLog: appendLog(s.installLog, String(line)) }))),
      on('claude-install-done', onInstallDone),
    ];
    armUsageTimer();
    return () => {
      running = false;
      for (const off of listeners) off();
      stopUpdates();
      offLanguage();
      armUsageTimer();
      for (const timer of oneShots.values()) clearTimeout(timer);
      oneShots.clear();
    };
  }

  return {
    popoverMode,
    gate,
    planList,
    get,
    set,
    subscribe,
    t: text,
    fail,
    failMapped,
    failWith,
    failText,
    clearError,
    flash,
    unflash,
    loadStatus,
    runConnectionTest,
    loadUsage,
    refreshUsage,
    detectStaleAuth,
    checkHealth,
    retryStart,
    setTheme,
    fitWindow,
    start,
  };
}
