// The panel's status and operation state: the last status, its poll and
// events, the progress of the running operation, and the command wrappers.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen, listenBatch } from '../bridge';
import { takeFirstAnswer, takeFirstAsk } from './firstStatus';
import { IDLE_OPERATION, operationReducer, type Downloads, type OperationAction } from './operation';
import { sameStatus, type PlctlLogEvent, type Status } from './status';
import { usePoll } from './usePoll';

export const STATUS_POLL_MS = 2000;
// While progress lines keep coming, the panel draws them at most this often,
// and as soon as none has come for LINES_SETTLE_MS.
export const LINES_DRAW_MS = 100;
export const LINES_SETTLE_MS = 20;

export type CommandArgs = Record<string, unknown>;

export interface LauncherState {
  status: Status | null;
  opLog: readonly string[];
  doneSteps: number;
  failedStep: number | null;
  opStartedAt: number | null;
  actionError: string | null;
  live: string;
  downloads: Downloads;
  run: (cmd: string, args?: CommandArgs) => Promise<void>;
  call: (cmd: string, args?: CommandArgs) => Promise<void>;
}

export function useLauncherStatus(): LauncherState {
  // The first status when it was answered before the first draw.
  const [status, setStatus] = useState<Status | null>(takeFirstAnswer);
  const [actionError, setActionError] = useState<string | null>(null);
  // Every line counts the moment it arrives (`progress`), but what is drawn
  // (`op`) follows at most every LINES_DRAW_MS while lines keep coming:
  // lines after a quiet spell are drawn at once, together with any that
  // arrive in the same turn of the page; later ones are drawn once no more
  // have come for LINES_SETTLE_MS, or when the interval is over. A flood is
  // then a few draws a second, not one per batch of the shell (each lays out
  // the whole log box), and its last lines are drawn soon after they come.
  // A new run is drawn at once.
  const [op, setOp] = useState(IDLE_OPERATION);
  const progress = useRef(IDLE_OPERATION);
  const drawing = useRef({ at: -Infinity, open: false, timer: null as ReturnType<typeof setTimeout> | null });
  const dispatchOp = useCallback((action: OperationAction) => {
    progress.current = operationReducer(progress.current, action);
    const d = drawing.current;
    if (d.timer !== null) clearTimeout(d.timer);
    d.timer = null;
    const now = Date.now();
    if (d.open || action.type === 'run' || now >= d.at + LINES_DRAW_MS) {
      if (!d.open) {
        d.open = true;
        d.at = now;
        queueMicrotask(() => (d.open = false));
      }
      setOp(progress.current);
      return;
    }
    const wait = Math.min(d.at + LINES_DRAW_MS - now, LINES_SETTLE_MS);
    d.timer = setTimeout(() => {
      d.timer = null;
      d.at = Date.now();
      setOp(progress.current);
    }, wait);
  }, []);
  const mounted = useRef(false);

  // A status equal to the one shown keeps the old object, so a poll that
  // changes nothing renders nothing.
  const takeStatus = useCallback((s: Status) => setStatus((old) => (sameStatus(old, s) ? old : s)), []);

  const refreshStatus = usePoll(
    {
      // The first ask takes the request sent before the first draw.
      ask: () => takeFirstAsk() ?? invoke<Status>('status'),
      take: takeStatus,
      fail: (err) => setActionError(String(err)),
    },
    STATUS_POLL_MS,
    true,
  );

  useEffect(() => {
    mounted.current = true;
    const unlisten = [
      listen<Status>('status', takeStatus),
      listenBatch<PlctlLogEvent>('plctl-log', (events) => dispatchOp({ type: 'lines', events })),
    ];
    const d = drawing.current;
    return () => {
      mounted.current = false;
      for (const stop of unlisten) stop();
      if (d.timer !== null) clearTimeout(d.timer);
      d.timer = null;
    };
  }, [takeStatus]);

  const run = useCallback(
    async (cmd: string, args?: CommandArgs) => {
      setActionError(null);
      dispatchOp({ type: 'run', at: Date.now() });
      try {
        await invoke(cmd, args ?? {});
      } catch (err) {
        if (mounted.current) setActionError(String(err));
      }
      // Asks nothing once the panel is gone.
      refreshStatus();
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

  return {
    status,
    opLog: op.log,
    doneSteps: op.steps.doneSteps,
    failedStep: op.steps.failedStep,
    opStartedAt: op.startedAt,
    actionError,
    live: op.live,
    downloads: op.downloads,
    run,
    call,
  };
}
