// The building blocks the main view's cards are made of.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import {
  ArrowUpRight,
  Check,
  ChevronDown,
  ChevronRight,
  CircleAlert,
  Cloud,
  Copy,
  LoaderCircle,
  X,
} from 'lucide-preact';
import { phaseLabel, tr } from '../i18n';
import { spoken } from '../i18n/spoken';
import { useElapsedSeconds, useLogTail } from '../runtime/hooks';
import type { LoginEvent, ServerPhase } from '../runtime/status';
import { logPanelText, type StepState } from './format';

export const COPY_FEEDBACK_MS = 1500;
// Within this many pixels of the bottom the log box keeps following new lines.
export const STICK_DISTANCE_PX = 24;

export const buttonPrimary =
  'inline-flex h-10 items-center justify-center gap-2 rounded-lg bg-primary px-4 text-sm font-medium text-primary-foreground shadow-sm transition-colors hover:bg-primary/90 focus-ring disabled:opacity-60 disabled:hover:bg-primary';
export const buttonIcon =
  'inline-flex size-10 shrink-0 items-center justify-center rounded-lg border border-border bg-card text-foreground shadow-sm transition-colors hover:bg-muted focus-ring';
export const buttonText =
  'inline-flex items-center gap-1 rounded text-xs font-medium transition-colors focus-ring';

export function Card({ testid, children, class: extra = '' }: { testid: string; children: ComponentChildren; class?: string }) {
  return (
    <section data-testid={testid} class={`rounded-xl border border-border bg-card p-4 shadow-sm ${extra}`}>
      {children}
    </section>
  );
}

function dotClass(phase: ServerPhase): string {
  switch (phase) {
    case 'running':
      return 'bg-emerald-500';
    case 'stopped':
      return 'bg-zinc-400';
    case 'not_installed':
      return 'bg-zinc-300';
    default:
      return 'bg-amber-500 animate-pulse';
  }
}

export function PhaseLine({ phase, extra }: { phase: ServerPhase; extra?: ComponentChildren }) {
  return (
    <div class="flex items-center gap-2.5" data-testid="phase-line" data-phase={phase}>
      <span class={`size-2 shrink-0 rounded-full ${dotClass(phase)}`} data-testid="phase-dot" />
      <span class="text-sm font-semibold">{phaseLabel(phase)}</span>
      {extra ? <span class="ml-auto text-xs text-muted-foreground tabular-nums">{extra}</span> : null}
    </div>
  );
}

/** "12s" counting from `since`: only this text draws again each second. */
export function ElapsedClock({ since }: { since: number }) {
  return <>{tr.elapsed(useElapsedSeconds(since, true))}</>;
}

/**
 * A polite live region that speaks the phase whenever it changes. It stays
 * mounted while the cards come and go, so a change is announced even when a
 * new card draws the phase line.
 */
export function PhaseAnnouncer({ phase }: { phase: ServerPhase | null }) {
  return (
    <div class="sr-only" role="status" aria-live="polite" aria-atomic="true" data-testid="phase-announcer">
      {phase === null ? '' : phaseLabel(phase)}
    </div>
  );
}

/** A spinning indicator; with a label it is announced, without one it is decoration. */
export function Spinner({ size, class: extra = '', label }: { size: number; class?: string; label?: string }) {
  return label ? (
    <LoaderCircle size={size} class={`animate-spin ${extra}`} role="img" aria-label={label} data-testid="spinner" />
  ) : (
    <LoaderCircle size={size} class={`animate-spin ${extra}`} data-testid="spinner" />
  );
}

function StepIcon({ state }: { state: StepState }) {
  switch (state) {
    case 'done':
      return (
        <span class="flex size-5 shrink-0 items-center justify-center rounded-full bg-emerald-500 text-white">
          <Check size={12} strokeWidth={3} />
        </span>
      );
    case 'failed':
      return (
        <span class="flex size-5 shrink-0 items-center justify-center rounded-full bg-destructive text-white">
          <X size={12} strokeWidth={3} />
        </span>
      );
    case 'active':
      return <Spinner size={20} class="shrink-0 text-primary" />;
    default:
      return <span class="size-5 shrink-0 rounded-full border-2 border-border" />;
  }
}

export function StepRow({ label, state, children }: { label: string; state: StepState; children?: ComponentChildren }) {
  // The icon alone tells the state on screen; a failed step's label stays plain.
  const labelClass = state === 'todo' ? 'text-muted-foreground' : state === 'active' ? 'font-medium' : '';
  return (
    <li
      class="flex gap-3 py-1.5"
      data-testid="step-row"
      data-state={state}
      aria-current={state === 'active' ? 'step' : undefined}
    >
      <StepIcon state={state} />
      <div class="min-w-0 flex-1">
        <div class={`text-sm leading-5 ${labelClass}`}>
          {label}
          <span class="sr-only" data-testid="step-state-text">
            {' '}
            ({spoken().step[state]})
          </span>
        </div>
        {children}
      </div>
    </li>
  );
}

export function LiveLine({ text, counter }: { text?: string | null; counter?: string | null }) {
  if (!text && !counter) return null;
  return (
    <div class="mt-1 flex min-w-0 flex-wrap items-center gap-x-2 gap-y-1" data-testid="live-line">
      {counter ? (
        <span
          class="shrink-0 rounded-full bg-primary/10 px-2 py-0.5 text-[11px] font-medium text-primary tabular-nums"
          data-testid="live-counter"
        >
          {counter}
        </span>
      ) : null}
      {text ? (
        // Next to a long counter the text moves to a line of its own rather than shrink to nothing.
        <span class="min-w-32 flex-1 basis-0 truncate font-mono text-[11px] text-muted-foreground" title={text}>
          {text}
        </span>
      ) : null}
    </div>
  );
}

export function AddressRow({ url }: { url: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = () => {
    let writing: Promise<void>;
    try {
      writing = navigator.clipboard.writeText(url);
    } catch {
      return;
    }
    writing.then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => {
          timer.current = null;
          setCopied(false);
        }, COPY_FEEDBACK_MS);
      },
      () => {},
    );
  };
  return (
    <div class="flex items-center gap-3 rounded-lg border border-border bg-muted/60 py-1.5 pr-1.5 pl-3" data-testid="address-row">
      <span class="shrink-0 text-xs text-muted-foreground">{tr.address}</span>
      <span class="min-w-0 flex-1 truncate font-mono text-xs" title={url}>
        {url}
      </span>
      <button
        type="button"
        class="inline-flex h-7 shrink-0 items-center gap-1.5 rounded-md px-2 text-xs font-medium text-muted-foreground transition-colors hover:bg-card hover:text-foreground focus-ring"
        onClick={copy}
        data-testid="copy-address"
      >
        {copied ? <Check size={14} class="text-emerald-700 dark:text-emerald-400" /> : <Copy size={14} />}
        {copied ? tr.copied : tr.copy}
      </button>
    </div>
  );
}

export function LogPanel({
  lines,
  fileTail = false,
  defaultOpen = false,
}: {
  lines: readonly string[];
  fileTail?: boolean;
  defaultOpen?: boolean;
}) {
  const [open, setOpen] = useState(defaultOpen);
  const fileText = useLogTail(open && fileTail);
  const box = useRef<HTMLPreElement>(null);
  const stick = useRef(true);

  const text = logPanelText(lines, fileTail ? fileText : '');

  // Follows new lines right after the render that shows them, before a
  // scroll event could see the box grown under a reader near its bottom.
  // Events arrive in batches and the panel renders once per batch, so this
  // reads the box's height once per batch, not once per line.
  useLayoutEffect(() => {
    const el = box.current;
    if (open && el && stick.current) el.scrollTop = el.scrollHeight;
  }, [text, open]);

  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_DISTANCE_PX;
  };

  return (
    <div class="mt-3" data-testid="log-panel" data-open={open ? 'true' : 'false'}>
      <button
        type="button"
        class={`${buttonText} text-muted-foreground hover:text-foreground`}
        onClick={() => setOpen((o) => !o)}
        data-testid="log-toggle"
      >
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        {open ? tr.hideLogs : tr.showLogs}
      </button>
      {open ? (
        <pre
          ref={box}
          onScroll={onScroll}
          class="mt-2 max-h-48 overflow-y-auto rounded-lg border border-black/5 bg-zinc-950 dark:border-white/10 px-3 py-2.5 font-mono text-[11px] leading-relaxed break-words whitespace-pre-wrap text-zinc-200"
          data-testid="log-box"
        >
          {text}
        </pre>
      ) : null}
    </div>
  );
}

export function ErrorCard({
  message,
  onRetry,
  onLogs,
}: {
  message: string;
  onRetry?: () => void;
  onLogs: () => void;
}) {
  return (
    <section
      role="alert"
      data-testid="error-card"
      class="rounded-xl border border-destructive/30 bg-destructive/5 p-4"
    >
      <div class="flex gap-3">
        <CircleAlert size={18} class="mt-px shrink-0 text-destructive" />
        <div class="min-w-0 flex-1">
          <div class="text-sm font-semibold text-destructive">{tr.errorTitle}</div>
          <div class="mt-1 max-h-24 overflow-y-auto text-xs leading-relaxed break-words whitespace-pre-wrap text-foreground/80">
            {message}
          </div>
          <div class="mt-3 flex items-center gap-4">
            {onRetry ? (
              <button type="button" class={`${buttonText} text-destructive hover:underline`} onClick={onRetry} data-testid="error-retry">
                {tr.retry}
              </button>
            ) : null}
            <button type="button" class={`${buttonText} text-muted-foreground hover:text-foreground`} onClick={onLogs}>
              {tr.logsFolder}
            </button>
          </div>
        </div>
      </div>
    </section>
  );
}

export function LoginBanner({ login, onCancel }: { login: LoginEvent | null; onCancel: () => void }) {
  if (login?.phase === 'waiting') {
    return (
      <section data-testid="login-waiting" class="flex gap-3 rounded-xl border border-primary/25 bg-primary/5 p-4">
        <Spinner size={18} class="mt-px shrink-0 text-primary" />
        <div class="min-w-0 flex-1">
          <div class="text-sm font-semibold">{tr.loginWaitingTitle}</div>
          <p class="mt-1 text-xs leading-relaxed text-muted-foreground">{tr.loginWaitingBody}</p>
          <button type="button" class={`${buttonText} mt-2 text-primary hover:underline`} onClick={onCancel}>
            {tr.cancel}
          </button>
        </div>
      </section>
    );
  }
  if (login?.phase === 'failed' && login.error) {
    return (
      <section data-testid="login-failed" class="flex gap-3 rounded-xl border border-destructive/30 bg-destructive/5 p-4">
        <CircleAlert size={18} class="mt-px shrink-0 text-destructive" />
        <div class="min-w-0 flex-1">
          <div class="text-sm font-semibold text-destructive">{tr.loginFailedTitle}</div>
          <p class="mt-1 text-xs leading-relaxed break-words text-foreground/80">{login.error}</p>
        </div>
      </section>
    );
  }
  return null;
}

export function CloudCard({ onClick }: { onClick: () => void }) {
  return (
    <section
      data-testid="cloud-card"
      class="relative shrink-0 overflow-hidden rounded-xl bg-linear-to-br from-cloud-from to-cloud-to p-4 text-white shadow-sm [--focus-ring:var(--color-white)]"
    >
      <Cloud size={120} strokeWidth={1.25} class="pointer-events-none absolute -top-6 -right-5 text-white/15" />
      <div class="relative">
        <div class="text-sm font-semibold">{tr.cloudTitle}</div>
        <p class="mt-1.5 text-xs leading-relaxed text-white/85">{tr.cloudBody}</p>
        <button
          type="button"
          class="mt-3 inline-flex h-8 items-center gap-1.5 rounded-lg bg-white px-3 text-xs font-semibold text-cloud-from shadow-sm transition-colors hover:bg-white/90 focus-ring"
          onClick={onClick}
          data-testid="cloud-cta"
        >
          {tr.cloudCta}
          <ArrowUpRight size={14} />
        </button>
      </div>
    </section>
  );
}
