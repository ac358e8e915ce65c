// The popover as the desktop shell shows it: ui/dist in Debian's Chromium, the command bridge
// imitated by an init script, application commands carried to a real `velnor headless`, the
// shell's built-in commands imitated here, events from the host (and the tray) delivered to the page.
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import { startHost, type Answer, type Host, type HostOptions } from './host';
import { configServer, gatewayServer, loopbackServer, pageServer, type Loopback } from './servers';

const dist = fileURLToPath(new URL('../../dist', import.meta.url));

export type Scheme = 'light' | 'dark';
export type Monitor = { size: { width: number; height: number }; scaleFactor?: number } | null;

export interface LoggedCall {
  cmd: string;
  args: Record<string, unknown>;
  at: number; // the page's clock (Date.now()) when the call was made
  answered: boolean; // the answer has gone back to the page
}

export interface PopoverOptions {
  locale?: string;
  // The desktop's locale (LANG of the browser's process), which the system's font matching
  // follows; the environment's when unset.
  systemLocale?: string;
  // The browser's fontconfig file (FONTCONFIG_FILE), which chooses the fonts it sees; the
  // system's when unset.
  fontconfig?: string;
  timezone?: string;
  // The system's colour scheme (what "system" follows).
  scheme?: Scheme;
  reducedMotion?: boolean;
  // The window label the shell gives the page; undefined leaves it unset (unreadable).
  label?: string | undefined;
  monitor?: Monitor;
  // What "plugin:updater|check" answers: a value, or a failure text to reject with.
  update?: { version: string; handle: number } | null | { fail: string };
  install?: { fail: string } | null;
  // What "plugin:opener|open_url" answers for an allowed address: a failure text (no browser).
  opener?: { fail: string } | null;
  // Local storage before the page loads; `blocked` makes every use of it throw.
  storage?: Record<string, string> | 'blocked';
  host?: HostOptions;
  // Prepares the host (keys, files, host commands) before the page opens.
  before?: (p: Popover) => Promise<void> | void;
  // Keeps the page closed until the test opens it (to install page.clock first, for example).
  deferOpen?: boolean;
  // The config host never answers.
  configHangs?: boolean;
}

export interface Held {
  // How many answers are held back.
  count(): number;
  // Lets the answer of the n-th held call (0-based) through; without n, as releaseAll.
  release(n?: number): Promise<void>;
  // Lets every held answer through and holds no more.
  releaseAll(): Promise<void>;
}

export interface Popover {
  page: Page;
  context: BrowserContext;
  host: Host;
  gateway: Loopback;
  config: Loopback;
  portal: Loopback;
  calls: LoggedCall[];
  // Calls of one command, in order.
  callsOf(cmd: string): LoggedCall[];
  // Window sizes the page asked for.
  sizes: { width: number; height: number }[];
  opened: string[];
  restarts: number;
  // The appearance last set on the window and the scheme the page sees.
  appearance: string | null;
  errors: string[];
  open(): Promise<void>;
  // Holds back the answers of `cmd` from the page (the host still runs each call at once).
  hold(cmd: string): Held;
  // The shell delivering an event (a tray item, for example).
  emit(name: string, payload?: unknown): Promise<void>;
  setSystemScheme(scheme: Scheme): Promise<void>;
  setMonitor(monitor: Monitor): void;
  // Expected page errors are taken out so that the end-of-test check passes.
  takeErrors(): string[];
}

let browser: Browser | null = null;
// Browsers of another desktop locale or fontconfig file than the environment's, launched when a
// test asks for one.
const desktopBrowsers = new Map<string, Promise<Browser>>();
let page: { url: string; close(): Promise<void> } | null = null;
const open: (() => Promise<void>)[] = [];

// A desktop's locale (LANG) and fontconfig file; the environment's where unset.
interface Desktop {
  lang?: string;
  fontconfig?: string;
}

function launch(desktop: Desktop = {}): Promise<Browser> {
  const env: Record<string, string> = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (v !== undefined && !(desktop.lang && (k === 'LANGUAGE' || k.startsWith('LC_')))) env[k] = v;
  }
  if (desktop.lang) env.LANG = desktop.lang;
  if (desktop.fontconfig) env.FONTCONFIG_FILE = desktop.fontconfig;
  return chromium.launch({
    executablePath: process.env.VELNOR_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
    env,
  });
}

function browserFor(desktop: Desktop): Promise<Browser> {
  if (!desktop.lang && !desktop.fontconfig) return Promise.resolve(browser!);
  const key = JSON.stringify([desktop.lang, desktop.fontconfig]);
  let b = desktopBrowsers.get(key);
  if (!b) desktopBrowsers.set(key, (b = launch(desktop)));
  return b;
}

// Call at the top of a test file: one browser and one page server for the file, every
// popover closed after its test, and a test failed by any page error or policy violation.
export function usePopovers(): (options?: PopoverOptions) => Promise<Popover> {
  beforeAll(async () => {
    browser = await launch();
    page = await pageServer(dist);
  });
  afterEach(async () => {
    const closing = open.splice(0);
    for (const close of closing.reverse()) await close();
  });
  afterAll(async () => {
    await browser?.close();
    for (const b of desktopBrowsers.values()) await (await b).close();
    desktopBrowsers.clear();
    await page?.close();
    browser = null;
    page = null;
  });
  return openPopover;
}

export async function openPopover(options: PopoverOptions = {}): Promise<Popover> {
  if (!browser || !page) throw new Error('usePopovers() was not called in this file');
  const label = 'label' in options ? options.label : 'main-macos';
  const gateway = await gatewayServer();
  const config = await configServer(`${gateway.url}`);
  if (options.configHangs) config.route('/clients/velnor.json', () => 'hang');
  const portal = await loopbackServer();
  const host = await startHost({ remote: `${config.url}/clients/velnor.json`, portal: portal.url }, options.host);
  let systemScheme: Scheme = options.scheme ?? 'light';
  let monitor: Monitor = options.monitor === undefined ? { size: { width: 2880, height: 1800 }, scaleFactor: 2 } : options.monitor;
  const holds = new Map<string, { gates: (() => void)[] }>();

  const desktop = await browserFor({ lang: options.systemLocale, fontconfig: options.fontconfig });
  const context = await desktop.newContext({
    locale: options.locale ?? 'en-US',
    timezoneId: options.timezone ?? 'UTC',
    colorScheme: systemScheme,
    reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference',
    viewport: { width: 360, height: 760 },
  });
  const pg = await context.newPage();
  const p: Popover = {
    page: pg,
    context,
    host,
    gateway,
    config,
    portal,
    calls: [],
    callsOf: (cmd) => p.calls.filter((c) => c.cmd === cmd),
    sizes: [],
    opened: [],
    restarts: 0,
    appearance: null,
    errors: [],
    async open() {
      await pg.goto(`${page!.url}/`);
    },
    hold(cmd) {
      const held = { gates: [] as (() => void)[] };
      holds.set(cmd, held);
      return {
        count: () => held.gates.length,
        async release(n) {
          if (n === undefined) return this.releaseAll();
          await expect.poll(() => held.gates.length).toBeGreaterThan(n);
          held.gates[n]();
          await pg.waitForTimeout(100);
        },
        async releaseAll() {
          if (holds.get(cmd) === held) holds.delete(cmd);
          for (const gate of held.gates) gate();
          await pg.waitForTimeout(100);
        },
      };
    },
    async emit(name, payload = null) {
      await pg.evaluate(([n, v]) => window.__velnorEvent?.(n as string, v), [name, payload] as const);
    },
    async setSystemScheme(scheme) {
      systemScheme = scheme;
      if (p.appearance === null || p.appearance === 'system') await pg.emulateMedia({ colorScheme: scheme });
    },
    setMonitor(m) {
      monitor = m;
    },
    takeErrors() {
      return p.errors.splice(0);
    },
  };

  const builtIn = async (cmd: string, args: Record<string, unknown>): Promise<Answer> => {
    switch (cmd) {
      case 'plugin:window|current_monitor':
        return { ok: true, result: monitor };
      case 'plugin:window|drawn':
        return { ok: true, result: null };
      case 'plugin:window|set_size': {
        const size = { width: Number(args.width), height: Number(args.height) };
        p.sizes.push(size);
        await pg.setViewportSize(size);
        return { ok: true, result: null };
      }
      case 'plugin:opener|open_url': {
        const url = String(args.url);
        if (!/^(mailto:|tel:|https?:\/\/)/.test(url)) return { ok: false, error: `Not allowed to open url ${url}` };
        if (options.opener) return { ok: false, error: options.opener.fail };
        p.opened.push(url);
        return { ok: true, result: null };
      }
      case 'plugin:process|restart':
        p.restarts++;
        return { ok: true, result: null };
      case 'plugin:updater|check': {
        const u = options.update ?? null;
        return u && 'fail' in u ? { ok: false, error: u.fail } : { ok: true, result: u };
      }
      case 'plugin:updater|download_and_install': {
        const i = options.install ?? null;
        return i ? { ok: false, error: i.fail } : { ok: true, result: null };
      }
      case 'plugin:event|listen':
      case 'plugin:event|unlisten':
        return { ok: true, result: null };
      default:
        return { ok: false, error: `Command ${cmd} not allowed by ACL` };
    }
  };

  // Messages and answers cross as JSON text (the binding's own encoding of a long list, an
  // avatar's bytes, takes seconds); the page's clock comes along for the call log.
  await context.exposeBinding('__velnorBridge', async (_source, text: string, at: number) => {
    const message = JSON.parse(text) as { cmd: string; args?: Record<string, unknown> };
    const cmd = String(message.cmd);
    const args = message.args ?? {};
    const logged: LoggedCall = { cmd, args, at, answered: false };
    p.calls.push(logged);
    const answer = cmd.startsWith('plugin:') ? await builtIn(cmd, args) : await host.call(cmd, args);
    if (cmd === 'set_window_appearance' && answer.ok) {
      // The shell's window takes the appearance, and the page's scheme follows it.
      p.appearance = String(args.theme);
      const scheme = p.appearance === 'light' || p.appearance === 'dark' ? p.appearance : systemScheme;
      await pg.emulateMedia({ colorScheme: scheme });
    }
    const held = holds.get(cmd);
    if (held) await new Promise<void>((ok) => held.gates.push(ok));
    logged.answered = true;
    return JSON.stringify(answer);
  });
  await context.exposeBinding('__velnorPolicyViolation', (_source, text: string) => {
    p.errors.push(`content security policy: ${text}`);
  });
  await context.addInitScript(
    ([windowLabel, storage]) => {
      const velnor = {
        postMessage: async (m: unknown) => JSON.parse(await (window as any).__velnorBridge(JSON.stringify(m), Date.now())),
      };
      Object.defineProperty(window, 'webkit', { value: { messageHandlers: { velnor } }, configurable: true });
      if (windowLabel !== null) (window as any).__velnorWindowLabel = windowLabel;
      document.addEventListener('securitypolicyviolation', (e) =>
        (window as any).__velnorPolicyViolation(`${e.violatedDirective} ${e.blockedURI}`),
      );
      if (storage === 'blocked') {
        Object.defineProperty(window, 'localStorage', {
          get() {
            throw new DOMException('The operation is insecure.', 'SecurityError');
          },
        });
      } else if (storage && !sessionStorage.getItem('velnor-test-seeded')) {
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
        sessionStorage.setItem('velnor-test-seeded', '1');
      }
    },
    [label === undefined ? null : label, options.storage ?? null] as const,
  );
  pg.on('pageerror', (e) => p.errors.push(`page error: ${e.message}`));
  // Host events reach the page in their order; those that come while one delivery is under way go
  // together in the next, so a burst (an installer's lines) costs a few round trips, not one a line.
  let queued: [string, unknown][] = [];
  let delivering = false;
  host.onEvent(async (name, payload) => {
    queued.push([name, payload]);
    if (delivering) return;
    delivering = true;
    while (queued.length > 0) {
      const batch = queued;
      queued = [];
      await pg
        .evaluate((events) => {
          for (const [n, v] of events) window.__velnorEvent?.(n, v);
        }, batch)
        .catch(() => {});
    }
    delivering = false;
  });

  open.push(async () => {
    const errors = p.errors.splice(0);
    for (const held of holds.values()) for (const gate of held.gates) gate();
    await context.close();
    await host.close();
    await Promise.all([gateway.close(), config.close(), portal.close()]);
    expect(errors, 'page errors and policy violations').toEqual([]);
  });

  await options.before?.(p);
  if (!options.deferOpen) await p.open();
  return p;
}

// Every call so far has been answered and the page has taken the answers in.
export async function settled(p: Popover): Promise<void> {
  await expect.poll(() => p.calls.every((c) => c.answered)).toBe(true);
  // Scripts run in order: this one runs after the answers' own deliveries and their reactions.
  await p.page.evaluate(() => Promise.resolve());
}

// The main view is drawn (the footer is its last section).
export async function mainView(p: Popover): Promise<void> {
  await p.page.locator('main.container footer').waitFor();
}
