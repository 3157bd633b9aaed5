// The tray icon and its menu, and ending the launcher: quitting stops the
// server, and the window leaves the screen before the slow stop on exit.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { alive, colours, visibleWindows, waitFor, x } from "../support/x11.mjs";
import {
  FIXTURE,
  LAUNCHER,
  TITLE,
  makeProfile,
  launch,
  exitOf,
  descendants,
  reportOf,
  accepts,
  gdbus,
  installRunningServer,
  stopLeftover,
  cmdline,
} from "./support.mjs";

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
