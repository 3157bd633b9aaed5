// Small pure helpers of the main view.

export const GB = 1024 * 1024 * 1024;
export const MB = 1024 * 1024;

/** A byte amount for the download meter: "1.50 GB", "2.5 MB", "312 KB". */
export function formatBytes(n: number): string {
  if (n >= GB) return `${(n / GB).toFixed(2)} GB`;
  if (n >= MB) return `${(n / MB).toFixed(1)} MB`;
  return `${Math.max(0, Math.round(n / 1024))} KB`;
}

export type StepState = 'done' | 'active' | 'failed' | 'todo';

/** The state of install step `i` for the checklist. */
export function installStepState(i: number, doneSteps: number, failedStep: number | null): StepState {
  if (i === failedStep) return 'failed';
  if (i < doneSteps) return 'done';
  if (i === doneSteps) return 'active';
  return 'todo';
}

/** A progress line for the log box, runs of blanks after text narrowed to two. */
export function narrowBlanks(line: string): string {
  return line.replace(/(\S)\s{2,}/g, '$1  ');
}

/** The log box's text: the op log, then the log file's tail, or "…" when both are empty. */
export function logPanelText(lines: readonly string[], fileText: string): string {
  const parts = [lines.map(narrowBlanks).join('\n'), fileText].filter((p) => p !== '');
  return parts.length ? parts.join('\n') : '…';
}
