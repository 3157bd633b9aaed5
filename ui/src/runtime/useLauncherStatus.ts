// The panel's status and operation state: the last status, its poll and
// events, the progress of the running operation, and the command wrappers.
import { useCallback, useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { invoke, listen, listenBatch } from '../bridge';
import { IDLE_OPERATION, operationReducer, type Downloads } from './operation';
import { sameStatus, type PlctlLogEvent, type Status } from './status';
import { usePoll } from './usePoll';

export const STATUS_POLL_MS = 2000;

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
  const [status, setStatus] = useState<Status | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  // A whole run of progress lines is one action: one state update and one
  // render, however many lines the shell handed over at once.
  const [op, dispatchOp] = useReducer(operationReducer, IDLE_OPERATION);
  const mounted = useRef(false);

  // A status equal to the one shown keeps the old object, so a poll that
  // changes nothing renders nothing.
  const takeStatus = useCallback((s: Status) => setStatus((old) => (sameStatus(old, s) ? old : s)), []);

  const refreshStatus = usePoll(
    {
      ask: () => invoke<Status>('status'),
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
    return () => {
      mounted.current = false;
      for (const stop of unlisten) stop();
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
