// The panel in each of its eight languages at the window's own 460 × 640:
// every label, button and heading shows whole (nothing cut with an ellipsis,
// clipped by its box or spilling out of its control), every control has a
// name a screen-reader user can act on, and the migration dialog's warning
// stays in view beside its confirm button.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  INSTANCES,
  openPanel,
  PLAN,
  progress,
  pushStatus,
  setReply,
  SETTINGS,
  shot,
  statusOf,
  useBrowser,
  useServer,
} from './harness.mjs';
import { badLineStarts, cutTexts, textLines } from './measure.mjs';

const WAIT = { timeout: 15_000 };
const LANGUAGES = ['zh-Hans', 'zh-Hant', 'en', 'ja', 'es', 'ru', 'th', 'vi'];
// Looked at in both themes; the others in the light one.
const BOTH_THEMES = ['ja', 'ru', 'vi', 'th'];
const RUNNING = { version: '4.2.0', endpoint: 'http://127.0.0.1:5300' };

// Several installations: the list is taller than the dialog has room for.
const MANY = [...INSTANCES, { dir: '/srv/pelorin-test', name: 'pelorin-test', status: 'not_installed', port: 5320 }];

const server = useServer();

const testid = (id) => `[data-testid="${id}"]`;

// The languages whose lines follow the Chinese and Japanese rules of where a
// line may not start.
const CJK = ['zh-Hans', 'zh-Hant', 'ja'];

async function measure(page, scene, lang) {
  const cut = await page.evaluate(cutTexts);
  assert.deepEqual(cut, [], `${lang}, ${scene}: ${JSON.stringify(cut)}`);
  if (CJK.includes(lang)) {
    const bad = badLineStarts(await page.evaluate(textLines));
    assert.deepEqual(bad, [], `${lang}, ${scene}: a line starts with a mark that may not start one`);
  }
}

// The controls of the accessibility tree under `root`, as role and name.
async function controlsOf(page, root) {
  const tree = await page.locator(root).ariaSnapshot();
  const out = [];
  for (const line of tree.split('\n')) {
    const m = line.match(/^\s*- (button|textbox|radio|switch|combobox|link|checkbox)\b(?: "((?:[^"\\]|\\.)*)")?/);
    if (m) out.push({ role: m[1], name: (m[2] ?? '').trim(), line: line.trim() });
  }
  return out;
}

function assertNamed(controls, where, { distinct = true } = {}) {
  const unnamed = controls.filter((c) => c.name === '').map((c) => c.line);
  assert.deepEqual(unnamed, [], `${where}: every control has a name`);
  if (!distinct) return;
  const seen = new Map();
  for (const c of controls) seen.set(`${c.role} ${c.name}`, (seen.get(`${c.role} ${c.name}`) ?? 0) + 1);
  const twice = [...seen].filter(([, n]) => n > 1).map(([k]) => k);
  assert.deepEqual(twice, [], `${where}: no two controls share a name`);
}

describe('every language at 460 × 640', () => {
  const browser = useBrowser('en-US');

  for (const lang of LANGUAGES) {
    for (const scheme of BOTH_THEMES.includes(lang) ? ['light', 'dark'] : ['light']) {
      test(`${lang}, ${scheme}: no label, button or heading is cut, every control is named, the warning stays by confirm`, async () => {
        const name = (n) => `lang-${lang}-${scheme}-${n}`;
        const { page, problems } = await openPanel(browser.context, server.url, {
          scheme,
          storage: { 'pelorin-desktop.language': lang },
          setup: {
            replies: {
              list_instances: MANY,
              migrate_plan: PLAN,
              get_settings: SETTINGS,
              get_telemetry: true,
              check_update: { current: '4.2.0', latest: '4.3.0', available: true },
              save_settings: {
                warnings: ['box.backend docker needs Docker to be installed and running'],
                restarted: true,
              },
              log_tail: '[2025-01-01 10:00:00] INFO     pelorin.boot Loading configuration',
            },
          },
        });
        assert.equal(await page.getAttribute('html', 'lang'), lang);

        if (lang === 'th') {
          // Thai is drawn with a Thai face, not with boxes: a vowel mark
          // above a consonant takes no room of its own.
          const widths = await page.evaluate(() => {
            const probe = document.createElement('span');
            document.body.append(probe);
            const width = (text) => {
              probe.textContent = text;
              return probe.getBoundingClientRect().width;
            };
            const result = [width('ก'), width('กิ')];
            probe.remove();
            return result;
          });
          assert.ok(widths[0] > 0 && Math.abs(widths[0] - widths[1]) < 0.5, `Thai glyphs: ${widths}`);
        }

        // The welcome card with the migration banner, the sign-in failure and the error card.
        await pushStatus(page, statusOf('not_installed', { last_error: 'plctl exited with status 3' }));
        await page.waitForSelector(testid('migrate-banner'), WAIT);
        await page.evaluate(() =>
          window.__pelorinBatch([
            'desktop-login',
            { error: 'The sign-in was refused by the server.', phase: 'failed' },
          ]),
        );
        await page.waitForSelector(testid('login-failed'), WAIT);
        await measure(page, 'welcome', lang);
        assertNamed(await controlsOf(page, 'body'), `${lang} welcome`, { distinct: false });

        // The dialog of a desktop app not installed yet.
        await page.click(testid('migrate-open'));
        await page.waitForSelector(testid('migrate-install-first'), WAIT);
        await measure(page, 'dialog, not installed', lang);
        await page.keyboard.press('Escape');

        await pushStatus(page, statusOf('installing'));
        await progress(page, 'install', [
          '✓ Check prerequisites  0.4s',
          '✓ Download uv  2.1s',
          '✓ Install Python 3.12  8.7s',
          'Resolved 143 packages',
        ]);
        await page.waitForSelector(testid('card-installing'), WAIT);
        await measure(page, 'installing', lang);

        await pushStatus(page, statusOf('configuring', RUNNING));
        await page.waitForSelector(testid('busy-button'), WAIT);
        await measure(page, 'busy', lang);

        await pushStatus(page, statusOf('running', RUNNING));
        await page.waitForSelector(testid('address-row'), WAIT);
        await page.click(testid('log-toggle'));
        await page.waitForSelector(testid('log-box'), WAIT);
        await measure(page, 'running', lang);
        assertNamed(await controlsOf(page, 'body'), `${lang} running`, { distinct: false });

        // The settings with an update found and an edit not yet saved.
        await page.click(testid('settings-button'));
        await page.waitForSelector(testid('settings-instance'), WAIT);
        await page.click(testid('settings-check-update'));
        await page.waitForSelector(testid('settings-upgrade'), WAIT);
        await page.fill(testid('settings-tool-timeout'), '300');
        await page.waitForSelector(testid('settings-unsaved'), WAIT);
        await measure(page, 'settings', lang);
        assertNamed(await controlsOf(page, '[data-testid="settings-screen"]'), `${lang} settings`);
        await page.$eval('[data-testid="settings-screen"] main', (el) => (el.scrollTop = 0));
        await shot(page, name('settings-1-top'));
        await page.$eval(testid('settings-sandbox'), (el) => el.scrollIntoView({ block: 'start' }));
        await shot(page, name('settings-2-sandbox-env'));

        await page.click(testid('settings-save'));
        await page.waitForSelector(`${testid('settings-message')}[data-kind="ok"]`, WAIT);
        await measure(page, 'settings, saved', lang);
        await page.$eval(testid('settings-file'), (el) => el.scrollIntoView({ block: 'start' }));
        await shot(page, name('settings-3-saved'));

        // The dialog over the settings: four installations, a plan with a warning.
        await page.click(testid('settings-migrate-open'));
        await page.waitForSelector(testid('migrate-plan-lines'), WAIT);
        await measure(page, 'dialog', lang);
        const dialogControls = await controlsOf(page, '[role="dialog"]');
        assertNamed(dialogControls, `${lang} dialog`);
        assert.deepEqual(
          dialogControls.filter((c) => c.role === 'radio').length,
          MANY.length,
          'each installation is a radio',
        );
        const place = await page.evaluate(() => {
          const box = (id) => document.querySelector(`[data-testid="${id}"]`).getBoundingClientRect();
          const warn = box('migrate-replace-warn');
          const confirm = box('migrate-confirm');
          const dialog = document.querySelector('[role="dialog"]').getBoundingClientRect();
          const body = document.querySelector('[role="dialog"] > div');
          return {
            warn: [warn.top, warn.bottom],
            confirm: [confirm.top, confirm.bottom],
            dialog: [dialog.top, dialog.bottom],
            height: innerHeight,
            listScrolls: body.scrollHeight > body.clientHeight,
          };
        });
        // The warning is in view, just above the button, and the list is what scrolls.
        assert.ok(place.warn[0] >= place.dialog[0] && place.confirm[1] <= place.height, JSON.stringify(place));
        assert.ok(place.warn[1] <= place.confirm[0] && place.confirm[0] - place.warn[1] < 24, JSON.stringify(place));
        assert.ok(place.listScrolls, `the dialog's body scrolls: ${JSON.stringify(place)}`);
        await shot(page, name('dialog-1-top'));
        await page.$eval(testid('migrate-plan'), (el) => el.scrollIntoView({ block: 'end' }));
        await shot(page, name('dialog-2-plan'));

        await page.keyboard.press('Escape');
        await setReply(page, 'get_settings', { ...SETTINGS, config_exists: false, values: {}, env: [] });
        await page.click(testid('settings-back'));
        await page.click(testid('settings-button'));
        await page.waitForSelector(testid('settings-no-config'), WAIT);
        await measure(page, 'settings, no config', lang);

        assert.deepEqual(problems, []);
        await page.close();
      });
    }
  }
});
