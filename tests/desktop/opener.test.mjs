// Leaving the window for the desktop: the opener takes the user's clicks,
// never a frame's own load, and reaches the desktop's handlers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { sleep, visibleWindows, waitFor, x } from "../support/x11.mjs";
import {
  FIXTURE,
  FAKE_FILE_MANAGER,
  TITLE,
  children,
  makeProfile,
  launch,
  exitOf,
  startRemote,
  withDriver,
  gdbus,
} from "./support.mjs";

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
