// What the desktop tests share. scripts/test-layers/desktop.sh runs every
// *.test.mjs here in a virtual X server and a private D-Bus session. Most
// tests run the fixture launcher (the real GTK shell with a page that
// exercises the bridge and reports through a command); others start the
// launcher itself, or drive its window through WebKitWebDriver. Here: the
// programs under test, a private profile per launcher, starting and ending
// launchers, their processes and windows, and the driver.
import { after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { alive, sleep, waitFor, x } from "../support/x11.mjs";

const BUILD = process.env.PELORIN_BUILD_DIR;
const ARTIFACTS = process.env.PELORIN_ARTIFACTS;
export const SOURCE = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
assert.ok(BUILD && ARTIFACTS, "PELORIN_BUILD_DIR and PELORIN_ARTIFACTS must be set");
export const FIXTURE = path.join(BUILD, "pelorin-desktop-fixture");
export const LAUNCHER = path.join(BUILD, "pelorin-desktop");
export const CLOSE_WINDOW = path.join(BUILD, "desktop-close-window");
export const PING_WINDOW = path.join(BUILD, "desktop-ping-window");
export const FAKE_FILE_MANAGER = path.join(BUILD, "desktop-fake-file-manager");
export const TITLE = "Pelorin Desktop";

export const children = new Set();
after(() => {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
});

// A private home, data, runtime and report file for one launcher (or for
// several runs of it that share their data).
export function makeProfile() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "pelorin-desktop-"));
  for (const d of ["home", "data", "config", "cache"]) fs.mkdirSync(path.join(root, d));
  fs.mkdirSync(path.join(root, "run"), { mode: 0o700 });
  return {
    root,
    report: path.join(root, "report.jsonl"),
    socket: path.join(root, "run", "app.pelorin.desktop.sock"),
    env(extra = {}) {
      return {
        ...process.env,
        HOME: path.join(root, "home"),
        XDG_DATA_HOME: path.join(root, "data"),
        XDG_CONFIG_HOME: path.join(root, "config"),
        XDG_CACHE_HOME: path.join(root, "cache"),
        XDG_RUNTIME_DIR: path.join(root, "run"),
        PELORIN_HOME: path.join(root, "home", "pelorin"),
        PELORIN_TELEMETRY: "0",
        PELORIN_DESKTOP_TELEMETRY_URL: "http://127.0.0.1:9/",
        PELORIN_FIXTURE_REPORT: path.join(root, "report.jsonl"),
        ...extra,
      };
    },
    lines() {
      if (!fs.existsSync(this.report)) return [];
      return fs.readFileSync(this.report, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
    },
  };
}

export function launch(bin, profile, { args = [], env = {}, cwd } = {}) {
  const child = spawn(bin, args, { env: profile.env(env), cwd: cwd ?? profile.root, stdio: ["ignore", "ignore", "pipe"] });
  children.add(child);
  child.stderrText = "";
  child.stderr.on("data", (d) => (child.stderrText += d));
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return child;
}

export async function exitOf(child, timeoutMs = 30000) {
  const result = await Promise.race([child.exited, sleep(timeoutMs).then(() => null)]);
  if (!result) {
    child.kill("SIGKILL");
    throw new Error("the process did not end; stderr:\n" + child.stderrText);
  }
  return result;
}

function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  } catch {
    return -1;
  }
}

// The processes below pid (the ones it started, and theirs).
export function descendants(pid) {
  const all = fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number);
  const found = [];
  let frontier = [pid];
  while (frontier.length) {
    const next = all.filter((p) => frontier.includes(parentOf(p)) && !found.includes(p));
    found.push(...next);
    frontier = next;
  }
  return found;
}

export function geometry(id) {
  const info = x("xwininfo", "-id", id);
  const num = (label) => Number(info.match(new RegExp(label + ":\\s+(-?\\d+)"))?.[1]);
  return { x: num("Absolute upper-left X"), y: num("Absolute upper-left Y"), width: num("Width"), height: num("Height") };
}

export function screen() {
  const info = x("xwininfo", "-root");
  return { width: Number(info.match(/Width:\s+(\d+)/)[1]), height: Number(info.match(/Height:\s+(\d+)/)[1]) };
}

export function screenshot(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  execFileSync("import", ["-window", "root", path.join(ARTIFACTS, `desktop-${name}.png`)]);
}

// A loopback server standing for "somewhere else": it records every request.
export async function startRemote() {
  const png = fs.readFileSync(path.join(SOURCE, "icons/32x32.png"));
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    if (req.url.startsWith("/remote.png")) {
      res.writeHead(200, { "Content-Type": "image/png" }).end(png);
    } else if (req.url === "/second.html") {
      res.writeHead(200, { "Content-Type": "text/html" }).end(`<!doctype html><title>second</title><script>
        window.__pelorinBatch = (batch) => fetch("/event?name=" + encodeURIComponent(batch[0]));
        fetch("ipc://localhost/echo", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" })
          .then(async (r) => r.status + " " + (await r.text()), (e) => "error " + e)
          .then((v) => fetch("/result?value=" + encodeURIComponent(v)));
        fetch("ipc://localhost/.events", { method: "POST" })
          .then(async (r) => r.status + " " + (await r.text()), (e) => "error " + e)
          .then((v) => fetch("/poll-result?value=" + encodeURIComponent(v)));
        fetch("/message-call?value=" + typeof window.__pelorinInvoke);
      </script>`);
    } else if (req.url === "/warm.html") {
      // The fixture page's warm-up loop, in a window that is not the panel.
      res.writeHead(200, { "Content-Type": "text/html" }).end(`<!doctype html><title>warm</title><script>
        function warmInOtherPage(x) { return (x * 31 + 7) % 1009; }
        for (let i = 0, v = 0; i < 150; i++) v = warmInOtherPage(v);
      </script>`);
    } else if (req.url === "/framed.html") {
      // A page whose only content besides one link is a frame of another origin.
      const other = `http://localhost:${server.address().port}`;
      res.writeHead(200, { "Content-Type": "text/html" }).end(`<!doctype html><title>framed</title>
        <a href="${other}/clicked" style="display:block;height:60vh">away</a>
        <iframe src="${other}/inner.html" width="300" height="100"></iframe>`);
    } else {
      res.writeHead(204).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  after(() => server.close());
  return { hits, url: (p) => `http://127.0.0.1:${server.address().port}${p}` };
}

export const reportOf = (profile) => profile.lines().find((l) => l.report && !l.report.probeEvent)?.report;

// The web processes below a launcher.
export function webProcesses(root) {
  const parent = new Map();
  const name = new Map();
  for (const entry of fs.readdirSync("/proc").filter((e) => /^\d+$/.test(e))) {
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue;
    }
    const close = stat.lastIndexOf(")");
    parent.set(Number(entry), Number(stat.slice(close + 2).split(" ")[1]));
    name.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
  }
  const below = (pid) => pid > 1 && (parent.get(pid) === root || below(parent.get(pid)));
  return [...name].filter(([pid, comm]) => comm.startsWith("WebKitWebProces") && below(pid)).map(([pid]) => pid);
}

// Runs fn with a WebDriver session on `binary`'s main window (test builds let
// WebKitWebDriver drive it), then checks that ending the session ended the
// launcher. `env` is added to the launcher's environment.
export async function withDriver(profile, binary, fn, env = {}) {
  const port = 4444 + (process.pid % 1000);
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env: profile.env(env), stdio: "ignore" });
  children.add(driver);
  const base = `http://127.0.0.1:${port}`;
  const call = async (method, p, body) => {
    const res = await fetch(base + p, { method, headers: { "Content-Type": "application/json" }, body: body && JSON.stringify(body) });
    return (await res.json()).value;
  };
  try {
    await waitFor("the driver", () => fetch(base + "/status").then((r) => r.ok, () => false));
    const session = await call("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } } },
    });
    assert.ok(session.sessionId, JSON.stringify(session));
    const s = `/session/${session.sessionId}`;
    const run = (script, ...args) => call("POST", `${s}/execute/sync`, { script, args });
    const runAsync = (script, ...args) => call("POST", `${s}/execute/async`, { script, args });
    await fn({ call, s, run, runAsync });
    const started = descendants(driver.pid);
    assert.ok(started.length > 0);
    await call("DELETE", s);
    await waitFor("the launcher to end", () => started.every((pid) => !alive(pid)), 20000);
  } finally {
    for (const pid of descendants(driver.pid)) process.kill(pid, "SIGKILL");
    driver.kill("SIGTERM");
    await new Promise((resolve) => (driver.exitCode === null ? driver.on("exit", resolve) : resolve()));
  }
}

export const PLCTL = path.join(BUILD, "plctl");

// Whether something accepts connections on a loopback port.
export function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// Stops the instance's server with the stand-in control tool; answers its envelope.
export function stopServer(profile, dir) {
  let out;
  try {
    out = execFileSync(PLCTL, ["stop", "--dir", dir, "--output", "json"], { env: profile.env(), encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  } catch (e) {
    out = e.stdout;
  }
  return JSON.parse(out);
}

// A picture of one window, after the page has drawn two more frames.
export async function windowShot(id, runAsync, name) {
  await runAsync("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
  const dir = path.join(ARTIFACTS, "desktop");
  fs.mkdirSync(dir, { recursive: true });
  execFileSync("import", ["-window", id, path.join(dir, `${name}.png`)]);
}

// What the panel shows: the phase on its root, which cards are there, the
// install steps' states and the status card's text.
export const PANEL = `const q = (t) => document.querySelector('[data-testid="' + t + '"]');
  return {
    phase: q("panel")?.dataset.phase ?? null,
    cards: [...document.querySelectorAll('[data-testid^="card-"]')].map((e) => e.dataset.testid),
    steps: [...document.querySelectorAll('[data-testid="card-installing"] [data-testid="step-row"]')].map((e) => e.dataset.state),
    statusText: q("card-status")?.textContent ?? "",
  };`;

// The session bus, through gdbus.
export function gdbus(...args) {
  return x("gdbus", "call", "--session", ...args);
}

// Installs the desktop instance with the stand-in control tool and starts its
// server; answers the instance directory, the port and the server's pid.
export async function installRunningServer(profile) {
  const instance = path.join(profile.root, "home", "pelorin", "instances", "desktop");
  const tool = (...args) =>
    JSON.parse(execFileSync(PLCTL, [...args, "--output", "json"], { env: profile.env(), encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }));
  // Ports below the kernel's ephemeral range, so no outgoing connection holds them.
  const port = 20000 + Math.floor(Math.random() * 6000);
  assert.equal(tool("install", "--dir", instance, "--driver", "native", "--name", "desktop", "--yes",
    "--port", String(port), "--plugin-debug-port", String(port + 6000), "--verbose").ok, true);
  assert.equal(tool("start", "--dir", instance).ok, true);
  const pid = Number(fs.readFileSync(path.join(instance, "pelorin.pid"), "utf8"));
  assert.equal(await accepts(port), true);
  return { instance, port, pid };
}

// Stops a server left behind by a failed test.
export function stopLeftover(profile) {
  const instance = path.join(profile.root, "home", "pelorin", "instances", "desktop");
  if (fs.existsSync(path.join(instance, "pelorin.pid"))) stopServer(profile, instance);
}

export const cmdline = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
  } catch {
    return "";
  }
};
