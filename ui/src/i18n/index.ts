// The panel's languages: the eight tables, the active language and the live
// view `tr` through which every view reads its texts.
import { useEffect, useState } from 'preact/hooks';
import { notifyPrefs, subscribePrefs } from '../prefs';
import { en } from './en';
import { es } from './es';
import { ja } from './ja';
import { ru } from './ru';
import { th } from './th';
import type { Table } from './types';
import { vi } from './vi';
import { zhHans } from './zh-Hans';
import { zhHant } from './zh-Hant';

export type { Table } from './types';
export { subscribePrefs, notifyPrefs } from '../prefs';

export const LANGUAGES = [
  { code: 'zh-Hans', label: '简体中文' },
  { code: 'zh-Hant', label: '繁體中文' },
  { code: 'en', label: 'English' },
  { code: 'ja', label: '日本語' },
  { code: 'es', label: 'Español' },
  { code: 'ru', label: 'Русский' },
  { code: 'th', label: 'ไทย' },
  { code: 'vi', label: 'Tiếng Việt' },
] as const;

export type LanguageCode = (typeof LANGUAGES)[number]['code'];

export const TRANSLATION_TABLES: Record<LanguageCode, Table> = {
  'zh-Hans': zhHans,
  'zh-Hant': zhHant,
  en,
  ja,
  es,
  ru,
  th,
  vi,
};

export const LANGUAGE_STORAGE_KEY = 'pelorin-desktop.language';

export function isLanguageCode(value: unknown): value is LanguageCode {
  return typeof value === 'string' && LANGUAGES.some((l) => l.code === value);
}

/** The language for a web view's preferred language tag. */
export function detectLanguage(tag: string): LanguageCode {
  const lower = (tag ?? '').toLowerCase();
  if (lower.startsWith('zh')) {
    const traditional = ['hant', '-tw', '-hk', '-mo'].some((mark) => lower.includes(mark));
    return traditional ? 'zh-Hant' : 'zh-Hans';
  }
  const primary = lower.split(/[-_]/, 1)[0];
  return isLanguageCode(primary) ? primary : 'en';
}

/** The stored choice when it is one of the eight codes, else null. */
export function storedLanguage(): LanguageCode | null {
  let value: string | null = null;
  try {
    value = localStorage.getItem(LANGUAGE_STORAGE_KEY);
  } catch {
    return null;
  }
  return isLanguageCode(value) ? value : null;
}

function startLanguage(): LanguageCode {
  return storedLanguage() ?? detectLanguage(typeof navigator === 'undefined' ? '' : navigator.language);
}

export let currentLanguage: LanguageCode = startLanguage();
let activeTable: Table = TRANSLATION_TABLES[currentLanguage];

export function setLanguage(code: string): void {
  if (!isLanguageCode(code) || code === currentLanguage) return;
  currentLanguage = code;
  activeTable = TRANSLATION_TABLES[code];
  try {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, code);
  } catch {
    // Storage refused: the choice holds for this page only.
  }
  document.documentElement.setAttribute('lang', code);
  notifyPrefs();
}

/** "zh" for either Chinese, "en" for every other language. */
export function plctlLanguageFor(code: string = currentLanguage): 'zh' | 'en' {
  return code.startsWith('zh') ? 'zh' : 'en';
}

function isGroup(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function resolve(path: readonly string[]): Record<string, unknown> {
  let node: unknown = activeTable;
  for (const key of path) node = isGroup(node) ? node[key] : undefined;
  return isGroup(node) ? node : {};
}

// A view of one group of the active table, found afresh on every read, so a
// view kept from before a language change reads the new language.
function liveView(path: readonly string[]): unknown {
  return new Proxy(Object.create(null) as object, {
    get(_target, key) {
      if (typeof key !== 'string') return undefined;
      const group = resolve(path);
      if (!Object.prototype.hasOwnProperty.call(group, key)) return undefined;
      const value = group[key];
      return isGroup(value) ? liveView([...path, key]) : value;
    },
    has(_target, key) {
      return typeof key === 'string' && Object.prototype.hasOwnProperty.call(resolve(path), key);
    },
    ownKeys() {
      return Reflect.ownKeys(resolve(path));
    },
    getOwnPropertyDescriptor(_target, key) {
      if (typeof key !== 'string') return undefined;
      const group = resolve(path);
      if (!Object.prototype.hasOwnProperty.call(group, key)) return undefined;
      const value = group[key];
      return {
        value: isGroup(value) ? liveView([...path, key]) : value,
        writable: false,
        enumerable: true,
        configurable: true,
      };
    },
    set() {
      return false;
    },
    deleteProperty() {
      return false;
    },
    defineProperty() {
      return false;
    },
  });
}

export const tr = liveView([]) as Table;

/** The active table's tray texts, as handed to the native side. */
export function trayLabels(): Record<keyof Table['tray'], string> {
  const t = activeTable.tray;
  return {
    panel: t.panel,
    dashboard: t.dashboard,
    start: t.start,
    stop: t.stop,
    settings: t.settings,
    cloud: t.cloud,
    quit: t.quit,
  };
}

/** The translated name of a phase, or "" for a phase the panel does not know. */
export function phaseLabel(phase: string): string {
  const names = activeTable.phase as Record<string, string>;
  return Object.prototype.hasOwnProperty.call(names, phase) ? names[phase] : '';
}

/** Renders the calling view again after every language or theme change. */
export function useLanguage(): LanguageCode {
  const [, setTick] = useState(0);
  useEffect(() => subscribePrefs(() => setTick((n) => n + 1)), []);
  return currentLanguage;
}
