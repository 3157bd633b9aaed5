// The dialog that picks another plctl installation, shows what moving it into
// the desktop app would copy, and hands the choice to the migrate operation.
import { ArrowLeftRight, Check, LoaderCircle, TriangleAlert, X } from 'lucide-preact';
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { tr } from '../i18n';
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
  // when it closes; Escape closes it from anywhere.
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    dialog.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onCloseRef.current();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      if (opener?.isConnected) opener.focus();
    };
  }, []);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  // Tab and Shift+Tab go round the dialog's own controls.
  const trapTab = (e: KeyboardEvent) => {
    if (e.key !== 'Tab' || !dialog.current) return;
    const items = [...dialog.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    if (e.shiftKey && (active === first || active === dialog.current)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && active === last) {
      e.preventDefault();
      first.focus();
    }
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
        onKeyDown={trapTab}
        data-testid="migrate-dialog"
        class="flex max-h-full w-full max-w-md flex-col rounded-t-2xl border border-border bg-card shadow-2xl outline-none sm:rounded-2xl"
      >
        <header class="flex shrink-0 items-center gap-2.5 border-b border-border py-3 pr-3 pl-4">
          <ArrowLeftRight size={16} class="shrink-0 text-primary" />
          <h2 id={titleId} class="min-w-0 flex-1 text-sm font-semibold">
            {tr.migrate.title}
          </h2>
          <IconButton label={tr.migrate.cancel} onClick={onClose} testid="migrate-close" small>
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
              <div role="radiogroup" aria-labelledby={pickId} class="space-y-2">
                {list.map((entry) => (
                  <InstanceRow
                    key={entry.dir}
                    entry={entry}
                    selected={entry.dir === selected}
                    onSelect={() => setSelected(entry.dir)}
                  />
                ))}
              </div>
            )}
          </div>

          {selected !== null && !installed ? (
            <p class="rounded-lg bg-primary/5 px-3 py-2 text-xs leading-relaxed text-foreground/80" data-testid="migrate-install-first">
              {tr.migrate.installFirst}
            </p>
          ) : null}

          {selected !== null && installed ? (
            <>
              <div class="rounded-lg border border-border bg-muted/50 px-3 py-2.5 text-xs leading-relaxed" data-testid="migrate-plan">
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
              <div class="flex gap-2 text-xs leading-relaxed text-amber-700 dark:text-amber-400" data-testid="migrate-replace-warn">
                <TriangleAlert size={14} class="mt-0.5 shrink-0" />
                <span>{tr.migrate.replaceWarn}</span>
              </div>
            </>
          ) : null}
        </div>

        <footer class="flex shrink-0 justify-end gap-2 border-t border-border px-4 py-3">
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
            onClick={confirm}
            data-testid="migrate-confirm"
          >
            {tr.migrate.confirm}
          </button>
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
  onSelect,
}: {
  entry: InstanceEntry;
  selected: boolean;
  onSelect: () => void;
}) {
  const port = typeof entry.port === 'number' && entry.port !== 0 ? entry.port : null;
  return (
    <button
      type="button"
      role="radio"
      aria-checked={selected}
      onClick={onSelect}
      data-testid="migrate-entry"
      data-selected={selected ? 'true' : 'false'}
      class={`flex w-full min-w-0 items-start gap-3 rounded-lg border p-3 text-left transition-colors focus-ring ${
        selected ? 'border-primary bg-primary/5' : 'border-border hover:bg-muted/60'
      }`}
    >
      <span
        class={`mt-0.5 flex size-4 shrink-0 items-center justify-center rounded-full border ${
          selected ? 'border-primary bg-primary text-primary-foreground' : 'border-zinc-300 dark:border-muted-foreground/50'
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
            <span class="rounded-full bg-muted px-1.5 py-px text-[10px] font-medium text-muted-foreground" data-testid="migrate-migrated">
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
