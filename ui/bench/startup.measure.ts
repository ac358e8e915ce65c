// The UI's size and start-up time, printed as figures (not a test; run by scripts/bench-ui).
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { it } from 'vitest';
import { usePopovers, type Popover } from '../tests/browser/popover';

const open = usePopovers();
const LOADS = Number(process.env.BENCH_UI_LOADS || 20);

// Milliseconds from navigation start to the first frame after the main view is in the page.
const watch = () => {
  const seen = () => document.querySelector('main.container footer');
  const mark = () => requestAnimationFrame(() => ((window as any).__velnorDrawnAt = performance.now()));
  new MutationObserver((_, observer) => {
    if (!seen()) return;
    observer.disconnect();
    mark();
  }).observe(document, { childList: true, subtree: true });
};

async function drawnAfter(p: Popover): Promise<number> {
  await p.page.waitForFunction(() => (window as any).__velnorDrawnAt !== undefined, null, { timeout: 120_000 });
  return p.page.evaluate(() => (window as any).__velnorDrawnAt as number);
}

function quantile(sorted: number[], q: number): number {
  const i = Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1);
  return sorted[Math.max(0, i)];
}

it('bundle size', () => {
  const dir = fileURLToPath(new URL('../dist/assets/', import.meta.url));
  let raw = 0;
  let gz = 0;
  for (const name of readdirSync(dir).filter((n) => /\.(js|css)$/.test(n))) {
    const bytes = readFileSync(dir + name);
    raw += bytes.length;
    gz += gzipSync(bytes, { level: 9 }).length;
    console.log(`${name}: ${bytes.length} bytes, gzip -9 ${gzipSync(bytes, { level: 9 }).length}`);
  }
  console.log(`JS + CSS: ${raw} bytes, gzip -9 ${gz} bytes (${(gz / 1024).toFixed(1)} KiB; limit 40 KiB)`);
});

it(`navigation start to main view, ${LOADS} loads`, async () => {
  const p = await open({ deferOpen: true, before: (p) => p.host.writeKey('codex', 'sk-bench-codex-0001') });
  await p.context.addInitScript(watch);
  const times: number[] = [];
  for (let i = 0; i < LOADS; i++) {
    await p.open();
    times.push(await drawnAfter(p));
  }
  const sorted = [...times].sort((a, b) => a - b);
  console.log(`loads (ms): ${times.map((t) => t.toFixed(0)).join(' ')}`);
  console.log(`median ${quantile(sorted, 0.5).toFixed(0)} ms, p95 ${quantile(sorted, 0.95).toFixed(0)} ms (limit: median 200 ms)`);
});

it('navigation start to main view, config host never answers', async () => {
  const p = await open({ deferOpen: true, configHangs: true });
  await p.context.addInitScript(watch);
  await p.open();
  console.log(`config host silent: ${(await drawnAfter(p)).toFixed(0)} ms`);
}, 180_000);
