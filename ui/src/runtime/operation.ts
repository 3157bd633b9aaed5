// The progress of the running operation as one value: its log, the install
// checklist, the live line and the package downloads, all read from the
// control tool's progress lines.
import { applyStepMark, downloadLineKind, OP_LOG_CAP, stepLineMark, type StepProgress } from './progress';
import type { PlctlLogEvent } from './status';

export interface Downloads {
  started: number;
  done: number;
}

export interface OperationProgress {
  /** The newest OP_LOG_CAP progress lines, oldest first. */
  log: readonly string[];
  steps: StepProgress;
  /** The last line that was not a step mark, trimmed. */
  live: string;
  downloads: Downloads;
  /** When the panel last ran an operation (null before the first). */
  startedAt: number | null;
}

export type OperationAction =
  /** A run of progress lines handed over together, in order. */
  | { type: 'lines'; events: readonly PlctlLogEvent[] }
  /** The panel runs an operation: everything starts again. */
  | { type: 'run'; at: number };

const NO_STEPS: StepProgress = { counter: 0, doneSteps: 0, failedStep: null };
const NO_DOWNLOADS: Downloads = { started: 0, done: 0 };

export const IDLE_OPERATION: OperationProgress = {
  log: [],
  steps: NO_STEPS,
  live: '',
  downloads: NO_DOWNLOADS,
  startedAt: null,
};

export function operationReducer(state: OperationProgress, action: OperationAction): OperationProgress {
  switch (action.type) {
    case 'run':
      return { ...IDLE_OPERATION, startedAt: action.at };
    case 'lines':
      return takeLines(state, action.events);
  }
}

// Every line of the run is looked at (each step mark and download counts),
// but only the newest OP_LOG_CAP of them are kept, and the log is copied once
// per run, not once per line.
function takeLines(state: OperationProgress, events: readonly PlctlLogEvent[]): OperationProgress {
  let kept: string[] = [];
  let steps = state.steps;
  let { started, done } = state.downloads;
  let live: string | null = null;
  for (const event of events) {
    const line = event?.line;
    if (typeof line !== 'string') continue;
    kept.push(line);
    if (kept.length >= 2 * OP_LOG_CAP) kept = kept.slice(-OP_LOG_CAP);
    const mark = stepLineMark(line);
    if (mark === null) {
      live = line;
      const kind = downloadLineKind(line);
      if (kind === 'started') started++;
      else if (kind === 'finished') done++;
    } else if (event.op === 'install') {
      steps = applyStepMark(steps, mark);
    }
  }
  if (kept.length === 0) return state;
  const log =
    kept.length >= OP_LOG_CAP ? kept.slice(-OP_LOG_CAP) : [...state.log.slice(kept.length - OP_LOG_CAP), ...kept];
  const downloads =
    started === state.downloads.started && done === state.downloads.done ? state.downloads : { started, done };
  return { ...state, log, steps, live: live === null ? state.live : live.trim(), downloads };
}
