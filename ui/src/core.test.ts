import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createCore, errorNoteText } from './core';
import type { ErrorNote } from './state';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const core = () => createCore({ start: { lang: 'en', theme: 'system', flippedPlans: new Set() }, popoverMode: false });

describe('one-shot flags', () => {
  it('setting a flag again restarts its time', () => {
    const c = core();
    c.flash('tokenNameCopied', true, false, 1500);
    vi.advanceTimersByTime(1000);
    c.flash('tokenNameCopied', true, false, 1500);
    vi.advanceTimersByTime(1000);
    expect(c.get().tokenNameCopied).toBe(true);
    vi.advanceTimersByTime(500);
    expect(c.get().tokenNameCopied).toBe(false);
  });

  it('ending one early leaves no timer to undo a later setting', () => {
    const c = core();
    c.flash('signOutArmed', true, false, 4000);
    c.unflash('signOutArmed', false);
    vi.advanceTimersByTime(3000);
    c.flash('signOutArmed', true, false, 4000);
    vi.advanceTimersByTime(2000);
    expect(c.get().signOutArmed).toBe(true);
  });

  it('flags are timed apart', () => {
    const c = core();
    c.flash('healthSuccessText', 'health_fix_success', null, 4000);
    c.flash('envFixSuccess', true, false, 4000);
    vi.advanceTimersByTime(2000);
    c.flash('envFixSuccess', true, false, 4000);
    vi.advanceTimersByTime(2000);
    expect([c.get().healthSuccessText, c.get().envFixSuccess]).toEqual([null, true]);
  });
});

describe('error line text', () => {
  it.each<[ErrorNote, 'en' | 'zh', string]>([
    [{ as: 'raw', error: 'unsupported state.json schema_version=9' }, 'en', 'unsupported state.json schema_version=9'],
    [{ as: 'mapped', error: 'rate_limited' }, 'zh', '请求太频繁了，稍等一下再试'],
    [{ as: 'mapped', error: 'io error on /d/secret-codex: Read-only file system' }, 'en', 'io error on /d/secret-codex: Read-only file system'],
    [{ as: 'prefixed', key: 'health_fix_failed', error: 'no gateway URL recorded' }, 'en', 'Could not repair: no gateway URL recorded'],
    [{ as: 'prefixed', key: 'health_fix_failed', error: 'x' }, 'zh', '修复失败: x'],
  ])('%j in %s', (note, lang, text) => {
    expect(errorNoteText(lang, note)).toBe(text);
  });
});
