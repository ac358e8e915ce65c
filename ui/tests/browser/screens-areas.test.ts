// Pictures of key entry, the switch rows, the installer and the banners in both themes and both
// languages, for a person to look at (written to ui/test-results/screens); the checks here are
// only that each state is reached.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, it } from 'vitest';
import { mainView, usePopovers, type Popover } from './popover';
import { fakeCurl, installClaude, models, pending, scriptPortal, writeHomeFile } from './workspace';

const open = usePopovers();
const dir = fileURLToPath(new URL('../../test-results/screens/', import.meta.url));
mkdirSync(dir, { recursive: true });

// The same state in light and dark, English and Chinese.
async function shots(p: Popover, name: string) {
  for (const lang of ['en', 'zh']) {
    if (lang === 'zh') await p.page.locator('button.lang-toggle').click();
    for (const scheme of ['light', 'dark'] as const) {
      await p.setSystemScheme(scheme);
      await p.page.waitForTimeout(150);
      await p.page.screenshot({ path: `${dir}${name}-${scheme}-${lang}.png`, fullPage: true });
    }
  }
  await p.page.locator('button.lang-toggle').click();
}

const laterOnHealth = (p: Popover) =>
  p.page.locator('section.env-conflict-banner', { hasText: 'Connection config problem' }).locator('button.env-conflict-dismiss').click();

describe('screens of the working area', () => {
  it('sign-in waiting and a paste error', async () => {
    const p = await open({ before: (p) => (scriptPortal(p, [pending]), models(p, 401)) });
    await mainView(p);
    await laterOnHealth(p);
    await p.page.getByRole('button', { name: 'Sign in with your browser' }).click();
    await p.page.locator('.sign-in-code').waitFor();
    await p.page.locator('section.paste-form input').fill('sk-rejected-key');
    await p.page.locator('section.paste-form input').press('Enter');
    await p.page.locator('section.error').waitFor();
    await shots(p, 'key-entry');
  });

  it('rows off, then Codex on with its warning', async () => {
    const p = await open({
      before: (p) => {
        installClaude(p);
        p.host.writeKey('codex', 'sk-codex-screens-a1b2');
        p.host.writeKey('claude', 'sk-claude-screens-c3d4');
      },
    });
    await mainView(p);
    await laterOnHealth(p);
    await p.page.locator('section.switches').waitFor();
    await shots(p, 'rows-off');
    await p.page.locator('[data-tool=codex]').getByRole('switch').click();
    await p.page.locator('section.warning').waitFor();
    await p.page.locator('[data-tool=codex] [role=switch]:not([disabled])').waitFor();
    await shots(p, 'rows-on');
  });

  it('an installer run that failed', async () => {
    const steps = Array.from({ length: 12 }, (_, i) => `echo "Downloading part ${i + 1} of 12"`).join('\n');
    const p = await open({
      before: (p) => (p.host.writeKey('claude', 'sk-claude-screens-e5f6'), fakeCurl(p, `#!/bin/bash\n${steps}\nexit 1\n`)),
    });
    await mainView(p);
    await laterOnHealth(p);
    await p.page.locator('[data-tool=claude] button.install-cta').click();
    await p.page.getByRole('button', { name: 'Run installer' }).click();
    await p.page.locator('p.install-error').waitFor({ timeout: 30_000 });
    await shots(p, 'installer-error');
  });

  it('every banner at once', async () => {
    const key = 'sk-codex-screens-g7h8';
    const p = await open({
      before: async (p) => {
        writeFileSync(join(p.host.dir, 'rc', '.zshrc'), 'export OPENAI_BASE_URL=https://other.example/v1\nexport ANTHROPIC_API_KEY=sk-ant-0000\n');
        p.host.writeKey('codex', key);
        writeHomeFile(p, 'auth.json', JSON.stringify({ OPENAI_API_KEY: key }));
        p.host.writeData('state.json', JSON.stringify({ schema_version: 2, drift_recovered_tools: ['codex', 'claude'] }));
        await p.host.ok('refresh_remote_config');
        p.config.route('/clients/velnor.json', () => ({
          json: { schema_version: 1, base_url: p.gateway.url, notice: 'Scheduled maintenance Saturday 02:00–03:00 UTC.' },
        }));
      },
    });
    await mainView(p);
    for (const title of ['Shell environment will override the switch', 'Leftover key in Codex config', 'Connection config problem', 'Switch auto-recovered'])
      await p.page.locator('section.env-conflict-banner', { hasText: title }).waitFor();
    await shots(p, 'banners');
  });
});
