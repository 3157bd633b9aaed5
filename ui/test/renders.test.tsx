// What makes the panel draw again: an answer that changes nothing must not,
// and a burst of events handed over in one go draws once.
import { act, fireEvent, render, renderHook, screen } from '@testing-library/preact';
import { options, type VNode } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { advance, deferred, fake, statusOf } from './fakeBridge';

vi.mock('../src/bridge', async () => (await import('./fakeBridge')).bridgeModule);

const { LauncherPanel } = await import('../src/LauncherPanel');
const { LINES_DRAW_MS, LINES_SETTLE_MS } = await import('../src/runtime/useLauncherStatus');
const { useDownloadMeter, useLiveLine } = await import('../src/runtime/hooks');
const { StatusCard } = await import('../src/view/cards');
const { sameStatus } = await import('../src/runtime/status');
const { askFirstStatus, FIRST_STATUS_WAIT_MS } = await import('../src/runtime/firstStatus');

// Counts the renders of the panel's root and of the status card through
// Preact's public diff hook.
let panelRenders = 0;
let cardRenders = 0;
const previousDiffed = options.diffed;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2025-01-01T00:00:00Z'));
  panelRenders = 0;
  cardRenders = 0;
  options.diffed = (vnode: VNode) => {
    if (vnode.type === LauncherPanel) panelRenders++;
    if (vnode.type === StatusCard) cardRenders++;
    previousDiffed?.(vnode);
  };
});
afterEach(() => {
  options.diffed = previousDiffed;
  vi.useRealTimers();
});

describe('renders', () => {
  it('the status answered before the first draw is what that draw shows, from the one request', async () => {
    fake.on('status', () => statusOf('not_installed'));
    await act(async () => {
      await askFirstStatus();
    });
    render(<LauncherPanel />);
    // The very first draw: the welcome card, never the loading card.
    expect(screen.getByTestId('card-welcome')).toBeTruthy();
    expect(panelRenders).toBe(1);
    await advance(0);
    // The poll's first ask took that request instead of sending another.
    expect(fake.callsOf('status')).toHaveLength(1);
    await advance(2000);
    expect(fake.callsOf('status')).toHaveLength(2);
  });

  it('a first status slower than the wait finds the loading card, and comes from the same request', async () => {
    const slow = deferred<unknown>();
    fake.on('status', () => slow.promise);
    let drawn = false;
    void act(async () => {
      await askFirstStatus();
      drawn = true;
    });
    await advance(FIRST_STATUS_WAIT_MS - 1);
    expect(drawn).toBe(false);
    await advance(1);
    expect(drawn).toBe(true);
    render(<LauncherPanel />);
    expect(screen.getByTestId('card-loading')).toBeTruthy();
    await advance(0);
    expect(fake.callsOf('status')).toHaveLength(1);
    slow.resolve(statusOf('not_installed'));
    await advance(0);
    expect(screen.getByTestId('card-welcome')).toBeTruthy();
    expect(fake.callsOf('status')).toHaveLength(1);
  });

  it('a status poll or event that says the same draws nothing; a change draws', async () => {
    // Every poll answers a new object with the same content.
    fake.on('status', () => statusOf('running', { endpoint: 'http://127.0.0.1:5300', version: '1.4.2' }));
    render(<LauncherPanel />);
    await advance(0);
    expect(screen.getByTestId('card-status')).toBeTruthy();
    const settled = panelRenders;

    await advance(10_000); // five polls
    expect(fake.callsOf('status').length).toBeGreaterThanOrEqual(6);
    act(() => fake.emit('status', statusOf('running', { endpoint: 'http://127.0.0.1:5300', version: '1.4.2' })));
    expect(panelRenders).toBe(settled);

    fake.on('status', () => statusOf('stopped', { version: '1.4.2' }));
    await advance(2000);
    expect(panelRenders).toBeGreaterThan(settled);
    expect(screen.getByTestId('start-button')).toBeTruthy();
  });

  it('an open log panel whose file tail is unchanged draws nothing', async () => {
    fake.on('status', () => statusOf('running', { endpoint: 'http://127.0.0.1:5300' }));
    fake.on('log_tail', () => 'server ready\n');
    render(<LauncherPanel />);
    await advance(0);
    fireEvent.click(screen.getByTestId('log-toggle'));
    await advance(0);
    expect(screen.getByTestId('log-box').textContent).toContain('server ready');
    const settled = panelRenders;
    const tails = fake.callsOf('log_tail').length;
    await advance(10_000);
    expect(fake.callsOf('log_tail').length).toBeGreaterThan(tails);
    // The log panel lives inside the root; the root itself is not drawn again.
    expect(panelRenders).toBe(settled);
  });

  it('a burst of progress lines handed over at once draws once, with every line', async () => {
    fake.on('status', () => statusOf('installing'));
    render(<LauncherPanel />);
    await advance(0);
    const before = panelRenders;
    act(() => {
      for (let i = 0; i < 500; i++) fake.emit('plctl-log', { op: 'install', line: `Building wheel ${i}` });
    });
    expect(panelRenders).toBe(before + 1);
    const text = screen.getByTestId('log-box').textContent ?? '';
    expect(text).toContain('Building wheel 499');
    expect(text).not.toContain('Building wheel 199\n'); // the 300-line cap
  });

  it('a batch from the shell is one state update and one draw, with every line counted', async () => {
    fake.on('status', () => statusOf('installing'));
    render(<LauncherPanel />);
    await advance(0);
    const before = panelRenders;
    const lines = [
      '✓ Check prerequisites  0.2s',
      '✓ Download uv  1.1s',
      '✓ Install Python 3.12  9s',
      ...Array.from({ length: 2000 }, (_, i) =>
        i % 4 === 0 ? `Downloading pkg${i} (1.0MiB)` : i % 4 === 1 ? `Downloaded pkg${i - 1}` : `resolving ${i}`,
      ),
    ];
    act(() =>
      fake.emitBatch(
        'plctl-log',
        lines.map((line) => ({ op: 'install', line })),
      ),
    );
    expect(panelRenders).toBe(before + 1);
    expect(screen.getAllByTestId('step-row').map((r) => r.dataset.state)).toEqual([
      'done',
      'done',
      'done',
      'active',
      'todo',
      'todo',
    ]);
    expect(screen.getByTestId('live-counter').textContent).toBe('500 / 500 packages downloaded');
    expect(screen.getByTestId('log-box').textContent?.endsWith('resolving 1999')).toBe(true);
  });

  it('while lines keep coming the panel draws them at most every LINES_DRAW_MS, each line counted', async () => {
    fake.on('status', () => statusOf('installing'));
    render(<LauncherPanel />);
    await advance(0);
    const before = panelRenders;
    // Each batch in a turn of the page of its own, as the shell's calls are.
    const batch = async (...lines: string[]) => {
      act(() =>
        fake.emitBatch(
          'plctl-log',
          lines.map((line) => ({ op: 'install', line })),
        ),
      );
      await Promise.resolve();
    };
    const logText = () => screen.getByTestId('log-box').textContent ?? '';
    const states = () => screen.getAllByTestId('step-row').map((r) => r.dataset.state);
    // After a quiet spell a batch is drawn at once.
    await batch('first');
    expect(panelRenders).toBe(before + 1);
    expect(logText().endsWith('first')).toBe(true);
    // Batches that keep coming are drawn when the interval is over.
    await batch('✓ Check prerequisites  0.2s');
    for (let i = 1; i < LINES_DRAW_MS / 10; i++) {
      await advance(10);
      await batch(`line ${i}`);
    }
    expect(panelRenders).toBe(before + 1);
    expect(logText().endsWith('first')).toBe(true);
    await advance(10);
    expect(panelRenders).toBe(before + 2);
    expect(logText().endsWith(`line ${LINES_DRAW_MS / 10 - 1}`)).toBe(true);
    // The last ones once no more have come for a moment.
    await batch('✓ Download uv  1.1s', 'last');
    await advance(LINES_SETTLE_MS - 1);
    expect(panelRenders).toBe(before + 2);
    await advance(1);
    expect(panelRenders).toBe(before + 3);
    expect(logText().endsWith('✓ Download uv  1.1s\nlast')).toBe(true);
    expect(states().slice(0, 3)).toEqual(['done', 'done', 'active']);
    // Nothing is left to draw.
    await advance(LINES_DRAW_MS * 3);
    expect(panelRenders).toBe(before + 3);
  });

  it('while busy only the clock draws each second, and the slow hint draws once when due', async () => {
    fake.on('status', () => statusOf('starting', { version: '4.2.0' }));
    render(<LauncherPanel />);
    await advance(0);
    const settled = [panelRenders, cardRenders];
    await advance(5000);
    expect(screen.getByTestId('phase-line').textContent).toContain('5s');
    expect([panelRenders, cardRenders]).toEqual(settled);
    await advance(26_000);
    expect(screen.getByTestId('slow-hint')).toBeTruthy();
    expect(panelRenders).toBe(settled[0]);
    expect(cardRenders).toBe(settled[1] + 1);
  });

  it('a download meter whose reading is unchanged draws nothing', async () => {
    let total = 5_000_000;
    fake.on('download_bytes', () => total);
    let renders = 0;
    const { result } = renderHook(() => {
      renders++;
      return useDownloadMeter(true);
    });
    await advance(12_000); // past the rate window: the rate settles at 0
    const settled = renders;
    await advance(10_000);
    expect(fake.callsOf('download_bytes').length).toBeGreaterThanOrEqual(11);
    expect(renders).toBe(settled);
    expect(result.current).toEqual({ bytes: 0, rate: 0 });
    total += 2_000_000;
    await advance(2000);
    expect(renders).toBe(settled + 1);
    expect(result.current?.bytes).toBe(2_000_000);
  });

  it('the live line draws only when the server log shows a new line', async () => {
    let reply = '[2025-01-01 10:00:00] INFO loading models';
    fake.on('log_tail', () => reply);
    let renders = 0;
    const { result } = renderHook(() => {
      renders++;
      return useLiveLine(true);
    });
    await advance(0);
    expect(result.current).toBe('loading models');
    const settled = renders;
    await advance(6000);
    expect(fake.callsOf('log_tail').length).toBeGreaterThanOrEqual(4);
    expect(renders).toBe(settled);
    reply = '[2025-01-01 10:00:09] INFO ready';
    await advance(1500);
    expect(result.current).toBe('ready');
    expect(renders).toBe(settled + 1);
  });
});

describe('sameStatus', () => {
  const base = statusOf('running', { endpoint: 'http://127.0.0.1:5300' });
  it.each([
    ['the same content', { ...base }, true],
    ['another phase', { ...base, phase: 'stopped' }, false],
    ['an error appears', { ...base, last_error: 'boom' }, false],
    ['a field more', { ...base, extra: 1 }, false],
    ['null', null, false],
  ])('%s', (_name, other, same) => {
    expect(sameStatus(base as never, other as never)).toBe(same);
  });
});
