// The panel as a finished desktop app: focus that can be seen on every
// control in both themes, a readable column in a wide window, what screen
// readers hear, and the elapsed time of an operation the panel did not start.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, openPanel, progress, pushStatus, shot, startServer, statusOf } from './harness.mjs';
import { contrast, decodePng } from './pixels.mjs';

const WAIT = { timeout: 15_000 };
const RUNNING = { version: '4.2.0', endpoint: 'http://127.0.0.1:5300' };
const INSTANCES = [{ dir: '/home/ada/pelorin', name: 'pelorin', status: 'running', port: 5300 }];
const LOG_TAIL = '[2025-01-01 10:00:00] INFO     pelorin.boot (pelorin/boot.py:61) Loading configuration';

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.close();
});

// Walks the page with the Tab key. For each control it compares a picture of
// the control and its surroundings with focus and without (the same pixels in
// both states): the indicator is whatever changed, and it must reach 3:1
// against what was there before on at least as many pixels as a 1 px line
// around the control holds.
async function focusIndicators(page) {
  const viewport = page.viewportSize();
  await page.evaluate(() => {
    window.__seen = new WeakSet();
    document.activeElement?.blur();
  });
  const found = [];
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press('Tab');
    const info = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body || window.__seen.has(el)) return null;
      window.__seen.add(el);
      const r = el.getBoundingClientRect();
      const name = el.dataset.testid || el.getAttribute('aria-label') || el.textContent.trim().slice(0, 40);
      return { name, x: r.x, y: r.y, width: r.width, height: r.height };
    });
    if (!info) break;
    const pad = 6;
    const x = Math.max(0, Math.floor(info.x - pad));
    const y = Math.max(0, Math.floor(info.y - pad));
    const clip = {
      x,
      y,
      width: Math.min(viewport.width, Math.ceil(info.x + info.width + pad)) - x,
      height: Math.min(viewport.height, Math.ceil(info.y + info.height + pad)) - y,
    };
    const focused = decodePng(await page.screenshot({ clip, animations: 'disabled' }));
    await page.evaluate(() => document.activeElement.blur());
    const plain = decodePng(await page.screenshot({ clip, animations: 'disabled' }));
    let strong = 0;
    let best = 1;
    for (let p = 0; p < focused.rgba.length; p += 4) {
      const ratio = contrast(focused.rgba.subarray(p, p + 3), plain.rgba.subarray(p, p + 3));
      if (ratio >= 3) strong++;
      best = Math.max(best, ratio);
    }
    const needed = Math.round(2 * (info.width + info.height));
    found.push({ name: info.name, strong, needed, best: Number(best.toFixed(2)) });
  }
  const focusable = await page.evaluate(
    () =>
      [...document.querySelectorAll('button, a[href], input, select, textarea, [tabindex]')].filter(
        (el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
      ).length,
  );
  return { found, focusable };
}

describe('focus indicators', () => {
  let browser;
  before(async () => {
    browser = await launch('en-US');
  });
  after(async () => {
    await browser?.close();
  });

  const scenes = {
    // The welcome card with its migration banner, the sign-in banner and the
    // error card with retry: every control the phase offers.
    welcome: async (page) => {
      await pushStatus(page, statusOf('not_installed', { last_error: 'plctl exited with status 3' }));
      await page.waitForSelector('[data-testid="migrate-open"]', WAIT);
      await page.evaluate(() => window.__pelorinBatch(['desktop-login', { error: null, phase: 'waiting' }]));
      await page.waitForSelector('[data-testid="login-waiting"]', WAIT);
    },
    running: async (page) => {
      await pushStatus(page, statusOf('running', { ...RUNNING, last_error: 'plctl exited with status 3' }));
      await page.waitForSelector('[data-testid="address-row"]', WAIT);
    },
  };

  for (const scheme of ['light', 'dark']) {
    for (const [scene, setUp] of Object.entries(scenes)) {
      test(`every control in the ${scene} view shows focus at 3:1 or more (${scheme})`, async () => {
        const { page, problems } = await openPanel(browser.context, server.url, {
          scheme,
          setup: { replies: { list_instances: INSTANCES, log_tail: LOG_TAIL } },
        });
        await setUp(page);
        const { found, focusable } = await focusIndicators(page);
        assert.equal(found.length, focusable, `Tab reaches every control: ${found.map((f) => f.name).join(', ')}`);
        const weak = found.filter((f) => f.strong < f.needed);
        assert.deepEqual(weak, [], JSON.stringify(found));

        // What a keyboard user sees on the filled primary button and on the
        // hosted-offering card.
        await page.focus(scene === 'welcome' ? '[data-testid="install-button"]' : '[data-testid="open-dashboard"]');
        await shot(page, `focus-${scene}-${scheme}-primary`);
        await page.focus('[data-testid="cloud-cta"]');
        await shot(page, `focus-${scene}-${scheme}-cloud`);
        assert.deepEqual(problems, []);
        await page.close();
      });
    }
  }
});

describe('layout, screen readers and the details of the main view', () => {
  const cases = [
    ['en', 'en-US', 'light'],
    ['zh-Hans', 'zh-CN', 'dark'],
  ];
  for (const [lang, locale, scheme] of cases) {
    test(`a wide window keeps the content in a centred, readable column (${lang}, ${scheme})`, async () => {
      const browser = await launch(locale);
      try {
        const { page, problems } = await openPanel(browser.context, server.url, {
          scheme,
          setup: { status: statusOf('running', RUNNING), replies: { log_tail: LOG_TAIL } },
        });
        await page.setViewportSize({ width: 1280, height: 800 });
        await page.waitForSelector('[data-testid="address-row"]', WAIT);
        await page.click('[data-testid="log-toggle"]');
        await page.waitForSelector('[data-testid="log-box"]', WAIT);
        const box = (sel) =>
          page.$eval(sel, (el) => {
            const r = el.getBoundingClientRect();
            return { left: r.left, right: r.right, width: r.width };
          });
        const main = await page.$eval('main', (el) => ({
          left: el.getBoundingClientRect().left,
          inner: el.clientWidth,
        }));
        const card = await box('[data-testid="card-status"]');
        const cloud = await box('[data-testid="cloud-card"]');
        const button = await box('[data-testid="open-dashboard"]');
        const settings = await box('[data-testid="settings-button"]');
        const logo = await box('header img');
        const docsFooter = await box('footer');
        const logsLink = await box('[data-testid="footer-logs"]');
        const marketLink = await box('[data-testid="footer-market"]');

        // A column of at most 36rem, centred in the scrolling area.
        assert.ok(card.width <= 576 && card.width >= 540, JSON.stringify(card));
        const leftGap = card.left - main.left;
        const rightGap = main.left + main.inner - card.right;
        assert.ok(Math.abs(leftGap - rightGap) <= 1, JSON.stringify({ leftGap, rightGap }));
        assert.deepEqual([cloud.left, cloud.right], [card.left, card.right]);
        assert.ok(button.width < card.width, 'the primary button stays inside the column');
        // The header and the footer line up with the column; the footer's
        // border still runs across the window.
        assert.ok(Math.abs(logo.left - card.left) <= 1 && Math.abs(settings.right - card.right) <= 1);
        assert.ok(Math.abs(logsLink.left - card.left) <= 1 && Math.abs(marketLink.right - card.right) <= 1);
        assert.equal(docsFooter.width, 1280);
        await shot(page, `${lang}-${scheme}-wide-running`);

        await pushStatus(page, statusOf('installing'));
        await progress(page, 'install', [
          '✓ Check prerequisites  0.4s',
          '✓ Download uv  2.1s',
          'Resolved 143 packages',
        ]);
        await page.waitForSelector('[data-testid="card-installing"]', WAIT);
        await shot(page, `${lang}-${scheme}-wide-installing`);

        await page.setViewportSize({ width: 420, height: 600 });
        const narrow = await box('[data-testid="card-installing"]');
        const narrowMain = await page.$eval('main', (el) => ({
          left: el.getBoundingClientRect().left,
          inner: el.clientWidth,
        }));
        assert.deepEqual(
          [narrow.left - narrowMain.left, narrowMain.left + narrowMain.inner - narrow.right],
          [20, 20],
          'the narrowest window keeps its 20 px margins',
        );
        await shot(page, `${lang}-${scheme}-narrow-installing`);
        assert.deepEqual(problems, []);
      } finally {
        await browser.close();
      }
    });
  }

  test('the live region speaks each phase; steps and spinners have words; dots and failed labels as designed', async () => {
    const browser = await launch('en-US');
    try {
      const { page } = await openPanel(browser.context, server.url, {
        setup: { replies: { log_tail: '' } },
      });
      const region = await page.waitForSelector('[data-testid="phase-announcer"]', { ...WAIT, state: 'attached' });
      assert.deepEqual(
        await region.evaluate((el) => [el.getAttribute('role'), el.getAttribute('aria-live'), el.textContent]),
        ['status', 'polite', ''],
      );
      const spinnerName = await page.$eval('[data-testid="card-loading"] [role="img"]', (el) =>
        el.getAttribute('aria-label'),
      );
      assert.equal(spinnerName, 'Loading');

      const spoken = () => region.evaluate((el) => el.textContent);
      for (const [phase, text] of [
        ['not_installed', 'Not installed'],
        ['installing', 'Installing'],
        ['starting', 'Starting'],
        ['running', 'Running'],
      ]) {
        await pushStatus(page, statusOf(phase, phase === 'running' ? RUNNING : {}));
        await page.waitForSelector(`[data-testid="panel"][data-phase="${phase}"]`, WAIT);
        assert.equal(await spoken(), text, phase);
        // The same region throughout: a region created with its text is not announced.
        assert.equal(await region.evaluate((el) => el.isConnected), true);
      }

      const dot = () => page.$eval('[data-testid="phase-dot"]', (el) => getComputedStyle(el).boxShadow);
      assert.equal(await dot(), 'none', 'the running dot is a plain round dot');
      await pushStatus(page, statusOf('starting', RUNNING));
      await page.waitForSelector('[data-testid="phase-line"][data-phase="starting"]', WAIT);
      assert.equal(await dot(), 'none', 'the busy dot is a plain round dot');

      await pushStatus(page, statusOf('installing'));
      await progress(page, 'install', ['✓ a  1s', '✗ b  1s', '✓ b  1s']);
      await page.waitForSelector('[data-testid="step-row"][data-state="failed"]', WAIT);
      const rows = await page.$$eval('[data-testid="step-row"]', (els) =>
        els.map((el) => {
          const label = el.querySelector('div > div');
          return {
            state: el.dataset.state,
            colour: getComputedStyle(label).color,
            // What a screen reader reads for the row.
            text: label.textContent,
          };
        }),
      );
      const destructive = await page.evaluate(() => {
        const probe = document.createElement('span');
        probe.className = 'text-destructive';
        document.body.append(probe);
        const colour = getComputedStyle(probe).color;
        probe.remove();
        return colour;
      });
      assert.deepEqual(
        rows.slice(0, 3).map((r) => [r.state, r.text]),
        [
          ['done', 'Check prerequisites (Done)'],
          ['failed', 'Download uv (Failed)'],
          ['active', 'Install Python 3.12 (In progress)'],
        ],
      );
      assert.equal(rows[1].colour, rows[0].colour, 'a failed label is plain text; its icon tells the failure');
      assert.notEqual(rows[1].colour, destructive);
      const failedIcon = await page.$eval(
        '[data-testid="step-row"][data-state="failed"] > span',
        (el) => getComputedStyle(el).backgroundColor,
      );
      assert.notEqual(failedIcon, 'rgba(0, 0, 0, 0)');
      await shot(page, 'en-light-failed-step');
      await page.close();
    } finally {
      await browser.close();
    }
  });

  test('a start from the tray after an install from the panel counts from when the panel saw it', async () => {
    const browser = await launch('en-US');
    try {
      await browser.context.clock.install({ time: new Date('2025-01-01T10:00:00Z') });
      const { page } = await openPanel(browser.context, server.url, {
        setup: { status: statusOf('not_installed'), replies: { log_tail: '', list_instances: [] } },
      });
      const button = await page.waitForSelector('[data-testid="install-button"]', WAIT);
      await button.click();
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'install'), null, WAIT);
      await pushStatus(page, statusOf('installing'));
      await browser.context.clock.runFor(170_000);
      const extra = () => page.$eval('[data-testid="phase-line"]', (el) => el.textContent);
      assert.match(await extra(), /170s$/);

      await pushStatus(page, statusOf('running', RUNNING));
      await browser.context.clock.runFor(60_000);
      await pushStatus(page, statusOf('stopped', RUNNING));
      await browser.context.clock.runFor(20_000);
      // The tray's Start: no run of the panel.
      await pushStatus(page, statusOf('starting', RUNNING));
      await page.waitForSelector('[data-testid="busy-button"]', WAIT);
      await browser.context.clock.runFor(3000);
      assert.equal(await extra(), 'Starting3s');
      assert.equal(await page.$('[data-testid="slow-hint"]'), null);
      await shot(page, 'en-light-tray-starting');
      await page.close();
    } finally {
      await browser.close();
    }
  });
});
