// The install checklist's rows and the live line under the active one.
import type { ComponentChildren } from 'preact';
import { Check, X } from 'lucide-preact';
import { spoken } from '../i18n/spoken';
import type { StepState } from './format';
import { Spinner } from './primitives';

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
