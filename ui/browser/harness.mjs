// The browser test harness: serves the built panel on loopback with the same
// content security policy the shell sends, drives Debian's Chromium through
// playwright-core, and replaces the native side with a scripted fake bridge.
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = resolve(here, '../dist');
export const ARTIFACTS = resolve(here, '../../artifacts/panel');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

export function distFiles() {
  const out = [];
  const walk = (dir, prefix) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      if (entry.isDirectory()) walk(join(dir, entry.name), `${prefix}${entry.name}/`);
      else out.push(prefix + entry.name);
    }
  };
  walk(DIST, '');
  return out.sort();
}

/** The policy the shell serves with index.html, with the script's hash. */
export function contentSecurityPolicy() {
  const script = distFiles().find((f) => f.endsWith('.js'));
  const digest = createHash('sha256')
    .update(readFileSync(join(DIST, script)))
    .digest('base64');
  return [
    "default-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    'connect-src ipc: http://ipc.localhost',
    `script-src 'self' 'sha256-${digest}'`,
  ].join('; ');
}

export async function startServer() {
  const files = new Map(distFiles().map((f) => [`/${f}`, f]));
  const csp = contentSecurityPolicy();
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    const file = files.get(path === '/' ? '/index.html' : path);
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (file === 'index.html') headers['Content-Security-Policy'] = csp;
    res.writeHead(200, headers).end(readFileSync(join(DIST, file)));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

/** The built panel served for the tests of the calling file; `url` is set once it listens. */
export function useServer() {
  const server = {};
  before(async () => {
    Object.assign(server, await startServer());
  });
  after(async () => {
    await server.close?.();
  });
  return server;
}

/** The settings view's reply with every section filled. */
export const SETTINGS = {
  values: {
    'api.webhook_prefix': 'https://bots.example.net',
    'box.backend': 'docker',
    'box.enabled': true,
    'plugin.github_mirror.enabled': true,
    'plugin.tool_call_timeout_seconds': 180,
    'proxy.http': 'http://127.0.0.1:7890',
    'proxy.https': null,
  },
  config_exists: true,
  config_path: '/home/ada/.pelorin/desktop/data/config.yaml',
  env: [
    { name: 'HF_ENDPOINT', value: 'https://hf-mirror.example' },
    { name: 'BOX__BACKEND', value: 'docker' },
  ],
  pass_system_proxy: true,
  system_proxy: {
    http: 'http://127.0.0.1:7890',
    https: 'http://127.0.0.1:7890',
    socks: 'socks5://127.0.0.1:7891',
    bypass: [],
  },
  port: 5300,
  endpoint: 'http://127.0.0.1:5300',
  version: '4.2.0',
  instance_dir: '/home/ada/.pelorin/instances/desktop-with-a-rather-long-folder-name/that-does-not-fit',
};

/** Three other installations, one of them migrated before. */
export const INSTANCES = [
  { dir: '/home/ada/pelorin', name: 'pelorin', status: 'running', port: 5300 },
  {
    dir: '/srv/pelorin-old',
    name: 'pelorin-old',
    status: 'stopped',
    port: 5310,
    migrated_to: '/home/ada/.pelorin/desktop',
  },
  { dir: '/opt/pelorin-docker/deployments/production/instance-one', name: 'pelorin-docker', status: 'unknown' },
];

/** A migration plan with every line the dialog shows. */
export const PLAN = {
  source: { driver: 'docker-compose', core_version: '4.1.3' },
  target: { core_version: '4.2.0' },
  copied: { files: 1284, bytes: 1_610_612_736 },
  warnings: ['the source instance is running; it will be stopped first'],
};

/** A fresh Chromium profile with the given page language. */
export async function launch(locale) {
  const profile = mkdtempSync(join(tmpdir(), 'pelorin-panel-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 460, height: 640 },
    deviceScaleFactor: 1,
    locale,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** A browser launched before the tests of the calling block and closed after them. */
export function useBrowser(locale) {
  const browser = {};
  before(async () => {
    Object.assign(browser, await launch(locale));
  });
  after(async () => {
    await browser.close?.();
  });
  return browser;
}

// Runs in the page before its own script: answers ipc://localhost requests from
// window.__fake and records them. The panel's own bridge module is untouched.
function fakeBridge() {
  const realFetch = window.fetch.bind(window);
  // `hold` lists commands whose replies wait until `__fakeRelease` lets them go.
  const fake = { status: null, replies: {}, errors: {}, calls: [], hold: [], held: {} };
  window.__fakeRelease = (cmd) => {
    fake.hold = fake.hold.filter((c) => c !== cmd);
    for (const go of fake.held[cmd] ?? []) go();
    fake.held[cmd] = [];
  };
  window.__fake = fake;
  window.fetch = async (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    if (!url.startsWith('ipc://localhost/')) return realFetch(input, init);
    const cmd = decodeURIComponent(url.slice('ipc://localhost/'.length));
    const args = init && typeof init.body === 'string' ? JSON.parse(init.body) : null;
    fake.calls.push({ cmd, args });
    if (fake.hold.includes(cmd)) await new Promise((go) => (fake.held[cmd] ??= []).push(go));
    if (cmd in fake.errors) {
      return new Response(fake.errors[cmd], { status: 400, headers: { 'Content-Type': 'text/plain; charset=utf-8' } });
    }
    let value = null;
    if (cmd === 'status') {
      if (fake.status === null) return new Promise(() => {});
      value = fake.status;
    } else if (cmd in fake.replies) {
      value = fake.replies[cmd];
      if (typeof value === 'object' && value !== null && 'sequence' in value)
        value = value.sequence.shift() ?? value.last;
    }
    return new Response(JSON.stringify(value), { status: 200, headers: { 'Content-Type': 'application/json' } });
  };
}

/** A page with the fake bridge, the stored preferences and the colour scheme. */
export async function openPanel(context, url, { scheme = 'light', storage = {}, setup = {} } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    // Failed loads are reported with their address below.
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource'))
      problems.push(`console: ${msg.text()}`);
  });
  page.on('response', (response) => {
    // The browser's own favicon probe is not the panel's doing.
    if (response.status() >= 400 && new URL(response.url()).pathname !== '/favicon.ico')
      problems.push(`${response.status()} ${response.url()}`);
  });
  page.on('requestfailed', (request) => problems.push(`failed ${request.url()}`));
  await page.emulateMedia({ colorScheme: scheme });
  await page.addInitScript(fakeBridge);
  await page.addInitScript(
    ({ storage, setup }) => {
      localStorage.clear();
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      Object.assign(window.__fake, setup);
    },
    { storage, setup },
  );
  await page.goto(url);
  await page.waitForSelector('[data-testid="panel"]');
  return { page, problems };
}

export function statusOf(phase, extra = {}) {
  return {
    phase,
    version: null,
    endpoint: null,
    instance_dir: '/home/ada/.pelorin/desktop',
    last_error: null,
    app_version: '0.1.0-beta.2',
    ...extra,
  };
}

/** Makes `status` the native side's answer and sends it as the status event. */
export async function pushStatus(page, status) {
  await page.evaluate((s) => {
    window.__fake.status = s;
    window.__pelorinBatch(['status', s]);
  }, status);
}

export async function progress(page, op, lines) {
  await page.evaluate(
    ({ op, lines }) => {
      window.__pelorinBatch(lines.flatMap((line) => ['plctl-log', { line, op }]));
    },
    { op, lines },
  );
}

export async function setReply(page, cmd, value) {
  await page.evaluate(({ cmd, value }) => (window.__fake.replies[cmd] = value), { cmd, value });
}

export async function release(page, cmd) {
  await page.evaluate((cmd) => window.__fakeRelease(cmd), cmd);
}

export async function setError(page, cmd, text) {
  await page.evaluate(
    ({ cmd, text }) => {
      if (text === null) delete window.__fake.errors[cmd];
      else window.__fake.errors[cmd] = text;
    },
    { cmd, text },
  );
}

export async function calls(page, cmd) {
  return page.evaluate((cmd) => window.__fake.calls.filter((c) => c.cmd === cmd), cmd);
}

export async function shot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  // Let transitions and the first paint of new content settle.
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), animations: 'disabled' });
}
