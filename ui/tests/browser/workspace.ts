// Set-up shared by the sign-in, switch, installer and banner checks: tool directories, a
// scripted sign-in portal, model lists on the gateway and a stand-in `curl` for the installer.
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { expect } from 'vitest';
import type { Popover } from './popover';
import type { Reply } from './servers';

// The test home is the Codex CLI's home, so Codex always counts as installed there; Claude Code
// does once its directory exists.
export function installClaude(p: Popover): void {
  mkdirSync(join(p.host.home, '.claude'), { recursive: true });
}

// A home that does not exist: neither tool counts as installed.
export function missingHome(): string {
  return join(tmpdir(), `velnor-ui-no-home-${process.pid}-${Date.now()}`);
}

export function writeHomeFile(p: Popover, relative: string, text: string): string {
  const path = join(p.host.home, relative);
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, text);
  return path;
}

export const TICKET = { login_id: 'login-1', poll_secret: 'secret-1', user_code: 'QX7K-94LM', expires_in: 600, interval: 1 };

// The portal hands out `ticket`, then answers the polls in turn, the last answer repeating.
export function scriptPortal(p: Popover, polls: (Reply | 'hang')[], ticket: Partial<typeof TICKET> = {}): void {
  p.portal.route('/api/desktop-auth/start', () => ({ json: { ...TICKET, ...ticket } }));
  let n = 0;
  p.portal.route('/api/desktop-auth/poll', () => polls[Math.min(n++, polls.length - 1)]);
}

export const pending: Reply = { json: { status: 'pending' } };
export const approved = (keys: Record<string, string>): Reply => ({
  json: { status: 'approved', email: 'ann@example.com', keys },
});

// The gateway's model list, which tells a pasted key's tool.
export function models(p: Popover, ids: string[] | number): void {
  p.gateway.route('/v1/models', () =>
    typeof ids === 'number' ? { status: ids } : { json: { object: 'list', data: ids.map((id) => ({ id })) } },
  );
}

// A `curl` first on the login shell's PATH that prints `body`; the installer's own command
// runs it, so the whole run (download check, script, exit status) is the real one.
export function fakeCurl(p: Popover, body: string): void {
  const bin = join(p.host.home, 'fake-bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'body'), body);
  writeFileSync(join(bin, 'curl'), `#!/bin/sh\ncat "${join(bin, 'body')}"\n`);
  chmodSync(join(bin, 'curl'), 0o755);
  writeFileSync(join(p.host.home, '.bash_profile'), `export PATH="${bin}:$PATH"\n`);
}

// A line of a stand-in installer (fakeCurl) that holds its run until `letGo`, so that a test sees
// the run going however slow the machine is; a run left behind ends once the test's folder is gone.
export function holdRun(p: Popover): string {
  const bin = join(p.host.home, 'fake-bin');
  return `while [ -d "${bin}" ] && [ ! -e "${bin}/go" ]; do sleep 0.1; done`;
}

export function letGo(p: Popover): void {
  writeFileSync(join(p.host.home, 'fake-bin', 'go'), '');
}

// Waits for what a locator shows to match, the way a person would look again a moment later.
// Each reading is one poll; an element that is not there reads as undefined (count as 0).
export function look(l: Locator, timeout = 30_000) {
  const poll = <T>(read: () => Promise<T>) => expect.poll(() => read().catch(() => undefined), { timeout });
  const quick = { timeout: 250 };
  return {
    text: () => poll(() => l.textContent(quick)),
    texts: () => poll(() => l.allTextContents()),
    count: () => poll(() => l.count()),
    attr: (name: string) => poll(() => l.getAttribute(name, quick)),
    label: () => poll(() => l.getAttribute('aria-label', quick)),
    classes: () => poll(async () => ((await l.getAttribute('class', quick)) ?? '').split(/\s+/)),
    disabled: () => poll(() => l.isDisabled(quick)),
    visible: () => poll(() => l.isVisible()),
    focused: () => poll(() => l.evaluate((el) => el === document.activeElement, undefined, quick)),
    value: () => poll(() => l.inputValue(quick)),
    css: (property: string) => poll(() => l.evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property, quick)),
  };
}
