// How the real launcher's window lays out the panel's text: the launcher runs
// under Xvfb and a private D-Bus session (scripts/test-layers/desktop.sh) and
// is driven through WebKitWebDriver, so the lines measured are the ones this
// engine and the system's fonts make at the window's own width.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { alive, visibleWindows, waitFor } from "../support/x11.mjs";
import { badLineStarts, textLines } from "../../ui/browser/measure.mjs";

const BUILD = process.env.PELORIN_BUILD_DIR;
assert.ok(BUILD, "PELORIN_BUILD_DIR must be set");
const LAUNCHER = path.join(BUILD, "pelorin-desktop");
const PLCTL = path.join(BUILD, "plctl");
const TITLE = "Pelorin Desktop";

const children = new Set();
after(() => {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
});

// A private home, data and runtime directory for one launcher.
function makeProfile() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "pelorin-layout-"));
  for (const d of ["home", "data", "config", "cache"]) fs.mkdirSync(path.join(root, d));
  fs.mkdirSync(path.join(root, "run"), { mode: 0o700 });
  const env = {
    ...process.env,
    HOME: path.join(root, "home"),
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_CONFIG_HOME: path.join(root, "config"),
    XDG_CACHE_HOME: path.join(root, "cache"),
    XDG_RUNTIME_DIR: path.join(root, "run"),
    PELORIN_HOME: path.join(root, "home", "pelorin"),
    PELORIN_TELEMETRY: "0",
    PELORIN_DESKTOP_TELEMETRY_URL: "http://127.0.0.1:9/",
    LANG: "C.UTF-8",
    LANGUAGE: "",
  };
  return { root, env, instance: path.join(root, "home", "pelorin", "instances", "desktop") };
}

// A loopback port nothing listens on just now.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Every process below pid.
function descendants(pid) {
  const parent = (p) => {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, "utf8");
      return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    } catch {
      return -1;
    }
  };
  const all = fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number);
  const found = [];
  for (let frontier = [pid]; frontier.length; ) {
    frontier = all.filter((p) => frontier.includes(parent(p)) && !found.includes(p));
    found.push(...frontier);
  }
  return found;
}

// Runs fn with a WebDriver session on the launcher's main window; ends the
// session, and with it the launcher, afterwards.
async function withLauncher(profile, fn) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env: profile.env, stdio: "ignore" });
  children.add(driver);
  const base = `http://127.0.0.1:${port}`;
  const call = async (method, p, body) => {
    const res = await fetch(base + p, { method, headers: { "Content-Type": "application/json" }, body: body && JSON.stringify(body) });
    return (await res.json()).value;
  };
  try {
    await waitFor("the driver", () => fetch(base + "/status").then((r) => r.ok, () => false));
    const session = await call("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: LAUNCHER, args: ["--automation"] } } },
    });
    assert.ok(session.sessionId, JSON.stringify(session));
    const s = `/session/${session.sessionId}`;
    const run = (script, ...args) => call("POST", `${s}/execute/sync`, { script, args });
    await fn({ run });
    const started = descendants(driver.pid);
    await call("DELETE", s);
    await waitFor("the launcher to end", () => started.every((pid) => !alive(pid)), 20000);
  } finally {
    for (const pid of descendants(driver.pid)) process.kill(pid, "SIGKILL");
    driver.kill("SIGTERM");
    await new Promise((resolve) => (driver.exitCode === null ? driver.on("exit", resolve) : resolve()));
  }
}

const phase = `return document.querySelector('[data-testid="panel"]')?.dataset.phase ?? null;`;
const shown = (css) => `return !!document.querySelector('${css}');`;
const lines = (css) => `return (${textLines})(${JSON.stringify(css ?? null)});`;

// Whether the main view shows an installed server's status.
const settled = (p) => p === "running" || p === "stopped";

test("in the real window no Chinese or Japanese line starts with closing punctuation, a small kana or the prolonged-sound mark", async (t) => {
  const profile = makeProfile();
  const plctl = (...args) => JSON.parse(execFileSync(PLCTL, [...args, "--output", "json"],
    { env: profile.env, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }));
  // An installed server: the settings view shows all its sections.
  const port = 20000 + Math.floor(Math.random() * 6000);
  const installed = plctl("install", "--dir", profile.instance, "--driver", "native", "--name", "desktop", "--yes",
    "--port", String(port), "--plugin-debug-port", String(port + 6000));
  assert.equal(installed.ok, true, JSON.stringify(installed));
  try {
    await withLauncher(profile, async ({ run }) => {
      await waitFor("the launcher's window", () => visibleWindows(TITLE)[0]);
      await waitFor("the main view", async () => settled(await run(phase)));
      for (const lang of ["ja", "zh-Hans", "zh-Hant"]) {
        await run(`localStorage.setItem("pelorin-desktop.language", "${lang}"); location.reload();`);
        await waitFor(`the main view in ${lang}`, async () =>
          (await run("return document.documentElement.lang")) === lang && settled(await run(phase)));
        assert.deepEqual(badLineStarts(await run(lines())), [], `${lang}, main view`);

        await run(`document.querySelector('[data-testid="settings-button"]').click();`);
        await waitFor(`the settings in ${lang}`, () => run(shown('[data-testid="settings-sandbox"]')));
        const settings = await run(lines());
        t.diagnostic(`${lang}: ${JSON.stringify(settings.filter((e) => e.lines.length > 1).map((e) => e.lines))}`);
        assert.deepEqual(badLineStarts(settings), [], `${lang}, settings`);

        if (lang === "ja") {
          // "This computer" is wider than its third of the sandbox choice: the
          // check above saw it wrap.
          const [host] = await run(lines('[data-testid="settings-box"] [data-value="host"]'));
          assert.equal(host.text, "このコンピューター");
          assert.ok(host.lines.length > 1, `the label wraps: ${JSON.stringify(host.lines)}`);
        }
      }
    });
  } finally {
    // Whatever failed above, no server is left behind.
    if (fs.existsSync(path.join(profile.instance, "pelorin.pid"))) plctl("stop", "--dir", profile.instance);
  }
});
