// The panel's theme: "system" (no attribute, the style sheet follows the
// system's appearance), "light" or "dark" (the root's data-theme attribute).
import { useEffect, useState } from 'preact/hooks';
import { notifyPrefs, subscribePrefs } from './prefs';

export type Theme = 'system' | 'light' | 'dark';

export const THEME_STORAGE_KEY = 'pelorin-desktop.theme';

function storedTheme(): Theme {
  let value: string | null = null;
  try {
    value = localStorage.getItem(THEME_STORAGE_KEY);
  } catch {
    return 'system';
  }
  return value === 'light' || value === 'dark' ? value : 'system';
}

export let currentTheme: Theme = storedTheme();

export function applyTheme(): void {
  const root = document.documentElement;
  if (currentTheme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', currentTheme);
}

export function setTheme(theme: Theme): void {
  if (theme !== 'system' && theme !== 'light' && theme !== 'dark') return;
  currentTheme = theme;
  try {
    if (theme === 'system') localStorage.removeItem(THEME_STORAGE_KEY);
    else localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // Storage refused: the choice holds for this page only.
  }
  applyTheme();
  notifyPrefs();
}

/** Renders the calling view again after every theme or language change. */
export function useTheme(): Theme {
  const [, setTick] = useState(0);
  useEffect(() => subscribePrefs(() => setTick((n) => n + 1)), []);
  return currentTheme;
}
