// The Claude Code installer panel's log and outcome rules.

export const kInstallLogLines = 200;

export function appendLogLine(log: readonly string[], line: string): string[] {
  const next = [...log, line];
  return next.length > kInstallLogLines ? next.slice(next.length - kInstallLogLines) : next;
}

// Exit status 42 marks a download that was not a script; only an integer 42 counts.
export function regionBlocked(payload: unknown): boolean {
  const code = (payload as { code?: unknown } | null)?.code;
  return typeof code === 'number' && Number.isInteger(code) && code === 42;
}

export function installSucceeded(payload: unknown): boolean {
  return (payload as { success?: unknown } | null)?.success === true;
}
