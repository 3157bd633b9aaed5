// The one way the panel asks the native side for something on a timer.
import { useCallback, useEffect, useRef } from 'preact/hooks';

export interface PollRequest<T> {
  /** Sends the question; called at once and then every period. */
  ask: () => Promise<T>;
  /** Takes an answer that came back while the poll still runs. */
  take: (reply: T) => void;
  /** Takes a refusal under the same rule; without it refusals are dropped. */
  fail?: (err: unknown) => void;
}

/**
 * Asks at once and every `ms` while `enabled`. An answer that comes back after
 * the poll stopped (disabled, unmounted, or restarted with another period) is
 * dropped, so a stale answer never lands in the next busy phase or in a
 * component that is gone. The request may be a new object on every render;
 * the latest one is used. Returns a function that asks once more right now,
 * under the same rule, and does nothing while the poll is stopped.
 */
export function usePoll<T>(request: PollRequest<T>, ms: number, enabled: boolean): () => void {
  const latest = useRef(request);
  latest.current = request;
  // Counts the starts of the poll; an answer to an ask made under an earlier
  // start, or while stopped, finds a different number and is dropped.
  const started = useRef(0);
  const running = useRef(false);

  const askNow = useCallback(() => {
    if (!running.current) return;
    const mine = started.current;
    const current = () => running.current && started.current === mine;
    latest.current.ask().then(
      (reply) => {
        if (current()) latest.current.take(reply);
      },
      (err: unknown) => {
        if (current()) latest.current.fail?.(err);
      },
    );
  }, []);

  useEffect(() => {
    if (!enabled) return;
    started.current++;
    running.current = true;
    askNow();
    const timer = setInterval(askNow, ms);
    return () => {
      running.current = false;
      clearInterval(timer);
    };
  }, [enabled, ms, askNow]);

  return askNow;
}
