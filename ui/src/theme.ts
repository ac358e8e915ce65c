// The theme setting: light, dark or following the system, kept in "velnor-theme". The page
// carries no theme mark: the window's appearance sets the colour scheme the page sees.
import { call, type Theme } from './bridge';
import { readStored, writeStored } from './storage';

export const THEME_KEY = 'velnor-theme';

export function parseTheme(stored: string | null): Theme {
  return stored === 'light' || stored === 'dark' || stored === 'system' ? stored : 'system';
}

export function loadTheme(): Theme {
  return parseTheme(readStored(THEME_KEY));
}

export function nextTheme(theme: Theme): Theme {
  return theme === 'system' ? 'light' : theme === 'light' ? 'dark' : 'system';
}

// Settles once the window has the appearance (or has refused it).
export function applyTheme(theme: Theme): Promise<void> {
  writeStored(THEME_KEY, theme);
  return call('set_window_appearance', { theme }).then(
    () => {},
    (e: unknown) => console.error('set_window_appearance failed:', e),
  );
}

export const THEME_TITLES: Readonly<Record<Theme, string>> = {
  system: 'Theme: follow system (click for light)',
  light: 'Theme: light (click for dark)',
  dark: 'Theme: dark (click for system)',
};

export function themeLabel(theme: Theme): string {
  return `Theme: ${theme}`;
}
