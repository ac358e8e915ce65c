// The Claude Code installer panel, running the real installer command with a stand-in `curl`
// first on the login shell's PATH.
import { describe, expect, it } from 'vitest';
import { mainView, usePopovers, type Popover } from './popover';
import { fakeCurl, holdRun, letGo, look } from './workspace';

const openPopover = usePopovers();

const lines = (n: number) => Array.from({ length: n }, (_, i) => `echo "step ${i + 1}"`).join('\n');
const panel = (p: Popover) => p.page.locator('section.install-panel');
const installButton = (p: Popover) => p.page.locator('[data-tool=claude] button.install-cta');
const log = (p: Popover) => panel(p).locator('pre.install-log');

async function ready(p: Popover, body: string) {
    p.host.writeKey('claude', 'sk-claude-installer-j7j7');
  fakeCurl(p, body);
}

async function confirmRun(p: Popover) {
  await installButton(p).click();
  await look(panel(p).locator('.install-panel-head')).text().toBe('Install Claude Code');
  await look(panel(p).locator('code.install-cmd')).text().toBe('curl -fsSL https://claude.ai/install.sh | bash');
  await panel(p).getByRole('button', { name: 'Run installer' }).click();
}

describe('installer panel', () => {
  it('a run that installs Claude Code closes the panel and the row shows its switch', async () => {
    const p = await openPopover({ before: (p) => ready(p, `#!/bin/bash\n${lines(250)}\nmkdir -p "$HOME/.claude"\n`) });
    await mainView(p);
    await confirmRun(p);
    await look(panel(p)).count().toBe(0);
    await look(p.page.locator('[data-tool=claude]').getByRole('switch')).visible().toBe(true);
    await look(installButton(p)).count().toBe(0);
  });

  it('the row keeps its height and its label in the middle while the installer runs', async () => {
    const p = await openPopover({ before: (p) => ready(p, `#!/bin/bash\n${holdRun(p)}\nexit 1\n`) });
    await mainView(p);
    const row = p.page.locator('[data-tool=claude]');
    const measure = () =>
      row.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const label = el.querySelector('.toggle-label')!.getBoundingClientRect();
        return { height: r.height, offset: label.top + label.height / 2 - (r.top + r.height / 2) };
      });
    const before = await measure();
    await confirmRun(p);
    await look(installButton(p)).text().toBe('Installing…');
    const running = await measure();
    expect(running.height).toBe(before.height);
    expect(Math.abs(running.offset)).toBeLessThanOrEqual(0.5);
    letGo(p);
  });

  it('a failed run keeps its last 200 lines, scrolled to the end, and Retry starts again with an empty log', async () => {
    const p = await openPopover({ before: (p) => ready(p, `#!/bin/bash\n${lines(250)}\nexit 1\n`) });
    await mainView(p);
    await confirmRun(p);
    await look(panel(p).locator('p.install-blurb.install-error')).text().toBe(
      'Install failed. You can retry, or install from a terminal.',
    );
    const text = (await log(p).textContent()) ?? '';
    const shown = text.split('\n');
    expect(shown).toHaveLength(200);
    expect(shown[0]).toBe('step 51');
    expect(shown[199]).toBe('step 250');
    const atEnd = await log(p).evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 1);
    expect(atEnd).toBe(true);
    await look(installButton(p)).disabled().toBe(false);

    // The second run waits before its output, so what the log holds right after Retry is the new run's alone.
    fakeCurl(p, `#!/bin/bash\n${holdRun(p)}\n${lines(3)}\nexit 1\n`);
    await panel(p).getByRole('button', { name: 'Retry' }).click();
    await look(panel(p).locator('p.install-blurb')).text().toBe('Installing Claude Code…');
    await look(installButton(p)).text().toBe('Installing…');
    await look(installButton(p)).disabled().toBe(true);
    await look(log(p)).text().not.toContain('step 250');
    letGo(p);
    await look(panel(p).locator('p.install-error')).visible().toBe(true);
    await look(log(p)).text().toContain('step 3');
  });

  it('a download that is not a script reads as a regional block', async () => {
    const p = await openPopover({ before: (p) => ready(p, '<html>Access denied in your region</html>\n') });
    await mainView(p);
    await confirmRun(p);
    await look(panel(p).locator('p.install-error')).text().toBe(
      "Claude's installer is region-restricted on this network. Connect a proxy/VPN and retry.",
    );
    await panel(p).getByRole('button', { name: 'Cancel' }).click();
    await look(panel(p)).count().toBe(0);
  });

  it('a done event whose code is not an integer 42 is the generic failure', async () => {
    const p = await openPopover({ before: (p) => ready(p, `#!/bin/bash\n${holdRun(p)}\n`) });
    await mainView(p);
    await confirmRun(p);
    await look(panel(p).locator('p.install-blurb')).text().toBe('Installing Claude Code…');
    await p.emit('claude-install-done', { success: false, code: '42' });
    await look(panel(p).locator('p.install-error')).text().toBe('Install failed. You can retry, or install from a terminal.');
  });
});
