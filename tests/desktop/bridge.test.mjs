// The bridge between the fixture's page and the native side: the page under
// its policy, commands and events both ways, its storage across runs, the
// other web views kept out, and the page extension in the page's process.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { sleep, visibleWindows, waitFor, x } from "../support/x11.mjs";
import {
  FIXTURE,
  CLOSE_WINDOW,
  TITLE,
  makeProfile,
  launch,
  exitOf,
  geometry,
  screen,
  screenshot,
  startRemote,
  reportOf,
  webProcesses,
} from "./support.mjs";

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
