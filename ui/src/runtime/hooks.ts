// The panel's other timers and listeners: the server log's live line and
// tail, the download meter, the elapsed-seconds clock and the sign-in events.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge';
import { cleanLogLine, EMPTY_METER, lastLine, meterSample, type MeterReading, type MeterState } from './progress';
import { isBusy, type LoginEvent, type ServerPhase } from './status';
import { usePoll } from './usePoll';

export const LIVE_LINE_MS = 1500;
export const DOWNLOAD_METER_MS = 2000;
export const ELAPSED_TICK_MS = 1000;
export const LOG_TAIL_MS = 2000;
export const LOG_TAIL_LINES = 120;

/** The last line of the server's log, cleaned; "" while not enabled. */
export function useLiveLine(enabled: boolean): string {
  const [text, setText] = useState('');
  useEffect(() => {
    if (!enabled) setText('');
  }, [enabled]);
  usePoll(
    {
      ask: () => invoke<string>('log_tail', { lines: 1 }),
      take: (reply) => setText(cleanLogLine(lastLine(reply))),
    },
    LIVE_LINE_MS,
    enabled,
  );
  return text;
}

/** The last LOG_TAIL_LINES lines of the server's log, asked for while `enabled`. */
export function useLogTail(enabled: boolean): string {
  const [text, setText] = useState('');
  usePoll(
    {
      ask: () => invoke<string>('log_tail', { lines: LOG_TAIL_LINES }),
      take: (reply) => {
        if (typeof reply === 'string') setText(reply);
      },
    },
    LOG_TAIL_MS,
    enabled,
  );
  return text;
}

/** Bytes downloaded since the meter started and the rate over the last 10 s. */
export function useDownloadMeter(enabled: boolean): MeterReading | null {
  const [reading, setReading] = useState<MeterReading | null>(null);
  const meter = useRef<MeterState>(EMPTY_METER);
  // Each start of the meter measures from its own first sample.
  useEffect(() => {
    meter.current = EMPTY_METER;
    if (!enabled) setReading(null);
  }, [enabled]);
  usePoll(
    {
      ask: () => invoke<number>('download_bytes'),
      take: (total) => {
        if (typeof total !== 'number' || !Number.isFinite(total)) return;
        const next = meterSample(meter.current, Date.now(), total);
        meter.current = next.state;
        // An equal reading keeps the old object: nothing to draw.
        setReading((old) => (sameReading(old, next.reading) ? old : next.reading));
      },
    },
    DOWNLOAD_METER_MS,
    enabled,
  );
  return reading;
}

function sameReading(a: MeterReading | null, b: MeterReading): boolean {
  return a !== null && a.bytes === b.bytes && a.rate === b.rate;
}

/** Whole seconds since `start`, counted while `running`. */
export function useElapsedSeconds(start: number | null, running: boolean): number {
  const [clock, setClock] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => setClock(Date.now()), ELAPSED_TICK_MS);
    return () => clearInterval(timer);
  }, [running]);
  if (start === null) return 0;
  return Math.max(0, Math.round((clock - start) / 1000));
}

/**
 * Whether more than `seconds` whole seconds (as useElapsedSeconds rounds
 * them) have passed since `start`. One timer for the moment it turns true, so
 * what reads it draws once then, not once a second.
 */
export function useSecondsPassed(start: number | null, seconds: number): boolean {
  // The start the answer was reached for: a new start begins again at false.
  const [passedFor, setPassedFor] = useState<number | null>(null);
  useEffect(() => {
    if (start === null) return;
    const wait = start + (seconds + 0.5) * 1000 - Date.now();
    if (wait <= 0) {
      setPassedFor(start);
      return;
    }
    const timer = setTimeout(() => setPassedFor(start), wait);
    return () => clearTimeout(timer);
  }, [start, seconds]);
  return start !== null && passedFor === start;
}

// A run's operation shows its busy phase in the status that the run asks for
// as soon as the command replies; a busy phase first seen later than this
// after the last run was not started by it (the run was refused, or failed).
export const RUN_CLAIMS_BUSY_MS = 5000;

/**
 * When the busy phase on screen began, or null while the phase is not busy.
 * A busy phase that follows the panel's own `run` (made after the panel last
 * saw a phase that was not busy, and at most RUN_CLAIMS_BUSY_MS before) counts
 * from that run; one that no run of the panel started (the tray, start-up,
 * another window) counts from the moment the panel first saw it. A change from
 * one busy phase to another (an install going on to start the server) keeps
 * the time.
 */
export function useBusySince(phase: ServerPhase | null, lastRunAt: number | null): number | null {
  const since = useRef<number | null>(null);
  const idleSince = useRef<number | null>(null);
  if (isBusy(phase)) {
    if (since.current === null) {
      const now = Date.now();
      const ranForThis =
        lastRunAt !== null &&
        now - lastRunAt <= RUN_CLAIMS_BUSY_MS &&
        (idleSince.current === null || lastRunAt >= idleSince.current);
      since.current = ranForThis ? lastRunAt : now;
    }
    idleSince.current = null;
  } else {
    since.current = null;
    if (phase !== null && idleSince.current === null) idleSince.current = Date.now();
  }
  return since.current;
}

/** The last desktop-login event, or null before the first one. */
export function useDesktopLogin(): LoginEvent | null {
  const [event, setEvent] = useState<LoginEvent | null>(null);
  useEffect(() => listen<LoginEvent>('desktop-login', (payload) => setEvent(payload)), []);
  return event;
}

/** The other plctl installations; fetched each time `enabled` turns true. */
export function useInstances(enabled: boolean): InstanceEntry[] | null {
  const [list, setList] = useState<InstanceEntry[] | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => {
    if (!enabled) return;
    invoke<InstanceEntry[]>('list_instances').then(
      (reply) => {
        if (mounted.current) setList(Array.isArray(reply) ? reply : []);
      },
      () => {
        if (mounted.current) setList([]);
      },
    );
  }, [enabled]);
  return list;
}

export interface InstanceEntry {
  dir: string;
  name: string;
  status: string;
  port?: number;
  migrated_to?: unknown;
}

/** Entries that have not been migrated before. */
export function migratableCount(list: readonly InstanceEntry[] | null): number {
  if (!list) return 0;
  return list.filter((e) => !hasMigrated(e)).length;
}

/** Whether the installation was migrated before (a non-empty `migrated_to`). */
export function hasMigrated(entry: InstanceEntry): boolean {
  const m = entry?.migrated_to;
  if (m === undefined || m === null || m === false) return false;
  if (typeof m === 'string' || Array.isArray(m)) return m.length > 0;
  if (typeof m === 'object') return Object.keys(m).length > 0;
  return true;
}
