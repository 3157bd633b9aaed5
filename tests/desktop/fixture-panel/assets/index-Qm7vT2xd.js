// A stand-in panel for the desktop tests. It talks to the shell exactly as
// the real panel does (commands over fetch to ipc://localhost, events in
// batches through window.__pelorinBatch once it has said it takes them),
// checks what the page can and cannot do under the served policy, and
// reports everything through the "report" command.

async function invoke(cmd, args) {
  const raw = args instanceof Uint8Array;
  const res = await fetch("ipc://localhost/" + encodeURIComponent(cmd), {
    method: "POST",
    headers: { "Content-Type": raw ? "application/octet-stream" : "application/json" },
    body: raw ? args : JSON.stringify(args ?? {}),
  });
  const text = await res.text();
  if (!res.ok) throw text;
  return JSON.parse(text);
}

// Commands as messages, as the real panel sends them where the shell's page
// extension gives it the call. At once, as the script starts: a command,
// then the status. The extension asks for the status as the page gets its
// window, before this script has run, and hands that answer to the first
// ask of it.
function viaMessage(cmd, args) {
  const send = window.__pelorinInvoke;
  if (!send) return Promise.resolve(null);
  return new Promise((resolve) => send(cmd, JSON.stringify(args), (ok, text) => resolve({ ok, text: JSON.parse(text) })));
}
const firstAsks = [viaMessage("fixture_config", {}), viaMessage("status", {})];

const listeners = new Map();
// How many batches of "probe-many" events the page extension handed over,
// and how many came as scripts.
const batches = { extension: 0, script: 0 };
window.__pelorinBatch = (batch, taken) => {
  // Each batch is acknowledged as it arrives, unless the page extension has
  // done so already.
  if (taken !== true) fetch("ipc://localhost/.events", { method: "POST" });
  if (batch.includes("probe-many")) batches[taken === true ? "extension" : "script"]++;
  for (let i = 0; i + 1 < batch.length; i += 2)
    for (const handler of [...(listeners.get(batch[i]) ?? [])]) handler(batch[i + 1]);
};
// Says the page takes events.
fetch("ipc://localhost/.events", { method: "POST" });

// A small function called often enough for the engine's first compiler
// under its default warm-up; the desktop test reads whether it was compiled.
function warmInPanel(x) {
  return (x * 31 + 7) % 1009;
}
for (let i = 0, v = 0; i < 150; i++) v = warmInPanel(v);
function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  return () => listeners.get(event)?.delete(handler);
}

function settle(promise) {
  return promise.then((value) => ({ ok: value }), (error) => ({ error: String(error) }));
}

function withTimeout(promise, ms, fallback) {
  return Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve(fallback), ms))]);
}

function imageOutcome(img, src) {
  return withTimeout(
    new Promise((resolve) => {
      if (img.complete && src === undefined) {
        resolve(img.naturalWidth > 0 ? "loaded" : "failed");
        return;
      }
      img.addEventListener("load", () => resolve("loaded"), { once: true });
      img.addEventListener("error", () => resolve("failed"), { once: true });
      if (src !== undefined) img.src = src;
    }),
    5000,
    "pending",
  );
}

function nextEvent(name) {
  return withTimeout(
    new Promise((resolve) => {
      const stop = listen(name, (payload) => {
        stop();
        resolve(payload);
      });
    }),
    5000,
    "no event",
  );
}

async function main() {
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));

  const config = await settle(invoke("fixture_config"));
  if (config.error) {
    document.getElementById("state").textContent = "no fixture host: " + config.error;
    return;
  }
  const { remoteImage, storeValue, exitAfterReport, secondWindow } = config.ok;
  const r = {};
  r.statuses = [(await Promise.all(firstAsks))[1], await viaMessage("status", {})];

  // Events the test sends later, through a second launch.
  listen("probe-event", (payload) => invoke("report", { probeEvent: payload }));
  let many = 0;
  listen("probe-many", ({ i, n }) => {
    many++;
    if (i === n - 1) invoke("report", { probeEvent: { many, last: i, batches } });
  });
  if (secondWindow) r.secondWindow = await settle(invoke("open_window", { label: "second", url: secondWindow }));

  if (document.readyState !== "complete") await new Promise((resolve) => window.addEventListener("load", resolve, { once: true }));
  r.styleApplied = getComputedStyle(document.body).backgroundColor === "rgb(238, 242, 255)";

  const inline = document.createElement("script");
  inline.textContent = "window.__inlineRan = true;";
  document.head.appendChild(inline);
  r.inlineScriptRan = window.__inlineRan === true;

  r.sameOriginFetch = (await settle(fetch("/index.html").then((res) => res.status))).error ? "blocked" : "allowed";

  r.logo = await imageOutcome(document.getElementById("logo"));
  r.dataImage = await imageOutcome(document.getElementById("data-image"));
  r.remoteImage = remoteImage ? await imageOutcome(document.getElementById("remote-image"), remoteImage) : "none";

  r.echo = await settle(invoke("echo", { text: "héllo ✓ \"quoted\"", n: 42, list: [1, null, true] }));
  r.bytes = await settle(invoke("echo_bytes", new Uint8Array([0, 1, 2, 254, 255])));
  r.unknown = await settle(invoke("no_such_command", {}));
  r.failure = await settle(invoke("fail", { message: "it broke: ünïcode \"text\"" }));
  r.later = await settle(invoke("later", { value: 7 }));
  r.notJson = await settle(
    fetch("ipc://localhost/echo", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{oops" })
      .then(async (res) => res.status + " " + (await res.text())),
  );

  const broadcast = nextEvent("fixture-event");
  await invoke("emit_event", { payload: { hello: "world", n: 1 } });
  r.event = await broadcast;
  const targeted = nextEvent("fixture-targeted");
  await invoke("emit_to", { label: "main", event: "fixture-targeted", payload: [1, "two"] });
  r.targetedEvent = await targeted;

  r.stored = localStorage.getItem("pelorin-fixture.value");
  if (storeValue != null) localStorage.setItem("pelorin-fixture.value", storeValue);

  // Things the page must not be able to do to its window.
  let opened = null;
  try {
    opened = window.open("https://example.invalid/", "_blank");
  } catch (e) {}
  r.windowOpened = opened != null;
  try {
    window.resizeTo(300, 300);
    window.moveTo(0, 0);
    window.close();
  } catch (e) {}
  // A close attempt stops the loads in flight at that moment; the page and
  // its bridge stay.
  await new Promise((resolve) => setTimeout(resolve, 300));
  r.afterCloseAttempt = await settle(invoke("echo", { still: "here" }));

  r.violations = [...new Set(violations)].sort();

  const list = document.getElementById("results");
  for (const [key, value] of Object.entries(r)) {
    const li = document.createElement("li");
    li.textContent = key + ": " + JSON.stringify(value);
    list.appendChild(li);
  }
  document.getElementById("state").textContent = "done";
  await invoke("report", r);
  if (exitAfterReport != null) await settle(invoke("exit", { code: exitAfterReport }));
}

main().catch((e) => {
  document.getElementById("state").textContent = "error: " + e;
  invoke("report", { crashed: String(e), stack: String(e && e.stack) }).catch(() => {});
});
