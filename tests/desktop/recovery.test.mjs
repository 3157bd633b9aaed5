// A window whose web process ends: the page reloads, then the error page
// shows, and the user can always bring the panel back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { colours, sleep, visibleWindows, waitFor, x } from "../support/x11.mjs";
import { FIXTURE, TITLE, makeProfile, launch, exitOf, geometry, screenshot, webProcesses } from "./support.mjs";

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
