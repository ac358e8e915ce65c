// Pictures of the main states for a person to look at (written to ui/test-results/screens);
// the checks here are only that each state is reached.
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, it } from 'vitest';
import { mainView, usePopovers, type Popover } from './popover';

const open = usePopovers();
const dir = fileURLToPath(new URL('../../test-results/screens/', import.meta.url));
mkdirSync(dir, { recursive: true });

const shot = (p: Popover, name: string) => p.page.screenshot({ path: `${dir}${name}.png`, fullPage: true });

describe('screens', () => {
  it('loading', async () => {
    const p = await open({ deferOpen: true });
    const held = p.hold('get_status');
    await p.open();
    await p.page.getByText('Loading…').waitFor();
    await shot(p, 'loading');
    await held.releaseAll();
  });

  it('loading error', async () => {
    const p = await open({ before: (p) => p.host.writeData('state.json', '{not json') });
    await p.page.getByRole('alert').waitFor();
    await shot(p, 'loading-error');
  });

  for (const scheme of ['light', 'dark'] as const) {
    for (const locale of ['en-US', 'zh-CN']) {
      it(`main view, ${scheme}, ${locale}`, async () => {
        const p = await open({ scheme, locale, before: (p) => p.host.writeKey('codex', 'sk-test-codex-0001') });
        await mainView(p);
        await p.page.waitForTimeout(500);
        await shot(p, `main-${scheme}-${locale}`);
      });
    }
  }
});
