import { describe, expect, it } from 'vitest';
import {
  applyStepMark,
  cleanLogLine,
  downloadLineKind,
  EMPTY_METER,
  lastLine,
  meterSample,
  stepLineMark,
  type MeterState,
} from '../src/runtime/progress';

describe('step lines', () => {
  it.each([
    ['✓ Check prerequisites  0.3s', 'done'],
    ['  ✓ Install Python 3.12     41.25s   ', 'done'],
    ['✗ Install Pelorin  12s', 'failed'],
    ['✓\tDownload uv\t\t2.0s', 'done'],
    // Unicode blanks count as blanks.
    ['✓\u3000Start service\u00a0\u00a01.5s', 'done'],
    // The title may hold single and double blanks of its own.
    ['✓ Install  Python 3.12  4s', 'done'],
    // A single blank before the duration is not a step line.
    ['✓ Check prerequisites 0.3s', null],
    ['✓ Check prerequisites  0.3', null],
    ['✓ Check prerequisites  3m', null],
    ['✓  0.3s', null],
    ['✔ Check prerequisites  0.3s', null],
    ['x Check prerequisites  0.3s', null],
    ['Downloading numpy (12.1MiB)', null],
  ])('%j -> %s', (line, mark) => {
    expect(stepLineMark(line)).toBe(mark);
  });
});

describe('download lines', () => {
  it.each([
    ['Downloading numpy (12.1MiB)', 'started'],
    ['  Downloading pydantic-core (1.9 MB)  ', 'started'],
    ['Downloading torch (2 GiB)', 'started'],
    ['Downloading tiny (12KB)', 'started'],
    ['Downloading numpy', null],
    ['Downloading numpy (12.1 TB)', null],
    ['Downloading numpy (about 12 MB)', null],
    ['Downloading numpy (12.1MiB) done', null],
    ['Downloaded numpy', 'finished'],
    ['Downloaded numpy (12.1MiB)', 'finished'],
    ['Downloading cpython-3.12.4-linux (30.1MiB)', null],
    ['Downloaded cpython-3.12.4-linux', null],
    ['Downloading https://example.invalid/uv.tar.gz (12 MB)', null],
    ['Downloading http:x (1 MB)', null],
    ['Downloaded https://example.invalid/x', null],
    ['downloading numpy (1 MB)', null],
    ['Downloading', null],
    ['✓ Downloading numpy (1 MB)', null],
  ])('%j -> %s', (line, kind) => {
    expect(downloadLineKind(line)).toBe(kind);
  });
});

describe('install step counting', () => {
  const at = (counter: number, failedStep: number | null = null) => ({ counter, doneSteps: counter, failedStep });

  it.each([
    ['a check mark at 0 moves to 1', at(0), 'done', at(1)],
    ['a check mark at 6 stays at 6', at(6), 'done', at(6)],
    ['a cross at 2 fails step 2', at(2), 'failed', at(2, 2)],
    ['a cross at 6 marks nothing', at(6), 'failed', at(6)],
    ['a check mark after a failure keeps the failed step', at(2, 2), 'done', at(3, 2)],
  ] as const)('%s', (_name, before, mark, after) => {
    expect(applyStepMark(before, mark)).toEqual(after);
  });
});

describe('cleanLogLine', () => {
  it.each([
    [
      'stamp, level, logger, location, message and tag',
      '[2024-05-01 10:00:00.123] INFO     pelorin.core.app (app/main.py:42) Server listening on 5300 [boot]',
      'Server listening on 5300',
    ],
    [
      'a location and a tag in the middle go, with the blanks after them',
      'Loading plugins (plugins/loader.py:7)   from [cache]  disk',
      'Loading plugins from disk',
    ],
    ['a logger without a stamp', 'uvicorn.error (server.py:81) Started server process', 'Started server process'],
    ['a stamp without a level word is a tag', '[12:00:01] ready', 'ready'],
    ['only blanks', '   ', ''],
    ['a plain message stays', 'Applying migration 0042_add_index', 'Applying migration 0042_add_index'],
    ['a logger with angle brackets', '[t] <module>.run (x.py:1) go', 'go'],
  ])('%s', (_name, line, cleaned) => {
    expect(cleanLogLine(line)).toBe(cleaned);
  });

  it('cuts a long message to its first 160 characters, counting characters not code units', () => {
    expect(cleanLogLine('a'.repeat(200))).toBe('a'.repeat(160));
    const wide = '😀'.repeat(170);
    expect(Array.from(cleanLogLine(wide))).toHaveLength(160);
  });

  it('takes the last line of a log_tail reply', () => {
    expect(lastLine('one\ntwo\nthree')).toBe('three');
    expect(lastLine('only')).toBe('only');
    expect(lastLine('')).toBe('');
    expect(lastLine(null)).toBe('');
  });
});

describe('download meter', () => {
  function feed(samples: [number, number][]) {
    let state: MeterState = EMPTY_METER;
    const readings = [];
    for (const [now, total] of samples) {
      const next = meterSample(state, now, total);
      state = next.state;
      readings.push(next.reading);
    }
    return { state, readings };
  }

  it('the first reply is the baseline: 0 bytes, rate 0', () => {
    const { readings } = feed([[1_000, 5_000_000]]);
    expect(readings[0]).toEqual({ bytes: 0, rate: 0 });
  });

  it('measures bytes since the baseline and the rate against the oldest sample within 10 s', () => {
    const { state, readings } = feed([
      [0, 1000],
      [2000, 3000],
      [4000, 5000],
      [6000, 7000],
      [8000, 9000],
      [10000, 11000],
      [12000, 33000],
    ]);
    // At 10 s the first sample is exactly 10 s old and still counts.
    expect(readings[5]).toEqual({ bytes: 10000, rate: 1000 });
    // At 12 s it is dropped: the rate runs from the sample at 2 s.
    expect(readings[6]).toEqual({ bytes: 32000, rate: 3000 });
    expect(state.samples.map((s) => s.at)).toEqual([2000, 4000, 6000, 8000, 10000, 12000]);
  });

  it('keeps the last sample after a long pause and never goes below 0', () => {
    const { readings } = feed([
      [0, 5000],
      [30_000, 4000],
    ]);
    expect(readings[1]).toEqual({ bytes: 0, rate: 0 });
  });

  it('gives rate 0 when the clock has not moved on', () => {
    const { readings } = feed([
      [5000, 100],
      [5000, 900],
    ]);
    expect(readings[1]).toEqual({ bytes: 800, rate: 0 });
  });
});
