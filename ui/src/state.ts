// Every piece of the popover's state; `App` owns one of these and every change redraws it.
import type {
  AppStatus,
  EffectiveConfig,
  EnvConflict,
  HealthFinding,
  LoginTicket,
  ProbeResult,
  StaleAuthFinding,
  Theme,
  Tool,
  Update,
  UsageSummary,
} from './bridge';
import type { Lang, TextKey } from './texts';

export type InstallPhase = 'idle' | 'confirm' | 'running' | 'error';

// What the error line shows, kept as the failure itself so that it reads in the current language:
// `raw` as it came, `mapped` through the error table (unknown codes as they came), `prefixed`
// as a table text, ": " and the failure, `text` a table text alone.
export type ErrorNote =
  | { as: 'raw'; error: string }
  | { as: 'mapped'; error: string }
  | { as: 'prefixed'; key: TextKey; error: string }
  | { as: 'text'; key: TextKey };

export interface UiState {
  appStatus: AppStatus | null;
  lang: Lang;
  theme: Theme;
  effectiveConfig: EffectiveConfig | null;
  appVersion: string;
  availableUpdate: Update | null;
  updateConfirm: boolean;
  installingUpdate: boolean;
  installPhase: InstallPhase;
  installCommand: string;
  installLog: readonly string[];
  installRegionBlocked: boolean;
  keyInput: string;
  busy: boolean;
  errorText: ErrorNote | null;
  probe: ProbeResult | null;
  usageSummary: UsageSummary | null;
  restartHint: Tool | null;
  switchingTool: Tool | null;
  pasteOpen: boolean;
  loginTicket: LoginTicket | null;
  loginMessage: TextKey | null;
  // The sign-in page could not be opened: the address is shown to open by hand.
  loginOpenFailed: boolean;
  // While a sign-in start is asked for: one at a time.
  signingIn: boolean;
  savedVendor: Tool | null;
  refreshing: boolean;
  flippedPlans: ReadonlySet<number>;
  displayName: string | null;
  editingName: boolean;
  nameDraft: string;
  avatarUrl: string | null;
  tokenNameCopied: boolean;
  diagnosticCopied: boolean;
  diagnosticText: string | null;
  envConflicts: readonly EnvConflict[];
  envConflictsDismissed: boolean;
  envFixing: boolean;
  envFixSuccess: boolean;
  staleAuth: StaleAuthFinding | null;
  staleAuthDismissed: boolean;
  staleAuthFixing: boolean;
  staleAuthFixSuccess: boolean;
  healthFindings: readonly HealthFinding[];
  healthDismissed: boolean;
  healthRepairing: boolean;
  healthSuccessText: TextKey | null;
  signingOut: boolean;
  signOutArmed: boolean;
}

export interface Start {
  lang: Lang;
  theme: Theme;
  flippedPlans: ReadonlySet<number>;
}

export function initialState(start: Start): UiState {
  return {
    appStatus: null,
    lang: start.lang,
    theme: start.theme,
    effectiveConfig: null,
    appVersion: '',
    availableUpdate: null,
    updateConfirm: false,
    installingUpdate: false,
    installPhase: 'idle',
    installCommand: '',
    installLog: [],
    installRegionBlocked: false,
    keyInput: '',
    busy: false,
    errorText: null,
    probe: null,
    usageSummary: null,
    restartHint: null,
    switchingTool: null,
    pasteOpen: false,
    loginTicket: null,
    loginMessage: null,
    loginOpenFailed: false,
    signingIn: false,
    savedVendor: null,
    refreshing: false,
    flippedPlans: start.flippedPlans,
    displayName: null,
    editingName: false,
    nameDraft: '',
    avatarUrl: null,
    tokenNameCopied: false,
    diagnosticCopied: false,
    diagnosticText: null,
    envConflicts: [],
    envConflictsDismissed: false,
    envFixing: false,
    envFixSuccess: false,
    staleAuth: null,
    staleAuthDismissed: false,
    staleAuthFixing: false,
    staleAuthFixSuccess: false,
    healthFindings: [],
    healthDismissed: false,
    healthRepairing: false,
    healthSuccessText: null,
    signingOut: false,
    signOutArmed: false,
  };
}

// Key entry (sign-in card and paste form) takes the place of the switches.
export function keyEntryShown(s: UiState): boolean {
  return s.appStatus !== null && (!s.appStatus.has_key || s.pasteOpen);
}

// The automatic usage refresh runs while a tool is on, a key is stored and a configuration is present.
export function usageRefreshWanted(s: Pick<UiState, 'appStatus' | 'effectiveConfig'>): boolean {
  const st = s.appStatus;
  return !!st && st.has_key && (st.codex.active || st.claude.active) && s.effectiveConfig !== null;
}

// The installer's log keeps its last 200 lines.
export function appendLog(log: readonly string[], line: string): string[] {
  const next = [...log, line];
  return next.length > 200 ? next.slice(next.length - 200) : next;
}
