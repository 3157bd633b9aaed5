// What the native side reports about the server, and the phases the panel
// treats as "an operation is running".

/** The phases the native side reports, in the order an install goes through them. */
export const PHASES = [
  'not_installed',
  'installing',
  'starting',
  'running',
  'stopping',
  'stopped',
  'upgrading',
  'restarting',
  'configuring',
  'migrating',
] as const;

export type Phase = (typeof PHASES)[number];

/**
 * A phase this panel does not know, from a newer native side. Every view has
 * a plain default for it (a busy dot, no label); the brand keeps a misspelt
 * literal from passing for one.
 */
export type UnknownPhase = string & { readonly __unknownPhase: true };

/** The phase as the native side reports it. */
export type ServerPhase = Phase | UnknownPhase;

export interface Status {
  phase: ServerPhase;
  version: string | null;
  endpoint: string | null;
  instance_dir: string;
  last_error: string | null;
  app_version: string;
}

/** Whether two status answers say the same, field by field. */
export function sameStatus(a: Status | null, b: Status | null): boolean {
  if (a === b) return true;
  if (!a || !b || typeof a !== 'object' || typeof b !== 'object') return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  const x = a as unknown as Record<string, unknown>;
  const y = b as unknown as Record<string, unknown>;
  return keys.every((k) => Object.is(x[k], y[k]));
}

export const INSTALL_STEP_COUNT = 6;

export const BUSY_PHASES: readonly Phase[] = [
  'installing',
  'starting',
  'stopping',
  'upgrading',
  'restarting',
  'configuring',
  'migrating',
];

export function isBusy(phase: ServerPhase | null | undefined): boolean {
  return BUSY_PHASES.some((busy) => busy === phase);
}

export interface LoginEvent {
  phase: string;
  error: string | null;
}

export interface PlctlLogEvent {
  op: string;
  line: string;
}
