// What every section is drawn from: the state, the current language's texts, the shared
// operations (`core`) and the sections' own (`actions`).
import type { accountActions } from './actions/account';
import type { keyActions } from './actions/keys';
import type { switchActions } from './actions/switches';
import type { Core } from './core';
import type { UiState } from './state';
import type { Lang, TextKey, Vars } from './texts';

export type Actions = ReturnType<typeof keyActions> & ReturnType<typeof switchActions> & ReturnType<typeof accountActions>;

export interface View {
  s: UiState;
  lang: Lang;
  t: (key: TextKey, vars?: Vars) => string;
  core: Core;
  actions: Actions;
}

export interface SectionProps {
  v: View;
}
