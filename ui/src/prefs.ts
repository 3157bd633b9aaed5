// The change listeners that the language and the theme share: a change of
// either calls every listener once, in the order they were added.

type Listener = () => void;
type Entry = { listener: Listener };

const listeners = new Set<Entry>();

export function subscribePrefs(listener: Listener): () => void {
  const entry: Entry = { listener };
  listeners.add(entry);
  return () => {
    listeners.delete(entry);
  };
}

export function notifyPrefs(): void {
  for (const entry of [...listeners]) entry.listener();
}
