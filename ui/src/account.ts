// What the header's account block and sign-out button show.
import type { AppStatus } from './bridge';
import { t, type Lang } from './texts';

export const AVATAR_MAX_BYTES = 2 * 1024 * 1024;
export const NAME_MAX_CHARS = 40;

// The picture as the avatar commands carry it, a list of byte values. A plain loop: Array.from on
// a typed array of 2 MiB takes several times as long, and the page waits on it.
export function byteList(picture: ArrayBuffer): number[] {
  const bytes = new Uint8Array(picture);
  const list = new Array<number>(bytes.length);
  for (let i = 0; i < bytes.length; i++) list[i] = bytes[i];
  return list;
}

export function pictureBytes(list: readonly number[]): Uint8Array {
  return Uint8Array.from(list);
}

const present = (s: string | null | undefined): s is string => typeof s === 'string' && s !== '';

function keyEnding(status: AppStatus | null): string | null {
  return status?.has_key && present(status.key_suffix) ? '····' + status.key_suffix : null;
}

// The name button: the display name, else the account e-mail, else the key's ending.
export function accountLabel(displayName: string | null, status: AppStatus | null, lang: Lang): string {
  if (present(displayName)) return displayName;
  if (present(status?.account_email)) return status.account_email;
  return keyEnding(status) ?? t(lang, 'key_placeholder');
}

export function namePlaceholder(status: AppStatus | null, lang: Lang): string {
  return keyEnding(status) ?? t(lang, 'name_placeholder');
}

// What a committed draft stores: trimmed, and nothing for a blank one.
export function nameValue(draft: string): string | null {
  const text = draft.trim();
  return text === '' ? null : text;
}

export function signOutLabel(signingOut: boolean, armed: boolean, lang: Lang): string {
  return t(lang, signingOut ? 'signing_out' : armed ? 'sign_out_confirm' : 'sign_out');
}

export type AvatarLook = 'image' | 'filled' | 'empty';

// A picture that does not decode falls back to the look it would have without one.
export function avatarLook(avatarUrl: string | null, broken: boolean, hasKey: boolean): AvatarLook {
  if (avatarUrl && !broken) return 'image';
  return hasKey ? 'filled' : 'empty';
}

