// Screenshots of the header, usage and footer states in both themes and languages, for a person
// to look at: VELNOR_SCREENS=1 npm --prefix ui run test:browser -- frame-screens (written to
// ui/test-results/screens).
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, it } from 'vitest';
import { DAY, JAN5, serveUsage, usd, withKey, type Plan } from './figures';
import { mainView, usePopovers, type Popover, type Scheme } from './popover';

const wanted = !!process.env.VELNOR_SCREENS;
const dir = fileURLToPath(new URL('../../test-results/screens/', import.meta.url));
const open = usePopovers();

const plans: Plan[] = [
  { plan_id: 3, plan_name: 'Pro monthly', total: 20, used: 15.4, end_time: JAN5 + 20 * DAY, next_reset_time: JAN5 + 6 * DAY,
    cap: { quota: 5, used: 4.7, reset_at: JAN5 + 125 * 60 + 30 },
    credits: { 'gpt-image-1': { limit: 50, used: 12, remaining: 38, reset_at: JAN5 + 3 * DAY } } },
  { plan_id: 4, plan_name: 'Team add-on', total: 10, used: 9.4, end_time: JAN5 + 40 * DAY },
  { plan_id: 1, plan_name: 'Starter', total: 10, used: 10, end_time: JAN5 + 9 * DAY },
  { plan_id: 2, plan_name: 'Image pack', credits: { 'gpt-image-1': { limit: 20, used: 8, remaining: 12 } } },
];

// A small picture for the avatar: two colour fields, drawn by the page.
async function avatar(p: Popover) {
  const bytes = await p.page.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = c.height = 44;
    const g = c.getContext('2d')!;
    g.fillStyle = '#4a6850';
    g.fillRect(0, 0, 44, 44);
    g.fillStyle = '#e3b380';
    g.beginPath();
    g.arc(22, 18, 9, 0, Math.PI * 2);
    g.fill();
    g.fillRect(8, 32, 28, 12);
    const blob: Blob = await new Promise((ok) => c.toBlob((b) => ok(b!), 'image/png'));
    return [...new Uint8Array(await blob.arrayBuffer())];
  });
  await p.page.locator('input[type=file]').setInputFiles({ name: 'a.png', mimeType: 'image/png', buffer: Buffer.from(bytes) });
  await p.page.locator('button.avatar.image').waitFor();
}

const screens: { name: string; data: Parameters<typeof serveUsage>[1]; update?: boolean; act: (p: Popover) => Promise<void> }[] = [
  {
    name: 'plans',
    data: { expires_at: JAN5 + 60 * DAY, plans },
    update: true,
    act: async (p) => {
      await avatar(p);
      await p.page.locator('.plan-card').nth(3).waitFor();
    },
  },
  {
    name: 'unlimited-name-field',
    data: { unlimited_quota: true, total_used: usd(3.5) },
    act: async (p) => {
      await avatar(p);
      await p.page.locator('button.account-name').click();
      await p.page.locator('input.account-name-input').fill('Night owl');
    },
  },
  {
    name: 'sign-out-diagnostics-confirm',
    data: { total_used: usd(1.5), total_granted: usd(2) },
    update: true,
    act: async (p) => {
      await p.page.locator('footer .update-pill').click();
      await p.page.locator('footer .diagnostic-toggle').click();
      await p.page.locator('section.diagnostic-panel').waitFor();
      await p.page.locator('header button.ghost-link').click();
    },
  },
];

describe.skipIf(!wanted)('header, usage and footer screens', () => {
  const variants: { scheme: Scheme; locale: string }[] = [
    { scheme: 'light', locale: 'en-US' },
    { scheme: 'dark', locale: 'en-US' },
    { scheme: 'light', locale: 'zh-CN' },
    { scheme: 'dark', locale: 'zh-CN' },
  ];
  for (const screen of screens) {
    it.each(variants)(`${screen.name} $scheme $locale`, async ({ scheme, locale }) => {
      const p = await open({
        scheme,
        locale,
        timezone: 'UTC',
        deferOpen: true,
        update: screen.update ? { version: '2.0.4', handle: 1 } : null,
        before: (p) => {
          withKey(p);
          serveUsage(p, screen.data);
          p.host.writeData('preferences.json', JSON.stringify({ account_email: 'kit@example.test' }));
        },
      });
      await p.page.clock.install({ time: JAN5 * 1000 });
      await p.open();
      await mainView(p);
      await p.page.locator('.usage-section').waitFor();
      await screen.act(p);
      await p.page.mouse.move(0, 0);
      await p.page.waitForTimeout(400);
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, `${screen.name}-${scheme}-${locale.slice(0, 2)}.png`), await p.page.screenshot({ fullPage: true }));
    });
  }
});
