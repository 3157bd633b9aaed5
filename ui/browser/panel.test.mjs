import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  calls,
  DIST,
  distFiles,
  launch,
  openPanel,
  progress,
  pushStatus,
  shot,
  startServer,
  statusOf,
} from './harness.mjs';

const WAIT = { timeout: 15_000 };
const TIMEOUT_ERROR = 'Pelorin did not become healthy in time. Open the logs folder to see why.';

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.close();
});

test('the build holds the page, one script, one style sheet and the logo, and nothing inline', () => {
  const files = distFiles();
  assert.equal(files.length, 4, files.join(', '));
  const css = files.find((f) => /^assets\/index-[\w-]+\.css$/.test(f));
  const js = files.find((f) => /^assets\/index-[\w-]+\.js$/.test(f));
  const logo = files.find((f) => /^assets\/logo-[\w-]+\.png$/.test(f));
  assert.ok(css && js && logo && files.includes('index.html'), files.join(', '));
  const html = readFileSync(join(DIST, 'index.html'), 'utf8');
  assert.match(html, /^<!doctype html>\s*<html lang="zh-CN">/i);
  const script = html.indexOf(`<script type="module" crossorigin src="/${js}"></script>`);
  const style = html.indexOf(`<link rel="stylesheet" crossorigin href="/${css}">`);
  assert.ok(script > 0 && style > script, 'the script, then the style sheet, by absolute path');
  assert.equal((html.match(/<script/g) ?? []).length, 1);
  assert.doesNotMatch(html, /<style|style=/);
  assert.match(html, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
  assert.ok(readFileSync(join(DIST, js), 'utf8').includes(`/${logo}`), 'the script refers to the logo by its name');
  const png = readFileSync(join(DIST, logo));
  assert.equal(png.readUInt32BE(16), 548);
  assert.equal(png.readUInt32BE(20), 548);
  assert.equal(png[25], 6, 'RGBA');
});

for (const [lang, locale] of [
  ['en', 'en-US'],
  ['zh-Hans', 'zh-CN'],
]) {
  describe(`the panel in ${lang}`, () => {
    let browser;
    before(async () => {
      browser = await launch(locale);
    });
    after(async () => {
      await browser?.close();
    });

    for (const scheme of ['light', 'dark']) {
      test(`plays every phase card with the ${scheme} system appearance`, async () => {
        const name = (n) => `${lang}-${scheme}-${n}`;
        const { page, problems } = await openPanel(browser.context, server.url, {
          scheme,
          setup: {
            replies: {
              list_instances: [
                { dir: '/home/ada/pelorin', name: 'pelorin', status: 'running', port: 5300 },
                { dir: '/srv/pelorin-old', name: 'pelorin-old', status: 'stopped', migrated_to: '/x' },
              ],
              download_bytes: { sequence: [12_000_000, 18_500_000, 26_300_000], last: 26_300_000 },
              log_tail: [
                '[2025-01-01 10:00:00] INFO     pelorin.boot (pelorin/boot.py:61) Loading configuration',
                '[2025-01-01 10:00:01] INFO     pelorin.db (pelorin/db.py:88) Applying database migrations [db]',
              ].join('\n'),
            },
          },
        });
        assert.equal(await page.getAttribute('html', 'lang'), lang);
        assert.equal(await page.getAttribute('html', 'data-theme'), null);

        await page.waitForSelector('[data-testid="card-loading"]', WAIT);
        await shot(page, name('01-loading'));

        await pushStatus(page, statusOf('not_installed'));
        await page.waitForSelector('[data-testid="migrate-banner"]', WAIT);
        const logo = await page.$eval('header img', (img) => [img.complete, img.naturalWidth, img.naturalHeight]);
        assert.deepEqual(logo, [true, 548, 548]);
        await shot(page, name('02-welcome'));

        await page.click('[data-testid="install-button"]');
        await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'install'), null, WAIT);
        await pushStatus(page, statusOf('installing'));
        await progress(page, 'install', [
          '✓ Check prerequisites  0.4s',
          '✓ Download uv  2.1s',
          '✓ Install Python 3.12  8.7s',
          'Resolved 143 packages in 1.21s',
          'Downloading numpy (15.6MiB)',
          'Downloading pydantic-core (1.9MiB)',
          'Downloaded pydantic-core',
          'Downloading sqlalchemy (3.1MiB)',
        ]);
        await page.waitForFunction(
          () => document.querySelector('[data-testid="live-counter"]')?.textContent?.includes('/s'),
          null,
          WAIT,
        );
        await shot(page, name('03-installing-packages'));

        await progress(page, 'install', ['Downloaded numpy', '✓ Install Pelorin  61.2s', '✓ Start service  3.4s']);
        await page.waitForFunction(
          () => document.querySelector('[data-testid="live-line"]')?.textContent === 'Applying database migrations',
          null,
          WAIT,
        );
        await shot(page, name('04-installing-health'));

        await pushStatus(page, statusOf('migrating'));
        await progress(page, 'migrate', ['Copying data from /home/ada/pelorin']);
        await page.waitForSelector('[data-testid="card-migrating"]', WAIT);
        await shot(page, name('05-migrating'));

        await pushStatus(page, statusOf('starting', { version: '4.2.0', endpoint: 'http://127.0.0.1:5300' }));
        await page.waitForSelector('[data-testid="busy-button"]', WAIT);
        await shot(page, name('06-starting'));

        await pushStatus(page, statusOf('running', { version: '4.2.0', endpoint: 'http://127.0.0.1:5300' }));
        await page.waitForSelector('[data-testid="address-row"]', WAIT);
        await shot(page, name('07-running'));

        await page.evaluate(() => window.__pelorinBatch(['desktop-login', { error: null, phase: 'waiting' }]));
        await page.waitForSelector('[data-testid="login-waiting"]', WAIT);
        await shot(page, name('08-signin-waiting'));
        await page.evaluate(() =>
          window.__pelorinBatch([
            'desktop-login',
            { error: 'The sign-in was refused by the server.', phase: 'failed' },
          ]),
        );
        await page.waitForSelector('[data-testid="login-failed"]', WAIT);
        await shot(page, name('09-signin-failed'));
        await page.evaluate(() => window.__pelorinBatch(['desktop-login', { error: null, phase: 'done' }]));

        await pushStatus(page, statusOf('configuring', { version: '4.2.0', last_error: TIMEOUT_ERROR }));
        await page.waitForSelector('[data-testid="phase-line"][data-phase="configuring"]', WAIT);
        assert.equal(await page.$('[data-testid="error-card"]'), null);
        await shot(page, name('10-configuring'));

        await pushStatus(page, statusOf('stopped', { version: '4.2.0', last_error: TIMEOUT_ERROR }));
        await page.waitForSelector('[data-testid="error-card"] [data-testid="error-retry"]', WAIT);
        await shot(page, name('11-stopped-error'));

        await page.click('[data-testid="log-toggle"]');
        await page.waitForFunction(
          () => document.querySelector('[data-testid="log-box"]')?.textContent?.includes('Loading configuration'),
          null,
          WAIT,
        );
        await shot(page, name('12-stopped-logs'));

        assert.deepEqual(problems, []);
        await page.close();
      });
    }
  });
}

describe('behaviour in the browser', () => {
  let browser;
  before(async () => {
    browser = await launch('en-US');
  });
  after(async () => {
    await browser?.close();
  });

  const background = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

  test('the error card stays hidden in every busy phase and shows once the phase is not busy', async () => {
    const { page, problems } = await openPanel(browser.context, server.url, {
      setup: { status: statusOf('running') },
    });
    await page.waitForSelector('[data-testid="card-status"]', WAIT);
    for (const phase of ['installing', 'starting', 'stopping', 'upgrading', 'restarting', 'configuring', 'migrating']) {
      await pushStatus(page, statusOf(phase, { last_error: 'plctl exited with status 3' }));
      await page.waitForSelector(`[data-testid="panel"][data-phase="${phase}"]`, WAIT);
      assert.equal(await page.$('[data-testid="error-card"]'), null, phase);
    }
    await pushStatus(page, statusOf('running', { last_error: 'plctl exited with status 3' }));
    await page.waitForSelector('[data-testid="error-card"]', WAIT);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the theme: stored choices override the system, and System follows it without a script', async () => {
    const cases = [
      { storage: {}, scheme: 'light', dark: false },
      { storage: {}, scheme: 'dark', dark: true },
      { storage: { 'pelorin-desktop.theme': 'light' }, scheme: 'dark', dark: false },
      { storage: { 'pelorin-desktop.theme': 'dark' }, scheme: 'light', dark: true },
      { storage: { 'pelorin-desktop.theme': 'Dark' }, scheme: 'light', dark: false },
    ];
    const looks = {};
    for (const c of cases) {
      const { page } = await openPanel(browser.context, server.url, { scheme: c.scheme, storage: c.storage });
      const bg = await background(page);
      looks[c.dark] ??= bg;
      assert.equal(bg, looks[c.dark], JSON.stringify(c));
      await page.close();
    }
    assert.notEqual(looks[true], looks[false]);

    const { page } = await openPanel(browser.context, server.url, {
      scheme: 'light',
      setup: { status: statusOf('stopped') },
    });
    await page.waitForSelector('[data-testid="card-status"]', WAIT);
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await background(page), looks[true]);
    await page.close();
  });

  test('the log box follows new lines only while scrolled to within 24 px of its bottom', async () => {
    const { page } = await openPanel(browser.context, server.url, {
      setup: { status: statusOf('installing'), replies: { log_tail: '' } },
    });
    await page.waitForSelector('[data-testid="log-box"]', WAIT);
    const lines = (from, n) => Array.from({ length: n }, (_, i) => `Building wheel ${from + i}`);
    await progress(page, 'install', lines(0, 80));
    const gap = () => page.$eval('[data-testid="log-box"]', (el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    await page.waitForFunction(
      () => document.querySelector('[data-testid="log-box"]').textContent.includes('Building wheel 79'),
      null,
      WAIT,
    );
    assert.ok((await gap()) < 1);

    await page.$eval('[data-testid="log-box"]', (el) => {
      el.scrollTop = el.scrollHeight - el.clientHeight - 60;
      el.dispatchEvent(new Event('scroll'));
    });
    const top = await page.$eval('[data-testid="log-box"]', (el) => el.scrollTop);
    await progress(page, 'install', lines(80, 10));
    await page.waitForFunction(
      () => document.querySelector('[data-testid="log-box"]').textContent.includes('Building wheel 89'),
      null,
      WAIT,
    );
    assert.equal(await page.$eval('[data-testid="log-box"]', (el) => el.scrollTop), top);

    await page.$eval('[data-testid="log-box"]', (el) => {
      el.scrollTop = el.scrollHeight - el.clientHeight - 10;
      el.dispatchEvent(new Event('scroll'));
    });
    await progress(page, 'install', lines(90, 10));
    await page.waitForFunction(
      () => document.querySelector('[data-testid="log-box"]').textContent.includes('Building wheel 99'),
      null,
      WAIT,
    );
    assert.ok((await gap()) < 1);
    await page.close();
  });

  test('copying the address writes it to the clipboard and shows Copied for a moment', async () => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url.slice(0, -1) });
    const { page } = await openPanel(browser.context, server.url, {
      setup: { status: statusOf('running', { endpoint: 'http://127.0.0.1:5311' }) },
    });
    const button = await page.waitForSelector('[data-testid="copy-address"]', WAIT);
    await button.click();
    await page.waitForFunction(
      () => document.querySelector('[data-testid="copy-address"]').textContent === 'Copied',
      null,
      WAIT,
    );
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'http://127.0.0.1:5311');
    await page.waitForFunction(
      () => document.querySelector('[data-testid="copy-address"]').textContent === 'Copy',
      null,
      WAIT,
    );
    await page.close();
  });

  test('the buttons reach the native side with the panel’s arguments', async () => {
    const { page } = await openPanel(browser.context, server.url, {
      setup: { status: statusOf('running', { endpoint: 'http://127.0.0.1:5300' }) },
    });
    await page.waitForSelector('[data-testid="open-dashboard"]', WAIT);
    await page.click('[data-testid="open-dashboard"]');
    await page.click('[data-testid="footer-docs"]');
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'open_link'), null, WAIT);
    assert.deepEqual(
      (await calls(page, 'open_dashboard')).map((c) => c.args),
      [{}],
    );
    const [link] = await calls(page, 'open_link');
    assert.match(link.args.url, /^https:\/\/[a-z0-9.-]+$/);
    const prefs = await calls(page, 'set_ui_prefs');
    assert.equal(prefs[0].args.plctlLanguage, 'en');
    assert.equal(prefs[0].args.trayLabels.quit, 'Quit (stops Pelorin)');
    await page.close();
  });
});
