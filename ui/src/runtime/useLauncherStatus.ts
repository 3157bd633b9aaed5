// The panel's status and operation state: the last status, its poll and
// events, the progress of the running operation, and the command wrappers.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge';
import {
  applyStepMark,
  OP_LOG_CAP,
  downloadLineKind,
  stepLineMark,
  type StepProgress,
} from './progress';
import { sameStatus, type PlctlLogEvent, type Status } from './status';

export const STATUS_POLL_MS = 2000;

export interface Downloads {
  started: number;
  done: number;
}

export type CommandArgs = Record<string, unknown>;

export interface LauncherState {
  status: Status | null;
  opLog: string[];
  doneSteps: number;
  failedStep: number | null;
  opStartedAt: number | null;
  actionError: string | null;
  live: string;
  downloads: Downloads;
  run: (cmd: string, args?: CommandArgs) => Promise<void>;
  call: (cmd: string, args?: CommandArgs) => Promise<void>;
}

const NO_DOWNLOADS: Downloads = { started: 0, done: 0 };

export function useLauncherStatus(): LauncherState {
  const [status, setStatus] = useState<Status | null>(null);
  // The op log's lines wait in a buffer outside the rendered state, and the
  // rendered list is cut from it once per render: a flood of lines costs one
  // copy per render, not a 300-line copy (and its garbage) per line.
  const logBuffer = useRef<string[]>([]);
  const [logVersion, setLogVersion] = useState(0);
  const opLog = useMemo(() => logBuffer.current.slice(-OP_LOG_CAP), [logVersion]);
  const [doneSteps, setDoneSteps] = useState(0);
  const [failedStep, setFailedStep] = useState<number | null>(null);
  const [opStartedAt, setOpStartedAt] = useState<number | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [live, setLive] = useState('');
  const [downloads, setDownloads] = useState<Downloads>(NO_DOWNLOADS);

  // Outside the rendered state: a burst of step lines handled before the
  // next render must each see the count the one before left.
  const steps = useRef<StepProgress>({ counter: 0, doneSteps: 0, failedStep: null });
  const mounted = useRef(false);

  // A status equal to the one shown keeps the old object, so a poll that
  // changes nothing renders nothing.
  const takeStatus = useCallback((s: Status) => setStatus((old) => (sameStatus(old, s) ? old : s)), []);

  const refreshStatus = useCallback(() => {
    invoke<Status>('status').then(
      (s) => {
        if (mounted.current) takeStatus(s);
      },
      (err: unknown) => {
        if (mounted.current) setActionError(String(err));
      },
    );
  }, [takeStatus]);

  const onProgressLine = useCallback(({ op, line }: PlctlLogEvent) => {
    if (typeof line !== 'string') return;
    const buffer = logBuffer.current;
    buffer.push(line);
    if (buffer.length >= 2 * OP_LOG_CAP) buffer.splice(0, buffer.length - OP_LOG_CAP);
    setLogVersion((v) => v + 1);
    const mark = stepLineMark(line);
    if (mark === null) {
      setLive(line.trim());
      const kind = downloadLineKind(line);
      if (kind === 'started') setDownloads((d) => ({ ...d, started: d.started + 1 }));
      else if (kind === 'finished') setDownloads((d) => ({ ...d, done: d.done + 1 }));
      return;
    }
    if (op !== 'install') return;
    const next = applyStepMark(steps.current, mark);
    steps.current = next;
    setDoneSteps(next.doneSteps);
    setFailedStep(next.failedStep);
  }, []);

  useEffect(() => {
    mounted.current = true;
    refreshStatus();
    const poll = setInterval(refreshStatus, STATUS_POLL_MS);
    const unlisten = [
      listen<Status>('status', takeStatus),
      listen<PlctlLogEvent>('plctl-log', onProgressLine),
    ];
    return () => {
      mounted.current = false;
      clearInterval(poll);
      for (const stop of unlisten) stop();
    };
  }, [refreshStatus, onProgressLine, takeStatus]);

  const run = useCallback(
    async (cmd: string, args?: CommandArgs) => {
      setActionError(null);
      logBuffer.current = [];
      setLogVersion((v) => v + 1);
      steps.current = { counter: 0, doneSteps: 0, failedStep: null };
      setDoneSteps(0);
      setFailedStep(null);
      setLive('');
      setDownloads(NO_DOWNLOADS);
      setOpStartedAt(Date.now());
      try {
        await invoke(cmd, args ?? {});
      } catch (err) {
        if (mounted.current) setActionError(String(err));
      }
      if (mounted.current) refreshStatus();
    },
    [refreshStatus],
  );

  const call = useCallback(async (cmd: string, args?: CommandArgs) => {
    setActionError(null);
    try {
      await invoke(cmd, args ?? {});
    } catch (err) {
      if (mounted.current) setActionError(String(err));
    }
  }, []);

  return { status, opLog, doneSteps, failedStep, opStartedAt, actionError, live, downloads, run, call };
}
