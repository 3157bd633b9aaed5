import { afterEach, describe, expect, it, vi } from 'vitest';

async function freshTheme() {
  vi.resetModules();
  const prefs = await import('../src/prefs');
  const theme = await import('../src/theme');
  return { prefs, theme };
}

const root = () => document.documentElement;

afterEach(() => root().removeAttribute('data-theme'));

describe('theme', () => {
  it.each([
    [null, 'system', null],
    ['light', 'light', 'light'],
    ['dark', 'dark', 'dark'],
    ['Dark', 'system', null],
    ['', 'system', null],
    ['auto', 'system', null],
  ])('stored %j starts as %s with data-theme %j, and the stored value stays', async (stored, current, attr) => {
    if (stored !== null) localStorage.setItem('pelorin-desktop.theme', stored);
    const { theme } = await freshTheme();
    theme.applyTheme();
    expect(theme.currentTheme).toBe(current);
    expect(root().getAttribute('data-theme')).toBe(attr);
    expect(localStorage.getItem('pelorin-desktop.theme')).toBe(stored);
  });

  it('choosing System removes the stored key and the attribute', async () => {
    localStorage.setItem('pelorin-desktop.theme', 'dark');
    const { theme } = await freshTheme();
    theme.applyTheme();
    theme.setTheme('system');
    expect(localStorage.getItem('pelorin-desktop.theme')).toBeNull();
    expect(root().hasAttribute('data-theme')).toBe(false);
  });

  it('choosing the current theme again stores, applies and notifies again', async () => {
    const { prefs, theme } = await freshTheme();
    const notified = vi.fn();
    prefs.subscribePrefs(notified);
    theme.setTheme('dark');
    localStorage.removeItem('pelorin-desktop.theme');
    root().removeAttribute('data-theme');
    theme.setTheme('dark');
    expect(localStorage.getItem('pelorin-desktop.theme')).toBe('dark');
    expect(root().getAttribute('data-theme')).toBe('dark');
    expect(notified).toHaveBeenCalledTimes(2);
  });

  it('the language and the theme share one set of listeners', async () => {
    const { prefs, theme } = await freshTheme();
    const i18n = await import('../src/i18n');
    const notified = vi.fn();
    prefs.subscribePrefs(notified);
    theme.setTheme('light');
    i18n.setLanguage(i18n.currentLanguage === 'ja' ? 'es' : 'ja');
    expect(notified).toHaveBeenCalledTimes(2);
  });
});
