// The page's side of the bridge to the native shell. Commands travel as POST
// requests to the ipc: scheme; events arrive through window.__pelorinDispatch,
// which the shell calls by name. Nothing else in the panel knows any of this.

type Handler = (payload: unknown) => void;
// One entry per registration, so the same function may listen twice and each
// unlisten removes only its own registration.
type Entry = { handler: Handler };

declare global {
  interface Window {
    __pelorinDispatch?: (event: string, payload: unknown) => void;
  }
}

const handlers = new Map<string, Set<Entry>>();

function dispatch(event: string, payload: unknown): void {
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

window.__pelorinDispatch = dispatch;

export async function invoke<T>(cmd: string, args?: object | Uint8Array): Promise<T> {
  const raw = args instanceof Uint8Array;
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
  if (text === '') return null as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    throw `malformed reply to ${cmd}: ${text}`;
  }
}

export function listen<T>(event: string, handler: (payload: T) => void): () => void {
  const entry: Entry = { handler: handler as Handler };
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(entry);
  return () => {
    const current = handlers.get(event);
    if (!current) return;
    current.delete(entry);
    if (current.size === 0) handlers.delete(event);
  };
}
