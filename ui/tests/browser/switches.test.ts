// The switch rows and the tray toggles against a real host: what each row offers, what a flip
// does to the tools' files, and the restart warning.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { mainView, usePopovers, type Popover } from './popover';
import { installClaude, look, missingHome, writeHomeFile } from './workspace';

const openPopover = usePopovers();

const row = (p: Popover, tool: 'codex' | 'claude') => p.page.locator(`section.switches [data-tool=${tool}]`);
const toggle = (p: Popover, tool: 'codex' | 'claude') => row(p, tool).getByRole('switch');
const warning = (p: Popover) => p.page.locator('section.warning');

describe('row controls', () => {
  it('a Claude key alone offers Add key on an installed Codex and a switch on Claude Code', async () => {
    const p = await openPopover({ before: (p) => (installClaude(p), p.host.writeKey('claude', 'sk-claude-only-c1c1')) });
    await mainView(p);
    const add = row(p, 'codex').locator('button.install-cta');
    await look(add).text().toBe('Add key');
    await look(add).attr('title').toBe('No Codex key yet. Buy a Codex plan, then paste its key.');
    await look(row(p, 'codex').getByRole('switch')).count().toBe(0);
    await look(row(p, 'claude')).text().toContain('····c1c1');
    await look(toggle(p, 'claude')).attr('aria-checked').toBe('false');
    await look(toggle(p, 'claude')).label().toBe('Switch ON');
    await add.click();
    await look(p.page.locator('section.paste-form')).visible().toBe(true);
  });

  it('a Codex CLI that is not installed shows an unavailable switch that calls nothing', async () => {
    const p = await openPopover({
      host: { env: { VELNOR_TEST_HOME: missingHome() } },
      before: (p) => p.host.writeKey('codex', 'sk-codex-none-d2d2'),
    });
    await mainView(p);
    const sw = toggle(p, 'codex');
    await look(sw).classes().toContain('unavailable');
    await look(sw).disabled().toBe(true);
    await look(sw).attr('title').toBe('Not installed — install the CLI to enable this toggle');
    await sw.click({ force: true });
    await p.emit('tray_toggle_codex');
    await p.page.waitForTimeout(300);
    expect(p.callsOf('switch_codex_on')).toHaveLength(0);
  });

  it('a Claude Code that is not installed offers Install', async () => {
    const p = await openPopover({ before: (p) => (p.host.writeKey('claude', 'sk-claude-noinst-e3e3')) });
    await mainView(p);
    const install = row(p, 'claude').locator('button.install-cta');
    await look(install).text().toBe('Install');
    await look(install).attr('title').toBe('Install Claude Code');
    await look(row(p, 'claude').getByRole('switch')).count().toBe(0);
  });
});

describe('switching', () => {
  const chatgpt = '{"auth_mode":"chatgpt","tokens":{"id_token":"i","access_token":"a","refresh_token":"r"}}\n';
  const userConfig = 'model = "o3"\n\n[profiles.work]\nmodel = "gpt-5"\n';

  const codexReady = (p: Popover) => {
    installClaude(p);
    p.host.writeKey('codex', 'sk-codex-switch-f4f4');
    writeHomeFile(p, 'auth.json', chatgpt);
    writeHomeFile(p, 'config.toml', userConfig);
  };
  const codexFile = (p: Popover, name: string) => readFileSync(join(p.host.home, name), 'utf8');

  it.each([
    { name: 'a click', flip: (p: Popover) => toggle(p, 'codex').click() },
    { name: 'the tray item', flip: (p: Popover) => p.emit('tray_toggle_codex') },
  ])('$name takes Codex over a parked ChatGPT sign-in and gives it back', async ({ flip }) => {
    const p = await openPopover({ before: codexReady });
    await mainView(p);
    await flip(p);
    await look(toggle(p, 'codex')).attr('aria-checked').toBe('true');
    await look(toggle(p, 'codex')).label().toBe('Switch OFF');
    await look(row(p, 'codex')).classes().toContain('on');
    await look(warning(p)).text().toBe(
      "Restart Codex CLI / Desktop / VS Code for the change to take effect. Your ChatGPT sign-in is set aside and comes back when you turn this off. Until then, Codex's ChatGPT plugins are unavailable.",
    );
    expect(codexFile(p, 'config.toml')).toContain('openai_base_url = "http://127.0.0.1:18737/v1"');
    expect(codexFile(p, 'auth.json')).not.toContain('chatgpt');
    expect(p.callsOf('switch_codex_on')[0].args).toEqual({ baseUrl: p.gateway.url });
    // A tray item is ignored while the switch's follow-up (status, connection test) still runs.
    await look(toggle(p, 'codex')).disabled().toBe(false);

    await flip(p);
    await look(toggle(p, 'codex')).attr('aria-checked').toBe('false');
    await look(warning(p)).count().toBe(0);
    expect(codexFile(p, 'config.toml')).toBe(userConfig);
    expect(codexFile(p, 'auth.json')).toBe(chatgpt);
  });

  it('in Chinese the warning runs its sentences on without a space, its dot on the first line', async () => {
    const p = await openPopover({ locale: 'zh-CN', before: codexReady });
    await mainView(p);
    await toggle(p, 'codex').click();
    await look(warning(p)).text().toBe(
      '请重启 Codex CLI / Desktop / VS Code 让切换生效。你的 ChatGPT 登录已暂存，关闭开关后自动恢复；开启期间 Codex 的 ChatGPT 插件不可用。',
    );
    const { dot, first, lines } = await warning(p).evaluate((section) => {
      const text = section.querySelector('.line-dot + span')!;
      const range = document.createRange();
      range.selectNodeContents(text);
      const boxes = [...range.getClientRects()];
      const d = section.querySelector('.line-dot')!.getBoundingClientRect();
      return { dot: d.top + d.height / 2, first: boxes[0].top + boxes[0].height / 2, lines: new Set(boxes.map((b) => b.top)).size };
    });
    expect(lines).toBeGreaterThan(1);
    expect(Math.abs(dot - first)).toBeLessThanOrEqual(1.5);
  });

  it('switching Claude Code on warns to restart it', async () => {
    const p = await openPopover({ before: (p) => (installClaude(p), p.host.writeKey('claude', 'sk-claude-switch-g5g5')) });
    await mainView(p);
    await toggle(p, 'claude').click();
    await look(warning(p)).text().toBe('Restart Claude Code for the change to take effect.');
    const settings = JSON.parse(readFileSync(join(p.host.home, '.claude/settings.json'), 'utf8'));
    expect(settings.env).toMatchObject({ ANTHROPIC_BASE_URL: p.gateway.url, ANTHROPIC_AUTH_TOKEN: 'sk-claude-switch-g5g5' });
  });

  it('the tray item for a tool without its key shows why nothing happened', async () => {
    const p = await openPopover({ before: (p) => (installClaude(p), p.host.writeKey('claude', 'sk-claude-tray-h6h6')) });
    await mainView(p);
    await p.emit('tray_toggle_codex');
    await look(p.page.locator('section.error')).text().toContain('No Codex key yet. Buy a Codex plan, then paste its key.');
    expect(existsSync(join(p.host.home, 'config.toml'))).toBe(false);
  });

  it('without any key the tray items do nothing', async () => {
    const p = await openPopover({ before: (p) => installClaude(p) });
    await mainView(p);
    await p.emit('tray_toggle_codex');
    await p.emit('tray_toggle_claude');
    await p.page.waitForTimeout(300);
    expect(p.calls.filter((c) => c.cmd.startsWith('switch_'))).toEqual([]);
  });

  it('a tray toggle while a switch is running is ignored', async () => {
    const p = await openPopover({ before: codexReady });
    await mainView(p);
    const held = p.hold('switch_codex_on');
    await toggle(p, 'codex').click();
    await look(toggle(p, 'codex')).classes().toContain('switching');
    await look(toggle(p, 'codex')).attr('title').toBe('Switching…');
    await p.emit('tray_toggle_codex');
    await p.emit('tray_toggle_claude');
    await held.release();
    await look(toggle(p, 'codex')).attr('aria-checked').toBe('true');
    await p.page.waitForTimeout(300);
    expect(p.calls.filter((c) => c.cmd.startsWith('switch_')).map((c) => c.cmd)).toEqual(['switch_codex_on']);
    await look(toggle(p, 'codex')).classes().not.toContain('switching');
  });
});

describe('row layout', () => {
  const bothKeys = (p: Popover) => {
    installClaude(p);
    p.host.writeKey('codex', 'sk-codex-rows-a1b2');
    p.host.writeKey('claude', 'sk-claude-rows-c3d4');
  };
  // Each row's height, its label's, and whether the tool's name or key is cut.
  const measure = (p: Popover) =>
    p.page.locator('section.switches').evaluate((section) =>
      [...section.querySelectorAll('.toggle-row')].map((row) => {
        const label = row.querySelector('.toggle-label')!;
        const whole = [...label.querySelectorAll(':scope > span')].every((s) => s.scrollWidth <= s.clientWidth);
        return { row: row.getBoundingClientRect().height, label: label.getBoundingClientRect().height, whole };
      }),
    );

  // Less room than the popover gives (a wider control beside the label): the change link gives way,
  // and nothing of the label takes a second line.
  it.each(['en-US', 'zh-CN'])('in %s every row keeps one line however little room its label has', async (locale) => {
    const p = await openPopover({ locale, before: bothKeys });
    await mainView(p);
    await p.page.locator('[data-tool=claude] .toggle-key').waitFor();
    const full = await measure(p);
    expect(full.map((r) => r.whole)).toEqual([true, true]);
    expect(new Set(full.map((r) => r.row)).size, 'rows of one height').toBe(1);
    for (const width of [250, 230]) {
      await p.page.locator('section.switches').evaluate((s, w) => void ((s as HTMLElement).style.width = `${w}px`), width);
      const narrow = await measure(p);
      expect(narrow, `${width} px`).toEqual(full);
    }
  });
});
