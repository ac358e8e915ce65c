// @vitest-environment happy-dom
// A section that throws while drawing drops out alone: the error line says why, the other
// sections stay.
import { render } from 'preact';
import { useLayoutEffect, useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { createCore, type Core } from '../core';
import type { UiState } from '../state';
import { t } from '../texts';
import type { Actions, View } from '../view';
import { ErrorLine } from './ErrorLine';
import { Guard } from './Guard';

const broken = 'Cannot read properties of undefined (reading "plans")';

function Fragile({ v, breaksWhen }: { v: View; breaksWhen: (s: UiState) => boolean }) {
  if (breaksWhen(v.s)) throw new TypeError(broken);
  return <p class="fragile">drawn</p>;
}

// The root view's way of drawing: every section guarded, the error line unguarded.
function Popover({ core, breaksWhen }: { core: Core; breaksWhen: (s: UiState) => boolean }) {
  const [s, setS] = useState(core.get());
  useLayoutEffect(() => {
    setS(core.get());
    return core.subscribe(setS);
  }, [core]);
  const v: View = { s, lang: s.lang, t: (key, vars) => t(s.lang, key, vars), core, actions: {} as Actions };
  return (
    <main class="container">
      <Guard v={v}>
        <p class="before">before</p>
      </Guard>
      <Guard v={v}>
        <Fragile v={v} breaksWhen={breaksWhen} />
      </Guard>
      <Guard v={v}>
        <p class="after">after</p>
      </Guard>
      <ErrorLine v={v} />
    </main>
  );
}

const root = () => document.body.querySelector('#root')!;
const shown = (selector: string) => root().querySelector(selector) !== null;

afterEach(() => {
  render(null, root());
  document.body.replaceChildren();
});

describe('a section that fails to draw', () => {
  it.each<{ when: string; breaksWhen: (s: UiState) => boolean; change?: Partial<UiState> }>([
    { when: 'at the first render', breaksWhen: () => true },
    { when: 'on a later render', breaksWhen: (s) => s.refreshing, change: { refreshing: true } },
  ])('$when: drops out, the error line says why, the rest stays', ({ breaksWhen, change }) => {
    document.body.append(Object.assign(document.createElement('div'), { id: 'root' }));
    const core = createCore({ start: { lang: 'en', theme: 'system', flippedPlans: new Set() }, popoverMode: false });
    act(() => render(<Popover core={core} breaksWhen={breaksWhen} />, root()));
    if (change) {
      expect(shown('.fragile')).toBe(true);
      act(() => core.set(change));
    }
    expect(shown('.fragile')).toBe(false);
    expect([shown('.before'), shown('.after')]).toEqual([true, true]);
    const line = root().querySelector('section.error.row.spread[role="alert"]');
    expect(line?.querySelector('.error-text')?.textContent).toBe(broken);
  });
});
