// What the migration dialog reads from the instance list and from a dry-run
// plan, and how it shows a plan's size.
import type { InstanceEntry } from '../runtime/hooks';
import { hasMigrated } from '../runtime/hooks';
import { GB, MB } from './format';

/** A plan's size: "1.5 GB", "12.0 MB", and never less than "1 KB". */
export function formatPlanSize(n: number): string {
  if (n >= GB) return `${(n / GB).toFixed(1)} GB`;
  if (n >= MB) return `${(n / MB).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(n / 1024))} KB`;
}

/** The entry chosen when the list arrives: the first not migrated before, else the first. */
export function defaultSelection(list: readonly InstanceEntry[]): string | null {
  const entry = list.find((e) => !hasMigrated(e)) ?? list[0];
  return entry ? entry.dir : null;
}

export interface PlanLines {
  driver: string | null;
  versions: [string, string] | null;
  files: { count: number; bytes: number } | null;
  warnings: string[];
}

function member(value: unknown, key: string): unknown {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)[key]
    : undefined;
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const number = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** The items of a plan the dialog shows, each absent when the plan lacks it. */
export function planLines(plan: unknown): PlanLines {
  const source = member(plan, 'source');
  const target = member(plan, 'target');
  const copied = member(plan, 'copied');
  const from = text(member(source, 'core_version'));
  const to = text(member(target, 'core_version'));
  const count = number(member(copied, 'files'));
  const warnings = member(plan, 'warnings');
  return {
    driver: text(member(source, 'driver')),
    versions: from !== null && to !== null ? [from, to] : null,
    files: count !== null ? { count, bytes: number(member(copied, 'bytes')) ?? 0 } : null,
    warnings: Array.isArray(warnings) ? warnings.filter((w): w is string => typeof w === 'string') : [],
  };
}
