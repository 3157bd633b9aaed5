// A stand-in for the native side: answers commands from per-command handlers,
// records every call, and delivers events to the panel's listeners.
import { act } from '@testing-library/preact';
import { afterEach, beforeEach, vi } from 'vitest';

type Handler = (args: Record<string, unknown>) => unknown;

class FakeBridge {
  handlers = new Map<string, Handler>();
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  // A batch listener is kept as one that takes an array.
  listeners = new Map<string, Set<{ fn: (payload: never) => void; batch: boolean }>>();

  reset(): void {
    this.handlers.clear();
    this.calls = [];
    this.listeners.clear();
  }

  /** Answers `cmd` with the handler's value; a thrown string becomes the error text. */
  on(cmd: string, handler: Handler): void {
    this.handlers.set(cmd, handler);
  }

  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  async invoke(cmd: string, args?: object): Promise<unknown> {
    const a = (args ?? {}) as Record<string, unknown>;
    this.calls.push({ cmd, args: a });
    const handler = this.handlers.get(cmd);
    if (!handler) return null;
    return handler(a);
  }

  listen(event: string, fn: (payload: never) => void, batch = false): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const entry = { fn, batch };
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** One event on its own: a batch listener gets it as a batch of one. */
  emit(event: string, payload: unknown): void {
    this.emitBatch(event, [payload]);
  }

  /** A run of one event handed over together, as the shell does once per main-loop pass. */
  emitBatch(event: string, payloads: unknown[]): void {
    for (const { fn, batch } of [...(this.listeners.get(event) ?? [])]) {
      const take = fn as (payload: unknown) => void;
      if (batch) take(payloads);
      else for (const payload of payloads) take(payload);
    }
  }
}

export const fake = new FakeBridge();

export const bridgeModule = {
  invoke: vi.fn((cmd: string, args?: object) => fake.invoke(cmd, args)),
  listen: vi.fn((event: string, fn: (payload: never) => void) => fake.listen(event, fn)),
  listenBatch: vi.fn((event: string, fn: (payloads: never) => void) => fake.listen(event, fn, true)),
};

/** A promise that can be settled from outside, for replies that arrive late. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const statusOf = (phase: string, extra: Partial<Record<string, unknown>> = {}) => ({
  phase,
  version: null,
  endpoint: null,
  instance_dir: '/home/u/.pelorin/desktop',
  last_error: null,
  app_version: '0.1.0-beta.2',
  ...extra,
});

/** A get_settings reply: a configured, running instance unless overridden. */
export const settingsViewOf = (extra: Partial<Record<string, unknown>> = {}) => ({
  values: {
    'api.webhook_prefix': null,
    'box.backend': 'docker',
    'box.enabled': true,
    'plugin.github_mirror.enabled': true,
    'plugin.tool_call_timeout_seconds': 180,
    'proxy.http': '',
    'proxy.https': null,
  },
  config_exists: true,
  config_path: '/home/u/.pelorin/desktop/data/config.yaml',
  env: [{ name: 'HF_ENDPOINT', value: 'https://hf-mirror.example' }],
  pass_system_proxy: true,
  system_proxy: { http: null, https: null, socks: null, bypass: [] },
  port: 5300,
  endpoint: 'http://127.0.0.1:5300',
  version: '4.2.0',
  instance_dir: '/home/u/.pelorin/desktop',
  ...extra,
});

/** Moves the fake clock on by `ms`, running what falls due on the way. */
export const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

/** Lets pending replies land. */
export const flush = () => advance(0);

/**
 * Fake timers for the tests of the file or describe block it is called in,
 * the clock set to `now` when given; returns `flush`.
 */
export function useFakeClock(now?: Date) {
  beforeEach(() => {
    vi.useFakeTimers();
    if (now) vi.setSystemTime(now);
  });
  afterEach(() => {
    vi.useRealTimers();
  });
  return flush;
}
