import { act, renderHook } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { advance, deferred, fake, flush, statusOf, useFakeClock } from './fakeBridge';

vi.mock('../src/bridge', async () => (await import('./fakeBridge')).bridgeModule);

const { useLauncherStatus, LINES_DRAW_MS } = await import('../src/runtime/useLauncherStatus');
const { usePoll } = await import('../src/runtime/usePoll');
const { useDownloadMeter, useElapsedSeconds, useInstances, useLiveLine, useDesktopLogin, migratableCount } =
  await import('../src/runtime/hooks');

useFakeClock(new Date('2025-01-01T00:00:00Z'));

// Lines as the shell hands them over, one call each, and the time the panel
// may take to draw them.
const log = async (op: string, ...lines: string[]) => {
  act(() => {
    for (const line of lines) fake.emit('plctl-log', { op, line });
  });
  await advance(LINES_DRAW_MS);
};

describe('useLauncherStatus', () => {
  it('asks for the status at once and every 2 s, and takes status events', async () => {
    fake.on('status', () => statusOf('stopped'));
    const { result } = renderHook(() => useLauncherStatus());
    await flush();
    expect(result.current.status?.phase).toBe('stopped');
    expect(fake.callsOf('status')).toHaveLength(1);
    expect(fake.callsOf('status')[0].args).toEqual({});
    await advance(6000);
    expect(fake.callsOf('status')).toHaveLength(4);
    act(() => fake.emit('status', statusOf('starting')));
    expect(result.current.status?.phase).toBe('starting');
  });

  it('counts a burst of install step lines, each seeing the count the one before left', async () => {
    const { result } = renderHook(() => useLauncherStatus());
    await flush();
    await log(
      'install',
      '✓ Check prerequisites  0.2s',
      '✓ Download uv  1.1s',
      '✗ Install Python 3.12  9.0s',
      '✓ Install Python 3.12  12.0s',
    );
    expect(result.current.doneSteps).toBe(3);
    expect(result.current.failedStep).toBe(2);
    expect(result.current.live).toBe('');
    expect(result.current.opLog).toHaveLength(4);
  });

  it('keeps the newest 300 lines in order, in one burst or many, until the next run', async () => {
    const { result } = renderHook(() => useLauncherStatus());
    await flush();
    const lines = (from: number, n: number) => Array.from({ length: n }, (_, i) => `line ${from + i}`);
    await log('install', ...lines(1, 301));
    expect(result.current.opLog).toHaveLength(300);
    expect(result.current.opLog[0]).toBe('line 2');
    expect(result.current.opLog[299]).toBe('line 301');
    for (let i = 302; i <= 1000; i += 7) await log('install', ...lines(i, 7));
    expect(result.current.opLog).toEqual(lines(702, 300)); // the last burst ends at line 1001
    await act(() => result.current.run('start'));
    expect(result.current.opLog).toEqual([]);
    await log('start', 'after');
    expect(result.current.opLog).toEqual(['after']);
  });

  it('ignores the step lines of other operations beyond the op log, and never puts them in live', async () => {
    const { result } = renderHook(() => useLauncherStatus());
    await flush();
    await log('upgrade', '  resolving  ', '✓ Upgrade Pelorin  3.0s');
    expect(result.current.doneSteps).toBe(0);
    expect(result.current.live).toBe('resolving');
    expect(result.current.opLog).toEqual(['  resolving  ', '✓ Upgrade Pelorin  3.0s']);
  });

  it('counts package downloads from the lines of any operation', async () => {
    const { result } = renderHook(() => useLauncherStatus());
    await flush();
    await log(
      'migrate',
      'Downloading numpy (12.1MiB)',
      'Downloading numpy',
      'Downloaded numpy',
      'Downloading cpython-3.12 (30MiB)',
      '✓ Check prerequisites 0.3s',
    );
    expect(result.current.downloads).toEqual({ started: 1, done: 1 });
    // A step mark with a single blank is an ordinary line.
    expect(result.current.live).toBe('✓ Check prerequisites 0.3s');
  });

  it('run clears the op state, stamps the start, reports a refusal and refreshes the status', async () => {
    fake.on('status', () => statusOf('running'));
    const { result } = renderHook(() => useLauncherStatus());
    await flush();
    await log('install', '✓ Check prerequisites  0.2s', '✗ Download uv  1s', 'Downloaded x', 'hello');
    fake.on('start', () => {
      throw 'busy: install';
    });
    const before = fake.callsOf('status').length;
    vi.setSystemTime(new Date('2025-01-01T00:01:00Z'));
    await act(() => result.current.run('start'));
    await flush();
    const s = result.current;
    expect(s.actionError).toBe('busy: install');
    expect(s.opLog).toEqual([]);
    expect([s.doneSteps, s.failedStep, s.live, s.downloads]).toEqual([0, null, '', { started: 0, done: 0 }]);
    expect(s.opStartedAt).toBe(Date.parse('2025-01-01T00:01:00Z'));
    expect(fake.callsOf('start')[0].args).toEqual({});
    expect(fake.callsOf('status').length).toBe(before + 1);
    // The counter starts again from 0.
    await log('install', '✓ Check prerequisites  0.2s');
    expect(result.current.doneSteps).toBe(1);
  });

  it('run refreshes the status after a success too, and clears an earlier error', async () => {
    let fail = true;
    fake.on('status', () => {
      if (fail) throw 'status unavailable';
      return statusOf('stopped');
    });
    const { result } = renderHook(() => useLauncherStatus());
    await flush();
    expect(result.current.actionError).toBe('status unavailable');
    fail = false;
    await advance(2000);
    // A later good poll brings the status but leaves the error text.
    expect(result.current.status?.phase).toBe('stopped');
    expect(result.current.actionError).toBe('status unavailable');
    await act(() => result.current.run('start'));
    await flush();
    expect(result.current.actionError).toBeNull();
    expect(fake.calls.map((c) => c.cmd).slice(-2)).toEqual(['start', 'status']);
  });

  it('call reports a failure and leaves the op state and the status alone', async () => {
    const { result } = renderHook(() => useLauncherStatus());
    await flush();
    await log('install', '✓ Check prerequisites  0.2s', 'working');
    fake.on('open_link', () => {
      throw 'link not allowed';
    });
    const statusCalls = fake.callsOf('status').length;
    await act(() => result.current.call('open_link', { url: 'https://x.example' }));
    expect(result.current.actionError).toBe('link not allowed');
    expect(result.current.doneSteps).toBe(1);
    expect(result.current.live).toBe('working');
    expect(result.current.opStartedAt).toBeNull();
    expect(fake.callsOf('status').length).toBe(statusCalls);
    expect(fake.callsOf('open_link')[0].args).toEqual({ url: 'https://x.example' });
  });

  it('on unmount stops polling, unlistens, and drops a late reply', async () => {
    const late = deferred<unknown>();
    fake.on('status', () => late.promise);
    const { result, unmount } = renderHook(() => useLauncherStatus());
    await flush();
    expect(fake.listenerCount('status')).toBe(1);
    expect(fake.listenerCount('plctl-log')).toBe(1);
    unmount();
    expect(fake.listenerCount('status')).toBe(0);
    expect(fake.listenerCount('plctl-log')).toBe(0);
    const calls = fake.callsOf('status').length;
    await advance(10_000);
    expect(fake.callsOf('status').length).toBe(calls);
    late.resolve(statusOf('running'));
    await flush();
    expect(result.current.status).toBeNull();
  });
});

describe('usePoll', () => {
  it('drops an answer asked before a restart; asking now works only while it runs', async () => {
    const asked: ReturnType<typeof deferred<string>>[] = [];
    const take = vi.fn();
    const { result, rerender } = renderHook(
      ({ on }) =>
        usePoll(
          {
            ask: () => {
              const d = deferred<string>();
              asked.push(d);
              return d.promise;
            },
            take,
          },
          1000,
          on,
        ),
      { initialProps: { on: true } },
    );
    expect(asked).toHaveLength(1);
    rerender({ on: false });
    rerender({ on: true });
    expect(asked).toHaveLength(2);
    asked[0].resolve('before the restart');
    asked[1].resolve('after');
    await flush();
    expect(take.mock.calls).toEqual([['after']]);

    act(() => result.current());
    expect(asked).toHaveLength(3);
    rerender({ on: false });
    act(() => result.current());
    await advance(5000);
    expect(asked).toHaveLength(3);
    asked[2].resolve('late');
    await flush();
    expect(take).toHaveBeenCalledTimes(1);
  });
});

describe('useLiveLine', () => {
  it('asks for one cleaned log line at once and every 1.5 s while enabled, and empties when disabled', async () => {
    let n = 0;
    fake.on('log_tail', () => `old\n[t] INFO  app.x (a.py:1) step ${++n}`);
    const { result, rerender } = renderHook(({ on }) => useLiveLine(on), { initialProps: { on: false } });
    await flush();
    expect(fake.callsOf('log_tail')).toHaveLength(0);
    rerender({ on: true });
    await flush();
    expect(result.current).toBe('step 1');
    expect(fake.callsOf('log_tail')[0].args).toEqual({ lines: 1 });
    await advance(1500);
    expect(result.current).toBe('step 2');
    fake.on('log_tail', () => {
      throw 'gone';
    });
    await advance(1500);
    expect(result.current).toBe('step 2');
    rerender({ on: false });
    await flush();
    expect(result.current).toBe('');
    const calls = fake.callsOf('log_tail').length;
    await advance(6000);
    expect(fake.callsOf('log_tail').length).toBe(calls);
  });
});

describe('useDownloadMeter', () => {
  it('samples download_bytes every 2 s, restarts afresh, and drops replies after it was disabled', async () => {
    let total = 1000;
    fake.on('download_bytes', () => total);
    const { result, rerender } = renderHook(({ on }) => useDownloadMeter(on), { initialProps: { on: true } });
    await flush();
    expect(result.current).toEqual({ bytes: 0, rate: 0 });
    total = 5000;
    await advance(2000);
    expect(result.current).toEqual({ bytes: 4000, rate: 2000 });

    const late = deferred<number>();
    fake.on('download_bytes', () => late.promise);
    await advance(2000);
    rerender({ on: false });
    await flush();
    expect(result.current).toBeNull();
    late.resolve(9_000_000);
    await flush();
    expect(result.current).toBeNull();

    total = 7000;
    fake.on('download_bytes', () => total);
    rerender({ on: true });
    await flush();
    // A new baseline: the restart measures from its own first sample.
    expect(result.current).toEqual({ bytes: 0, rate: 0 });
  });
});

describe('useElapsedSeconds', () => {
  it('counts whole seconds from the start while running and holds while not', async () => {
    const start = Date.now();
    const { result, rerender } = renderHook(({ s, on }) => useElapsedSeconds(s, on), {
      initialProps: { s: start as number | null, on: true },
    });
    await advance(3400);
    expect(result.current).toBe(3);
    rerender({ s: start, on: false });
    await advance(5000);
    expect(result.current).toBe(3);
    rerender({ s: null, on: true });
    expect(result.current).toBe(0);
    rerender({ s: Date.now() + 60_000, on: true });
    expect(result.current).toBe(0);
  });
});

describe('useDesktopLogin and useInstances', () => {
  it('keeps the last sign-in event', async () => {
    const { result } = renderHook(() => useDesktopLogin());
    await flush();
    expect(result.current).toBeNull();
    act(() => fake.emit('desktop-login', { error: 'denied', phase: 'failed' }));
    expect(result.current).toEqual({ error: 'denied', phase: 'failed' });
    act(() => fake.emit('desktop-login', { error: null, phase: 'done' }));
    expect(result.current).toEqual({ error: null, phase: 'done' });
  });

  it('fetches the list each time it is enabled; a failure is an empty list', async () => {
    fake.on('list_instances', () => [{ dir: '/a', name: 'a', status: 'running' }]);
    const { result, rerender } = renderHook(({ on }) => useInstances(on), { initialProps: { on: false } });
    await flush();
    expect(result.current).toBeNull();
    rerender({ on: true });
    await flush();
    expect(result.current).toHaveLength(1);
    rerender({ on: false });
    await flush();
    expect(result.current).toHaveLength(1);
    fake.on('list_instances', () => {
      throw 'unknown command list_instances';
    });
    rerender({ on: true });
    await flush();
    expect(result.current).toEqual([]);
    expect(fake.callsOf('list_instances')).toHaveLength(2);
  });

  it.each([
    [null, 0],
    [[], 0],
    [[{ migrated_to: '/x' }, { migrated_to: '/y' }], 0],
    [[{}, { migrated_to: '' }, { migrated_to: null }, { migrated_to: '/y' }], 3],
    [[{ migrated_to: { dir: '/d' } }, { migrated_to: {} }], 1],
  ])('migratable count of %j is %i', (list, count) => {
    expect(migratableCount(list as never)).toBe(count);
  });
});
