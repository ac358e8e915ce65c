// The popover's type under either desktop locale: the system's font matching prefers its CJK face
// for a Chinese locale, yet Latin text, figures and the key mask's dots come from the Latin face
// all the same, and Chinese from the CJK face.
import { describe, expect, it } from 'vitest';
import { mainView, settled, usePopovers, type Popover } from './popover';
import { installClaude } from './workspace';

const openPopover = usePopovers();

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
  viewHeight: number;
}

// The main view with both keys stored, in `lang`, on a desktop of `systemLocale`.
async function look(systemLocale: string, lang: 'en' | 'zh'): Promise<Look> {
  const p = await openPopover({
    systemLocale,
    locale: lang === 'zh' ? 'zh-CN' : 'en-US',
    before: (p) => {
      installClaude(p);
      p.host.writeKey('codex', 'sk-codex-fonts-4a60');
      p.host.writeKey('claude', 'sk-claude-fonts-7b21');
    },
  });
  await mainView(p);
  await p.page.locator('[data-tool=codex] .toggle-key').waitFor();
  await p.page.locator('.env-conflict-list code').first().waitFor();
  await settled(p);
  // In English the language button's "中" is the view's Chinese; in Chinese, the change link.
  const chinese = lang === 'en' ? 'button.lang-toggle' : '[data-tool=codex] .toggle-change';
  const sizes = await p.page.evaluate(() => ({
    maskWidth: document.querySelector('[data-tool=codex] .toggle-key')!.getBoundingClientRect().width,
    // Less the connection line, which a loaded machine's slow connection test alone may bring.
    viewHeight:
      document.querySelector('main.container')!.getBoundingClientRect().height -
      (document.querySelector('main.container > section.probe')?.getBoundingClientRect().height ?? 0),
  }));
  return {
    mask: await fontsOf(p, '[data-tool=codex] .toggle-key'),
    chinese: await fontsOf(p, chinese),
    mono: await fontsOf(p, '.env-conflict-list code'),
    ...sizes,
  };
}

describe('type under either desktop locale', () => {
  it.each(['en', 'zh'] as const)('in %s the view is drawn alike on an English and a Chinese desktop', async (lang) => {
    const english = await look('en_US.UTF-8', lang);
    const chinese = await look('zh_CN.UTF-8', lang);
    expect(english.mask, 'the key mask is one face').toHaveLength(1);
    expect(english.chinese).toHaveLength(1);
    expect(english.mask, 'the mask comes from the Latin face, not the CJK one').not.toEqual(english.chinese);
    expect(chinese.mask, 'the mask on a Chinese desktop').toEqual(english.mask);
    expect(chinese.chinese, 'Chinese text on a Chinese desktop').toEqual(english.chinese);
    expect(chinese.mono, 'monospaced text on a Chinese desktop').toEqual(english.mono);
    expect(chinese.maskWidth).toBe(english.maskWidth);
    expect(chinese.viewHeight).toBe(english.viewHeight);
  });
});
