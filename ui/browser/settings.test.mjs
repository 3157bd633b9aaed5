// The settings view and the migration dialog in Chromium: every section and
// every state of the dialog in both themes and two languages, the layout of
// the dialog at both widths, and the keyboard alone.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  calls,
  openPanel,
  INSTANCES,
  PLAN,
  SETTINGS,
  pushStatus,
  release,
  setError,
  setReply,
  shot,
  statusOf,
  useBrowser,
  useServer,
} from './harness.mjs';

const WAIT = { timeout: 15_000 };
const RUNNING = statusOf('running', { version: '4.2.0', endpoint: 'http://127.0.0.1:5300' });

const server = useServer();

const testid = (id) => `[data-testid="${id}"]`;

async function scrollTo(page, id) {
  await page.$eval(testid(id), (el) => el.scrollIntoView({ block: 'start' }));
}

for (const [lang, locale] of [
  ['en', 'en-US'],
  ['zh-Hans', 'zh-CN'],
]) {
  describe(`settings and migration in ${lang}`, () => {
    const browser = useBrowser(locale);

    for (const scheme of ['light', 'dark']) {
      test(`every section and every dialog state, ${scheme}`, async () => {
        const name = (n) => `${lang}-${scheme}-${n}`;
        const { page, problems } = await openPanel(browser.context, server.url, {
          scheme,
          setup: {
            status: RUNNING,
            hold: ['get_settings'],
            replies: {
              get_settings: SETTINGS,
              get_telemetry: true,
              check_update: { current: '4.2.0', latest: '4.3.0', available: true },
              save_settings: {
                warnings: ['box.backend docker needs Docker to be installed and running'],
                restarted: true,
              },
              list_instances: INSTANCES,
              migrate_plan: PLAN,
            },
          },
        });
        await page.waitForSelector(testid('card-status'), WAIT);

        await page.click(testid('settings-button'));
        await page.waitForSelector(testid('settings-loading'), WAIT);
        await shot(page, name('settings-01-loading'));
        await release(page, 'get_settings');
        await page.waitForSelector(testid('settings-telemetry'), WAIT);
        await page.click(testid('settings-check-update'));
        await page.waitForSelector(testid('settings-upgrade'), WAIT);
        await shot(page, name('settings-02-top'));

        await page.fill(testid('settings-tool-timeout'), '300');
        await scrollTo(page, 'settings-network');
        await page.waitForSelector(testid('settings-unsaved'), WAIT);
        await shot(page, name('settings-03-network-sandbox'));

        await page.click(testid('settings-env-add'));
        await scrollTo(page, 'settings-env');
        await shot(page, name('settings-04-env-migrate'));

        await page.click(testid('settings-save'));
        await page.waitForSelector(`${testid('settings-message')}[data-kind="ok"]`, WAIT);
        await scrollTo(page, 'settings-file');
        await shot(page, name('settings-05-saved'));

        // The dialog from the settings view: loading, then a list with a
        // migrated entry and the plan of the one selected.
        await page.evaluate(() => window.__fake.hold.push('list_instances', 'migrate_plan'));
        await page.click(testid('settings-migrate-open'));
        await page.waitForSelector(testid('migrate-loading'), WAIT);
        await shot(page, name('dialog-01-loading'));
        await release(page, 'list_instances');
        await page.waitForSelector(testid('migrate-entry'), WAIT);
        await shot(page, name('dialog-02-plan-loading'));
        await release(page, 'migrate_plan');
        await page.waitForSelector(testid('migrate-plan-lines'), WAIT);
        await scrollTo(page, 'migrate-plan');
        await shot(page, name('dialog-03-plan'));

        await setError(page, 'migrate_plan', 'cannot plan the migration: /opt/pelorin-docker has no deployment.yaml');
        await page.click(`${testid('migrate-entry')}:nth-child(3)`);
        await page.waitForSelector(testid('migrate-plan-error'), WAIT);
        assert.equal(await page.$eval(testid('migrate-confirm'), (b) => b.disabled), true);
        await scrollTo(page, 'migrate-plan');
        await shot(page, name('dialog-04-plan-error'));
        await page.keyboard.press('Escape');
        await page.waitForSelector(testid('migrate-dialog'), { state: 'detached', ...WAIT });

        await setReply(page, 'list_instances', []);
        await page.click(testid('settings-migrate-open'));
        await page.waitForSelector(testid('migrate-none'), WAIT);
        await shot(page, name('dialog-05-none'));
        await page.click(testid('migrate-cancel'));

        // Settings of an instance whose config.yaml is not written yet.
        await setReply(page, 'get_settings', { ...SETTINGS, config_exists: false, values: {}, env: [] });
        await page.click(testid('settings-back'));
        await page.click(testid('settings-button'));
        await page.waitForSelector(testid('settings-no-config'), WAIT);
        await scrollTo(page, 'settings-system-proxy');
        await shot(page, name('settings-06-no-config'));

        // Not installed: the settings view's card, then the dialog from the welcome banner.
        await setReply(page, 'list_instances', INSTANCES);
        await pushStatus(page, statusOf('not_installed'));
        await page.waitForSelector(testid('settings-not-installed'), WAIT);
        await shot(page, name('settings-07-not-installed'));
        await page.click(testid('settings-back'));
        await page.click(testid('migrate-open'));
        await page.waitForSelector(testid('migrate-install-first'), WAIT);
        await shot(page, name('dialog-06-not-installed'));

        assert.deepEqual(problems, []);
        await page.close();
      });
    }
  });
}

describe('settings and migration behaviour in the browser', () => {
  const browser = useBrowser('en-US');

  const setup = {
    status: RUNNING,
    replies: {
      get_settings: SETTINGS,
      get_telemetry: false,
      save_settings: { warnings: [], restarted: true },
      list_instances: INSTANCES,
      migrate_plan: PLAN,
    },
  };

  // What has the focus, and whether it shows a ring or an outline.
  const focused = (page) =>
    page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      return {
        id: el.dataset.testid ?? el.getAttribute('aria-label') ?? el.id ?? el.tagName,
        tag: el.tagName,
        ring: style.boxShadow !== 'none' || (style.outlineStyle !== 'none' && style.outlineWidth !== '0px'),
        index: [...document.querySelectorAll('button, input, select')].indexOf(el),
      };
    });

  test('Tab alone reaches Save in reading order with a visible focus ring; the dialog is kept, confirmed and closed with keys', async () => {
    const { page } = await openPanel(browser.context, server.url, { setup });
    await page.waitForSelector(testid('settings-button'), WAIT);
    await page.focus(testid('settings-button'));
    await page.keyboard.press('Enter');
    await page.waitForSelector(testid('settings-instance'), WAIT);
    // The view's heading has the focus; the back button is the stop before it.
    assert.equal((await focused(page)).id, 'settings-title');
    await page.keyboard.press('Shift+Tab');
    assert.equal((await focused(page)).id, 'settings-back');

    // Walk the whole page once: every stop in document order, each with a
    // ring and wholly in view, clear of the save bar.
    const stops = [await focused(page)];
    const hidden = [];
    for (let i = 0; i < 80; i++) {
      await page.keyboard.press('Tab');
      const f = await focused(page);
      const seen = await page.evaluate(() => {
        const r = document.activeElement.getBoundingClientRect();
        const main = document.querySelector('[data-testid="settings-screen"] main').getBoundingClientRect();
        const footer = document.querySelector('[data-testid="settings-footer"]');
        if (footer && footer.contains(document.activeElement)) return true;
        return r.top >= main.top && r.bottom <= main.bottom;
      });
      if (!seen) hidden.push(f.id);
      if (f.id === 'settings-tool-timeout') await page.keyboard.type('45');
      if (f.id === 'settings-save' || f.tag === 'BODY') {
        stops.push(f);
        break;
      }
      stops.push(f);
    }
    const last = stops.at(-1);
    assert.equal(last.id, 'settings-save', JSON.stringify(stops.map((s) => s.id)));
    const indexes = stops.map((s) => s.index);
    assert.deepEqual(
      indexes,
      [...indexes].sort((a, b) => a - b),
      'focus follows the reading order',
    );
    assert.deepEqual(
      stops.filter((s) => !s.ring).map((s) => s.id),
      [],
      'every stop shows a focus ring',
    );
    assert.deepEqual(hidden, [], 'every stop is wholly in view');
    for (const id of [
      'settings-back',
      'settings-language',
      'settings-proxy-http',
      'settings-env-add',
      'settings-migrate-open',
      'settings-open-data',
    ])
      assert.ok(
        stops.some((s) => s.id === id),
        `${id} is reachable`,
      );
    assert.equal(await page.$eval(testid('settings-tool-timeout'), (el) => el.spellcheck), false);

    await page.keyboard.press('Enter');
    await page.waitForSelector(`${testid('settings-message')}[data-kind="ok"]`, WAIT);
    const [saved] = await calls(page, 'save_settings');
    assert.deepEqual(saved.args.changes, [{ key: 'plugin.tool_call_timeout_seconds', value: 45 }]);

    // Open the dialog from the keyboard; Escape closes it and gives the focus back.
    await page.focus(testid('settings-migrate-open'));
    await page.keyboard.press('Enter');
    await page.waitForSelector(testid('migrate-plan-lines'), WAIT);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'dialog');
    await page.keyboard.press('Escape');
    await page.waitForSelector(testid('migrate-dialog'), { state: 'detached', ...WAIT });
    assert.equal((await focused(page)).id, 'settings-migrate-open');

    // Again; Tab goes round the dialog's own controls only, and reaches confirm.
    await page.keyboard.press('Enter');
    await page.waitForSelector(testid('migrate-plan-lines'), WAIT);
    const inDialog = [];
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      const f = await focused(page);
      assert.ok(
        await page.evaluate(() => !!document.activeElement.closest('[role="dialog"]')),
        `${f.id} is in the dialog`,
      );
      assert.ok(f.ring, `${f.id} shows a focus ring`);
      inDialog.push(f.id);
      if (f.id === 'migrate-confirm') break;
    }
    // The instance rows are one stop, the chosen one.
    assert.deepEqual(inDialog, ['migrate-close', 'migrate-entry', 'migrate-cancel', 'migrate-confirm']);
    await page.keyboard.press('Tab');
    assert.equal((await focused(page)).id, 'migrate-close');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await page.waitForSelector(testid('card-status'), WAIT);
    const [migrate] = await calls(page, 'migrate');
    assert.deepEqual(migrate.args, { from: '/home/ada/pelorin', driver: 'docker-compose', source: 'settings' });
    // The settings and the dialog are gone: the focus waits on the main
    // view's status, and Tab goes on into the card.
    await page.waitForFunction(() => document.activeElement?.dataset.testid === 'main-status', null, WAIT);
    await page.keyboard.press('Tab');
    assert.ok(
      await page.evaluate(() => !!document.activeElement.closest('[data-testid="card-status"]')),
      `Tab from the status: ${(await focused(page)).id}`,
    );
    await page.close();
  });

  test('the dialog is a bottom sheet in a narrow window and centred from 40rem, at most 28rem wide, above everything', async () => {
    // A short dialog (no instances), so that where it sits shows.
    const { page } = await openPanel(browser.context, server.url, {
      setup: { ...setup, replies: { ...setup.replies, list_instances: [] } },
    });
    await page.click(testid('settings-button'));
    await page.click(testid('settings-migrate-open'));
    await page.waitForSelector(testid('migrate-none'), WAIT);
    const box = () =>
      page.evaluate(() => {
        const r = document.querySelector('[role="dialog"]').getBoundingClientRect();
        const backdrop = document.querySelector('[data-testid="migrate-backdrop"]');
        const top = document.elementFromPoint(5, 5);
        return {
          left: r.left,
          right: innerWidth - r.right,
          top: r.top,
          bottom: innerHeight - r.bottom,
          width: r.width,
          rem: parseFloat(getComputedStyle(document.documentElement).fontSize),
          coversCorner: top === backdrop,
          dim: getComputedStyle(backdrop).backgroundColor,
        };
      });
    const narrow = await box();
    assert.ok(narrow.bottom === 0 && narrow.top > 100, JSON.stringify(narrow));
    assert.ok(narrow.width <= 28 * narrow.rem && Math.abs(narrow.left - narrow.right) <= 1, JSON.stringify(narrow));
    assert.ok(narrow.coversCorner);
    assert.match(narrow.dim, /^(rgba\(0, 0, 0, 0\.4\)|oklab\(0 0 0 \/ 0\.4\))$/);

    await page.setViewportSize({ width: 800, height: 640 });
    const wide = await box();
    assert.equal(wide.width, 28 * wide.rem);
    assert.ok(
      Math.abs(wide.left - wide.right) <= 1 && Math.abs(wide.top - wide.bottom) <= 1 && wide.top > 40,
      JSON.stringify(wide),
    );
    await shot(page, 'en-light-dialog-wide');

    await page.mouse.click(10, 10);
    await page.waitForSelector(testid('migrate-dialog'), { state: 'detached', ...WAIT });
    await page.close();
  });
});
