// The real launcher's panel in its window: the embedded page, a main loop
// that a slow server never holds up, an install from the welcome card, and
// the faces its text is drawn in for each language.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { promisify } from "node:util";
import { alive, colours, visibleWindows, waitFor } from "../support/x11.mjs";
import {
  LAUNCHER,
  PING_WINDOW,
  TITLE,
  makeProfile,
  launch,
  exitOf,
  screenshot,
  withDriver,
  accepts,
  stopServer,
  windowShot,
  PANEL,
} from "./support.mjs";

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
