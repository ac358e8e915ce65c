import { describe, expect, it } from 'vitest';
import { mainView, usePopovers } from './popover';

const open = usePopovers();

describe('start-up', () => {
  it('with a key: one connection test, usage not forced, both tools checked for shell conflicts, listeners in order', async () => {
    const p = await open({ before: (p) => p.host.writeKey('codex', 'sk-test-codex-0001') });
    await mainView(p);
    await expect.poll(() => p.callsOf('test_connection').length).toBe(1);
    await expect.poll(() => p.callsOf('get_usage').length).toBe(1);
    expect(p.callsOf('get_usage')[0].args.forceRefresh).toBe(false);
    const base = p.callsOf('get_usage')[0].args.baseUrl;
    expect(base).toBe(p.gateway.url);
    expect(p.callsOf('test_connection')[0].args).toEqual({ baseUrl: p.gateway.url });
    expect(p.callsOf('detect_env_conflicts').map((c) => c.args.app)).toEqual(['claude', 'codex']);
    expect(p.callsOf('plugin:event|listen').map((c) => c.args.event)).toEqual([
      'tray_toggle_codex',
      'tray_toggle_claude',
      'claude-install-log',
      'claude-install-done',
    ]);
    const order = p.calls.map((c) => c.cmd);
    expect(order.indexOf('refresh_remote_config')).toBeLessThan(order.indexOf('get_status'));
    for (const cmd of ['set_window_appearance', 'app_version', 'get_display_name', 'get_avatar', 'detect_stale_codex_auth', 'health_check'])
      expect(p.callsOf(cmd), cmd).toHaveLength(1);
  });

  it('without a key: no connection test and one usage call', async () => {
    const p = await open();
    await mainView(p);
    await expect.poll(() => p.callsOf('get_usage').length).toBe(1);
    await p.page.waitForTimeout(300);
    expect(p.callsOf('test_connection')).toHaveLength(0);
    expect(p.callsOf('get_usage')).toHaveLength(1);
  });
});
