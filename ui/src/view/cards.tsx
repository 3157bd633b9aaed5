// The phase cards: one of them is the first thing in the main area.
import { ArrowLeftRight, ExternalLink, Play, RotateCw, Square } from 'lucide-preact';
import { phaseLabel, tr } from '../i18n';
import { spoken } from '../i18n/spoken';
import { INSTALL_STEP_COUNT, isBusy, type ServerPhase, type Status } from '../runtime/status';
import { useSecondsPassed } from '../runtime/hooks';
import type { LauncherState } from '../runtime/useLauncherStatus';
import { installStepState } from './format';
import { AddressRow } from './AddressRow';
import { LogPanel } from './LogPanel';
import { ElapsedClock, PhaseLine } from './phase';
import { buttonIcon, buttonPrimary, Card, Spinner } from './primitives';
import { LiveLine, StepRow } from './steps';

// After this long in step 3 (packages) the install explains slow networks.
export const SLOW_DOWNLOAD_AFTER_S = 45;
// After this long in "starting" the card explains the first start.
export const SLOW_START_AFTER_S = 30;

/** What the cards read: the runtime state plus the values the root derives. */
export interface CardState extends LauncherState {
  /** The cleaned last line of the server log ("" while not followed). */
  fileLine: string;
  /** The download meter as text, or null. */
  fetchedText: string | null;
  /** When the busy phase on screen began (null while not busy). */
  busySince: number | null;
}

// The clock draws itself each second; the card around it does not.
function elapsedClock(state: CardState) {
  return state.busySince !== null ? <ElapsedClock since={state.busySince} /> : null;
}

export function LoadingCard() {
  return (
    <Card testid="card-loading" class="flex items-center justify-center py-12">
      <Spinner size={22} class="text-muted-foreground" label={spoken().loading} />
    </Card>
  );
}

export function WelcomeCard({
  status,
  migratable,
  onInstall,
  onMigrate,
}: {
  status: Status;
  migratable: number;
  onInstall: () => void;
  onMigrate: () => void;
}) {
  return (
    <Card testid="card-welcome">
      <h2 class="text-base font-semibold">{tr.welcomeTitle}</h2>
      <p class="mt-1.5 text-sm leading-relaxed text-muted-foreground">{tr.welcomeBody}</p>
      <button type="button" class={`${buttonPrimary} mt-4 w-full`} onClick={onInstall} data-testid="install-button">
        <Play size={16} class="fill-current" />
        {tr.install}
      </button>
      <p class="mt-2.5 truncate text-xs text-muted-foreground" title={status.instance_dir} data-testid="install-hint">
        {tr.installHint}
        <span class="font-mono">{status.instance_dir}</span>
      </p>
      {migratable > 0 ? (
        <div class="mt-4 rounded-lg border border-primary/20 bg-primary/5 p-3" data-testid="migrate-banner">
          <div class="text-sm font-medium">{tr.migrate.found(migratable)}</div>
          <p class="mt-1 text-xs leading-relaxed text-muted-foreground">{tr.migrate.foundHint}</p>
          <button
            type="button"
            class="mt-2.5 inline-flex h-8 items-center gap-1.5 rounded-md border border-primary/30 bg-card px-3 text-xs font-medium text-primary transition-colors hover:bg-primary/10 focus-ring"
            onClick={onMigrate}
            data-testid="migrate-open"
          >
            <ArrowLeftRight size={14} />
            {tr.migrate.open}
          </button>
        </div>
      ) : null}
    </Card>
  );
}

/** The counter pill of the package step: bytes fetched and packages downloaded. */
export function packageCounter(fetchedText: string | null, started: number, done: number): string | null {
  const parts: string[] = [];
  if (fetchedText) parts.push(fetchedText);
  if (started > 0) parts.push(tr.downloadCounter(done, started));
  return parts.length ? parts.join(' · ') : null;
}

export function InstallChecklist({ state }: { state: CardState }) {
  const { doneSteps, failedStep, live, fileLine, downloads } = state;
  const slowDownload = useSecondsPassed(state.busySince, SLOW_DOWNLOAD_AFTER_S);
  const steps = tr.steps;
  return (
    <Card testid="card-installing">
      <PhaseLine phase="installing" extra={elapsedClock(state)} />
      <ol class="mt-3">
        {Array.from({ length: INSTALL_STEP_COUNT }, (_, i) => {
          const stepState = installStepState(i, doneSteps, failedStep);
          return (
            <StepRow key={i} label={steps[i]} state={stepState}>
              {stepState === 'active' ? (
                <LiveLine
                  text={i === 5 ? fileLine : live}
                  counter={i === 3 ? packageCounter(state.fetchedText, downloads.started, downloads.done) : null}
                />
              ) : null}
            </StepRow>
          );
        })}
      </ol>
      {doneSteps === 3 && slowDownload ? <Hint text={tr.slowDownloadHint} /> : null}
      {doneSteps >= 4 ? <Hint text={tr.slowHint} /> : null}
      <LogPanel lines={state.opLog} defaultOpen fileTail={doneSteps >= 5} />
    </Card>
  );
}

function Hint({ text }: { text: string }) {
  return (
    <p
      class="mt-3 rounded-lg bg-amber-500/10 px-3 py-2 text-xs leading-relaxed text-amber-700 dark:text-amber-400"
      data-testid="slow-hint"
    >
      {text}
    </p>
  );
}

export function MigratingCard({ state }: { state: CardState }) {
  return (
    <Card testid="card-migrating">
      <PhaseLine phase="migrating" extra={elapsedClock(state)} />
      <p class="mt-2 text-sm leading-relaxed text-muted-foreground">{tr.migrate.steps[2]}</p>
      <LiveLine text={state.fileLine || state.live} counter={state.fetchedText} />
      <LogPanel lines={state.opLog} defaultOpen />
    </Card>
  );
}

function statusBody(phase: ServerPhase): string | null {
  switch (phase) {
    case 'running':
      return tr.runningBody;
    case 'stopped':
      return tr.stoppedBody;
    case 'starting':
      return tr.startingBody;
    default:
      return null;
  }
}

export function StatusCard({ state }: { state: CardState }) {
  const status = state.status as Status;
  const phase = status.phase;
  const busy = isBusy(phase);
  const slowStart = useSecondsPassed(state.busySince, SLOW_START_AFTER_S);
  const extra = (busy && elapsedClock(state)) || status.version;
  const body = statusBody(phase);
  return (
    <Card testid="card-status">
      <PhaseLine phase={phase} extra={extra} />
      {body ? <p class="mt-2 text-sm leading-relaxed text-muted-foreground">{body}</p> : null}
      {phase === 'starting' && slowStart ? <Hint text={tr.slowHint} /> : null}
      {busy && state.fileLine ? <LiveLine text={state.fileLine} /> : null}
      {phase === 'running' && status.endpoint ? (
        <div class="mt-3">
          <AddressRow url={status.endpoint} />
        </div>
      ) : null}
      <div class="mt-4 flex gap-2">
        {phase === 'running' ? (
          <>
            <button
              type="button"
              class={`${buttonPrimary} flex-1`}
              onClick={() => void state.call('open_dashboard')}
              data-testid="open-dashboard"
            >
              {tr.open}
            </button>
            <button
              type="button"
              class={buttonIcon}
              title={tr.openBrowser}
              aria-label={tr.openBrowser}
              onClick={() => void state.call('open_in_browser')}
              data-testid="open-browser"
            >
              <ExternalLink size={16} />
            </button>
            <button
              type="button"
              class={buttonIcon}
              title={tr.restart}
              aria-label={tr.restart}
              onClick={() => void state.run('restart')}
              data-testid="restart-button"
            >
              <RotateCw size={16} />
            </button>
            <button
              type="button"
              class={buttonIcon}
              title={tr.stop}
              aria-label={tr.stop}
              onClick={() => void state.run('stop')}
              data-testid="stop-button"
            >
              <Square size={14} class="fill-current" />
            </button>
          </>
        ) : phase === 'stopped' ? (
          <button
            type="button"
            class={`${buttonPrimary} flex-1`}
            onClick={() => void state.run('start')}
            data-testid="start-button"
          >
            <Play size={16} class="fill-current" />
            {tr.start}
          </button>
        ) : (
          <button type="button" class={`${buttonPrimary} flex-1`} disabled data-testid="busy-button">
            {/* Without a phase name (an unknown phase) the spinner says what the button means. */}
            <Spinner size={16} label={phaseLabel(phase) ? undefined : spoken().step.active} />
            {phaseLabel(phase)}
          </button>
        )}
      </div>
      <LogPanel lines={state.opLog} fileTail />
    </Card>
  );
}
