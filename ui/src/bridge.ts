// The one way to the native side. The desktop shell (and the browser tests' stand-in) provides
//   window.webkit.messageHandlers.velnor.postMessage({ cmd, args }) → { ok: true, result } | { ok: false, error }
//   window.__velnorEvent(name, payload), called by the shell for every event it delivers
//   window.__velnorWindowLabel, the label of the page's window, set before this script runs
// Application commands go to the command table; "plugin:" names to the shell's own components.

export type Tool = 'codex' | 'claude';
export type Theme = 'light' | 'dark' | 'system';

export interface ToolStatus {
  installed: boolean;
  active: boolean;
  base_url: string | null;
  active_since: string | null;
}
export interface KeySuffixes {
  claude: string | null;
  codex: string | null;
}
export interface AppStatus {
  has_key: boolean;
  key_suffix: string | null;
  keys: KeySuffixes;
  account_email: string | null;
  codex: ToolStatus;
  claude: ToolStatus;
  codex_chatgpt_parked: boolean;
  drift_recovered_tools: Tool[];
}
export interface EffectiveConfig {
  base_url: string;
  source: 'remote' | 'cache' | 'baked';
  notice: string | null;
  fetched_at: string | null;
}
export interface CreditSummary {
  model_key: string;
  total_calls: number;
  used_calls: number;
  remaining_calls: number;
  next_reset_at: number | null;
  expires_at: number | null;
}
export interface PlanSummary {
  plan_id: number;
  plan_name: string;
  period_used_usd: number;
  period_total_usd: number;
  next_reset_at: number | null;
  end_at: number | null;
  today_used_usd: number | null;
  today_total_usd: number | null;
  today_reset_at: number | null;
  credits: CreditSummary[];
}
export interface UsageSummary {
  token_name: string;
  total_used_usd: number;
  total_granted_usd: number;
  unlimited_quota: boolean;
  expires_at: number | null;
  plans: PlanSummary[];
}
export interface UsageFetch {
  summary: UsageSummary | null;
  live: boolean;
  error: string | null;
}
export interface ProbeResult {
  ok: boolean;
  status: number | null;
  error: string | null;
  usage: UsageSummary | null;
}
export interface LoginTicket {
  user_code: string;
  connect_url: string;
  expires_in: number;
  interval: number;
}
export type LoginPoll =
  | { status: 'pending' }
  | { status: 'expired' }
  | { status: 'approved'; email: string | null; vendors: Tool[] };
export interface EnvConflict {
  varName: string;
  varValue: string;
  sourceType: string;
  sourcePath: string;
}
export interface BackupInfo {
  backupPath: string;
  timestamp: string;
  conflicts: EnvConflict[];
}
export interface StaleAuthFinding {
  authPath: string;
  keySuffix: string;
}
export interface StaleAuthFixResult {
  backupPath: string | null;
}
export interface HealthFinding {
  kind: string;
  detail: string;
  fixable: boolean;
}
export interface RepairOutcome {
  kind: string;
  ok: boolean;
  detail: string;
}
export interface ClaudeInstallPlan {
  command: string;
  supported: boolean;
}
export interface InstallDone {
  success: boolean;
  code: number | null;
}
// What the monitor query answers: physical pixels and the scale factor.
export interface Monitor {
  size: { width: number; height: number };
  scaleFactor?: number;
}
// An offered update; `handle` is the shell's handle for installing it.
export interface Update {
  version: string;
  handle: number;
}

type None = Record<string, never>;
type Command<A, R> = { args: A; result: R };

export interface Commands {
  app_version: Command<None, string>;
  get_status: Command<None, AppStatus>;
  get_display_name: Command<None, string | null>;
  set_display_name: Command<{ name: string | null }, null>;
  get_avatar: Command<None, number[] | null>;
  set_avatar: Command<{ bytes: number[] }, null>;
  clear_avatar: Command<None, null>;
  get_effective_config: Command<None, EffectiveConfig>;
  refresh_remote_config: Command<None, EffectiveConfig>;
  validate_and_save_api_key: Command<{ baseUrl: string; key: string }, { vendor: Tool }>;
  test_connection: Command<{ baseUrl: string }, ProbeResult>;
  get_usage: Command<{ baseUrl: string; forceRefresh: boolean }, UsageFetch>;
  switch_codex_on: Command<{ baseUrl: string }, AppStatus>;
  switch_codex_off: Command<None, AppStatus>;
  switch_claude_on: Command<{ baseUrl: string }, AppStatus>;
  switch_claude_off: Command<None, AppStatus>;
  dismiss_drift_notice: Command<None, AppStatus>;
  sign_out: Command<None, AppStatus>;
  login_start: Command<{ locale: string }, LoginTicket>;
  login_poll: Command<None, LoginPoll>;
  login_cancel: Command<None, null>;
  health_check: Command<None, HealthFinding[]>;
  health_repair: Command<{ kinds: string[] }, RepairOutcome[]>;
  diagnostic_dump: Command<None, string>;
  detect_env_conflicts: Command<{ app: Tool }, EnvConflict[]>;
  fix_env_conflicts: Command<{ conflicts: EnvConflict[] }, BackupInfo>;
  detect_stale_codex_auth: Command<None, StaleAuthFinding | null>;
  fix_stale_codex_auth: Command<None, StaleAuthFixResult>;
  claude_install_plan: Command<None, ClaudeInstallPlan>;
  install_claude_code: Command<None, null>;
  set_window_appearance: Command<{ theme: Theme }, null>;
  'plugin:window|current_monitor': Command<None, Monitor | null>;
  'plugin:window|set_size': Command<{ width: number; height: number }, null>;
  'plugin:window|drawn': Command<None, null>;
  'plugin:opener|open_url': Command<{ url: string }, null>;
  'plugin:updater|check': Command<None, Update | null>;
  'plugin:updater|download_and_install': Command<{ handle: number }, null>;
  'plugin:process|restart': Command<None, null>;
  'plugin:event|listen': Command<{ event: EventName }, null>;
  'plugin:event|unlisten': Command<{ event: EventName }, null>;
}
export type CommandName = keyof Commands;

export interface Events {
  tray_toggle_codex: null;
  tray_toggle_claude: null;
  'claude-install-log': string;
  'claude-install-done': InstallDone;
}
export type EventName = keyof Events;

type Answer<T> = { ok: true; result: T } | { ok: false; error: string };

declare global {
  interface Window {
    webkit?: { messageHandlers?: { velnor?: { postMessage(message: unknown): Promise<unknown> } } };
    __velnorEvent?: (name: string, payload: unknown) => void;
    __velnorWindowLabel?: unknown;
  }
}

// Resolves with the command's result; rejects with its error text exactly as it came.
export async function call<C extends CommandName>(cmd: C, args: Commands[C]['args']): Promise<Commands[C]['result']> {
  const handler = window.webkit?.messageHandlers?.velnor;
  if (!handler) throw 'no command bridge in this window';
  const answer = (await handler.postMessage({ cmd, args })) as Answer<Commands[C]['result']>;
  if (!answer.ok) throw answer.error;
  return answer.result;
}

// A failure as text: command errors already are; anything else (a thrown Error) is described.
export function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

type Handler = (payload: never) => void;
const handlers = new Map<string, Set<Handler>>();

if (typeof window !== 'undefined') {
  window.__velnorEvent = (name: string, payload: unknown) => {
    for (const handler of [...(handlers.get(name) ?? [])]) (handler as (p: unknown) => void)(payload);
  };
}

// Listens for `name`; gives the remover. The shell is told which events the page takes.
export function on<E extends EventName>(name: E, handler: (payload: Events[E]) => void): () => void {
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  set.add(handler as Handler);
  call('plugin:event|listen', { event: name }).catch(() => {});
  return () => {
    set.delete(handler as Handler);
    call('plugin:event|unlisten', { event: name }).catch(() => {});
  };
}

// The page's window label, or null when the shell did not give a text.
export function windowLabel(): string | null {
  const label = window.__velnorWindowLabel;
  return typeof label === 'string' ? label : null;
}
