// The warning banners over real files: shell start-up exports, a leftover Codex key, the health
// findings of a loopback set-up, the drift notice and the configuration notice.
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { mainView, usePopovers, type Popover } from './popover';
import { installClaude, writeHomeFile, look } from './workspace';

const openPopover = usePopovers();

const banner = (p: Popover, title: string) => p.page.locator('section.env-conflict-banner', { hasText: title });
const success = (p: Popover) => p.page.locator('section.env-conflict-success');
const errorLine = (p: Popover) => p.page.locator('section.error');
const rcFile = (p: Popover) => join(p.host.dir, 'rc', '.bashrc');

describe('shell-conflict banner', () => {
  const exports = 'alias ll="ls -l"\nexport ANTHROPIC_BASE_URL=https://elsewhere.example\nexport OPENAI_BASE_URL=https://other.example/v1\n';
  const shell = (p: Popover) => banner(p, 'Shell environment will override the switch');

  it('lists both exports, opens the guide, and removes them with a backup', async () => {
    const p = await openPopover({ deferOpen: true, before: (p) => writeFileSync(rcFile(p), exports) });
    await p.page.clock.install();
    await p.open();
    await mainView(p);
    const b = shell(p);
    await look(b.locator('.env-conflict-summary')).text().toBe(
      'Found 2 shell export(s) that take precedence over your settings file.',
    );
    await look(b.locator('.env-conflict-list li code')).texts().toEqual(['ANTHROPIC_BASE_URL', 'OPENAI_BASE_URL']);
    await look(b.locator('.env-conflict-source').first()).text().toBe(`${rcFile(p)}:2`);
    const later = b.locator('button.env-conflict-dismiss');
    await look(later).label().toBe('Later');
    await look(later).attr('title').toBe('Later');

    // Underlined, 3 px below the text, only under the pointer.
    const guide = b.locator('a.env-conflict-guide-link');
    await look(guide).css('text-decoration-line').toBe('none');
    await guide.hover();
    await look(guide).css('text-decoration-line').toBe('underline');
    await look(guide).css('text-underline-offset').toBe('3px');
    await guide.click();
    expect(p.opened).toEqual(['https://velnor.example/en/help/env-backups']);
    await look(b.locator('a.env-conflict-guide-link')).text().toBe('View recovery guide →');

    // The records go back exactly as detected, every field included.
    const detected = [
      ...(await p.host.ok<unknown[]>('detect_env_conflicts', { app: 'claude' })),
      ...(await p.host.ok<unknown[]>('detect_env_conflicts', { app: 'codex' })),
    ];
    // The page's time stands still from here, so the success line's 4 s are counted exactly.
    await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 1000);
    await b.locator('button.env-conflict-fix').click();
    await look(success(p)).text().toBe('Removed. Open a new terminal so the switch takes effect.');
    await look(shell(p)).count().toBe(0);
    expect(readFileSync(rcFile(p), 'utf8')).toBe('alias ll="ls -l"\n');
    expect(readdirSync(join(p.host.dataDir, 'env-backups'))).toHaveLength(1);
    expect(p.callsOf('fix_env_conflicts')[0].args.conflicts).toEqual(detected);
    await p.page.clock.runFor(3900);
    await look(success(p)).visible().toBe(true);
    await p.page.clock.runFor(200);
    await look(success(p)).count().toBe(0);
  });

  it('a start-up file that cannot be rewritten keeps the banner and says why', async () => {
    const p = await openPopover({ before: (p) => writeFileSync(rcFile(p), exports) });
    await mainView(p);
    await look(shell(p)).visible().toBe(true);
    rmSync(rcFile(p));
    mkdirSync(rcFile(p));
    await shell(p).locator('button.env-conflict-fix').click();
    await look(errorLine(p)).text().toContain(`Could not remove shell exports: `);
    await look(errorLine(p)).text().toContain(rcFile(p));
    await look(shell(p)).visible().toBe(true);
    await look(shell(p).locator('button.env-conflict-fix')).disabled().toBe(false);
  });

  it('Later puts the banner away for the page’s life', async () => {
    const p = await openPopover({ before: (p) => writeFileSync(rcFile(p), exports) });
    await mainView(p);
    await shell(p).locator('button.env-conflict-dismiss').click();
    await look(shell(p)).count().toBe(0);
    expect(p.callsOf('fix_env_conflicts')).toHaveLength(0);
  });
});

describe('leftover-key banner', () => {
  it('backs up auth.json and removes the key', async () => {
    const key = 'sk-codex-leftover-k8k8';
    const p = await openPopover({
      before: (p) => {
        installClaude(p);
        p.host.writeKey('codex', key);
        writeHomeFile(p, 'auth.json', JSON.stringify({ OPENAI_API_KEY: key }));
      },
    });
    await mainView(p);
    const b = banner(p, 'Leftover key in Codex config');
    await look(b.locator('.env-conflict-list code')).text().toBe('OPENAI_API_KEY');
    await look(b.locator('.env-conflict-source')).text().toBe(`${join(p.host.home, 'auth.json')} (…k8k8)`);
    await b.locator('button.env-conflict-fix').click();
    await look(success(p)).text().toBe('Removed. The leftover key is gone; auth.json was backed up first.');
    await look(b).count().toBe(0);
    expect(existsSync(join(p.host.home, 'auth.json'))).toBe(false);
    const backups = readdirSync(join(p.host.dataDir, 'auth-backups'));
    expect(backups).toHaveLength(1);
    expect(JSON.parse(readFileSync(join(p.host.dataDir, 'auth-backups', backups[0]), 'utf8'))).toEqual({ OPENAI_API_KEY: key });
  });
});

describe('health banner', () => {
  it('repairs the cached address once, then has nothing left it can repair', async () => {
    const p = await openPopover({ before: async (p) => void (await p.host.ok('refresh_remote_config')) });
    await mainView(p);
    const b = banner(p, 'Connection config problem');
    await look(b.locator('.env-conflict-list code')).texts().toEqual([
      'Server address overridden by a developer setting',
      'Saved server address is not a Velnor address',
    ]);
    await look(b.locator('.env-conflict-caveat')).text().toBe(
      "Some of these can't be repaired automatically — the details above say what to do. The rest will be fixed, with a backup taken first.",
    );
    await b.locator('button.env-conflict-fix').click();
    await look(success(p)).text().toBe('Repaired. Try your request again.');
    await look(b.locator('.env-conflict-list li')).count().toBe(1);
    expect(p.callsOf('health_repair').map((c) => c.args)).toEqual([{ kinds: ['untrusted_cached_base_url'] }]);
    await look(b.locator('button.env-conflict-fix')).disabled().toBe(true);
    await b.locator('button.env-conflict-fix').click({ force: true });
    await p.page.waitForTimeout(300);
    expect(p.callsOf('health_repair')).toHaveLength(1);
  });
});

describe('notices', () => {
  it('the drift notice names both tools and its dismissal clears the list on disk', async () => {
    const p = await openPopover({
      before: (p) => p.host.writeData('state.json', JSON.stringify({ schema_version: 2, drift_recovered_tools: ['codex', 'claude'] })),
    });
    await mainView(p);
    const b = banner(p, 'Switch auto-recovered');
    await look(b.locator('.env-conflict-summary')).text().toBe(
      'Codex, Claude Code had been reverted outside this app, so we turned the switch off to match. Toggle ON again to re-enable.',
    );
    await look(b.locator('button.env-conflict-dismiss')).label().toBe('Got it');
    await b.locator('button.env-conflict-fix').click();
    await look(b).count().toBe(0);
    await expect.poll(() => p.callsOf('dismiss_drift_notice').length).toBe(1);
    await expect
      .poll(() => JSON.parse(readFileSync(join(p.host.dataDir, 'state.json'), 'utf8')).drift_recovered_tools)
      .toBeUndefined();
  });

  it('the configuration notice shows markup as text', async () => {
    const p = await openPopover({
      before: (p) =>
        p.config.route('/clients/velnor.json', () => ({
          json: { schema_version: 1, base_url: p.gateway.url, notice: '<b>x</b> & <img src=x onerror=alert(1)>' },
        })),
    });
    await mainView(p);
    const notice = p.page.locator('section.warning', { hasText: '<b>x</b>' });
    await look(notice).text().toBe('<b>x</b> & <img src=x onerror=alert(1)>');
    await look(notice.locator('b, img')).count().toBe(0);
  });
});
