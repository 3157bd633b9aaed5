// What the native side reports about the server, and the phases the panel
// treats as "an operation is running".

export interface Status {
  phase: string;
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

export const BUSY_PHASES: readonly string[] = [
  'installing',
  'starting',
  'stopping',
  'upgrading',
  'restarting',
  'configuring',
  'migrating',
];

export function isBusy(phase: string | null | undefined): boolean {
  return phase != null && BUSY_PHASES.includes(phase);
}

export interface LoginEvent {
  phase: string;
  error: string | null;
}

export interface PlctlLogEvent {
  op: string;
  line: string;
}
