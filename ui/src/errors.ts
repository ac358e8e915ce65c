// Command failures as the user reads them. A failure is a code, optionally followed by ":" and
// a detail; only the code chooses the text.
import { t, type Lang, type TextKey } from './texts';

const known: Readonly<Record<string, TextKey>> = {
  invalid_api_key: 'paste_invalid_key',
  unrecognized_key: 'paste_unrecognized_key',
  no_codex_key: 'no_key_codex',
  no_claude_key: 'no_key_claude',
  codex_not_installed: 'tool_not_installed',
  claude_not_installed: 'tool_not_installed',
  rate_limited: 'rate_limited',
  server_error: 'upstream_unavailable',
  timeout: 'request_timeout',
  network_unreachable: 'network_unreachable',
  bad_response: 'bad_response',
};

const retryable = new Set(['rate_limited', 'server_error', 'timeout', 'network_unreachable', 'bad_response']);

export function errorCode(error: string): string {
  const colon = error.indexOf(':');
  return colon < 0 ? error : error.slice(0, colon);
}

// The key of a known code, or null.
export function errorKey(error: string): TextKey | null {
  const code = errorCode(error);
  return Object.hasOwn(known, code) ? known[code] : null;
}

// The connection line's text: an unknown code reads "connection test failed", with a warning.
export function translateError(lang: Lang, error: string): string {
  const key = errorKey(error);
  if (key) return t(lang, key);
  console.warn('translateError: unrecognised error code:', error);
  return t(lang, 'connection_failed');
}

// The error line's text: a known code is translated; any other failure (a failed file write,
// a bridge error) is shown as it came, since "connection test failed" would say something false.
export function errorLineText(lang: Lang, error: string): string {
  const key = errorKey(error);
  return key ? t(lang, key) : error;
}

export function isRetryable(error: string): boolean {
  return retryable.has(errorCode(error));
}
