import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { mainView, usePopovers } from './popover';

const open = usePopovers();
const alert = (p: { page: import('playwright-core').Page }) => p.page.getByRole('alert');

describe('failures', () => {
  it('a state.json that is not JSON shows its error with Retry; once repaired, Retry opens the main view', async () => {
    const p = await open({ before: (p) => p.host.writeData('state.json', '{"schema_version": 2,') });
    await expect.poll(() => alert(p).textContent()).toMatch(/^invalid JSON in .*state\.json: /);
    await expect.poll(() => p.page.locator('main.container > p.loading').textContent()).toBe('Loading…');
    rmSync(join(p.host.dataDir, 'state.json'));
    await p.page.getByRole('button', { name: 'Retry' }).click();
    await mainView(p);
    await expect.poll(() => alert(p).count()).toBe(0);
    expect(p.callsOf('refresh_remote_config')).toHaveLength(2);
  });

  it('with the config host down the status still loads', async () => {
    const p = await open({ before: (p) => p.config.close() });
    await mainView(p);
    expect(p.callsOf('get_status')).toHaveLength(1);
  });

  it('a failure answered after a later load succeeded is dropped', async () => {
    const p = await open({ deferOpen: true, before: (p) => p.host.writeData('state.json', 'not json') });
    const held = p.hold('get_status');
    await p.open();
    await expect.poll(() => held.count()).toBe(1);
    rmSync(join(p.host.dataDir, 'state.json'));
    // A successful installer run reloads the status.
    await p.emit('claude-install-done', { success: true, code: 0 });
    await held.release(1);
    await mainView(p);
    await held.release(0);
    await p.page.waitForTimeout(200);
    expect(await alert(p).count()).toBe(0);
  });

  it('a data directory whose name is markup shows it as text', async () => {
    const name = '<img src=x onerror=alert(1)>';
    const p = await open({ host: { dataDirName: name }, before: (p) => p.host.writeData('state.json', '[') });
    await expect.poll(() => alert(p).textContent()).toContain(`/${name}/state.json`);
    expect(await p.page.locator('img').count()).toBe(0);
  });
});
