// The page's side of the bridge to the native shell. Commands travel as
// messages through window.__pelorinInvoke where the shell's page extension
// gives the page one (JSON arguments only), and otherwise as POST requests to
// the ipc: scheme, which costs the engine several times as many wake-ups
// (the panel polls every two seconds); events arrive in batches through
// window.__pelorinBatch, which the shell calls with a flat list of names and
// payloads. Nothing else in the panel knows any of this.

type Handler = (payload: unknown) => void;
type BatchHandler = (payloads: unknown[]) => void;
// One entry per registration, so the same function may listen twice and each
// unlisten removes only its own registration.
type Entry = { handler: Handler };
type BatchEntry = { handler: BatchHandler };

declare global {
  interface Window {
    __pelorinBatch?: (batch: unknown, taken?: boolean) => void;
    __pelorinInvoke?: (cmd: string, args: string, done: (ok: boolean, text: string) => void) => void;
  }
}

const handlers = new Map<string, Set<Entry>>();
const batchHandlers = new Map<string, Set<BatchEntry>>();

// The shell hands over every event of a main-loop pass in one call, and each
// event is dispatched on its own, in order. A batch listener gets a run of
// one event's payloads as one array once the call is done (a microtask
// later), so a flood of progress lines costs one state update per pass.
// An event of another name ends the run first, which keeps the order between
// the two. A run is handed on once it reaches RUN_CAP payloads (a pass of the
// shell may carry several times as many), so one huge call does not keep
// every payload alive until it ends; the panel still draws them together.
export const RUN_CAP = 4096;
let runEvent: string | null = null;
let run: unknown[] = [];

function flushRun(): void {
  const event = runEvent;
  const payloads = run;
  runEvent = null;
  run = [];
  if (event === null) return;
  for (const entry of [...(batchHandlers.get(event) ?? [])]) {
    try {
      entry.handler(payloads);
    } catch (err) {
      console.error(`batch listener for ${event} failed`, err);
    }
  }
}

function dispatch(event: string, payload: unknown): void {
  if (runEvent !== null && runEvent !== event) flushRun();
  if (batchHandlers.has(event)) {
    if (runEvent === null) {
      runEvent = event;
      queueMicrotask(flushRun);
    }
    run.push(payload);
    if (run.length >= RUN_CAP) flushRun();
  }
  const set = handlers.get(event);
  if (!set) return;
  // A copy, so a handler that unlistens (or listens) does not disturb this round.
  for (const entry of [...set]) {
    try {
      entry.handler(payload);
    } catch (err) {
      console.error(`listener for ${event} failed`, err);
    }
  }
}

// Only a page the shell serves talks to it; elsewhere (a browser showing the
// built panel) nobody sends events.
const SHELL_EVENTS = window.location.protocol === 'pelorin:' ? 'ipc://localhost/.events' : null;

function acknowledge(): void {
  if (SHELL_EVENTS) fetch(SHELL_EVENTS, { method: 'POST' }).catch(() => {});
}

// Each batch is acknowledged as it arrives, so the shell sends the next one
// while this one is dispatched; the shell's page extension says so itself
// (`taken`) before it hands the batch over.
window.__pelorinBatch = (batch: unknown, taken?: boolean) => {
  if (taken !== true) acknowledge();
  if (!Array.isArray(batch)) return;
  for (let i = 0; i + 1 < batch.length; i += 2) {
    const event: unknown = batch[i];
    if (typeof event === 'string') dispatch(event, batch[i + 1]);
  }
};

// Once loaded, the page tells the shell that it takes events.
acknowledge();

function parseReply<T>(cmd: string, text: string): T {
  if (text === '') return null as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    throw `malformed reply to ${cmd}: ${text}`;
  }
}

export async function invoke<T>(cmd: string, args?: object | Uint8Array): Promise<T> {
  const raw = args instanceof Uint8Array;
  const send = window.__pelorinInvoke;
  if (send && !raw) {
    const text = await new Promise<string>((resolve, reject) => {
      send(cmd, JSON.stringify(args ?? {}), (ok, reply) => (ok ? resolve(reply) : reject(reply)));
    });
    return parseReply<T>(cmd, text);
  }
  let response: Response;
  try {
    response = await fetch('ipc://localhost/' + encodeURIComponent(cmd), {
      method: 'POST',
      headers: { 'Content-Type': raw ? 'application/octet-stream' : 'application/json' },
      body: raw ? (args as Uint8Array<ArrayBuffer>) : JSON.stringify(args ?? {}),
    });
  } catch (err) {
    throw String(err);
  }
  const text = await response.text().catch((err: unknown) => {
    throw String(err);
  });
  if (!response.ok) throw text;
  return parseReply<T>(cmd, text);
}

function register<E>(table: Map<string, Set<E>>, event: string, entry: E): () => void {
  let set = table.get(event);
  if (!set) {
    set = new Set();
    table.set(event, set);
  }
  set.add(entry);
  return () => {
    const current = table.get(event);
    if (!current) return;
    current.delete(entry);
    if (current.size === 0) table.delete(event);
  };
}

/** Calls `handler` with each `event` as it is dispatched. */
export function listen<T>(event: string, handler: (payload: T) => void): () => void {
  return register(handlers, event, { handler: handler as Handler });
}

/** Calls `handler` once per run of `event`s handed over together, with their payloads in order. */
export function listenBatch<T>(event: string, handler: (payloads: T[]) => void): () => void {
  return register(batchHandlers, event, { handler: handler as BatchHandler });
}
