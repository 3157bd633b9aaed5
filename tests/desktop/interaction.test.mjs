// The real launcher's panel driven by clicks and keys: settings and usage
// data, focus and the accessibility tree, nothing cut in four languages, and
// the log box under a flood of progress lines.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { colours, sleep, visibleWindows, waitFor, x } from "../support/x11.mjs";
import { cutTexts } from "../../ui/browser/measure.mjs";
import {
  SOURCE,
  LAUNCHER,
  TITLE,
  makeProfile,
  withDriver,
  PLCTL,
  stopServer,
  windowShot,
  PANEL,
  installRunningServer,
  stopLeftover,
} from "./support.mjs";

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

// A key pressed on the X server's keyboard (XTEST), as a user would: it goes
// to the window that has the focus, through GTK, into the page.
const press = (keys) => execFileSync("xdotool", ["key", "--clearmodifiers", keys]);

const FOCUSED_ID = `return document.activeElement?.dataset.testid ?? null;`;
// The focused element, and whether it lies inside the main view's status.
const IN_STATUS = `const el = document.activeElement;
  return { id: el?.dataset.testid ?? el?.tagName.toLowerCase(), inStatus: !!el?.closest('[data-testid="main-status"]') };`;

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

      // Confirmed with the keyboard: the dialog and the card that opened it
      // go, and the keyboard lands on the main view's status.
      await run(`document.querySelector('[data-testid="migrate-confirm"]').focus();`);
      x("xdotool", "windowfocus", "--sync", id);
      press("Return");
      await waitFor("the focus on the status", async () => (await run(FOCUSED_ID)) === "main-status");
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
      // Still there once the migration has ended, and Tab goes on from there
      // into the status card.
      assert.equal(await run(FOCUSED_ID), "main-status");
      press("Tab");
      const next = await waitFor("Tab from the status", async () => {
        const f = await run(IN_STATUS);
        return f.id !== "main-status" && f;
      });
      assert.ok(next.inStatus, JSON.stringify(next));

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
