// Package tests: the Debian package built by `make package` (its path in
// PELORIN_DEB), checked without installing it: its contents and fields, its
// menu entry and metainfo through the desktop's own validators, and the
// launcher unpacked into a temporary root, started from its link on the PATH
// under Xvfb and a private D-Bus session (scripts/test-layers/package.sh).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { alive, colours, visibleWindows, waitFor, x } from "../support/x11.mjs";

const DEB = process.env.PELORIN_DEB;
const ARTIFACTS = process.env.PELORIN_ARTIFACTS;
assert.ok(DEB && ARTIFACTS, "PELORIN_DEB and PELORIN_ARTIFACTS must be set");
const SOURCE = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const APP = JSON.parse(fs.readFileSync(path.join(SOURCE, "config/app.json"), "utf8"));
const ID = APP.identifier;
const NAME = APP.package.shortName;
const TITLE = APP.mainWindow.title;
const LIB = `usr/lib/${NAME}`;
const ENTRY = `usr/share/applications/${ID}.desktop`;
const METAINFO = `usr/share/metainfo/${ID}.metainfo.xml`;
const ICONS = { 32: "32x32.png", 128: "128x128.png", 256: "128x128@2x.png" };
const DOC = `usr/share/doc/${NAME}`;

// The package unpacked once, the way dpkg would lay it out below "/".
let root;
before(() => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), "pelorin-package-"));
  execFileSync("dpkg-deb", ["-x", DEB, root]);
});
after(() => fs.rmSync(root, { recursive: true, force: true }));

// The entry's keys of its [Desktop Entry] group.
function desktopEntry() {
  const text = fs.readFileSync(path.join(root, ENTRY), "utf8");
  return Object.fromEntries(text.split("\n").filter((l) => /^[A-Za-z]+=/.test(l)).map((l) => l.split(/=(.*)/s).slice(0, 2)));
}

function debianVersion() {
  return APP.package.version.replace(/^(\d+\.\d+\.\d+)-/, "$1~");
}

test("the package lays the launcher and its control tool side by side, with the entry, metainfo and icons", () => {
  // "-rwxr-xr-x root/root 123 2026-01-01 00:00 ./usr/bin/x -> target"
  const contents = execFileSync("dpkg-deb", ["--contents", DEB], { encoding: "utf8" })
    .split("\n").filter(Boolean).map((line) => {
      const [mode, , , , , ...rest] = line.split(/\s+/);
      const [file, target] = rest.join(" ").split(" -> ");
      return { mode, file: file.replace(/^\.\//, "").replace(/\/$/, ""), target };
    });
  const entry = (file) => contents.find((c) => c.file === file);
  for (const program of ["pelorin-desktop", "plctl", "pelorin-standin-server"]) {
    assert.match(entry(`${LIB}/${program}`)?.mode ?? "", /^-rwxr-xr-x$/, program);
  }
  assert.deepEqual(entry(`usr/bin/${NAME}`), { mode: "lrwxrwxrwx", file: `usr/bin/${NAME}`, target: `../lib/${NAME}/${NAME}` });
  for (const file of [ENTRY, METAINFO]) assert.match(entry(file)?.mode ?? "", /^-rw-r--r--$/, file);
  for (const size of Object.keys(ICONS)) {
    assert.ok(entry(`usr/share/icons/hicolor/${size}x${size}/apps/${ID}.png`), `the ${size} px icon`);
  }
  // Nothing else is shipped: no headless shell, no test programs, no headers.
  const files = contents.filter((c) => !c.mode.startsWith("d")).map((c) => c.file).sort();
  const expected = [
    ...["pelorin-desktop", "plctl", "pelorin-standin-server"].map((p) => `${LIB}/${p}`),
    `${LIB}/web-extensions/libpelorin-page-events.so`,
    `usr/bin/${NAME}`, ENTRY, METAINFO, `${DOC}/copyright`, `${DOC}/changelog.gz`, `usr/share/man/man1/${NAME}.1.gz`,
    ...Object.keys(ICONS).map((size) => `usr/share/icons/hicolor/${size}x${size}/apps/${ID}.png`),
  ].sort();
  assert.deepEqual(files, expected);

  // Each icon is the project's image at its size; 256 is the 128 @2x one.
  for (const [size, source] of Object.entries(ICONS)) {
    const file = path.join(root, `usr/share/icons/hicolor/${size}x${size}/apps/${ID}.png`);
    assert.equal(execFileSync("identify", ["-format", "%m %wx%h", file], { encoding: "utf8" }), `PNG ${size}x${size}`);
    assert.ok(fs.readFileSync(file).equals(fs.readFileSync(path.join(SOURCE, "icons", source))), source);
  }
});

test("the package's fields come from the application configuration and say the control tool is the stand-in", () => {
  const field = (name) => execFileSync("dpkg-deb", ["-f", DEB, name], { encoding: "utf8" }).trimEnd();
  assert.equal(field("Package"), NAME);
  assert.equal(field("Version"), `${debianVersion()}+standin`);
  assert.equal(path.basename(DEB), `${NAME}_${debianVersion()}+standin_${field("Architecture")}.deb`);
  assert.equal(field("Architecture"), execFileSync("dpkg", ["--print-architecture"], { encoding: "utf8" }).trim());
  // The maintainer's address is a build setting whose default is reserved.
  assert.match(field("Maintainer"), new RegExp(`^${APP.package.authors} <[^ <>@]+@[^ <>@]+\\.example>$`));
  const [synopsis, ...long] = field("Description").split("\n");
  assert.ok(synopsis && !synopsis.toLowerCase().includes(NAME.replaceAll("-", " ")), synopsis);
  assert.match(long.join("\n"), /control tool plctl is the development stand-in/);
  // The dependencies were computed from the linked libraries; the HTTP
  // library, opened only at run time, is named by hand.
  const depends = field("Depends").split(/,\s*/).map((d) => d.split(" ")[0]);
  for (const lib of ["libwebkit2gtk-4.1-0", "libgtk-3-0", "libayatana-appindicator3-1", "libc6", "libcurl4"]) {
    assert.ok(depends.includes(lib), `${lib} in ${depends.join(", ")}`);
  }
  // A pre-release sorts before its release in Debian's order.
  const release = debianVersion().replace(/~.*/, "");
  assert.equal(spawnSync("dpkg", ["--compare-versions", field("Version"), "lt", release]).status, 0);
});

test("the copyright file names the holder and claims no licence; the changelog's entry is this version", () => {
  const copyright = fs.readFileSync(path.join(root, DOC, "copyright"), "utf8");
  assert.match(copyright, new RegExp(`^Copyright \\d{4} ${APP.package.authors}$`, "m"));
  assert.match(copyright, /states no licence/);
  // The panel's runtime libraries, each with the licence its lock entry records.
  const ui = JSON.parse(fs.readFileSync(path.join(SOURCE, "ui/package.json"), "utf8"));
  const lock = JSON.parse(fs.readFileSync(path.join(SOURCE, "ui/package-lock.json"), "utf8"));
  for (const dep of Object.keys(ui.dependencies)) {
    const { version, license } = lock.packages[`node_modules/${dep}`];
    assert.ok(copyright.includes(`  ${dep} ${version}: ${license}\n`), dep);
  }
  const changelog = execFileSync("zcat", [path.join(root, DOC, "changelog.gz")], { encoding: "utf8" });
  const version = execFileSync("dpkg-deb", ["-f", DEB, "Version"], { encoding: "utf8" }).trim();
  assert.equal(changelog.split("\n")[0], `${NAME} (${version}) unstable; urgency=medium`);
  assert.equal(spawnSync("dpkg-parsechangelog", ["-l", "-", "-S", "Version"], { input: changelog, encoding: "utf8" }).stdout.trim(), version);
});

// Every error and warning lintian reports must be listed, with the reason it
// is accepted, in lintian-accepted.txt; a listed tag it no longer reports is
// a stale entry. Its informational and pedantic notes are shown, not judged.
test("lintian finds no error or warning that is not listed with its reason", () => {
  const accepted = new Map();
  for (const line of fs.readFileSync(path.join(SOURCE, "tests/package/lintian-accepted.txt"), "utf8").split("\n")) {
    if (!line.trim() || line.startsWith("#")) continue;
    const m = line.match(/^([a-z0-9][a-z0-9+.-]*): (\S.*)$/);
    assert.ok(m, `"tag: reason" in lintian-accepted.txt: ${line}`);
    accepted.set(m[1], m[2]);
  }
  const seen = new Set();
  const unlisted = [];
  for (const deb of [DEB, process.env.PELORIN_MAKER_DEB]) {
    const r = spawnSync("lintian", ["--pedantic", "--display-info", "--tag-display-limit", "0", deb], { encoding: "utf8" });
    assert.ok(r.status === 0 || r.status === 1, `lintian failed (${r.status}): ${r.stderr}`);
    for (const line of r.stdout.split("\n").filter(Boolean)) {
      const m = line.match(/^([A-Z]): [^:]+: (\S+)/);
      assert.ok(m, `a lintian line: ${line}`);
      const [, level, tag] = m;
      if (level !== "E" && level !== "W") {
        console.log(`lintian (${path.basename(deb)}): ${line}`);
        continue;
      }
      seen.add(tag);
      if (!accepted.has(tag)) unlisted.push(`${path.basename(deb)}: ${line}`);
    }
  }
  assert.deepEqual(unlisted, []);
  assert.deepEqual([...accepted.keys()].filter((tag) => !seen.has(tag)), [], "listed but no longer reported");
});

test("the menu entry and the metainfo pass the desktop's validators and point at what the package ships", () => {
  const validate = spawnSync("desktop-file-validate", [path.join(root, ENTRY)], { encoding: "utf8" });
  assert.equal(validate.status, 0, validate.stdout + validate.stderr);
  const appstream = spawnSync("appstreamcli", ["validate", "--no-net", "--pedantic", path.join(root, METAINFO)], { encoding: "utf8" });
  assert.equal(appstream.status, 0, appstream.stdout + appstream.stderr);

  const entry = desktopEntry();
  assert.equal(entry.Name, TITLE);
  assert.equal(entry.Type, "Application");
  assert.ok(fs.existsSync(path.join(root, "usr/bin", entry.Exec)), `Exec=${entry.Exec} is in usr/bin`);
  assert.ok(fs.existsSync(path.join(root, `usr/share/icons/hicolor/256x256/apps/${entry.Icon}.png`)), `Icon=${entry.Icon}`);

  const metainfo = fs.readFileSync(path.join(root, METAINFO), "utf8");
  assert.match(metainfo, new RegExp(`<id>${ID.replaceAll(".", "\\.")}</id>`));
  assert.match(metainfo, new RegExp(`<launchable type="desktop-id">${path.basename(ENTRY).replaceAll(".", "\\.")}</launchable>`));
  assert.match(metainfo, new RegExp(`<release version="${APP.package.version.replaceAll(".", "\\.")}"`));
  assert.match(metainfo, /development stand-in/);
});

test("a package with the maker's control tool bundles that tool and does not call itself the stand-in", () => {
  const deb = process.env.PELORIN_MAKER_DEB;
  assert.ok(deb && process.env.PELORIN_MAKER_EMAIL, "PELORIN_MAKER_DEB and PELORIN_MAKER_EMAIL must be set");
  const field = (name) => execFileSync("dpkg-deb", ["-f", deb, name], { encoding: "utf8" }).trimEnd();
  assert.equal(field("Version"), debianVersion());
  assert.doesNotMatch(field("Description"), /stand-in/);
  // Its maintainer is the one `make package MAINTAINER_EMAIL=…` named, in the
  // fields and in the changelog's entry alike.
  const maintainer = `${APP.package.authors} <${process.env.PELORIN_MAKER_EMAIL}>`;
  assert.equal(field("Maintainer"), maintainer);
  const maker = fs.mkdtempSync(path.join(os.tmpdir(), "pelorin-package-maker-"));
  try {
    execFileSync("dpkg-deb", ["-x", deb, maker]);
    const changelog = execFileSync("zcat", [path.join(maker, DOC, "changelog.gz")], { encoding: "utf8" });
    assert.ok(changelog.split("\n").some((line) => line.startsWith(` -- ${maintainer}  `)), changelog);
    assert.deepEqual(fs.readdirSync(path.join(maker, LIB)).sort(), ["pelorin-desktop", "plctl", "web-extensions"]);
    const tool = path.join(maker, LIB, "plctl");
    assert.ok(fs.readFileSync(tool).equals(fs.readFileSync(process.env.PELORIN_MAKER_PLCTL)));
    assert.equal(fs.statSync(tool).mode & 0o777, 0o755);
    assert.doesNotMatch(fs.readFileSync(path.join(maker, METAINFO), "utf8"), /stand-in/);
  } finally {
    fs.rmSync(maker, { recursive: true, force: true });
  }
});

test("the unpacked launcher, started from its link, finds the bundled tool and installs the server", async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "pelorin-package-run-"));
  for (const d of ["home", "data", "config", "cache"]) fs.mkdirSync(path.join(profile, d));
  fs.mkdirSync(path.join(profile, "run"), { mode: 0o700 });
  const instance = path.join(profile, "home", "pelorin", "instances", "desktop");
  const lib = fs.realpathSync(path.join(root, LIB));
  const env = {
    ...process.env,
    HOME: path.join(profile, "home"),
    XDG_DATA_HOME: path.join(profile, "data"),
    XDG_CONFIG_HOME: path.join(profile, "config"),
    XDG_CACHE_HOME: path.join(profile, "cache"),
    XDG_RUNTIME_DIR: path.join(profile, "run"),
    PELORIN_HOME: path.join(profile, "home", "pelorin"),
    PELORIN_TELEMETRY: "0",
    PELORIN_DESKTOP_TELEMETRY_URL: "http://127.0.0.1:9/",
    // No other plctl anywhere the launcher could stumble on.
    PATH: "/usr/bin:/bin",
    LANG: "C.UTF-8",
  };
  const stopServer = () =>
    spawnSync(path.join(lib, "plctl"), ["stop", "--dir", instance, "--output", "json"], { env, stdio: "ignore" });
  const app = spawn(path.join(root, "usr/bin", NAME), [], { env, cwd: profile, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  app.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => app.on("exit", (code, signal) => resolve({ code, signal })));
  try {
    const id = await waitFor("the main window", () => visibleWindows(TITLE)[0]);
    await waitFor("the panel's first paint", () => colours(id) > 8);

    // The window's class is the application identifier, which the menu
    // entry names too, so the desktop groups the window under its entry.
    const wmClass = x("xprop", "-id", id, "WM_CLASS").match(/= "([^"]*)", "([^"]*)"/);
    assert.ok(wmClass, "the window has a class");
    assert.deepEqual([wmClass[1], wmClass[2]], [ID, ID]);
    assert.equal(desktopEntry().StartupWMClass, wmClass[2]);

    // Install from the welcome card, pressed through the window's
    // accessibility interface, the way assistive technology would.
    const a11y = (...args) => {
      const r = spawnSync("/usr/bin/python3", [path.join(SOURCE, "tests/package/a11y.py"), ...args], { env, encoding: "utf8", timeout: 60000 });
      assert.equal(r.status, 0, r.stdout + r.stderr);
    };
    a11y("press", TITLE, "Install and start");

    const pidFile = path.join(instance, "pelorin.pid");
    const record = await waitFor("the server's deployment record and process", () =>
      fs.existsSync(pidFile) && fs.existsSync(path.join(instance, "deployment.yaml")) &&
      fs.readFileSync(path.join(instance, "deployment.yaml"), "utf8"), 60000);
    const port = Number(record.match(/^port:\s*(\d+)\s*$/m)?.[1]);
    await waitFor("the server's health", () => fetch(`http://127.0.0.1:${port}/healthz`).then((r) => r.status === 200, () => false));
    // The stand-in tool starts the server from its own folder: this one ran
    // from the package's private folder, beside the launcher's real executable.
    const pid = Number(fs.readFileSync(pidFile, "utf8"));
    assert.equal(fs.readlinkSync(`/proc/${pid}/exe`), path.join(lib, "pelorin-standin-server"));
    // The panel follows: its running card is up.
    a11y("wait", TITLE, "running on this computer");
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    execFileSync("import", ["-window", id, path.join(ARTIFACTS, "package-running.png")]);

    // Ending the launcher stops the server through the same tool.
    app.kill("SIGTERM");
    let timer;
    const ended = await Promise.race([exited, new Promise((resolve) => (timer = setTimeout(resolve, 60000, "still running")))]);
    clearTimeout(timer);
    assert.deepEqual(ended, { code: 0, signal: null }, stderr);
    assert.equal(alive(pid), false, "the server stopped with the launcher");
  } finally {
    if (app.exitCode === null && app.signalCode === null) app.kill("SIGKILL");
    if (fs.existsSync(path.join(instance, "pelorin.pid"))) stopServer();
    fs.rmSync(profile, { recursive: true, force: true });
  }
});
