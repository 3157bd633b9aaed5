// The environment variables the control tool is started with: one row per
// variable, a name and a value, each row with its delete button.
import { Plus, Trash2 } from 'lucide-preact';
import { useEffect, useRef } from 'preact/hooks';
import { tr } from '../../i18n';
import { spoken } from '../../i18n/spoken';
import { SettingsCard, TextInput } from './controls';
import { cleanEnvName, type EnvVar } from './form';

export function EnvSection({
  rows,
  disabled,
  onChange,
}: {
  rows: EnvVar[];
  disabled: boolean;
  onChange: (rows: EnvVar[]) => void;
}) {
  const list = useRef<HTMLUListElement>(null);
  const add = useRef<HTMLButtonElement>(null);
  // Where the focus goes once the rows have changed under it: into a new
  // row, or on from a deleted one (the next row's delete button takes its
  // place; after the last row, the add button).
  const focusNext = useRef<(() => HTMLElement | null | undefined) | null>(null);
  useEffect(() => {
    const target = focusNext.current?.();
    focusNext.current = null;
    target?.focus();
  });

  const edit = (index: number, patch: Partial<EnvVar>) =>
    onChange(rows.map((row, i) => (i === index ? { ...row, ...patch } : row)));
  const remove = (index: number) => {
    if (index === rows.length - 1) focusNext.current = () => add.current;
    onChange(rows.filter((_, i) => i !== index));
  };
  const append = () => {
    focusNext.current = () => list.current?.querySelector<HTMLElement>('li:last-child input');
    onChange([...rows, { name: '', value: '' }]);
  };

  return (
    <SettingsCard title={tr.settings.envTitle} hint={tr.settings.envHint} testid="settings-env">
      {rows.length > 0 ? (
        <ul ref={list} class="space-y-2">
          {rows.map((row, i) => {
            const name = row.name.trim();
            return (
              <li key={i} class="flex items-center gap-2" data-testid="settings-env-row">
                <TextInput
                  aria-label={spoken().envName(i + 1)}
                  placeholder={tr.settings.envName}
                  value={row.name}
                  onValue={(v) => edit(i, { name: v })}
                  clean={cleanEnvName}
                  disabled={disabled}
                  mono
                  width="flex-1"
                  data-testid="settings-env-name"
                />
                <TextInput
                  aria-label={spoken().envValue(i + 1, name)}
                  placeholder={tr.settings.envValue}
                  value={row.value}
                  onValue={(v) => edit(i, { value: v })}
                  disabled={disabled}
                  mono
                  width="flex-1"
                  data-testid="settings-env-value"
                />
                <button
                  type="button"
                  class="inline-flex size-9 shrink-0 items-center justify-center rounded-lg text-muted-foreground transition-colors enabled:hover:bg-destructive/10 enabled:hover:text-destructive disabled:opacity-55 focus-ring"
                  aria-label={spoken().envRemove(i + 1, name)}
                  title={spoken().envRemove(i + 1, name)}
                  disabled={disabled}
                  onClick={() => remove(i)}
                  data-testid="settings-env-delete"
                >
                  <Trash2 size={15} />
                </button>
              </li>
            );
          })}
        </ul>
      ) : null}
      <button
        ref={add}
        type="button"
        class="inline-flex items-center gap-1.5 rounded text-xs font-medium text-primary transition-colors enabled:hover:underline disabled:opacity-55 focus-ring"
        disabled={disabled}
        onClick={append}
        data-testid="settings-env-add"
      >
        <Plus size={14} />
        {tr.settings.envAdd}
      </button>
    </SettingsCard>
  );
}
