// How the real launcher's window lays out the panel's text: the launcher runs
// under Xvfb and a private D-Bus session (scripts/test-layers/desktop.sh) and
// is driven through WebKitWebDriver, so the lines measured are the ones this
// engine and the system's fonts make at the window's own width.
import { test } from "node:test";
import assert from "node:assert/strict";
import { visibleWindows, waitFor } from "../support/x11.mjs";
import { badLineStarts, textLines } from "../../ui/browser/measure.mjs";
import { LAUNCHER, TITLE, installRunningServer, makeProfile, stopLeftover, withDriver } from "./support.mjs";

const phase = `return document.querySelector('[data-testid="panel"]')?.dataset.phase ?? null;`;
const shown = (css) => `return !!document.querySelector('${css}');`;
const lines = (css) => `return (${textLines})(${JSON.stringify(css ?? null)});`;

// Whether the main view shows an installed server's status.
const settled = (p) => p === "running" || p === "stopped";

test("in the real window no Chinese or Japanese line starts with closing punctuation, a small kana or the prolonged-sound mark", async (t) => {
  const profile = makeProfile();
  // An installed server: the settings view shows all its sections.
  await installRunningServer(profile);
  try {
    await withDriver(profile, LAUNCHER, async ({ run }) => {
      await waitFor("the launcher's window", () => visibleWindows(TITLE)[0]);
      await waitFor("the main view", async () => settled(await run(phase)));
      for (const lang of ["ja", "zh-Hans", "zh-Hant"]) {
        await run(`localStorage.setItem("pelorin-desktop.language", "${lang}"); location.reload();`);
        await waitFor(`the main view in ${lang}`, async () =>
          (await run("return document.documentElement.lang")) === lang && settled(await run(phase)));
        assert.deepEqual(badLineStarts(await run(lines())), [], `${lang}, main view`);

        await run(`document.querySelector('[data-testid="settings-button"]').click();`);
        await waitFor(`the settings in ${lang}`, () => run(shown('[data-testid="settings-sandbox"]')));
        const settings = await run(lines());
        t.diagnostic(`${lang}: ${JSON.stringify(settings.filter((e) => e.lines.length > 1).map((e) => e.lines))}`);
        assert.deepEqual(badLineStarts(settings), [], `${lang}, settings`);

        if (lang === "ja") {
          // "This computer" is wider than its third of the sandbox choice: the
          // check above saw it wrap.
          const [host] = await run(lines('[data-testid="settings-box"] [data-value="host"]'));
          assert.equal(host.text, "このコンピューター");
          assert.ok(host.lines.length > 1, `the label wraps: ${JSON.stringify(host.lines)}`);
        }
      }
    }, { LANG: "C.UTF-8", LANGUAGE: "" });
  } finally {
    // Whatever failed above, no server is left behind.
    stopLeftover(profile);
  }
});
