import { describe, expect, it } from 'vitest';
import type { AppStatus } from './bridge';
import { accountLabel, avatarLook, byteList, namePlaceholder, nameValue, pictureBytes, signOutLabel } from './account';

function status(over: Partial<AppStatus> = {}): AppStatus {
  const tool = { installed: true, active: false, base_url: null, active_since: null };
  return {
    has_key: true,
    key_suffix: 'a1b2',
    keys: { codex: 'a1b2', claude: null },
    account_email: null,
    codex: tool,
    claude: tool,
    codex_chatgpt_parked: false,
    drift_recovered_tools: [],
    ...over,
  };
}

describe('name button and field', () => {
  it.each([
    ['the display name first', 'Night owl', status({ account_email: 'a@b.c' }), 'en', 'Night owl'],
    ['then the e-mail', null, status({ account_email: 'a@b.c' }), 'en', 'a@b.c'],
    ['an empty name counts as none', '', status({ account_email: 'a@b.c' }), 'en', 'a@b.c'],
    ['then the key ending', null, status(), 'en', '····a1b2'],
    ['an empty e-mail counts as none', null, status({ account_email: '' }), 'en', '····a1b2'],
    ['a suffix without a stored key is not shown', null, status({ has_key: false }), 'en', 'Not signed in'],
    ['no suffix', null, status({ key_suffix: null }), 'zh', '未登录'],
    ['before the status is in', null, null, 'en', 'Not signed in'],
    ['markup is text', '<b>x</b>', status(), 'en', '<b>x</b>'],
  ] as const)('%s', (_, name, st, lang, label) => expect(accountLabel(name, st, lang)).toBe(label));

  it.each([
    [status(), 'en', '····a1b2'],
    [status({ key_suffix: null }), 'en', 'Your name'],
    [status({ has_key: false }), 'zh', '你的名字'],
  ] as const)('placeholder of %o in %s is %s', (st, lang, text) => expect(namePlaceholder(st, lang)).toBe(text));

  it.each([
    ['  Night owl  ', 'Night owl'],
    ['Ann', 'Ann'],
    ['', null],
    [' \t\n ', null],
    ['\u00a0Zoë\u3000', 'Zoë'],
  ])('draft %j stores %j', (draft, value) => expect(nameValue(draft)).toBe(value));
});

describe('sign-out button', () => {
  it.each([
    [false, false, 'en', 'Sign out'],
    [false, true, 'en', 'Confirm sign out'],
    [true, false, 'en', 'Signing out…'],
    [true, true, 'zh', '登出中…'],
    [false, true, 'zh', '确认登出'],
  ] as const)('signing out %s, armed %s, %s: %s', (signingOut, armed, lang, label) =>
    expect(signOutLabel(signingOut, armed, lang)).toBe(label),
  );
});

describe('avatar look', () => {
  it.each([
    ['blob:x', false, true, 'image'],
    ['blob:x', false, false, 'image'],
    ['blob:x', true, true, 'filled'],
    ['blob:x', true, false, 'empty'],
    [null, false, true, 'filled'],
    [null, false, false, 'empty'],
  ] as const)('%s, broken %s, key %s: %s', (url, broken, hasKey, look) => expect(avatarLook(url, broken, hasKey)).toBe(look));
});

describe('avatar bytes', () => {
  it('go to a list of byte values and back unchanged', () => {
    const picture = Uint8Array.from([137, 80, 78, 71, 13, 10, 26, 10, 0, 255, 128]);
    const list = byteList(picture.buffer);
    expect(list).toEqual([...picture]);
    expect(Array.isArray(list)).toBe(true);
    expect(pictureBytes(list)).toEqual(picture);
  });
});
