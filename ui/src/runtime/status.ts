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
