// The building blocks of the settings view: cards, labelled fields and rows,
// text inputs, switches, three-way choices and plain buttons.
import type { ComponentChildren, InputHTMLAttributes, JSX } from 'preact';
import { useId } from 'preact/hooks';

const focusRing = 'focus-ring';

export function SettingsCard({
  title,
  hint,
  testid,
  children,
}: {
  title?: string;
  hint?: string;
  testid: string;
  children?: ComponentChildren;
}) {
  const titleId = useId();
  return (
    <section
      class="rounded-xl border border-border bg-card p-4 shadow-card"
      data-testid={testid}
      aria-labelledby={title ? titleId : undefined}
    >
      {title ? (
        <h2 id={titleId} class="text-sm font-semibold">
          {title}
        </h2>
      ) : null}
      {hint ? <p class="mt-1 text-xs leading-relaxed text-muted-foreground">{hint}</p> : null}
      {children ? <div class={title || hint ? 'mt-3 space-y-3' : 'space-y-3'}>{children}</div> : null}
    </section>
  );
}

/** A label, the input it names, and an optional hint that describes it. */
export function Field({
  label,
  hint,
  children,
}: {
  label: string;
  hint?: string;
  children: (ids: { id: string; describedBy?: string }) => ComponentChildren;
}) {
  const id = useId();
  const hintId = useId();
  return (
    <div>
      <label for={id} class="mb-1.5 block text-xs font-medium text-foreground/80">
        {label}
      </label>
      {children({ id, describedBy: hint ? hintId : undefined })}
      {hint ? (
        <p id={hintId} class="mt-1.5 text-xs leading-relaxed text-muted-foreground">
          {hint}
        </p>
      ) : null}
    </div>
  );
}

/**
 * One line: a label at the start and its control at the end. The control is
 * handed the id the label goes by: a form control takes it as its `id`, a
 * group of buttons as its `aria-labelledby`.
 */
export function FieldRow({
  label,
  group = false,
  children,
}: {
  label: string;
  /** The control is a group, which a `<label for>` cannot name. */
  group?: boolean;
  children: (id: string) => ComponentChildren;
}) {
  const id = useId();
  return (
    <div class="flex flex-wrap items-center justify-between gap-x-3 gap-y-1.5">
      {group ? (
        <span id={id} class="text-sm">
          {label}
        </span>
      ) : (
        <label for={id} class="text-sm">
          {label}
        </label>
      )}
      {children(id)}
    </div>
  );
}

type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'onInput' | 'value' | 'class'> & {
  value: string;
  onValue: (text: string) => void;
  /** Applied to the text while it is typed; the caret keeps its place. */
  clean?: (text: string) => string;
  mono?: boolean;
  /** The field's width (a width or flex class); the whole line by default. */
  width?: string;
  class?: string;
};

/** A one-line text input with the writing aids off. */
export function TextInput({
  value,
  onValue,
  clean,
  mono = false,
  width = 'w-full',
  class: extra = '',
  ...rest
}: InputProps) {
  const onInput = (e: JSX.TargetedEvent<HTMLInputElement, Event>) => {
    const input = e.currentTarget;
    const typed = input.value;
    if (!clean) {
      onValue(typed);
      return;
    }
    const cleaned = clean(typed);
    if (cleaned !== typed) {
      // The field must show the cleaned text even when the state does not
      // change (a refused character typed into an unchanged value).
      const caret = clean(typed.slice(0, input.selectionStart ?? typed.length)).length;
      input.value = cleaned;
      input.setSelectionRange(caret, caret);
    }
    onValue(cleaned);
  };
  return (
    <input
      type="text"
      spellcheck={false}
      autocapitalize="off"
      autoCorrect="off"
      autocomplete="off"
      {...rest}
      value={value}
      onInput={onInput}
      class={`h-9 ${width} min-w-0 rounded-lg border border-border bg-background px-3 text-sm text-foreground shadow-xs outline-none transition-colors select-text placeholder:text-muted-foreground/70 focus-field disabled:cursor-not-allowed disabled:opacity-55 ${mono ? 'font-mono text-[13px]' : ''} ${extra}`}
    />
  );
}

/** A labelled on/off toggle; a click asks for the opposite of `checked`. */
export function Switch({
  label,
  hint,
  checked,
  disabled = false,
  onChange,
  testid,
}: {
  label: string;
  hint?: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (next: boolean) => void;
  testid?: string;
}) {
  const id = useId();
  const hintId = useId();
  return (
    <div class="flex items-start gap-3">
      <div class="min-w-0 flex-1">
        <label for={id} class={`block text-sm font-medium ${disabled ? 'opacity-55' : ''}`}>
          {label}
        </label>
        {hint ? (
          <p id={hintId} class="mt-1 text-xs leading-relaxed text-muted-foreground">
            {hint}
          </p>
        ) : null}
      </div>
      <button
        id={id}
        type="button"
        role="switch"
        aria-checked={checked}
        aria-describedby={hint ? hintId : undefined}
        disabled={disabled}
        onClick={() => onChange(!checked)}
        data-testid={testid}
        class={`relative mt-0.5 inline-flex h-6 w-10 shrink-0 items-center rounded-full border border-transparent transition-colors disabled:cursor-not-allowed disabled:opacity-55 ${focusRing} ${
          checked ? 'bg-primary' : 'bg-zinc-300 dark:bg-muted'
        }`}
      >
        <span
          class={`inline-block size-5 rounded-full bg-white shadow-sm transition-transform ${
            checked ? 'translate-x-4' : 'translate-x-0'
          }`}
        />
      </button>
    </div>
  );
}

/**
 * Three equal buttons; the selected one is raised. `value` may match none. A
 * label too long for its third of the row wraps onto a second line.
 */
export function Segmented<T extends string>({
  label,
  options,
  value,
  disabled = false,
  onChange,
  testid,
  labelledBy,
}: {
  label?: string;
  options: readonly { value: T; label: string }[];
  value: string;
  disabled?: boolean;
  onChange: (value: T) => void;
  testid?: string;
  labelledBy?: string;
}) {
  return (
    <div
      role="group"
      aria-label={labelledBy ? undefined : label}
      aria-labelledby={labelledBy}
      class="grid grid-cols-3 gap-1 rounded-lg bg-muted p-1"
      data-testid={testid}
    >
      {options.map((option) => {
        const selected = option.value === value;
        return (
          <button
            key={option.value}
            type="button"
            aria-pressed={selected}
            disabled={disabled}
            onClick={() => onChange(option.value)}
            data-value={option.value}
            class={`min-h-8 rounded-md px-2 py-1 text-xs leading-tight font-medium break-words transition-colors disabled:cursor-not-allowed disabled:opacity-55 ${focusRing} ${
              selected
                ? 'bg-card text-foreground shadow-sm ring-1 ring-border'
                : 'text-muted-foreground enabled:hover:text-foreground'
            }`}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}

export function SecondaryButton({
  onClick,
  disabled = false,
  testid,
  children,
  title,
}: {
  onClick: () => void;
  disabled?: boolean;
  testid?: string;
  title?: string;
  children: ComponentChildren;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      title={title}
      data-testid={testid}
      class={`inline-flex h-9 shrink-0 items-center justify-center gap-1.5 rounded-lg border border-border bg-card px-3 text-xs font-medium text-foreground shadow-xs transition-colors enabled:hover:bg-muted disabled:cursor-not-allowed disabled:opacity-55 ${focusRing}`}
    >
      {children}
    </button>
  );
}

/** An amber line with an optional leading icon. */
export function Warning({ children, testid }: { children: ComponentChildren; testid?: string }) {
  return (
    <div
      class="flex gap-2 rounded-lg bg-amber-500/10 px-3 py-2 text-xs leading-relaxed text-amber-700 dark:text-amber-400"
      data-testid={testid}
    >
      {children}
    </div>
  );
}
