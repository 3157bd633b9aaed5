// Reading the control tool's progress lines and the server's log lines.
import { INSTALL_STEP_COUNT } from './status';

export const OP_LOG_CAP = 300;

// A finished install step: a check mark or a cross, the step's title, at
// least two blanks and the time it took ("✓ Install Pelorin   12.4s").
const STEP_LINE = /^\s*([✓✗])\s+(.+?)\s{2,}[\d.]+s\s*$/u;
const DOWNLOAD_LINE = /^\s*(Downloading|Downloaded)\s+(\S+)/u;
const DOWNLOAD_SIZE = /\(\d[\d.]*\s*[KMG]i?B\)\s*$/u;
const NOT_A_PACKAGE = /^(https?:|cpython-)/u;

export type StepMark = 'done' | 'failed';

/** "done" for a check-mark step line, "failed" for a cross, null otherwise. */
export function stepLineMark(line: string): StepMark | null {
  // A flood is mostly other lines: a plain search turns them away far more
  // cheaply than the patterns (here and in downloadLineKind).
  if (!line.includes('✓') && !line.includes('✗')) return null;
  const m = STEP_LINE.exec(line);
  if (!m) return null;
  return m[1] === '✓' ? 'done' : 'failed';
}

/** Whether a progress line starts or finishes a package download. */
export function downloadLineKind(line: string): 'started' | 'finished' | null {
  if (!line.includes('Download')) return null;
  const m = DOWNLOAD_LINE.exec(line);
  if (!m || NOT_A_PACKAGE.test(m[2])) return null;
  if (m[1] === 'Downloaded') return 'finished';
  return DOWNLOAD_SIZE.test(line) ? 'started' : null;
}

export interface StepProgress {
  counter: number;
  doneSteps: number;
  failedStep: number | null;
}

/** The install checklist after one step line. */
export function applyStepMark(progress: StepProgress, mark: StepMark): StepProgress {
  const index = Math.min(progress.counter, INSTALL_STEP_COUNT - 1);
  if (mark === 'done') {
    const counter = Math.min(INSTALL_STEP_COUNT, progress.counter + 1);
    return { ...progress, counter, doneSteps: counter };
  }
  if (progress.counter < INSTALL_STEP_COUNT) return { ...progress, failedStep: index };
  return progress;
}

const LEADING_STAMP_LEVEL = /^\[[^\]]*\]\s+[A-Z]+\s+/;
const LEADING_LOGGER = /^(?:\[[^\]]*\]\s*)?[\w.<>]+\s+\([\w./-]+:\d+\)\s*/;
const SOURCE_LOCATION = /\([\w./-]+:\d+\)\s*/g;
const BRACKETED = /\[[^\]]*\]\s*/g;
const LIVE_LINE_MAX = 160;

/** A server log line reduced to its message: no stamps, levels, loggers or tags. */
export function cleanLogLine(line: string): string {
  const text = line
    .replace(LEADING_STAMP_LEVEL, '')
    .replace(LEADING_LOGGER, '')
    .replace(SOURCE_LOCATION, '')
    .replace(BRACKETED, '')
    .trim();
  const chars = Array.from(text);
  return chars.length > LIVE_LINE_MAX ? chars.slice(0, LIVE_LINE_MAX).join('') : text;
}

/** The last line of a log_tail reply ("" when there is none). */
export function lastLine(text: unknown): string {
  if (typeof text !== 'string') return '';
  const pieces = text.split('\n');
  return pieces[pieces.length - 1] ?? '';
}

export interface Sample {
  at: number;
  total: number;
}

export interface MeterState {
  baseline: number | null;
  samples: Sample[];
}

export interface MeterReading {
  bytes: number;
  rate: number;
}

export const METER_WINDOW_MS = 10_000;

export const EMPTY_METER: MeterState = { baseline: null, samples: [] };

/** The meter after one download_bytes total taken at `now`. */
export function meterSample(
  state: MeterState,
  now: number,
  total: number,
): { state: MeterState; reading: MeterReading } {
  const baseline = state.baseline ?? total;
  const samples = [...state.samples, { at: now, total }];
  while (samples.length > 1 && now - samples[0].at > METER_WINDOW_MS) samples.shift();
  const oldest = samples[0];
  const span = now - oldest.at;
  const rate = span > 0 ? Math.max(0, ((total - oldest.total) * 1000) / span) : 0;
  return {
    state: { baseline, samples },
    reading: { bytes: Math.max(0, total - baseline), rate },
  };
}
