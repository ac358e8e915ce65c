// A real `velnor headless` child of the build under test, with its own data directory, homes
// and shell start-up directory in a temp folder, pointed at loopback stand-ins for the maker's hosts.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

export function velnorBinary(): string {
  return process.env.VELNOR_BINARY || join(repoRoot, 'build/test/velnor');
}

export type Answer = { ok: true; result: unknown } | { ok: false; error: string };

export interface HostOptions {
  // Extra environment; a value of null removes the variable.
  env?: Record<string, string | null>;
  // Names the data directory's last path part (it lives under the temp folder).
  dataDirName?: string;
}

export interface Host {
  dir: string;
  dataDir: string;
  home: string;
  call(cmd: string, args?: Record<string, unknown>): Promise<Answer>;
  // The result of a call that must succeed.
  ok<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  onEvent(listener: (name: string, payload: unknown) => void): void;
  writeKey(vendor: 'codex' | 'claude', key: string): void;
  writeData(name: string, text: string): void;
  stderr(): string;
  close(): Promise<void>;
}

export async function startHost(urls: { remote: string; portal: string }, options: HostOptions = {}): Promise<Host> {
  const dir = mkdtempSync(join(tmpdir(), 'velnor-ui-'));
  const dataDir = join(dir, options.dataDirName ?? 'data');
  const home = join(dir, 'home');
  const rcHome = join(dir, 'rc');
  for (const d of [home, rcHome]) mkdirSync(d, { recursive: true });
  const env: Record<string, string> = { ...(process.env as Record<string, string>) };
  Object.assign(env, {
    HOME: home,
    VELNOR_DATA_DIR: dataDir,
    VELNOR_TEST_HOME: home,
    VELNOR_RC_HOME: rcHome,
    VELNOR_REMOTE_URL: urls.remote,
    VELNOR_PORTAL_BASE: urls.portal,
  });
  for (const [k, v] of Object.entries(options.env ?? {})) {
    if (v === null) delete env[k];
    else env[k] = v;
  }
  const child: ChildProcessWithoutNullStreams = spawn(velnorBinary(), ['headless'], { env, stdio: 'pipe' });
  let errors = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk: string) => (errors += chunk));
  const exited = new Promise<void>((ok) => child.once('exit', () => ok()));
  const spawned = new Promise<void>((ok, fail) => {
    child.once('spawn', () => ok());
    child.once('error', fail);
  });
  await spawned;

  const pending = new Map<number, (answer: Answer) => void>();
  const listeners: ((name: string, payload: unknown) => void)[] = [];
  let nextId = 0;
  createInterface({ input: child.stdout }).on('line', (line) => {
    const msg = JSON.parse(line) as { id?: number; event?: string; payload?: unknown } & Answer;
    if (typeof msg.event === 'string') {
      for (const listener of listeners) listener(msg.event, msg.payload);
    } else if (typeof msg.id === 'number') {
      const resolveAnswer = pending.get(msg.id);
      pending.delete(msg.id);
      resolveAnswer?.(msg.ok ? { ok: true, result: msg.result } : { ok: false, error: msg.error });
    }
  });
  exited.then(() => {
    for (const resolveAnswer of pending.values()) resolveAnswer({ ok: false, error: 'velnor headless exited' });
    pending.clear();
  });

  const call = (cmd: string, args: Record<string, unknown> = {}) =>
    new Promise<Answer>((ok) => {
      const id = ++nextId;
      pending.set(id, ok);
      child.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
    });

  return {
    dir,
    dataDir,
    home,
    call,
    async ok<T>(cmd: string, args?: Record<string, unknown>) {
      const answer = await call(cmd, args);
      if (!answer.ok) throw new Error(`${cmd} failed: ${answer.error}\n${errors}`);
      return answer.result as T;
    },
    onEvent: (listener) => void listeners.push(listener),
    writeKey(vendor, key) {
      mkdirSync(dataDir, { recursive: true });
      writeFileSync(join(dataDir, `secret-${vendor}`), key);
    },
    writeData(name, text) {
      mkdirSync(dataDir, { recursive: true });
      writeFileSync(join(dataDir, name), text);
    },
    stderr: () => errors,
    async close() {
      if (child.exitCode === null && child.signalCode === null) {
        // End of input lets it answer what it still owes; a hanging peer is not waited for.
        child.stdin.end();
        const term = setTimeout(() => child.kill('SIGTERM'), 3_000);
        const kill = setTimeout(() => child.kill('SIGKILL'), 10_000);
        await exited;
        clearTimeout(term);
        clearTimeout(kill);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
