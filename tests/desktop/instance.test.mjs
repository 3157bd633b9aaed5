// Starting the launcher: its window's place, a missing display, and one
// instance per user whatever a later launch finds (a dead one's socket, a
// stopped one, one that is ending).
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { colours, sleep, visibleWindows, waitFor } from "../support/x11.mjs";
import {
  FIXTURE,
  LAUNCHER,
  TITLE,
  makeProfile,
  launch,
  exitOf,
  descendants,
  geometry,
  screen,
  screenshot,
  reportOf,
  installRunningServer,
  stopLeftover,
  cmdline,
} from "./support.mjs";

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
