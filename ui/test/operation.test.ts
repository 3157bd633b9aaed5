// The operation's progress as one value: what a run of progress lines makes of
// it, however the lines were split into runs.
import { describe, expect, it } from 'vitest';
import { IDLE_OPERATION, operationReducer, type OperationProgress } from '../src/runtime/operation';
import { OP_LOG_CAP } from '../src/runtime/progress';

const install = (...lines: string[]) => lines.map((line) => ({ op: 'install', line }));
const take = (state: OperationProgress, events: { op: string; line: unknown }[]) =>
  operationReducer(state, { type: 'lines', events: events as never });

describe('operationReducer', () => {
  it.each([
    [
      'step marks of an install count, a cross fails the step it lands on',
      install(
        '✓ Check prerequisites  0.2s',
        '✓ Download uv  1.1s',
        '✗ Install Python 3.12  9s',
        '✓ Install Python 3.12  12s',
      ),
      { doneSteps: 3, failedStep: 2, live: '', downloads: { started: 0, done: 0 } },
    ],
    [
      'the live line is the last line that is not a step mark, trimmed',
      install('  fetching uv  ', '✓ Download uv  1.1s'),
      { doneSteps: 1, failedStep: null, live: 'fetching uv', downloads: { started: 0, done: 0 } },
    ],
    [
      'downloads count by package; the interpreter and bare names do not',
      install(
        'Downloading numpy (12.1MiB)',
        'Downloading torch (700MiB)',
        'Downloading numpy',
        'Downloaded numpy',
        'Downloading cpython-3.12 (30MiB)',
      ),
      { doneSteps: 0, failedStep: null, live: 'Downloading cpython-3.12 (30MiB)', downloads: { started: 2, done: 1 } },
    ],
    [
      'step marks of another operation go to the log only',
      [
        { op: 'upgrade', line: '✓ Upgrade Pelorin  3.0s' },
        { op: 'upgrade', line: 'resolving' },
      ],
      { doneSteps: 0, failedStep: null, live: 'resolving', downloads: { started: 0, done: 0 } },
    ],
    [
      'more check marks than steps stop at six',
      install(...Array.from({ length: 9 }, (_, i) => `✓ step ${i}  1s`)),
      { doneSteps: 6, failedStep: null, live: '', downloads: { started: 0, done: 0 } },
    ],
  ])('%s, in one run or line by line', (_name, events, expected) => {
    const whole = take(IDLE_OPERATION, events);
    const oneByOne = events.reduce((s, e) => take(s, [e]), IDLE_OPERATION);
    for (const state of [whole, oneByOne]) {
      expect({
        doneSteps: state.steps.doneSteps,
        failedStep: state.steps.failedStep,
        live: state.live,
        downloads: state.downloads,
      }).toEqual(expected);
      expect(state.log).toEqual(events.map((e) => e.line));
    }
  });

  it('keeps the newest lines up to the cap across runs of any size', () => {
    const lines = (from: number, n: number) => Array.from({ length: n }, (_, i) => `line ${from + i}`);
    let state = take(IDLE_OPERATION, install(...lines(0, 10)));
    state = take(state, install(...lines(10, 5 * OP_LOG_CAP + 7)));
    expect(state.log).toEqual(lines(5 * OP_LOG_CAP + 17 - OP_LOG_CAP, OP_LOG_CAP));
    state = take(state, install('last'));
    expect(state.log).toHaveLength(OP_LOG_CAP);
    expect(state.log.at(-1)).toBe('last');
    expect(state.log[0]).toBe(lines(5 * OP_LOG_CAP + 18 - OP_LOG_CAP, 1)[0]);
  });

  it('a run with no usable line keeps the state; unchanged counts keep their object', () => {
    const state = take(IDLE_OPERATION, install('hello'));
    expect(take(state, [{ op: 'install', line: 42 }, null as never])).toBe(state);
    expect(take(state, install('again')).downloads).toBe(state.downloads);
  });

  it('a run starts everything again and stamps its start', () => {
    const busy = take(IDLE_OPERATION, install('✓ a  1s', '✗ b  1s', 'Downloaded numpy', 'hi'));
    expect(operationReducer(busy, { type: 'run', at: 1234 })).toEqual({ ...IDLE_OPERATION, startedAt: 1234 });
  });
});
