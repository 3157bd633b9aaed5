// Desktop tests: the real GTK shell under Xvfb and a private D-Bus session
// (scripts/test-layers/desktop.sh sets both up). Most tests run the fixture
// launcher, whose page exercises the bridge and reports through a command;
// others drive the real launcher's window through WebKitWebDriver (one of
// them clicks through an install with the stand-in control tool), or start
// the launcher itself.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, execFile, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { alive, colours, sleep, visibleWindows, waitFor, x } from "../support/x11.mjs";
import { cutTexts } from "../../ui/browser/measure.mjs";

const BUILD = process.env.PELORIN_BUILD_DIR;
const ARTIFACTS = process.env.PELORIN_ARTIFACTS;
const SOURCE = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
assert.ok(BUILD && ARTIFACTS, "PELORIN_BUILD_DIR and PELORIN_ARTIFACTS must be set");
const FIXTURE = path.join(BUILD, "pelorin-desktop-fixture");
const LAUNCHER = path.join(BUILD, "pelorin-desktop");
const CLOSE_WINDOW = path.join(BUILD, "desktop-close-window");
const PING_WINDOW = path.join(BUILD, "desktop-ping-window");
const FAKE_FILE_MANAGER = path.join(BUILD, "desktop-fake-file-manager");
const TITLE = "Pelorin Desktop";

const children = new Set();
after(() => {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
});

// A private home, data, runtime and report file for one launcher (or for
// several runs of it that share their data).
function makeProfile() {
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

function launch(bin, profile, { args = [], env = {}, cwd } = {}) {
  const child = spawn(bin, args, { env: profile.env(env), cwd: cwd ?? profile.root, stdio: ["ignore", "ignore", "pipe"] });
  children.add(child);
  child.stderrText = "";
  child.stderr.on("data", (d) => (child.stderrText += d));
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return child;
}

async function exitOf(child, timeoutMs = 30000) {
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
function descendants(pid) {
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

function geometry(id) {
  const info = x("xwininfo", "-id", id);
  const num = (label) => Number(info.match(new RegExp(label + ":\\s+(-?\\d+)"))?.[1]);
  return { x: num("Absolute upper-left X"), y: num("Absolute upper-left Y"), width: num("Width"), height: num("Height") };
}

function screen() {
  const info = x("xwininfo", "-root");
  return { width: Number(info.match(/Width:\s+(\d+)/)[1]), height: Number(info.match(/Height:\s+(\d+)/)[1]) };
}

function screenshot(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  execFileSync("import", ["-window", "root", path.join(ARTIFACTS, `desktop-${name}.png`)]);
}

// A loopback server standing for "somewhere else": it records every request.
async function startRemote() {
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

const reportOf = (profile) => profile.lines().find((l) => l.report && !l.report.probeEvent)?.report;

test("the fixture page runs under the policy and reaches the native side both ways", async () => {
  const remote = await startRemote();
  const profile = makeProfile();
  const app = launch(FIXTURE, profile, { env: { PELORIN_FIXTURE_REMOTE_IMAGE: remote.url("/remote.png") } });
  const r = await waitFor("the page's report", () => reportOf(profile));

  // The page's own script, style sheet and logo load; nothing else does.
  assert.equal(r.crashed, undefined, r.stack);
  assert.equal(r.styleApplied, true);
  assert.equal(r.logo, "loaded");
  assert.equal(r.inlineScriptRan, false);
  assert.equal(r.sameOriginFetch, "blocked");
  assert.equal(r.dataImage, "loaded");
  assert.equal(r.remoteImage, "failed");
  assert.deepEqual(remote.hits, [], "the remote image must never be requested");
  assert.deepEqual(r.violations, ["connect-src", "img-src", "script-src-elem"]);

  // Commands: JSON and raw bytes in, results and error texts back unchanged.
  assert.deepEqual(r.echo, { ok: { text: 'héllo ✓ "quoted"', n: 42, list: [1, null, true] } });
  assert.deepEqual(r.bytes, { ok: { hex: "000102feff" } });
  assert.deepEqual(r.unknown, { error: "Command no_such_command not found" });
  assert.deepEqual(r.failure, { error: 'it broke: ünïcode "text"' });
  assert.deepEqual(r.later, { ok: 7 });
  assert.deepEqual(r.notJson, { ok: "400 the arguments of command echo are not JSON" });

  // The page's first status was asked for before its script ran: its first
  // ask took that answer, which came before any of the script's commands;
  // its second ask went to the shell.
  assert.deepEqual(r.statuses[0], { ok: true, text: { asked: 1, commandsBefore: 0 } });
  assert.equal(r.statuses[1].ok, true);
  assert.equal(r.statuses[1].text.asked, 2);
  assert.ok(r.statuses[1].text.commandsBefore > 1, JSON.stringify(r.statuses));

  // Events from a worker thread to every page, and to the main window alone.
  assert.deepEqual(r.event, { hello: "world", n: 1 });
  assert.deepEqual(r.targetedEvent, [1, "two"]);

  // The page could neither open, resize, move nor close its window.
  assert.equal(r.windowOpened, false);
  assert.deepEqual(r.afterCloseAttempt, { ok: { still: "here" } });
  const [id, ...others] = visibleWindows(TITLE);
  assert.ok(id, "the main window is visible");
  assert.deepEqual(others, []);
  const g = geometry(id);
  const s = screen();
  assert.equal(g.width, 460);
  assert.equal(g.height, 640);
  assert.ok(Math.abs(g.x - (s.width - 460) / 2) <= 1 && Math.abs(g.y - (s.height - 640) / 2) <= 1, JSON.stringify({ g, s }));
  screenshot("fixture");

  // The minimum size is announced to the window manager, with no maximum,
  // and holds against a resize from outside.
  const hints = x("xprop", "-id", id, "WM_NORMAL_HINTS");
  assert.match(hints, /minimum size: 420 by 600/);
  assert.doesNotMatch(hints, /maximum size/);
  x("xdotool", "windowsize", id, "200", "200");
  await sleep(500);
  const shrunk = await waitFor("the window to keep its minimum", () => {
    const now = geometry(id);
    return now.width >= 420 && now.height >= 600 && now;
  });
  assert.deepEqual([shrunk.width, shrunk.height], [420, 600]);
  x("xdotool", "windowsize", id, "700", "900");
  await waitFor("the window to grow", () => geometry(id).width === 700 && geometry(id).height === 900);

  // Closing the window hides it; the launcher keeps running.
  execFileSync(CLOSE_WINDOW, [id]);
  await waitFor("the window to hide", () => visibleWindows(TITLE).length === 0);
  await waitFor("the close request", () =>
    profile.lines().some((l) => l.window_event?.kind === "close_requested" && l.window_event.label === "main"));
  assert.equal(app.exitCode, null);

  // A second launch hands over its arguments and directory, ends with 0, and
  // the first shows its one window again.
  const second = launch(FIXTURE, profile, { args: ["--from-test", "a b"], cwd: os.tmpdir() });
  assert.deepEqual(await exitOf(second), { code: 0, signal: null });
  const handed = await waitFor("the hand-over", () => profile.lines().find((l) => l.second_instance));
  assert.deepEqual(handed.second_instance.args.slice(1), ["--from-test", "a b"]);
  assert.equal(handed.second_instance.cwd, fs.realpathSync(os.tmpdir()));
  await waitFor("the window to come back", () => visibleWindows(TITLE).length === 1);
  assert.equal(visibleWindows(TITLE)[0], id);
  assert.equal(profile.lines().filter((l) => l.setup).length, 1, "the second launch set up nothing");

  // The system's request to end is an exit request with code 0.
  app.kill("SIGTERM");
  assert.deepEqual(await exitOf(app), { code: 0, signal: null });
  const runEvents = profile.lines().filter((l) => l.run_event).map((l) => [l.run_event, l.code]);
  assert.deepEqual(runEvents, [["ready", undefined], ["exit_requested", 0], ["exit", 0]]);
  assert.equal(fs.existsSync(profile.socket), false, "the socket goes with the instance");
});

test("local storage persists across a restart, and an exit request's code is the exit status", async () => {
  const profile = makeProfile();
  const first = launch(FIXTURE, profile, { env: { PELORIN_FIXTURE_STORE: "kept value", PELORIN_FIXTURE_EXIT: "0" } });
  assert.deepEqual(await exitOf(first), { code: 0, signal: null }, first.stderrText);
  assert.equal(reportOf(profile).stored, null);

  fs.rmSync(profile.report);
  const second = launch(FIXTURE, profile, { env: { PELORIN_FIXTURE_EXIT: "7" } });
  assert.deepEqual(await exitOf(second), { code: 7, signal: null }, second.stderrText);
  assert.equal(reportOf(profile).stored, "kept value");
});

test("a socket left by a dead instance does not stop the next launch", async () => {
  const profile = makeProfile();
  const crashed = launch(FIXTURE, profile);
  await waitFor("the page's report", () => reportOf(profile));
  crashed.kill("SIGKILL");
  await exitOf(crashed);
  assert.ok(fs.existsSync(profile.socket), "the dead instance left its socket");

  fs.rmSync(profile.report);
  const next = launch(FIXTURE, profile);
  await waitFor("the new instance's page", () => reportOf(profile));
  assert.equal(next.exitCode, null);
  next.kill("SIGTERM");
  assert.deepEqual(await exitOf(next), { code: 0, signal: null });
});

// Whatever holds the single-instance paths, two launches never make two
// launchers: each ends with the reason, or the second is handed to the first.
test("two launches never run as two instances, whatever the socket's and the lock's paths hold", async () => {
  const lockOf = (profile) => profile.socket.replace(/\.sock$/, ".lock");
  const refused = [
    ["a directory at the socket path", (p) => fs.mkdirSync(p.socket), /is a directory, not the single-instance socket/],
    ["a regular file at the socket path", (p) => fs.writeFileSync(p.socket, "kept"), /is a regular file, not the/],
    ["a symbolic link at the lock path", (p) => fs.symlinkSync(path.join(p.root, "elsewhere"), lockOf(p)),
      /is a symbolic link, not the single-instance lock file/],
  ];
  for (const [name, prepare, reason] of refused) {
    const profile = makeProfile();
    prepare(profile);
    const launches = [launch(FIXTURE, profile), launch(FIXTURE, profile)];
    for (const l of launches) {
      assert.deepEqual(await exitOf(l), { code: 1, signal: null }, `${name}: ${l.stderrText}`);
      assert.match(l.stderrText, new RegExp("^cannot start Pelorin Desktop: .*" + reason.source, "m"), name);
    }
    assert.equal(profile.lines().filter((l) => l.setup).length, 0, `${name}: nothing was set up`);
  }

  // No runtime directory and a long home: the socket's path is too long for
  // an address, and still holds one instance.
  const profile = makeProfile();
  const data = path.join(profile.root, "h".repeat(100), "data");
  fs.mkdirSync(data, { recursive: true });
  const env = { XDG_RUNTIME_DIR: undefined, XDG_DATA_HOME: data };
  const first = launch(FIXTURE, profile, { env });
  await waitFor("the page's report", () => reportOf(profile));
  const second = launch(FIXTURE, profile, { env, args: ["--long"] });
  assert.deepEqual(await exitOf(second), { code: 0, signal: null }, second.stderrText);
  await waitFor("the hand-over", () => profile.lines().find((l) => l.second_instance?.args.includes("--long")));
  assert.equal(profile.lines().filter((l) => l.setup).length, 1);
  first.kill("SIGTERM");
  assert.deepEqual(await exitOf(first), { code: 0, signal: null }, first.stderrText);
});

test("a launch facing a stopped instance ends within its limit", async () => {
  const profile = makeProfile();
  const app = launch(FIXTURE, profile);
  await waitFor("the page's report", () => reportOf(profile));
  app.kill("SIGSTOP");
  try {
    const started = Date.now();
    const second = launch(FIXTURE, profile);
    assert.deepEqual(await exitOf(second), { code: 1, signal: null }, second.stderrText);
    assert.ok(Date.now() - started < 25000, `took ${Date.now() - started} ms`);
    assert.match(second.stderrText,
      new RegExp(`^cannot start Pelorin Desktop: the running instance \\(process ${app.pid}\\) did not answer within 10 s`, "m"));
    assert.equal(profile.lines().filter((l) => l.setup).length, 1);
  } finally {
    app.kill("SIGCONT");
  }
  app.kill("SIGTERM");
  assert.deepEqual(await exitOf(app), { code: 0, signal: null }, app.stderrText);
});

test("other web views can neither call commands nor hear events", async () => {
  const remote = await startRemote();
  const profile = makeProfile();
  const app = launch(FIXTURE, profile, { env: { PELORIN_FIXTURE_SECOND_WINDOW: remote.url("/second.html") } });
  const r = await waitFor("the page's report", () => reportOf(profile));
  assert.deepEqual(r.secondWindow, { ok: null });
  const result = await waitFor("the second window's attempt", () => remote.hits.find((h) => h.startsWith("/result")));
  assert.doesNotMatch(decodeURIComponent(result), /^\/result\?value=200/);
  const events = await waitFor("the second window's request for events", () =>
    remote.hits.find((h) => h.startsWith("/poll-result")),
  );
  assert.doesNotMatch(decodeURIComponent(events), /^\/poll-result\?value=2\d\d/);
  // Nor is it given the call that sends commands as messages.
  assert.equal(
    await waitFor("the second window's look for the message call", () =>
      remote.hits.find((h) => h.startsWith("/message-call")),
    ),
    "/message-call?value=undefined",
  );

  // Only the main page's own commands reached the handler.
  const invoked = profile.lines().filter((l) => l.invoke).map((l) => l.invoke);
  assert.equal(invoked.filter((n) => n === "echo").length, 2, invoked.join(","));

  // An event to every web view reaches the main page only.
  const trigger = launch(FIXTURE, profile, { args: ["--emit"] });
  assert.deepEqual(await exitOf(trigger), { code: 0, signal: null });
  const probe = await waitFor("the main page's event", () => profile.lines().find((l) => l.report?.probeEvent));
  assert.deepEqual(probe.report.probeEvent, { from: "second launch" });
  await sleep(500);
  assert.deepEqual(remote.hits.filter((h) => h.startsWith("/event")), []);
  screenshot("two-windows");

  app.kill("SIGTERM");
  assert.deepEqual(await exitOf(app), { code: 0, signal: null });
});

// The web processes below a launcher.
function webProcesses(root) {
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

// What the web processes below a launcher have mapped (their /proc maps).
const webProcessMaps = (root) =>
  webProcesses(root)
    .map((pid) => fs.readFileSync(`/proc/${pid}/maps`, "utf8"))
    .join("");

// What the engine's library at `file` exports (nm's defined dynamic symbols),
// read once a file.
const exportsRead = new Map();
function engineExports(file) {
  if (!exportsRead.has(file))
    exportsRead.set(file, execFileSync("nm", ["-D", "--defined-only", file], { encoding: "utf8", maxBuffer: 64 << 20 }));
  return exportsRead.get(file);
}

// A double that the engine's library exports, as a running process holds it:
// read from the process's memory at the library's base plus the symbol's
// address in the file.
function engineDouble(pid, symbol) {
  const first = fs
    .readFileSync(`/proc/${pid}/maps`, "utf8")
    .split("\n")
    .map((line) => line.split(/\s+/))
    .find((f) => /\/libjavascriptcoregtk-4\.1\.so[.\d]*$/.test(f[5] ?? "") && /^0+$/.test(f[2]));
  assert.ok(first, `process ${pid} maps the engine's library`);
  const at = engineExports(first[5]).match(new RegExp(`^([0-9a-f]+) [DB] ${symbol}$`, "m"))?.[1];
  assert.ok(at, `the engine's library exports ${symbol} as data`);
  const fd = fs.openSync(`/proc/${pid}/mem`, "r");
  try {
    const value = Buffer.alloc(8);
    assert.equal(fs.readSync(fd, value, 0, 8, BigInt(`0x${first[0].split("-")[0]}`) + BigInt(`0x${at}`)), 8);
    return value.readDoubleLE(0);
  } finally {
    fs.closeSync(fd);
  }
}
const SCAVENGE_PERIOD = "pas_scavenger_period_in_milliseconds";

// More events than the page may have on its way at once, sent by a second
// launch: every one arrives, in order, only if every batch is acknowledged;
// and every batch came the one way (`via`: "extension" or "script").
async function manyEventsArrive(bin, profile, via) {
  const n = 50000;
  const trigger = launch(bin, profile, { args: [`--emit-many=${n}`] });
  assert.deepEqual(await exitOf(trigger), { code: 0, signal: null });
  const got = await waitFor("the last of many events", () => profile.lines().find((l) => l.report?.probeEvent?.many));
  const { batches, ...seen } = got.report.probeEvent;
  assert.deepEqual(seen, { many: n, last: n - 1 });
  const other = via === "extension" ? "script" : "extension";
  assert.ok(batches[via] > 1, `batches came ${JSON.stringify(batches)}`);
  assert.equal(batches[other], 0, `batches came ${JSON.stringify(batches)}`);
}

test("the page extension runs in its web process and finds the engine's collector; without it, events still arrive", async () => {
  const extension = "libpelorin-page-events.so";
  const profile = makeProfile();
  const app = launch(FIXTURE, profile);
  await waitFor("the page's report", () => reportOf(profile));
  const maps = webProcessMaps(app.pid);
  assert.match(maps, new RegExp(extension.replaceAll(".", "\\.")));
  // The engine the panel's process runs on exports the collector that the
  // extension looks up, and the extension found it and every option it
  // raises: it says nothing. An engine update that drops either fails here.
  const engine = maps.match(/\/\S*libjavascriptcoregtk-4\.1\.so[.\d]*/)?.[0];
  assert.ok(engine, "the engine library is mapped");
  assert.match(engineExports(engine), / T JSSynchronousGarbageCollectForDebugging$/m);
  assert.doesNotMatch(app.stderrText, /page extension:/);
  // The heap scavengers of the launcher and of the panel's process go round
  // less often than the engine's own pace, which they said nothing against.
  assert.doesNotMatch(app.stderrText, new RegExp(SCAVENGE_PERIOD));
  for (const pid of [app.pid, ...webProcesses(app.pid)]) assert.equal(engineDouble(pid, SCAVENGE_PERIOD), 2500, `${pid}`);
  // The extension reads each batch from its channel and says it has come.
  await manyEventsArrive(FIXTURE, profile, "extension");
  app.kill("SIGTERM");
  assert.deepEqual(await exitOf(app), { code: 0, signal: null });

  // A copy of the fixture launcher in a folder of its own, without
  // web-extensions/: the shell hands the page its batches as scripts.
  const bare = fs.mkdtempSync(path.join(os.tmpdir(), "pelorin-no-extension-"));
  after(() => fs.rmSync(bare, { recursive: true, force: true }));
  const bin = path.join(bare, path.basename(FIXTURE));
  fs.copyFileSync(FIXTURE, bin);
  fs.chmodSync(bin, 0o755);
  const alone = makeProfile();
  const copy = launch(bin, alone);
  await waitFor("the copy's report", () => reportOf(alone));
  assert.doesNotMatch(webProcessMaps(copy.pid), new RegExp(extension.replaceAll(".", "\\.")));
  const trigger = launch(bin, alone, { args: ["--emit"] });
  assert.deepEqual(await exitOf(trigger), { code: 0, signal: null });
  const probe = await waitFor("the page's event", () => alone.lines().find((l) => l.report?.probeEvent));
  assert.deepEqual(probe.report.probeEvent, { from: "second launch" });
  // The page says each batch has come.
  await manyEventsArrive(bin, alone, "script");
  copy.kill("SIGTERM");
  assert.deepEqual(await exitOf(copy), { code: 0, signal: null });
});

test("the panel's web process warms its functions up longer than another window's", async () => {
  const remote = await startRemote();
  const profile = makeProfile();
  // The engine reports every function its first compiler takes.
  const app = launch(FIXTURE, profile, {
    env: { PELORIN_FIXTURE_SECOND_WINDOW: remote.url("/warm.html"), JSC_reportBaselineCompileTimes: "true" },
  });
  await waitFor("the page's report", () => reportOf(profile));
  await waitFor("the other window's function compiled", () => app.stderrText.includes("Optimized warmInOtherPage"));
  assert.doesNotMatch(app.stderrText, /Optimized warmInPanel/);
  // Nor does the other window's process pace its heap's scavenger.
  const [other, panel, ...more] = webProcesses(app.pid)
    .map((pid) => engineDouble(pid, SCAVENGE_PERIOD))
    .sort((a, b) => a - b);
  assert.deepEqual(more, []);
  assert.equal(panel, 2500);
  assert.ok(other > 0 && other < 2500, `the other window's process goes round every ${other} ms`);
  app.kill("SIGTERM");
  assert.deepEqual(await exitOf(app), { code: 0, signal: null });
});

test("a web process killed three times in a row: two reloads, then an error page whose button loads the panel", async () => {
  const profile = makeProfile();
  const app = launch(FIXTURE, profile);
  // The fixture page reports once every time it loads.
  const loads = () => profile.lines().filter((l) => l.report && !l.report.probeEvent).length;
  const killWebProcesses = () => {
    const pids = webProcesses(app.pid);
    assert.ok(pids.length > 0, "the page has a web process");
    for (const pid of pids) process.kill(pid, "SIGKILL");
    return pids;
  };
  await waitFor("the page's report", () => loads() === 1);
  for (const expected of [2, 3]) {
    killWebProcesses();
    await waitFor(`the reload to report (load ${expected})`, () => loads() === expected);
  }
  const killed = killWebProcesses();
  await waitFor("the error page", () => app.stderrText.includes("showing an error page"));
  // The error page has a process of its own, and the panel did not load.
  await waitFor("the error page's process", () => webProcesses(app.pid).some((pid) => !killed.includes(pid)));
  await sleep(1000);
  assert.equal(loads(), 3);
  assert.equal((app.stderrText.match(/reloading the page/g) ?? []).length, 2, app.stderrText);
  const [id] = visibleWindows(TITLE);
  await waitFor("the error page to paint", () => colours(id) > 2);
  screenshot("page-ended");

  // Its button, in the middle of the window, loads the panel again.
  const g = geometry(id);
  await waitFor("the panel to load again", () => {
    x("xdotool", "mousemove", String(g.x + g.width / 2), String(g.y + g.height / 2), "click", "1");
    return loads() === 4;
  });
  assert.equal(app.exitCode, null);
  app.kill("SIGTERM");
  assert.deepEqual(await exitOf(app), { code: 0, signal: null });
});

// The fixture page's web process killed `kills` times in a row, 1.5 s
// apart: the page reloads twice, the third end shows the error page, the
// fourth and fifth end the error page's own process, which shows it again,
// and past that the window is left without a page. Whatever the window
// shows then, `by` brings the panel back, and the panel answers an event
// from a later launch.
const RECOVERIES = [
  { kills: 1, by: "second launch" },
  { kills: 3, by: "click" },
  { kills: 3, by: "second launch" },
  { kills: 4, by: "click" },
  { kills: 4, by: "second launch" },
  { kills: 4, by: "press on F5" },
  { kills: 6, by: "click" },
  { kills: 6, by: "second launch" },
];
for (const { kills, by } of RECOVERIES)
  test(`after ${kills} end(s) of the panel's web process, a ${by} brings the panel back`, async () => {
    const profile = makeProfile();
    const app = launch(FIXTURE, profile);
    const loads = () => profile.lines().filter((l) => l.report && !l.report.probeEvent).length;
    await waitFor("the page's report", () => loads() === 1);
    const [id] = visibleWindows(TITLE);
    for (let kill = 1; kill <= kills; kill++) {
      const pids = webProcesses(app.pid);
      assert.ok(pids.length > 0, `the page has a web process before kill ${kill}`);
      for (const pid of pids) process.kill(pid, "SIGKILL");
      if (kill <= 2) await waitFor(`the reload after kill ${kill}`, () => loads() === kill + 1);
      if (kill === 3) {
        await waitFor("the error page", () => app.stderrText.includes("showing an error page"));
        await waitFor("the error page's process", () => webProcesses(app.pid).some((p) => !pids.includes(p)));
      }
      await sleep(1500);
    }
    // The error page's process is replaced while it keeps ending only a few
    // times: until then the window is not left blank.
    if (kills <= 5) await waitFor("the window to paint", () => colours(id) > 2);
    else await waitFor("the window left without a page", () => app.stderrText.includes("loads again when the user asks"));
    const before = loads();
    const expected = kills >= 3 ? before + 1 : before;
    if (by === "click") {
      const g = geometry(id);
      await waitFor("the panel to load again", () => {
        x("xdotool", "mousemove", String(g.x + g.width / 2), String(g.y + g.height / 2), "click", "1");
        return loads() === expected;
      });
    } else if (by === "press on F5") {
      x("xdotool", "windowfocus", "--sync", id);
      x("xdotool", "key", "--clearmodifiers", "F5");
      await waitFor("the panel to load again", () => loads() === expected);
    } else {
      assert.deepEqual(await exitOf(launch(FIXTURE, profile)), { code: 0, signal: null });
      await waitFor("the panel to be up", () => loads() === expected);
    }
    // The panel is the page now, and answers.
    assert.deepEqual(await exitOf(launch(FIXTURE, profile, { args: ["--emit"] })), { code: 0, signal: null });
    const probe = await waitFor("the panel's answer", () => profile.lines().find((l) => l.report?.probeEvent));
    assert.deepEqual(probe.report.probeEvent, { from: "second launch" });
    assert.equal(loads(), expected);
    await waitFor("the panel to paint", () => colours(id) > 2);
    screenshot(`recovered-${kills}-${by.replaceAll(" ", "-")}`);
    app.kill("SIGTERM");
    assert.deepEqual(await exitOf(app), { code: 0, signal: null });
  });

test("an embedded frame's load never reaches the opener; the user's click does", async () => {
  const remote = await startRemote();
  const profile = makeProfile();
  const opener = installRecordingHandler(profile);
  const app = launch(FIXTURE, profile, { env: { PELORIN_FIXTURE_SECOND_WINDOW: remote.url("/framed.html") } });
  const navigations = () => profile.lines().filter((l) => l.navigation).map((l) => l.navigation);
  const frame = await waitFor("the frame's navigation", () => navigations().find((n) => n.url.endsWith("/inner.html")));
  assert.equal(frame.by_user, false);
  await sleep(1000);
  assert.equal(fs.existsSync(opener.log), false, "the frame's address went to the opener");

  // A click on the page's own link is the user's: it goes to the opener.
  const second = await waitFor("the second window", () => visibleWindows("Fixture second window")[0]);
  x("xdotool", "mousemove", "--window", second, "40", "40", "click", "1");
  const clicked = await waitFor("the click's navigation", () => navigations().find((n) => n.url.endsWith("/clicked")));
  assert.equal(clicked.by_user, true);
  const opened = await waitFor("the opener's run", () => fs.existsSync(opener.log) && fs.readFileSync(opener.log, "utf8"));
  assert.deepEqual(opened.split("\n").filter(Boolean), [clicked.url]);

  app.kill("SIGTERM");
  assert.deepEqual(await exitOf(app), { code: 0, signal: null });
});

// Makes a recording program the profile's default handler of web links,
// text files and folders.
function installRecordingHandler(profile) {
  const log = path.join(profile.root, "opened.log");
  const bin = path.join(profile.root, "record-open");
  fs.writeFileSync(bin, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${log}'; done\n`, { mode: 0o755 });
  const apps = path.join(profile.root, "data", "applications");
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, "record-open.desktop"),
    `[Desktop Entry]\nType=Application\nName=Record\nExec=${bin} %u\nMimeType=x-scheme-handler/http;text/plain;inode/directory;\n`);
  fs.writeFileSync(path.join(profile.root, "config", "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=record-open.desktop\ntext/plain=record-open.desktop\ninode/directory=record-open.desktop\n");
  return { log };
}

// Runs fn with a WebDriver session on `binary`'s main window (test builds let
// WebKitWebDriver drive it), then checks that ending the session ended the
// launcher. `env` is added to the launcher's environment.
async function withDriver(profile, binary, fn, env = {}) {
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

// The page's side of a command, as the panel sends it; answers "<status> <body>".
const INVOKE = `const done = arguments[arguments.length - 1];
  fetch("ipc://localhost/" + arguments[0], { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(arguments[1]) })
    .then(async (r) => done(r.status + " " + (await r.text())), (e) => done("error " + e));`;

// The same through the page extension's message call; answers "<ok> <text>".
const INVOKE_MESSAGE = `const done = arguments[arguments.length - 1];
  if (typeof window.__pelorinInvoke !== "function") done("no message call");
  else window.__pelorinInvoke(arguments[0], JSON.stringify(arguments[1]), (ok, text) => done(ok + " " + text));`;

test("WebKitWebDriver drives the main window of the test build, and the opener reaches the desktop", async () => {
  const profile = makeProfile();
  const opener = installRecordingHandler(profile);
  await withDriver(profile, FIXTURE, async ({ call, s, run, runAsync }) => {
    assert.equal(await call("GET", `${s}/title`), TITLE);
    assert.equal(await call("GET", `${s}/url`), "pelorin://app/index.html");
    await waitFor("the page to finish", async () => (await run("return document.getElementById('state').textContent")) === "done");
    assert.equal(await runAsync(INVOKE, "echo", { via: "driver" }), '200 {"via":"driver"}');
    // Commands as messages: the same handler, the same answers and errors.
    assert.equal(await runAsync(INVOKE_MESSAGE, "echo", { via: "message" }), 'true {"via":"message"}');
    assert.equal(await runAsync(INVOKE_MESSAGE, "no_such_command", {}), "false Command no_such_command not found");
    // An error text that is not UTF-8 arrives with its faulty byte replaced.
    assert.equal(await runAsync(INVOKE_MESSAGE, "fail", { hex: "41ff42" }), "false A\uFFFDB");

    // URLs, files and folders go to the desktop's default handlers; with no
    // file manager on the bus, revealing a file opens its folder.
    const file = path.join(profile.root, "home", "notes file.txt");
    fs.writeFileSync(file, "notes");
    assert.equal(await runAsync(INVOKE, "open_url", { url: "http://127.0.0.1:9/page?x=1" }), "200 null");
    assert.equal(await runAsync(INVOKE, "open_path", { path: file }), "200 null");
    assert.equal(await runAsync(INVOKE, "reveal_path", { path: file }), "200 null");
    assert.match(await runAsync(INVOKE, "open_path", { path: "relative/path" }), /^400 not an absolute path/);
    const opened = await waitFor("the handler's three runs", () => {
      const lines = fs.existsSync(opener.log) ? fs.readFileSync(opener.log, "utf8").split("\n").filter(Boolean) : [];
      return lines.length >= 3 && lines;
    });
    // (Local files reach the handler as paths.)
    assert.deepEqual(opened, ["http://127.0.0.1:9/page?x=1", file, path.dirname(file)]);

    // With a file manager on the bus, it is asked to show the file itself.
    const shown = path.join(profile.root, "shown.log");
    const manager = spawn(FAKE_FILE_MANAGER, [shown], { env: profile.env(), stdio: "ignore" });
    children.add(manager);
    try {
      await waitFor("the file manager on the bus", () =>
        gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
          "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.FileManager1").includes("true"));
      assert.equal(await runAsync(INVOKE, "reveal_path", { path: file }), "200 null");
      assert.equal(fs.readFileSync(shown, "utf8"), "file://" + encodeURI(file) + "\n");
      assert.equal(fs.readFileSync(opener.log, "utf8").split("\n").filter(Boolean).length, 3, "no folder was opened");
    } finally {
      manager.kill("SIGTERM");
    }
  });
});

test("the launcher shows the embedded panel with its own script, style sheet and logo", async () => {
  const profile = makeProfile();
  await withDriver(profile, LAUNCHER, async ({ call, s, run }) => {
    assert.equal(await call("GET", `${s}/url`), "pelorin://app/index.html");
    await waitFor("the panel to mount and its images to load", () =>
      run(`const imgs = [...document.images];
           return document.getElementById("root").children.length > 0 && imgs.length > 0 &&
                  imgs.every((i) => i.complete && i.naturalWidth > 0);`));
    const facts = await run(`return {
      scripts: [...document.scripts].map((e) => e.src),
      rules: [...document.styleSheets].map((sheet) => sheet.cssRules.length),
      logo: [...document.images].map((i) => new URL(i.src).pathname).find((p) => p.startsWith("/assets/logo-")),
    };`);
    assert.equal(facts.scripts.length, 1);
    assert.match(facts.scripts[0], /^pelorin:\/\/app\/assets\/index-[\w-]+\.js$/);
    assert.ok(facts.rules.length === 1 && facts.rules[0] > 0, JSON.stringify(facts.rules));
    assert.ok(facts.logo, "the header shows the logo");
    const id = visibleWindows(TITLE)[0];
    await waitFor("the panel on screen", () => colours(id) > 8);
    screenshot("launcher-panel");
  });
});

// A server on a loopback port that takes every connection and drips its
// answer a byte at a time, slower than the health probe waits.
async function startDrippingServer() {
  const server = net.createServer((socket) => {
    server.probes++;
    const answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    let sent = 0;
    const timer = setInterval(() => {
      if (sent >= answer.length || socket.destroyed) {
        clearInterval(timer);
        socket.destroy();
        return;
      }
      socket.write(answer[sent++]);
    }, 300);
    socket.on("error", () => {});
    socket.on("close", () => clearInterval(timer));
  });
  server.probes = 0;
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}

test("a server that drips its health answer never holds up the window's main loop", async () => {
  const drip = await startDrippingServer();
  const port = drip.address().port;
  const profile = makeProfile();
  const instance = path.join(profile.root, "home", "pelorin", "instances", "desktop");
  fs.mkdirSync(instance, { recursive: true });
  fs.writeFileSync(path.join(instance, ".plctl-managed"), "");
  fs.writeFileSync(path.join(instance, "deployment.yaml"), `port: ${port}\nendpoint: http://127.0.0.1:${port}\ncore_version: 1.0.0\n`);
  const app = launch(LAUNCHER, profile);
  try {
    const id = await waitFor("the launcher's window", () => visibleWindows(TITLE)[0]);
    await waitFor("the panel on screen", () => colours(id) > 8);
    // The panel polls every 2 s; each poll's probe waits 2 s on this server.
    await waitFor("the panel's polls to reach the server", () => drip.probes >= 2, 20000);
    const before = drip.probes;
    // Run without blocking this process: the server above keeps dripping.
    const beat = JSON.parse((await promisify(execFile)(PING_WINDOW, [id, "6000"], { encoding: "utf8" })).stdout);
    assert.ok(drip.probes >= before + 2, `probes during the heartbeat: ${drip.probes - before}`);
    assert.equal(beat.timeouts, 0);
    assert.ok(beat.pings > 50, JSON.stringify(beat));
    assert.ok(beat.max_ms <= 100, `the main loop answered a ping after ${beat.max_ms} ms`);
  } finally {
    app.kill("SIGTERM");
    await exitOf(app);
    drip.close();
  }
});

const PLCTL = path.join(BUILD, "plctl");

// Whether something accepts connections on a loopback port.
function accepts(port) {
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
function stopServer(profile, dir) {
  let out;
  try {
    out = execFileSync(PLCTL, ["stop", "--dir", dir, "--output", "json"], { env: profile.env(), encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  } catch (e) {
    out = e.stdout;
  }
  return JSON.parse(out);
}

// A picture of one window, after the page has drawn two more frames.
async function windowShot(id, runAsync, name) {
  await runAsync("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
  const dir = path.join(ARTIFACTS, "desktop");
  fs.mkdirSync(dir, { recursive: true });
  execFileSync("import", ["-window", id, path.join(dir, `${name}.png`)]);
}

// What the panel shows: the phase on its root, which cards are there, the
// install steps' states and the status card's text.
const PANEL = `const q = (t) => document.querySelector('[data-testid="' + t + '"]');
  return {
    phase: q("panel")?.dataset.phase ?? null,
    cards: [...document.querySelectorAll('[data-testid^="card-"]')].map((e) => e.dataset.testid),
    steps: [...document.querySelectorAll('[data-testid="card-installing"] [data-testid="step-row"]')].map((e) => e.dataset.state),
    statusText: q("card-status")?.textContent ?? "",
  };`;

test("a fresh launcher installs the server from the welcome card and shows it running", async () => {
  const profile = makeProfile();
  const instance = path.join(profile.root, "home", "pelorin", "instances", "desktop");
  let server = null;
  try {
    // Each progress line of the stand-in comes 400 ms after the one before,
    // so the checklist stays on screen for several seconds.
    await withDriver(profile, LAUNCHER, async ({ call, s, run, runAsync }) => {
      const id = await waitFor("the launcher's window", () => visibleWindows(TITLE)[0]);
      const welcome = await waitFor("the welcome card", async () => {
        const p = await run(PANEL);
        return p.phase === "not_installed" && p;
      });
      assert.deepEqual(welcome.cards, ["card-welcome"]);
      assert.equal(fs.existsSync(path.join(instance, "deployment.yaml")), false);
      await waitFor("the panel on screen", () => colours(id) > 8);
      await windowShot(id, runAsync, "welcome");

      const found = await call("POST", `${s}/element`, { using: "css selector", value: '[data-testid="install-button"]' });
      const element = Object.values(found ?? {})[0];
      assert.ok(typeof element === "string", JSON.stringify(found));
      assert.equal(await call("POST", `${s}/element/${element}/click`, {}), null);

      const installing = await waitFor("a finished install step", async () => {
        const p = await run(PANEL);
        return p.steps.includes("done") && p;
      });
      assert.equal(installing.phase, "installing");
      assert.deepEqual(installing.cards, ["card-installing"]);
      // Finished steps first, then the one under way, then the rest.
      assert.match(installing.steps.join(" "), /^(done )+active( todo)*$/);
      await windowShot(id, runAsync, "installing");
      const shown = await run(PANEL);
      assert.equal(shown.phase, "installing", "the install was still under way when the picture was taken");

      const running = await waitFor("the running card", async () => {
        const p = await run(PANEL);
        return p.phase === "running" && p.cards.includes("card-status") && p;
      }, 60000);
      assert.deepEqual(running.cards, ["card-status"]);
      const record = fs.readFileSync(path.join(instance, "deployment.yaml"), "utf8");
      const port = Number(record.match(/^port:\s*(\d+)\s*$/m)?.[1]);
      assert.ok(port >= 5300 && port <= 5499, record);
      assert.ok(running.statusText.includes(`127.0.0.1:${port}`), running.statusText);
      assert.equal((await fetch(`http://127.0.0.1:${port}/healthz`)).status, 200);
      const pid = Number(fs.readFileSync(path.join(instance, "pelorin.pid"), "utf8"));
      assert.match(fs.readFileSync(`/proc/${pid}/cmdline`, "utf8"), /pelorin-standin-server\0/);
      server = { pid, port };
      await windowShot(id, runAsync, "running");
    }, { PLCTL_STANDIN_SLOW_MS: "400" });

    // The launcher has ended; its server is stopped through the control tool.
    assert.ok(server, "the server was running");
    assert.deepEqual(stopServer(profile, instance), { ok: true, data: { was_running: true }, error: null });
    assert.equal(alive(server.pid), false);
    assert.equal(await accepts(server.port), false);
    assert.equal(fs.existsSync(path.join(instance, "pelorin.pid")), false);
  } finally {
    // Whatever failed above, no server is left behind.
    if (fs.existsSync(path.join(instance, "pelorin.pid"))) stopServer(profile, instance);
  }
});

// Two strings of code text with the narrowest and the widest Latin letters,
// drawn with the panel's monospace style (a copy of the install path's span),
// and the same with the bare monospace names of the platforms.
const MONO_WIDTHS = `const host = document.querySelector('[data-testid="install-hint"] .font-mono');
  const width = (text, family) => {
    const probe = host.cloneNode(false);
    probe.textContent = text;
    if (family) probe.style.fontFamily = family;
    host.parentElement.append(probe);
    const w = probe.getBoundingClientRect().width;
    probe.remove();
    return w;
  };
  const platform = "ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, monospace";
  return {
    lang: document.documentElement.lang,
    narrow: width("iiiiiiiiiiiiiiii"), wide: width("MMMMMMMMMMMMMMMM"),
    platformNarrow: width("iiiiiiiiiiiiiiii", platform), platformWide: width("MMMMMMMMMMMMMMMM", platform),
  };`;

test("under a Chinese locale the panel's code text stays monospaced, in both themes", async (t) => {
  const profile = makeProfile();
  await withDriver(profile, LAUNCHER, async ({ run, runAsync }) => {
    const id = await waitFor("the launcher's window", () => visibleWindows(TITLE)[0]);
    const welcome = async () => (await run(PANEL)).phase === "not_installed";
    await waitFor("the welcome card", welcome);
    // The panel takes its language from the web view; make sure it is Chinese.
    if ((await run("return document.documentElement.lang")) !== "zh-Hans") {
      await run("localStorage.setItem('pelorin-desktop.language', 'zh-Hans'); location.reload();");
      await waitFor("the Chinese welcome card", async () =>
        (await run("return document.documentElement.lang")) === "zh-Hans" && welcome());
    }
    for (const theme of ["light", "dark"]) {
      if (theme === "dark") {
        await run("localStorage.setItem('pelorin-desktop.theme', 'dark'); location.reload();");
        await waitFor("the dark welcome card", async () =>
          (await run("return document.documentElement.dataset.theme ?? null")) === "dark" && welcome());
      }
      const m = await run(MONO_WIDTHS);
      t.diagnostic(`${theme}: ${JSON.stringify(m)}`);
      assert.equal(m.lang, "zh-Hans");
      assert.ok(m.narrow > 0 && Math.abs(m.narrow - m.wide) < 0.5, JSON.stringify(m));
      await waitFor("the panel on screen", () => colours(id) > 8);
      await windowShot(id, runAsync, `zh-CN-welcome-${theme}`);
    }
  }, { LANG: "zh_CN.UTF-8", LANGUAGE: "zh_CN:zh" });
});

// The interface face the panel names first for its language, and the width
// of the welcome card's title drawn in the body's font and in that face alone.
const SANS_FACE = `const title = document.querySelector('h2, h1');
  const width = (family) => {
    const probe = document.createElement("span");
    probe.textContent = title.textContent;
    if (family) probe.style.fontFamily = family;
    document.body.append(probe);
    const w = probe.getBoundingClientRect().width;
    probe.remove();
    return w;
  };
  const face = getComputedStyle(document.documentElement).getPropertyValue("--font-sans-platform").trim();
  return { lang: document.documentElement.lang, face, body: width(""), alone: width(face), generic: width("sans-serif") };`;

test("in every script's language the panel draws its text in a face the system has, named first", async (t) => {
  // A face the system lacks costs the engine a font lookup for every size and
  // weight the page draws; the panel names first the face it uses.
  const profile = makeProfile();
  await withDriver(profile, LAUNCHER, async ({ run }) => {
    await waitFor("the launcher's window", () => visibleWindows(TITLE)[0]);
    const welcome = async () => (await run(PANEL)).phase === "not_installed";
    await waitFor("the welcome card", welcome);
    for (const lang of ["en", "ru", "zh-Hans", "zh-Hant", "ja", "th"]) {
      await run(`localStorage.setItem('pelorin-desktop.language', '${lang}'); location.reload();`);
      await waitFor(`the ${lang} welcome card`, async () =>
        (await run("return document.documentElement.lang")) === lang && welcome());
      const m = await run(SANS_FACE);
      t.diagnostic(JSON.stringify(m));
      const family = m.face.replace(/^['"]|['"]$/g, "");
      const installed = execFileSync("fc-list", [`${family}:`, "family"], { encoding: "utf8" });
      assert.ok(installed.split("\n").some((l) => l.split(",").includes(family)), `${family} is not installed`);
      assert.ok(m.body > 0 && Math.abs(m.body - m.alone) < 0.01, JSON.stringify(m));
    }
  }, { LANG: "C.UTF-8", LANGUAGE: "" });
});

test("the launcher opens its window centred and stays the only instance", async () => {
  const profile = makeProfile();
  const app = launch(LAUNCHER, profile);
  const id = await waitFor("the launcher's window", () => visibleWindows(TITLE)[0]);
  const g = geometry(id);
  const s = screen();
  assert.deepEqual([g.width, g.height], [460, 640]);
  assert.ok(Math.abs(g.x - (s.width - 460) / 2) <= 1 && Math.abs(g.y - (s.height - 640) / 2) <= 1);
  await waitFor("the panel's first paint", () => colours(id) > 8);
  screenshot("launcher");

  const second = launch(LAUNCHER, profile);
  assert.deepEqual(await exitOf(second), { code: 0, signal: null }, second.stderrText);
  await sleep(500);
  assert.deepEqual(visibleWindows(TITLE), [id]);
  assert.equal(app.exitCode, null);

  app.kill("SIGTERM");
  assert.deepEqual(await exitOf(app), { code: 0, signal: null }, app.stderrText);
});

test("without a display the launcher says why it cannot be built", async () => {
  const profile = makeProfile();
  const app = launch(LAUNCHER, profile, { env: { DISPLAY: "", WAYLAND_DISPLAY: "" } });
  const { code } = await exitOf(app);
  assert.equal(code, 101);
  assert.match(app.stderrText, /^error while building Pelorin Desktop: cannot open the display$/m);
  assert.equal(fs.existsSync(profile.socket), false, "the failed launch leaves no socket behind");
});

// The session bus, through gdbus.
function gdbus(...args) {
  return x("gdbus", "call", "--session", ...args);
}

// The bus name and object of the launcher's status notifier item.
function findTrayItem() {
  const names = [...gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
    "--method", "org.freedesktop.DBus.ListNames").matchAll(/'(:[\d.]+)'/g)].map((m) => m[1]);
  for (const name of names) {
    const tree = x("gdbus", "introspect", "--session", "--dest", name, "--object-path", "/org/ayatana/NotificationItem");
    const node = tree.match(/node (app_pelorin_desktop\w*)/);
    if (node) return { name, path: `/org/ayatana/NotificationItem/${node[1]}` };
  }
  return null;
}

function trayProperty(item, prop) {
  return gdbus("--dest", item.name, "--object-path", item.path, "--method", "org.freedesktop.DBus.Properties.Get",
    "org.kde.StatusNotifierItem", prop);
}

// The menu as [id, label] pairs, with "-" for a separator.
function trayMenu(item) {
  const menu = trayProperty(item, "Menu").match(/'(\/[^']+)'/)[1];
  const layout = gdbus("--dest", item.name, "--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout",
    "--", "0", "-1", "@as []");
  const entries = [...layout.matchAll(/<\((\d+), \{([^}]*)\}/g)].map(([, id, props]) =>
    /'type': <'separator'>/.test(props) ? [Number(id), "-"] : [Number(id), props.match(/'label': <'([^']*)'>/)?.[1]]);
  return { menu, entries };
}

test("the tray icon is published with its menu, and a click reaches the launcher", async () => {
  const profile = makeProfile();
  const app = launch(FIXTURE, profile);
  await waitFor("the page's report", () => reportOf(profile));
  const item = await waitFor("the tray icon on the bus", () => findTrayItem());

  assert.match(trayProperty(item, "Title"), /'Pelorin'/);
  const icon = trayProperty(item, "IconName").match(/'(\/[^']+)'/)[1];
  assert.equal(execFileSync("identify", ["-format", "%m %wx%h", icon], { encoding: "utf8" }), "PNG 32x32");

  const { menu, entries } = trayMenu(item);
  assert.deepEqual(entries.map(([, label]) => label), ["Open control panel", "-", "Quit"]);
  const quit = entries.find(([, label]) => label === "Quit")[0];
  gdbus("--dest", item.name, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event",
    "--", String(quit), "clicked", "<0>", "0");
  await waitFor("the click", () => profile.lines().some((l) => l.tray === "quit"));

  // Replacing the menu replaces what the bus shows.
  assert.deepEqual(await exitOf(launch(FIXTURE, profile, { args: ["--tray-menu"] })), { code: 0, signal: null });
  await waitFor("the replacement", () => profile.lines().some((l) => l.tray_menu_replaced === true));
  await waitFor("the new menu on the bus", () =>
    JSON.stringify(trayMenu(item).entries.map(([, label]) => label)) ===
    JSON.stringify(["Start", "Stop", "-", "Quit (stops Pelorin)"]));

  app.kill("SIGTERM");
  assert.deepEqual(await exitOf(app), { code: 0, signal: null });
});

// Installs the desktop instance with the stand-in control tool and starts its
// server; answers the instance directory, the port and the server's pid.
async function installRunningServer(profile) {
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
function stopLeftover(profile) {
  const instance = path.join(profile.root, "home", "pelorin", "instances", "desktop");
  if (fs.existsSync(path.join(instance, "pelorin.pid"))) stopServer(profile, instance);
}

test("quitting from the tray stops the running server and ends the launcher", async () => {
  const profile = makeProfile();
  try {
    const { port, pid } = await installRunningServer(profile);

    const app = launch(LAUNCHER, profile);
    const item = await waitFor("the tray icon on the bus", () => findTrayItem());
    const { menu, entries } = await waitFor("the tray menu", () => {
      const m = trayMenu(item);
      return m.entries.some(([, label]) => label?.startsWith("Quit")) && m;
    });
    const quit = entries.find(([, label]) => label?.startsWith("Quit"))[0];
    gdbus("--dest", item.name, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event",
      "--", String(quit), "clicked", "<0>", "0");

    assert.deepEqual(await exitOf(app, 60000), { code: 0, signal: null });
    assert.equal(alive(pid), false, "the server process is gone");
    assert.equal(await accepts(port), false, "the server's port refuses connections");
  } finally {
    stopLeftover(profile);
  }
});

const mapState = (id) => x("xwininfo", "-id", id).match(/Map State:\s+(\w+)/)?.[1];
const cmdline = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
  } catch {
    return "";
  }
};

test("ending the launcher takes its window off the screen before the slow stop on exit", async () => {
  const profile = makeProfile();
  try {
    const { port } = await installRunningServer(profile);
    // Each progress line of the stand-in's stop comes 3 s after the one
    // before, so the stop on exit runs for several seconds.
    const app = launch(LAUNCHER, profile, { env: { PLCTL_STANDIN_SLOW_MS: "3000" } });
    const id = await waitFor("the launcher's window", () => visibleWindows(TITLE)[0]);
    await waitFor("the panel's first paint", () => colours(id) > 8);

    app.kill("SIGTERM");
    const stop = await waitFor("the stop on exit", () =>
      descendants(app.pid).find((pid) => /\0stop\0/.test(cmdline(pid))), 20000);
    await waitFor("the window to leave the screen", () => mapState(id) === "IsUnMapped", 2000);
    assert.ok(alive(stop), "the stop on exit was still running");
    assert.deepEqual(visibleWindows(TITLE), []);

    assert.deepEqual(await exitOf(app, 60000), { code: 0, signal: null }, app.stderrText);
    assert.equal(await accepts(port), false, "the stop on exit stopped the server");
  } finally {
    stopLeftover(profile);
  }
});

test("a launch while the launcher is ending starts once it has ended, and is not lost", async () => {
  const profile = makeProfile();
  try {
    await installRunningServer(profile);
    const app = launch(LAUNCHER, profile, { env: { PLCTL_STANDIN_SLOW_MS: "4000" } });
    const first = await waitFor("the launcher's window", () => visibleWindows(TITLE)[0]);
    await waitFor("the panel's first paint", () => colours(first) > 8);
    app.kill("SIGTERM");
    await waitFor("the stop on exit", () => descendants(app.pid).some((pid) => /\0stop\0/.test(cmdline(pid))), 20000);

    const second = launch(LAUNCHER, profile);
    assert.deepEqual(await exitOf(app, 60000), { code: 0, signal: null }, app.stderrText);
    assert.equal(second.exitCode, null, "the later launch waited for the first to end: " + second.stderrText);
    const id = await waitFor("the later launch's own window", () => visibleWindows(TITLE)[0]);
    await waitFor("its panel's first paint", () => colours(id) > 8);

    // It is the running instance now: a further launch is handed to it.
    const third = launch(LAUNCHER, profile);
    assert.deepEqual(await exitOf(third), { code: 0, signal: null }, third.stderrText);
    assert.deepEqual(visibleWindows(TITLE), [id]);

    second.kill("SIGTERM");
    assert.deepEqual(await exitOf(second, 60000), { code: 0, signal: null }, second.stderrText);
  } finally {
    stopLeftover(profile);
  }
});

// The first element matching a CSS selector, as the driver names it.
async function elementOf(call, s, css) {
  const found = await call("POST", `${s}/element`, { using: "css selector", value: css });
  const element = Object.values(found ?? {})[0];
  assert.ok(typeof element === "string", `${css}: ${JSON.stringify(found)}`);
  return element;
}

async function clickOn(call, s, css) {
  assert.equal(await call("POST", `${s}/element/${await elementOf(call, s, css)}/click`, {}), null, css);
}

// Keys typed into a field the way a user would, after clicking into it.
const END = "\uE010";
const BACKSPACE = "\uE003";
const ESCAPE = "\uE00C";
async function typeInto(call, s, css, text) {
  const element = await elementOf(call, s, css);
  await call("POST", `${s}/element/${element}/click`, {});
  assert.equal(await call("POST", `${s}/element/${element}/value`, { text }), null, css);
}

test("migrating from the welcome card, then saving settings and switching usage data off from the settings view", async () => {
  const profile = makeProfile();
  const home = path.join(profile.root, "home", "pelorin");
  const instance = path.join(home, "instances", "desktop");
  const other = path.join(home, "instances", "other");
  const dataDir = path.join(profile.root, "data", "app.pelorin.desktop");
  const tool = (...args) =>
    JSON.parse(execFileSync(PLCTL, [...args, "--output", "json"], { env: profile.env(), encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }));
  const port = 20000 + Math.floor(Math.random() * 6000);
  assert.equal(tool("install", "--dir", other, "--driver", "native", "--name", "other", "--yes",
    "--port", String(port), "--plugin-debug-port", String(port + 6000)).ok, true);
  const text = (css) => `return document.querySelector('${css}')?.textContent ?? null;`;
  try {
    await withDriver(profile, LAUNCHER, async ({ call, s, run, runAsync }) => {
      const id = await waitFor("the launcher's window", () => visibleWindows(TITLE)[0]);
      await waitFor("the migration banner", () => run(text('[data-testid="migrate-banner"]')));
      await clickOn(call, s, '[data-testid="migrate-open"]');
      const row = await waitFor("the other installation in the dialog", () => run(text('[data-testid="migrate-entry"]')));
      assert.ok(row.includes("other") && row.includes(other), row);
      assert.ok(await run(text('[data-testid="migrate-install-first"]')));
      await waitFor("the panel on screen", () => colours(id) > 8);
      await windowShot(id, runAsync, "migrate-dialog-welcome");

      await clickOn(call, s, '[data-testid="migrate-confirm"]');
      const phases = [];
      await waitFor("the migration to end in running", async () => {
        const p = await run(PANEL);
        if (phases.at(-1) !== p.phase) phases.push(p.phase);
        if (p.phase === "migrating" && !phases.includes("shot")) {
          phases.push("shot");
          await windowShot(id, runAsync, "migrating");
        }
        return p.phase === "running" && p.cards.includes("card-status");
      }, 120000);
      assert.ok(phases.includes("migrating"), phases.join(" "));
      assert.match(fs.readFileSync(path.join(other, "deployment.yaml"), "utf8"), /^migrated_to:/m);

      // The settings view: a new tool timeout and one more variable, saved.
      await clickOn(call, s, '[data-testid="settings-button"]');
      await waitFor("the settings", () => run(text('[data-testid="settings-instance"]')));
      await typeInto(call, s, '[data-testid="settings-tool-timeout"]', END + BACKSPACE.repeat(4) + "45");
      await clickOn(call, s, '[data-testid="settings-env-add"]');
      await typeInto(call, s, '[data-testid="settings-env-row"]:last-child [data-testid="settings-env-name"]', "my_var");
      await typeInto(call, s, '[data-testid="settings-env-row"]:last-child [data-testid="settings-env-value"]', "hello world");
      await waitFor("the edits", () => run(text('[data-testid="settings-unsaved"]')));
      await windowShot(id, runAsync, "settings-edited");
      await clickOn(call, s, '[data-testid="settings-save"]');
      const saved = await waitFor("the save's message", () => run(text('[data-testid="settings-message"]')), 60000);
      assert.equal(saved, "Saved. Pelorin is restarting");
      const config = fs.readFileSync(path.join(instance, "data", "config.yaml"), "utf8");
      assert.match(config, /^\s+tool_call_timeout_seconds: 45$/m, config);
      const settings = JSON.parse(fs.readFileSync(path.join(dataDir, "settings.json"), "utf8"));
      assert.deepEqual(settings.env, [{ name: "MY_VAR", value: "hello world" }]);
      await windowShot(id, runAsync, "settings-saved");

      // Usage data off from the view.
      await clickOn(call, s, '[data-testid="settings-telemetry-switch"]');
      // The file may already hold the start-up's identifier: wait for the
      // switch-off itself to reach it.
      await waitFor("telemetry.json switched off", () => {
        const file = path.join(dataDir, "telemetry.json");
        return fs.existsSync(file) && JSON.parse(fs.readFileSync(file, "utf8")).disabled === true;
      });
      assert.equal(await run(`return document.querySelector('[data-testid="settings-telemetry-switch"]').getAttribute("aria-checked");`), "false");

      // From the settings the dialog shows the migrated installation's plan; Escape closes it.
      await waitFor("the server running again", async () => (await run(PANEL)).phase === "running", 60000);
      await clickOn(call, s, '[data-testid="settings-migrate-open"]');
      const plan = await waitFor("the plan", () => run(text('[data-testid="migrate-plan-lines"]')), 30000);
      assert.match(plan, /already migrated/);
      await run(`document.querySelector('[data-testid="migrate-plan"]').scrollIntoView();`);
      await windowShot(id, runAsync, "migrate-dialog-plan");
      await call("POST", `${s}/actions`, {
        actions: [{ type: "key", id: "keys", actions: [{ type: "keyDown", value: ESCAPE }, { type: "keyUp", value: ESCAPE }] }],
      });
      await waitFor("the dialog to close", async () => (await run(text('[data-testid="migrate-dialog"]'))) === null);
    }, { PELORIN_TELEMETRY: "1", PLCTL_STANDIN_SLOW_MS: "150" });
  } finally {
    for (const dir of [instance, other]) if (fs.existsSync(path.join(dir, "pelorin.pid"))) stopServer(profile, dir);
  }
});

// A key pressed on the X server's keyboard (XTEST), as a user would: it goes
// to the window that has the focus, through GTK, into the page.
const press = (keys) => execFileSync("xdotool", ["key", "--clearmodifiers", keys]);

// What has the focus in the panel: its test id or name, whether it is inside
// the migration dialog, and whether it is wholly in view in its scrolling
// area (for a control of the settings view: above the save bar).
const FOCUSED = `const el = document.activeElement;
  const area = el.closest("main");
  const r = el.getBoundingClientRect();
  const a = area ? area.getBoundingClientRect() : { top: 0, bottom: innerHeight };
  return {
    id: el.dataset.testid || el.getAttribute("aria-label") || el.tagName.toLowerCase(),
    inDialog: !!el.closest('[role="dialog"]'),
    inView: r.top >= a.top && r.bottom <= a.bottom,
    box: [Math.round(r.top), Math.round(r.bottom), Math.round(a.bottom)],
  };`;

test("in the real window: focused settings stay in view, Shift+Tab stays in the dialog, the accessibility tree names the launcher, nothing is cut in four languages", async (t) => {
  const profile = makeProfile();
  const home = path.join(profile.root, "home", "pelorin");
  try {
    await installRunningServer(profile);
    // Two more installations for the dialog's list.
    for (const [name, offset] of [["other", 1], ["older", 2]]) {
      const port = 26000 + Math.floor(Math.random() * 1000) + offset;
      execFileSync(PLCTL, ["install", "--dir", path.join(home, "instances", name), "--driver", "native", "--name", name,
        "--yes", "--port", String(port), "--plugin-debug-port", String(port + 1000), "--output", "json"],
      { env: profile.env(), stdio: "ignore" });
    }
    await withDriver(profile, LAUNCHER, async ({ call, s, run, runAsync }) => {
      const id = await waitFor("the launcher's window", () => visibleWindows(TITLE)[0]);
      await waitFor("the running card", async () => (await run(PANEL)).phase === "running");
      await waitFor("the panel on screen", () => colours(id) > 8);
      // Every key the page gets, as the engine reports it.
      await run(`window.__keys = []; document.addEventListener("keydown", (e) => window.__keys.push([e.key, e.code, e.shiftKey]), true);`);

      // The settings open with the focus on their heading.
      await clickOn(call, s, '[data-testid="settings-button"]');
      await waitFor("the settings", () => run(`return !!document.querySelector('[data-testid="settings-instance"]');`));
      assert.equal((await run(FOCUSED)).id, "settings-title");
      x("xdotool", "windowfocus", "--sync", id);

      // Tab through the whole view: every control it stops at is wholly in view.
      const stops = [];
      for (let i = 0; i < 60; i++) {
        press("Tab");
        await sleep(150);
        const f = await run(FOCUSED);
        stops.push(f);
        if (f.id === "settings-tool-timeout") await windowShot(id, runAsync, "keyboard-settings-timeout");
        if (f.id === "settings-open-data") break;
      }
      t.diagnostic(stops.map((f) => `${f.id} ${f.box.join("/")}`).join(", "));
      for (const wanted of ["settings-proxy-http", "settings-proxy-https", "settings-webhook", "settings-tool-timeout", "settings-open-data"])
        assert.ok(stops.some((f) => f.id === wanted), `Tab reaches ${wanted}: ${stops.map((f) => f.id).join(" ")}`);
      assert.deepEqual(stops.filter((f) => !f.inView), [], "every focused control is wholly in view");

      // The dialog from the settings, opened with the keyboard.
      await run(`document.querySelector('[data-testid="settings-migrate-open"]').focus();`);
      press("Return");
      await waitFor("the dialog's list", () => run(`return document.querySelectorAll('[data-testid="migrate-entry"]').length >= 2;`));
      await windowShot(id, runAsync, "keyboard-dialog");
      const walk = async (keys) => {
        const seen = [];
        for (let i = 0; i < 9; i++) {
          press(keys);
          await sleep(150);
          seen.push(await run(FOCUSED));
        }
        return seen;
      };
      for (const keys of ["shift+Tab", "Tab"]) {
        const seen = await walk(keys);
        const ids = seen.map((f) => f.id);
        assert.deepEqual(seen.filter((f) => !f.inDialog).map((f) => f.id), [], `${keys} stays in the dialog: ${ids.join(" ")}`);
        for (const wanted of ["migrate-close", "migrate-entry", "migrate-cancel"])
          assert.ok(ids.includes(wanted), `${keys} reaches ${wanted}: ${ids.join(" ")}`);
        // The instance rows are one stop: never twice in a row.
        assert.ok(!ids.some((v, i) => v === "migrate-entry" && ids[i + 1] === "migrate-entry"), ids.join(" "));
      }
      const keys = await run("return window.__keys;");
      t.diagnostic(`Shift+Tab arrives as ${JSON.stringify(keys.find(([, code, shift]) => shift && code === "Tab"))}`);
      // Arrows move the choice of installation.
      await run(`document.querySelector('[data-testid="migrate-entry"][tabindex="0"]').focus();`);
      const chosen = () => run(`return document.querySelector('[data-testid="migrate-entry"][aria-checked="true"]').textContent;`);
      const before = await chosen();
      press("Down");
      await waitFor("the next installation chosen", async () => (await chosen()) !== before);
      assert.equal((await run(FOCUSED)).id, "migrate-entry");
      press("Escape");
      await waitFor("the dialog to close", () => run(`return !document.querySelector('[role="dialog"]');`));
      assert.equal((await run(FOCUSED)).id, "settings-migrate-open");

      // Assistive technology finds the launcher by its name, and the settings in it.
      const a11y = spawnSync("/usr/bin/python3", [path.join(SOURCE, "tests/package/a11y.py"), "wait", TITLE, "Environment variables"],
        { env: profile.env(), encoding: "utf8", timeout: 60000 });
      assert.equal(a11y.status, 0, a11y.stdout + a11y.stderr);

      // The settings and the dialog in the languages whose texts run longest
      // or need their own script, in both themes, with this engine's fonts:
      // no label, button or heading is cut.
      const shown = (css) => run(`return !!document.querySelector('${css}');`);
      for (const lang of ["ja", "ru", "vi", "th"]) {
        for (const theme of ["light", "dark"]) {
          await run(`localStorage.setItem("pelorin-desktop.language", "${lang}");
            localStorage.setItem("pelorin-desktop.theme", "${theme}"); location.reload();`);
          await waitFor(`the panel in ${lang}`, async () =>
            (await run("return document.documentElement.lang")) === lang && (await run(PANEL)).phase === "running");
          await clickOn(call, s, '[data-testid="settings-button"]');
          await waitFor("the settings", () => shown('[data-testid="settings-instance"]'));
          assert.deepEqual(await run(`return (${cutTexts})();`), [], `${lang} ${theme} settings`);
          await windowShot(id, runAsync, `lang-${lang}-${theme}-settings`);
          await run(`document.querySelector('[data-testid="settings-sandbox"]').scrollIntoView();`);
          await windowShot(id, runAsync, `lang-${lang}-${theme}-settings-sandbox`);
          await clickOn(call, s, '[data-testid="settings-migrate-open"]');
          await waitFor("the plan", () => shown('[data-testid="migrate-plan-lines"], [data-testid="migrate-plan-error"]'), 30000);
          assert.deepEqual(await run(`return (${cutTexts})();`), [], `${lang} ${theme} dialog`);
          await windowShot(id, runAsync, `lang-${lang}-${theme}-dialog`);
        }
      }
      await run(`localStorage.clear();`);
    });
  } finally {
    stopLeftover(profile);
  }
});

// The log box's two blocks (older lines, newest lines), how far its bottom
// is from what it shows, and the height the same text has in one block of
// the box's own style and width.
const LOG_BOX = `const box = document.querySelector('[data-testid="log-box"]');
  if (!box) return null;
  const blocks = [...box.children];
  const whole = box.cloneNode(false);
  whole.removeAttribute("id");
  whole.style.width = box.getBoundingClientRect().width + "px";
  whole.textContent = blocks.map((b) => b.textContent).join("\\n");
  box.parentElement.append(whole);
  const wholeHeight = whole.scrollHeight;
  whole.remove();
  return {
    blocks: blocks.map((b) => ({ first: b.textContent.split("\\n")[0], lines: b.textContent.split("\\n").length, skips: getComputedStyle(b).contentVisibility })),
    last: box.textContent.slice(-32),
    gap: box.scrollHeight - box.scrollTop - box.clientHeight,
    top: box.scrollTop,
    height: box.scrollHeight,
    wholeHeight,
    focused: document.activeElement === box,
  };`;

// The log toggle's and the log box's test ids, for the focus.
const FOCUSED_ID = `return document.activeElement?.dataset.testid ?? null;`;

// What casts a blurred shadow in the window: the window paints in software,
// where each repaint of such an element draws its blur again.
const BLURRED_SHADOWS = `return [...document.querySelectorAll("body *")].filter((e) => {
    const layers = getComputedStyle(e).boxShadow.replace(/[a-z]+\\([^)]*\\)/g, "").split(",");
    return layers.some((layer) => Number((layer.match(/-?[\\d.]+px/g) ?? [])[2]?.slice(0, -2) ?? 0) > 0);
  }).map((e) => e.dataset.testid ?? e.tagName.toLowerCase() + "." + e.className);`;

test("in the real window a flood of progress lines ends in view, and the log box is reached and scrolled by keys and lays out as one text, in English and light and in Chinese and dark", async () => {
  for (const look of [{ lang: "en", theme: "light", env: {} }, { lang: "zh-Hans", theme: "dark", env: { LANG: "zh_CN.UTF-8", LANGUAGE: "zh_CN:zh" } }]) {
    const profile = makeProfile();
    try {
      // The stand-in's install writes 2,000 lines at once, the last a bar of
      // full blocks, and then waits.
      await withDriver(profile, LAUNCHER, async ({ s, call, run, runAsync }) => {
        const id = await waitFor("the launcher's window", () => visibleWindows(TITLE)[0]);
        const welcome = async () => (await run(PANEL)).phase === "not_installed";
        await waitFor("the welcome card", welcome);
        await run(`localStorage.setItem('pelorin-desktop.language', '${look.lang}'); localStorage.setItem('pelorin-desktop.theme', '${look.theme}'); location.reload();`);
        await waitFor(`the welcome card in ${look.lang}, ${look.theme}`, async () =>
          (await run("return [document.documentElement.lang, document.documentElement.dataset.theme ?? 'light'].join()")) === `${look.lang},${look.theme}` && welcome());
        await clickOn(call, s, '[data-testid="install-button"]');
        const bar = "\u2588".repeat(32);
        const flooded = await waitFor("the flood's last line", async () => {
          const b = await run(LOG_BOX);
          return b?.last === bar && b;
        });
        // The box follows the flood to its last line; the older lines are laid
        // out apart, the newest 40 with each draw.
        assert.ok(flooded.gap < 1, JSON.stringify(flooded));
        assert.deepEqual(flooded.blocks.map((b) => b.skips), ["auto", "visible"]);
        assert.equal(flooded.blocks[1].lines, 40);
        assert.equal(flooded.blocks[0].lines, 260);
        // Nothing in the install view repaints a blur with each draw.
        assert.deepEqual(await run(BLURRED_SHADOWS), []);
        await windowShot(id, runAsync, `flood-${look.lang}-${look.theme}`);

        // Keys pressed on the keyboard: Tab goes from the log toggle to the
        // box and Shift+Tab back; Home scrolls the box to its first line and
        // End back. In view, the older lines take the height they take in
        // one block with the newest, no more and no less.
        await run(`document.querySelector('[data-testid="log-toggle"]').focus();`);
        x("xdotool", "windowfocus", "--sync", id);
        press("Tab");
        await waitFor("the box focused by Tab", async () => (await run(FOCUSED_ID)) === "log-box");
        press("shift+Tab");
        await waitFor("the toggle focused by Shift+Tab", async () => (await run(FOCUSED_ID)) === "log-toggle");
        press("Tab");
        await waitFor("the box focused again", async () => (await run(FOCUSED_ID)) === "log-box");
        press("Home");
        const top = await waitFor("the box at its first line", async () => {
          const b = await run(LOG_BOX);
          return b?.top === 0 && b;
        });
        await runAsync("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
        const shown = await run(LOG_BOX);
        assert.ok(shown.focused);
        assert.match(shown.blocks[0].first, /^\[0001701\] Building wheel/);
        assert.equal(shown.height, shown.wholeHeight, JSON.stringify({ top, shown }));
        await windowShot(id, runAsync, `flood-top-${look.lang}-${look.theme}`);
        press("End");
        const back = await waitFor("the box at its last line", async () => {
          const b = await run(LOG_BOX);
          return b && b.top > 0 && b.gap < 1 && b;
        });
        assert.equal(back.last, bar);
        // The stand-in waits until it is ended: the install ends with it.
        endFloodingTools(profile);
      }, { PLCTL_STANDIN_FLOOD: "2000", ...look.env });
    } finally {
      endFloodingTools(profile);
      stopLeftover(profile);
    }
  }
});

// Ends the stand-in control tools of the profile, wherever they are now.
function endFloodingTools(profile) {
  for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number)) {
    try {
      if (fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim() !== "plctl") continue;
      if (fs.readFileSync(`/proc/${pid}/environ`, "utf8").includes(profile.root)) process.kill(pid, "SIGKILL");
    } catch {
      // gone already
    }
  }
}
