// The server's phase on screen: the line with its dot and clock, and the
// announcement for screen readers.
import type { ComponentChildren } from 'preact';
import { phaseLabel, tr } from '../i18n';
import { useElapsedSeconds } from '../runtime/hooks';
import type { ServerPhase } from '../runtime/status';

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
