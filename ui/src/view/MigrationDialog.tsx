// The dialog that picks another plctl installation, shows what moving it into
// the desktop app would copy, and hands the choice to the migrate operation.
import { ArrowLeftRight, Check, LoaderCircle, TriangleAlert, X } from 'lucide-preact';
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { tr } from '../i18n';
import { spoken } from '../i18n/spoken';
import { hasMigrated, useInstances, type InstanceEntry } from '../runtime/hooks';
import { defaultSelection, formatPlanSize, planLines } from './migrate';
import { buttonPrimary, IconButton } from './primitives';

export interface MigrateArgs {
  from: string;
  driver: string | null;
  source: 'panel' | 'settings';
}

type Plan = { from: string; data: unknown } | { from: string; error: string };

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), [tabindex="0"]';

/**
 * Whether a key press is Tab or Shift+Tab. WebKitGTK sends Shift+Tab as GTK's
 * ISO_Left_Tab, whose `key` is "Unidentified"; its `code` still says "Tab".
 */
export function isTabKey(e: KeyboardEvent): boolean {
  return e.key === 'Tab' || e.code === 'Tab' || e.keyCode === 9;
}

/** The controls Tab stops at, in order (a radio group's other choices are not stops). */
function tabStops(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex >= 0);
}

export function MigrationDialog({
  installed,
  source,
  onStart,
  onClose,
}: {
  installed: boolean;
  source: 'panel' | 'settings';
  onStart: (args: MigrateArgs) => void;
  onClose: () => void;
}) {
  const list = useInstances(true);
  const [selected, setSelected] = useState<string | null>(null);
  const [plan, setPlan] = useState<Plan | null>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const pickId = useId();
  const warnId = useId();

  useEffect(() => {
    if (list && selected === null) setSelected(defaultSelection(list));
  }, [list, selected]);

  useEffect(() => {
    setPlan(null);
    if (selected === null || !installed) return;
    // A reply for an earlier selection, or one that arrives after the dialog
    // closed, is dropped.
    let current = true;
    invoke('migrate_plan', { from: selected }).then(
      (data) => {
        if (current) setPlan({ from: selected, data });
      },
      (err: unknown) => {
        if (current) setPlan({ from: selected, error: String(err) });
      },
    );
    return () => {
      current = false;
    };
  }, [selected, installed]);

  // Focus moves into the dialog when it opens and back to whatever opened it
  // when it closes; Escape closes it from anywhere. Tab and Shift+Tab go
  // round the dialog's own controls, and focus that lands outside the dialog
  // anyway (a click on the page behind cannot, the backdrop covers it) is
  // brought back.
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    dialog.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onCloseRef.current();
      } else if (isTabKey(e) && !e.ctrlKey && !e.altKey && !e.metaKey) {
        trapTab(e);
      }
    };
    const onFocusIn = (e: FocusEvent) => {
      const root = dialog.current;
      if (root && e.target instanceof Node && !root.contains(e.target)) (tabStops(root)[0] ?? root).focus();
    };
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocusIn);
      if (opener?.isConnected) opener.focus();
    };
  }, []);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  // Every Tab is moved by the dialog itself, so no engine's own idea of the
  // next stop (or of what Shift+Tab is) can take focus out of it.
  const trapTab = (e: KeyboardEvent) => {
    const root = dialog.current;
    if (!root) return;
    e.preventDefault();
    const items = tabStops(root);
    if (items.length === 0) {
      root.focus();
      return;
    }
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next =
      at === -1 ? (e.shiftKey ? items.length - 1 : 0) : (at + (e.shiftKey ? -1 : 1) + items.length) % items.length;
    items[next].focus();
  };

  // The instance rows are one tab stop; the arrow keys, Home and End move
  // the choice and the focus with it, round from the last to the first.
  const moveChoice = (e: KeyboardEvent) => {
    if (!list || list.length === 0) return;
    const at = list.findIndex((entry) => entry.dir === selected);
    let next: number;
    if (e.key === 'ArrowDown' || e.key === 'ArrowRight') next = (at + 1) % list.length;
    else if (e.key === 'ArrowUp' || e.key === 'ArrowLeft') next = at <= 0 ? list.length - 1 : at - 1;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = list.length - 1;
    else return;
    e.preventDefault();
    setSelected(list[next].dir);
    const rows = (e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>('[role="radio"]');
    rows[next]?.focus();
  };

  const current = plan && plan.from === selected ? plan : null;
  const planLoading = installed && selected !== null && current === null;
  const planFailed = current !== null && 'error' in current;
  const confirmDisabled = selected === null || (installed && (planLoading || planFailed));

  const confirm = () => {
    if (confirmDisabled || selected === null) return;
    const driver = current && 'data' in current ? planLines(current.data).driver : null;
    onStart({ from: selected, driver, source });
    onClose();
  };

  return (
    <div
      class="fixed inset-0 z-50 flex items-end justify-center bg-black/40 sm:items-center sm:p-4"
      data-testid="migrate-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        data-testid="migrate-dialog"
        class="flex max-h-full w-full max-w-md flex-col rounded-t-2xl border border-border bg-card shadow-2xl outline-none sm:rounded-2xl"
      >
        <header class="flex shrink-0 items-center gap-2.5 border-b border-border py-3 pr-3 pl-4">
          <ArrowLeftRight size={16} class="shrink-0 text-primary" />
          <h2 id={titleId} class="min-w-0 flex-1 text-sm font-semibold">
            {tr.migrate.title}
          </h2>
          <IconButton label={spoken().close} onClick={onClose} testid="migrate-close" small>
            <X size={16} />
          </IconButton>
        </header>

        <div class="min-h-0 flex-1 space-y-4 overflow-y-auto px-4 py-4">
          <p class="text-sm leading-relaxed text-muted-foreground">{tr.migrate.intro}</p>
          <ol class="space-y-2">
            {tr.migrate.steps.map((step, i) => (
              <li key={i} class="flex gap-2.5 text-xs leading-relaxed">
                <span class="mt-px flex size-4.5 shrink-0 items-center justify-center rounded-full bg-primary/10 text-[10px] font-semibold text-primary tabular-nums">
                  {i + 1}
                </span>
                <span>{step}</span>
              </li>
            ))}
          </ol>

          <div>
            <div id={pickId} class="mb-2 text-xs font-medium text-foreground/80">
              {tr.migrate.pick}
            </div>
            {list === null ? (
              <div class="flex items-center gap-2 py-2 text-xs text-muted-foreground" data-testid="migrate-loading">
                <LoaderCircle size={14} class="animate-spin" />
                {tr.migrate.loading}
              </div>
            ) : list.length === 0 ? (
              <p class="py-2 text-xs text-muted-foreground" data-testid="migrate-none">
                {tr.migrate.none}
              </p>
            ) : (
              <div role="radiogroup" aria-labelledby={pickId} class="space-y-2" onKeyDown={moveChoice}>
                {list.map((entry, i) => (
                  <InstanceRow
                    key={entry.dir}
                    entry={entry}
                    selected={entry.dir === selected}
                    tabStop={entry.dir === selected || (i === 0 && !list.some((e) => e.dir === selected))}
                    onSelect={() => setSelected(entry.dir)}
                  />
                ))}
              </div>
            )}
          </div>

          {selected !== null && !installed ? (
            <p
              class="rounded-lg bg-primary/5 px-3 py-2 text-xs leading-relaxed text-foreground/80"
              data-testid="migrate-install-first"
            >
              {tr.migrate.installFirst}
            </p>
          ) : null}

          {selected !== null && installed ? (
            <div
              class="rounded-lg border border-border bg-muted/50 px-3 py-2.5 text-xs leading-relaxed"
              data-testid="migrate-plan"
            >
              {planLoading ? (
                <div class="flex items-center gap-2 text-muted-foreground">
                  <LoaderCircle size={14} class="animate-spin" />
                  {tr.migrate.planLoading}
                </div>
              ) : current && 'error' in current ? (
                <p class="break-words text-destructive" data-testid="migrate-plan-error">
                  {current.error}
                </p>
              ) : current ? (
                <PlanBox plan={current.data} />
              ) : null}
            </div>
          ) : null}
        </div>

        {/* The warning stays beside the confirm button, outside the part that
            scrolls, so it is in view whenever confirming is. */}
        <footer class="shrink-0 space-y-3 border-t border-border px-4 py-3">
          {selected !== null && installed ? (
            <div
              id={warnId}
              class="flex gap-2 text-xs leading-relaxed text-amber-700 dark:text-amber-400"
              data-testid="migrate-replace-warn"
            >
              <TriangleAlert size={14} class="mt-0.5 shrink-0" />
              <span>{tr.migrate.replaceWarn}</span>
            </div>
          ) : null}
          <div class="flex flex-wrap justify-end gap-2">
            <button
              type="button"
              class="inline-flex h-9 items-center rounded-lg px-3 text-sm font-medium text-muted-foreground transition-colors hover:bg-muted hover:text-foreground focus-ring"
              onClick={onClose}
              data-testid="migrate-cancel"
            >
              {tr.migrate.cancel}
            </button>
            <button
              type="button"
              class={`${buttonPrimary} h-9`}
              disabled={confirmDisabled}
              aria-describedby={selected !== null && installed ? warnId : undefined}
              onClick={confirm}
              data-testid="migrate-confirm"
            >
              {tr.migrate.confirm}
            </button>
          </div>
        </footer>
      </div>
    </div>
  );
}

function statusText(status: unknown): string {
  const names = tr.migrate.status as unknown as Record<string, string>;
  return typeof status === 'string' && status in names ? names[status] : String(status ?? '');
}

function InstanceRow({
  entry,
  selected,
  tabStop,
  onSelect,
}: {
  entry: InstanceEntry;
  selected: boolean;
  tabStop: boolean;
  onSelect: () => void;
}) {
  const port = typeof entry.port === 'number' && entry.port !== 0 ? entry.port : null;
  return (
    <button
      type="button"
      role="radio"
      aria-checked={selected}
      tabIndex={tabStop ? 0 : -1}
      onClick={onSelect}
      data-testid="migrate-entry"
      data-selected={selected ? 'true' : 'false'}
      class={`flex w-full min-w-0 items-start gap-3 rounded-lg border p-3 text-left transition-colors focus-ring ${
        selected ? 'border-primary bg-primary/5' : 'border-border hover:bg-muted/60'
      }`}
    >
      <span
        class={`mt-0.5 flex size-4 shrink-0 items-center justify-center rounded-full border ${
          selected
            ? 'border-primary bg-primary text-primary-foreground'
            : 'border-zinc-300 dark:border-muted-foreground/50'
        }`}
      >
        {selected ? <Check size={10} strokeWidth={3.5} /> : null}
      </span>
      <span class="min-w-0 flex-1">
        <span class="flex flex-wrap items-center gap-x-2 gap-y-1">
          <span class="text-sm font-semibold">{entry.name}</span>
          <span class="text-xs text-muted-foreground">
            {statusText(entry.status)}
            {port !== null ? ` · ${tr.migrate.port} ${port}` : ''}
          </span>
          {hasMigrated(entry) ? (
            <span
              class="rounded-full bg-muted px-1.5 py-px text-[10px] font-medium text-muted-foreground"
              data-testid="migrate-migrated"
            >
              {tr.migrate.migrated}
            </span>
          ) : null}
        </span>
        <span class="mt-1 block truncate font-mono text-[11px] text-muted-foreground" title={entry.dir}>
          {entry.dir}
        </span>
      </span>
    </button>
  );
}

function PlanBox({ plan }: { plan: unknown }) {
  const lines = planLines(plan);
  return (
    <div class="space-y-1" data-testid="migrate-plan-lines">
      {lines.driver !== null ? <p>{tr.migrate.planDriver(lines.driver)}</p> : null}
      {lines.versions ? <p>{tr.migrate.planVersion(lines.versions[0], lines.versions[1])}</p> : null}
      {lines.files ? <p>{tr.migrate.planFiles(lines.files.count, formatPlanSize(lines.files.bytes))}</p> : null}
      {lines.warnings.map((w, i) => (
        <p key={i} class="break-words text-amber-700 dark:text-amber-400">
          {w}
        </p>
      ))}
    </div>
  );
}
