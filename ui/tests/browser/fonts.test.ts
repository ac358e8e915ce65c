// The popover's type under either desktop locale, with either CJK font of a Chinese Debian desktop:
// the system's font matching prefers its CJK face for a Chinese locale, yet Latin text, figures and
// the key mask's dots come from the Latin face all the same, and Chinese from the CJK face.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, describe, expect, it } from 'vitest';
import { mainView, settled, usePopovers, type Popover } from './popover';
import { installClaude } from './workspace';

const openPopover = usePopovers();

// The CJK fonts a Chinese Debian desktop may have: a set of tests/support/cjk-fonts, which writes
// a fontconfig file that shows DejaVu and these alone, and their faces.
const fontSets = [
  { set: 'noto-cjk-beside-wenquanyi', cjk: 'Noto Sans CJK SC', cjkMono: 'Noto Sans Mono CJK SC' },
  { set: 'wenquanyi-alone', cjk: 'WenQuanYi Micro Hei', cjkMono: 'WenQuanYi Micro Hei Mono' },
];
const fontDir = mkdtempSync(join(tmpdir(), 'velnor-fonts-'));
afterAll(() => rmSync(fontDir, { recursive: true, force: true }));

// The fontconfig file of `set`, written once; the script fails, naming the font, when one is not
// installed.
function fontconfig(set: string): string {
  const file = join(fontDir, set, 'fonts.conf');
  if (!existsSync(file)) {
    const script = fileURLToPath(new URL('../../../tests/support/cjk-fonts', import.meta.url));
    const written = spawnSync(script, [join(fontDir, set), set], { encoding: 'utf8' });
    expect(written.status, written.stderr).toBe(0);
  }
  return file;
}

// The families that drew the text inside the first element `selector` matches.
async function fontsOf(p: Popover, selector: string): Promise<string[]> {
  const cdp = await p.context.newCDPSession(p.page);
  try {
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    expect(nodeId, selector).toBeGreaterThan(0);
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    return fonts.map((f) => f.familyName).sort();
  } finally {
    await cdp.detach();
  }
}

interface Look {
  mask: string[]; // the Codex row's "····4a60"
  chinese: string[]; // a Chinese text of the view
  mono: string[]; // a banner item's code (the health banner's, which this set-up always shows)
  maskWidth: number;
  heights: (number | null)[]; // of the sections below
}

// The sections this set-up always shows. Others come and go with how fast the host answers on a
// loaded machine (the connection line, an error line): measured, they would say nothing of type.
const alwaysShown = ['header', 'section.env-conflict-banner', 'section.switches', 'footer'];

// The main view with both keys stored, in `lang`, on a desktop of `systemLocale` with `fontconfig`.
async function look(
  systemLocale: string,
  fontconfig: string,
  lang: 'en' | 'zh',
): Promise<{ look: Look; shown: string[] }> {
  const p = await openPopover({
    systemLocale,
    fontconfig,
    locale: lang === 'zh' ? 'zh-CN' : 'en-US',
    before: async (p) => {
      installClaude(p);
      p.host.writeKey('codex', 'sk-codex-fonts-4a60');
      p.host.writeKey('claude', 'sk-claude-fonts-7b21');
      // The config host's address saved before the page opens: the page's own refresh and its
      // health check run side by side, so the banner would list it or not by which ended first.
      await p.host.ok('refresh_remote_config');
    },
  });
  await mainView(p);
  await p.page.locator('[data-tool=codex] .toggle-key').waitFor();
  await p.page.locator('.env-conflict-list code').first().waitFor();
  await settled(p);
  // In English the language button's "中" is the view's Chinese; in Chinese, the change link.
  const chinese = lang === 'en' ? 'button.lang-toggle' : '[data-tool=codex] .toggle-change';
  const sizes = await p.page.evaluate((sections) => {
    const main = document.querySelector('main.container')!;
    return {
      maskWidth: document.querySelector('[data-tool=codex] .toggle-key')!.getBoundingClientRect().width,
      heights: sections.map((s) => main.querySelector(`:scope > ${s}`)?.getBoundingClientRect().height ?? null),
      shown: Array.from(main.children, (e) => `${e.tagName.toLowerCase()}.${e.className} "${e.textContent}"`),
    };
  }, alwaysShown);
  return {
    look: {
      mask: await fontsOf(p, '[data-tool=codex] .toggle-key'),
      chinese: await fontsOf(p, chinese),
      mono: await fontsOf(p, '.env-conflict-list code'),
      maskWidth: sizes.maskWidth,
      heights: sizes.heights,
    },
    shown: sizes.shown,
  };
}

describe.each(fontSets)('type under either desktop locale with $set', (fonts) => {
  it.each(['en', 'zh'] as const)('in %s the view is drawn alike on an English and a Chinese desktop', async (lang) => {
    const file = fontconfig(fonts.set);
    const { look: english, shown: shownEnglish } = await look('en_US.UTF-8', file, lang);
    const { look: chinese, shown: shownChinese } = await look('zh_CN.UTF-8', file, lang);
    expect(english.heights, `the sections always shown, among\n${shownEnglish.join('\n')}\n`).not.toContain(null);
    expect(english.mask, 'the key mask from the Latin face').toEqual(['DejaVu Sans']);
    expect(english.chinese, 'Chinese from the CJK face').toEqual([fonts.cjk]);
    // The code is English text in an English view, Chinese in a Chinese one.
    expect(english.mono, 'the code from the Latin or CJK monospaced face').toEqual([
      lang === 'en' ? 'DejaVu Sans Mono' : fonts.cjkMono,
    ]);
    expect(
      chinese,
      `the view on a Chinese desktop, with\n${shownChinese.join('\n')}\nand on an English one\n${shownEnglish.join('\n')}\n`,
    ).toEqual(english);
  });
});
