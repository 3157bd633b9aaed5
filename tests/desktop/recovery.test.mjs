// A window whose web process ends: the page reloads, then the error page
// shows, and the user can always bring the panel back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { colours, sleep, visibleWindows, waitFor, x } from "../support/x11.mjs";
import { FIXTURE, SOURCE, TITLE, makeProfile, launch, exitOf, geometry, screenshot, webProcesses } from "./support.mjs";

// Where the window's own Reload button is on screen, and whether it has the
// keyboard, as assistive technology sees it.
function reloadButton(profile) {
  const r = spawnSync("/usr/bin/python3", [path.join(SOURCE, "tests/package/a11y.py"), "locate", TITLE, "Reload"],
    { env: profile.env(), encoding: "utf8", timeout: 60000 });
  assert.equal(r.status, 0, "the window's Reload button: " + r.stdout + r.stderr);
  return JSON.parse(r.stdout);
}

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
// and past that the window shows a message and a Reload button of its own
// in place of the page. Whatever the window shows then, `by` brings the
// panel back, and the panel answers an event from a later launch.
const RECOVERIES = [
  { kills: 1, by: "second launch" },
  { kills: 3, by: "click" },
  { kills: 3, by: "second launch" },
  { kills: 4, by: "click" },
  { kills: 4, by: "second launch" },
  { kills: 4, by: "press on F5" },
  { kills: 6, by: "click" },
  { kills: 6, by: "second launch" },
  { kills: 6, by: "press on Return" },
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
    // times; past that the window shows its own message. It is never blank.
    const fallback = kills > 5;
    if (fallback) await waitFor("the window to give up on the page", () => app.stderrText.includes("loads again when the user asks"));
    await waitFor("the window to paint", () => colours(id) > 2);
    // The window's own button is on screen and has the keyboard; Tab keeps
    // it there, the only thing left to focus.
    let button;
    if (fallback) {
      button = reloadButton(profile);
      assert.ok(button.focused, JSON.stringify(button));
      screenshot(`fallback-${by.replaceAll(" ", "-")}`);
    }
    const before = loads();
    const expected = kills >= 3 ? before + 1 : before;
    if (by === "click") {
      // On the window's own button, or the error page's in the middle.
      const g = geometry(id);
      const [cx, cy] = fallback
        ? [button.x + button.width / 2, button.y + button.height / 2]
        : [g.x + g.width / 2, g.y + g.height / 2];
      await waitFor("the panel to load again", () => {
        x("xdotool", "mousemove", String(Math.round(cx)), String(Math.round(cy)), "click", "1");
        return loads() === expected;
      });
    } else if (by === "press on Return") {
      x("xdotool", "windowfocus", "--sync", id);
      x("xdotool", "key", "--clearmodifiers", "Tab");
      assert.ok(reloadButton(profile).focused, "Tab leaves the keyboard on the Reload button");
      x("xdotool", "key", "--clearmodifiers", "Return");
      await waitFor("the panel to load again", () => loads() === expected);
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
