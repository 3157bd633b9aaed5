import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { detectLanguage, LANGUAGES, plctlLanguageFor, TRANSLATION_TABLES } from '../src/i18n';
import { en } from '../src/i18n/en';
import { SPOKEN } from '../src/i18n/spoken';

type Tree = Record<string, unknown>;

// Every leaf of a table by its dotted key, as its kind: "text", "list:<n>" or
// "fn:<parameter count>".
function shape(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix + key;
    if (typeof value === 'string') out.set(path, 'text');
    else if (Array.isArray(value)) out.set(path, `list:${value.length}`);
    else if (typeof value === 'function') out.set(path, `fn:${value.length}`);
    else if (value && typeof value === 'object') for (const [k, v] of shape(value as Tree, path + '.')) out.set(k, v);
    else out.set(path, `bad:${typeof value}`);
  }
  return out;
}

function texts(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix + key;
    if (typeof value === 'string') out.set(path, value);
    else if (Array.isArray(value)) value.forEach((v, i) => out.set(`${path}[${i}]`, v as string));
    else if (value && typeof value === 'object' && typeof value !== 'function')
      for (const [k, v] of texts(value as Tree, path + '.')) out.set(k, v);
  }
  return out;
}

function setNavigatorLanguage(tag: string) {
  Object.defineProperty(window.navigator, 'language', { value: tag, configurable: true });
}

async function freshI18n() {
  vi.resetModules();
  return import('../src/i18n');
}

describe('translation tables', () => {
  const english = shape(en as unknown as Tree);

  it('English has the 143 keys with its lists of six and four steps', () => {
    expect(english.size).toBe(143);
    expect(english.get('steps')).toBe('list:6');
    expect(english.get('migrate.steps')).toBe('list:4');
  });

  it.each(LANGUAGES.map((l) => l.code))('%s has the keys, kinds and formatter parameters of English', (code) => {
    const table = shape(TRANSLATION_TABLES[code] as unknown as Tree);
    expect([...table.entries()].sort()).toEqual([...english.entries()].sort());
  });

  it.each(LANGUAGES.map((l) => l.code).filter((c) => c !== 'en'))(
    '%s keeps the product and tool names where English has them, and is a real translation',
    (code) => {
      const table = texts(TRANSLATION_TABLES[code] as unknown as Tree);
      for (const [key, text] of texts(en as unknown as Tree)) {
        for (const word of ['Pelorin Cloud', 'Pelorin Account', 'Pelorin', 'plctl']) {
          if (text.includes(word)) expect(table.get(key), `${code} ${key}`).toContain(word);
        }
      }
      for (const key of ['welcomeTitle', 'runningBody', 'cloudBody', 'settings.boxHostWarn', 'steps[0]']) {
        expect(table.get(key), `${code} ${key}`).not.toBe(texts(en as unknown as Tree).get(key));
      }
    },
  );

  it('the English formatters place their values and pick the wording', () => {
    expect(en.migrate.found(0)).toBe('Found 0 other Pelorin instances deployed with plctl on this computer');
    expect(en.migrate.found(1)).toBe('Found 1 other Pelorin instance deployed with plctl on this computer');
    expect(en.migrate.found(2)).toBe('Found 2 other Pelorin instances deployed with plctl on this computer');
    expect(en.elapsed(42)).toBe('42s');
    expect(en.downloadCounter(3, 7)).toBe('3 / 7 packages downloaded');
    expect(en.fetched('1.5 MB', '200 KB')).toBe('1.5 MB fetched · 200 KB/s');
    expect(en.migrate.planFiles(0, '1 KB')).toBe('Copies 0 files, about 1 KB');
    expect(en.migrate.planVersion('1.2', '1.3')).toBe('Version 1.2 → Desktop 1.3');
    expect(en.settings.updateAvailable('2.0.0')).toBe('2.0.0 is available');
  });

  it('Spanish words exactly one instance in a sentence of its own', () => {
    const found = TRANSLATION_TABLES.es.migrate.found;
    expect(found(1)).not.toContain('1');
    expect(found(2)).toContain('2');
    expect(found(0)).toContain('0');
  });

  it.each(LANGUAGES.map((l) => l.code))(
    '%s tells Docker deployments by the text "docker" anywhere in the driver',
    (code) => {
      const planDriver = TRANSLATION_TABLES[code].migrate.planDriver;
      const docker = planDriver('docker');
      const native = planDriver('');
      expect(docker).not.toBe(native);
      expect(planDriver('dockerized-compose')).toBe(docker);
      expect(planDriver('native')).toBe(native);
      expect(planDriver('Docker')).toBe(native);
      if (code === 'en') expect([docker, native]).toEqual(['Docker deployment', 'Native deployment']);
    },
  );

  it.each(LANGUAGES.map((l) => l.code))('%s puts the counts and the amounts into its formatters', (code) => {
    const t = TRANSLATION_TABLES[code];
    expect(t.downloadCounter(3, 7)).toContain('3 / 7');
    expect(t.fetched('12 MB', '1.5 MB')).toMatch(/12 MB.*1\.5 MB\/s/);
    expect(t.elapsed(42)).toContain('42');
    expect(t.migrate.found(5)).toContain('5');
    expect(t.migrate.planFiles(9, '3 KB')).toMatch(/9.*3 KB/);
    expect(t.migrate.planVersion('1.0', '2.0')).toMatch(/1\.0.*2\.0/);
    expect(t.settings.updateAvailable('2.1.0')).toContain('2.1.0');
  });
});

describe('spoken texts', () => {
  it.each(LANGUAGES.map((l) => l.code))('%s names every step state and the wait, each differently', (code) => {
    const t = SPOKEN[code];
    const all = [t.step.done, t.step.active, t.step.failed, t.step.todo, t.loading];
    for (const text of all) expect(text.trim(), code).not.toBe('');
    expect(new Set(all).size).toBe(all.length);
    if (code !== 'en') expect(t.step.done).not.toBe(SPOKEN.en.step.done);
  });

  it.each(LANGUAGES.map((l) => l.code))(
    '%s names the close button, the log box and each variable row apart',
    (code) => {
      const t = SPOKEN[code];
      for (const text of [t.close, t.logBox]) expect(text.trim(), code).not.toBe('');
      if (code !== 'en') expect([t.close, t.logBox]).not.toEqual([SPOKEN.en.close, SPOKEN.en.logBox]);
      // Every name carries the row's number, or the variable's name once it has one.
      const rows = [
        t.envName(1),
        t.envName(2),
        t.envValue(1, ''),
        t.envValue(2, ''),
        t.envRemove(1, ''),
        t.envRemove(2, ''),
      ];
      expect(new Set(rows).size).toBe(rows.length);
      expect(t.envName(7)).toContain('7');
      expect(t.envValue(3, 'HF_ENDPOINT')).toContain('HF_ENDPOINT');
      expect(t.envRemove(3, 'HF_ENDPOINT')).toContain('HF_ENDPOINT');
      expect(t.envRemove(3, 'HF_ENDPOINT')).not.toBe(t.envValue(3, 'HF_ENDPOINT'));
    },
  );
});

describe('detectLanguage', () => {
  it.each([
    ['zh-TW', 'zh-Hant'],
    ['zh-HK', 'zh-Hant'],
    ['zh-MO', 'zh-Hant'],
    ['zh-Hant-CN', 'zh-Hant'],
    ['ZH-hant', 'zh-Hant'],
    ['zh', 'zh-Hans'],
    ['zh-CN', 'zh-Hans'],
    ['zh-SG', 'zh-Hans'],
    ['zh_TW', 'zh-Hans'],
    ['ja-JP', 'ja'],
    ['EN_us', 'en'],
    ['es-419', 'es'],
    ['ru', 'ru'],
    ['th-TH', 'th'],
    ['vi_VN', 'vi'],
    ['pt-BR', 'en'],
    ['', 'en'],
  ])('%j -> %s', (tag, code) => {
    expect(detectLanguage(tag)).toBe(code);
  });
});

describe('start-up choice and changes', () => {
  afterEach(() => {
    setNavigatorLanguage('en-US');
    document.documentElement.removeAttribute('lang');
  });

  it('a stored code wins over the web view language', async () => {
    localStorage.setItem('pelorin-desktop.language', 'th');
    setNavigatorLanguage('ja-JP');
    const i18n = await freshI18n();
    expect(i18n.currentLanguage).toBe('th');
    expect(i18n.tr.start).toBe(TRANSLATION_TABLES.th.start);
  });

  it.each(['fr', '', 'EN', 'zh'])('a stored %j is ignored, kept, and detection decides', async (stored) => {
    localStorage.setItem('pelorin-desktop.language', stored);
    setNavigatorLanguage('vi-VN');
    const i18n = await freshI18n();
    expect(i18n.currentLanguage).toBe('vi');
    expect(localStorage.getItem('pelorin-desktop.language')).toBe(stored);
  });

  it('detection at start writes nothing to storage', async () => {
    setNavigatorLanguage('ru-RU');
    const i18n = await freshI18n();
    expect(i18n.currentLanguage).toBe('ru');
    expect(localStorage.getItem('pelorin-desktop.language')).toBeNull();
  });

  describe('setLanguage', () => {
    let i18n: Awaited<ReturnType<typeof freshI18n>>;
    const notified = vi.fn();
    beforeEach(async () => {
      setNavigatorLanguage('ru-RU');
      i18n = await freshI18n();
      notified.mockClear();
      i18n.subscribePrefs(notified);
    });

    it('switches the table, stores the code, sets lang and notifies once', () => {
      i18n.setLanguage('zh-Hant');
      expect(i18n.currentLanguage).toBe('zh-Hant');
      expect(i18n.tr.phase.running).toBe(TRANSLATION_TABLES['zh-Hant'].phase.running);
      expect(localStorage.getItem('pelorin-desktop.language')).toBe('zh-Hant');
      expect(document.documentElement.getAttribute('lang')).toBe('zh-Hant');
      expect(notified).toHaveBeenCalledTimes(1);
    });

    it.each(['ru', 'fr', 'zh', ''])('with %j changes nothing and notifies no one', (code) => {
      i18n.setLanguage(code);
      expect(i18n.currentLanguage).toBe('ru');
      expect(localStorage.getItem('pelorin-desktop.language')).toBeNull();
      expect(document.documentElement.hasAttribute('lang')).toBe(false);
      expect(notified).not.toHaveBeenCalled();
    });

    it('a group view taken earlier follows the change, nested groups too', () => {
      const migrate = i18n.tr.migrate;
      const status = i18n.tr.migrate.status;
      const formatter = i18n.tr.migrate.found;
      i18n.setLanguage('ja');
      expect(migrate.title).toBe(TRANSLATION_TABLES.ja.migrate.title);
      expect(status.unknown).toBe(TRANSLATION_TABLES.ja.migrate.status.unknown);
      expect(formatter).toBe(i18n.TRANSLATION_TABLES.ru.migrate.found);
      expect(Object.keys(i18n.tr.phase)).toEqual(Object.keys(en.phase));
      expect(i18n.tr.steps).toBe(i18n.TRANSLATION_TABLES.ja.steps);
    });

    it('the tray labels and the tool language follow the active language', () => {
      i18n.setLanguage('zh-Hans');
      expect(i18n.trayLabels()).toEqual({
        panel: '打开控制面板',
        dashboard: '打开 Pelorin',
        start: '启动',
        stop: '停止',
        settings: '设置',
        cloud: '需要 24 小时在线？试试 Pelorin Cloud',
        quit: '退出（停止 Pelorin）',
      });
      expect(i18n.plctlLanguageFor()).toBe('zh');
      i18n.setLanguage('en');
      expect(i18n.trayLabels().quit).toBe('Quit (stops Pelorin)');
      expect(i18n.plctlLanguageFor()).toBe('en');
    });
  });
});

describe('plctlLanguageFor', () => {
  it.each([
    ['zh-Hans', 'zh'],
    ['zh-Hant', 'zh'],
    ['ja', 'en'],
    ['en', 'en'],
    ['vi', 'en'],
  ])('%s -> %s', (code, lang) => {
    expect(plctlLanguageFor(code)).toBe(lang);
  });
});

describe('change listeners', () => {
  it('call every listener once in the order added; a removed one is not called', async () => {
    vi.resetModules();
    const prefs = await import('../src/prefs');
    const order: string[] = [];
    prefs.subscribePrefs(() => order.push('a'));
    const removeB = prefs.subscribePrefs(() => order.push('b'));
    prefs.subscribePrefs(() => order.push('c'));
    prefs.notifyPrefs();
    removeB();
    prefs.notifyPrefs();
    expect(order).toEqual(['a', 'b', 'c', 'a', 'c']);
  });
});
