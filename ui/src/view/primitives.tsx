// The small pieces every view draws with: the card frame, the spinner, the
// button styles and the icon-only button.
import type { ComponentChildren } from 'preact';
import { LoaderCircle } from 'lucide-preact';

export const buttonPrimary =
  'inline-flex h-10 items-center justify-center gap-2 rounded-lg bg-primary px-4 text-sm font-medium text-primary-foreground shadow-card transition-colors hover:bg-primary/90 focus-ring disabled:opacity-60 disabled:hover:bg-primary';
export const buttonIcon =
  'inline-flex size-10 shrink-0 items-center justify-center rounded-lg border border-border bg-card text-foreground shadow-card transition-colors hover:bg-muted focus-ring';
export const buttonText = 'inline-flex items-center gap-1 rounded text-xs font-medium transition-colors focus-ring';

export function Card({
  testid,
  children,
  class: extra = '',
}: {
  testid: string;
  children: ComponentChildren;
  class?: string;
}) {
  return (
    <section data-testid={testid} class={`rounded-xl border border-border bg-card p-4 shadow-card ${extra}`}>
      {children}
    </section>
  );
}

/** A spinning indicator; with a label it is announced, without one it is decoration. */
export function Spinner({ size, class: extra = '', label }: { size: number; class?: string; label?: string }) {
  return label ? (
    <LoaderCircle size={size} class={`animate-spin ${extra}`} role="img" aria-label={label} data-testid="spinner" />
  ) : (
    <LoaderCircle size={size} class={`animate-spin ${extra}`} data-testid="spinner" />
  );
}

/**
 * A borderless button that shows only an icon; `label` is its tooltip and its
 * name for screen readers.
 */
export function IconButton({
  label,
  onClick,
  testid,
  small = false,
  children,
}: {
  label: string;
  onClick: () => void;
  testid: string;
  small?: boolean;
  children: ComponentChildren;
}) {
  return (
    <button
      type="button"
      class={`inline-flex ${small ? 'size-8' : 'size-9'} items-center justify-center rounded-lg text-muted-foreground transition-colors hover:bg-muted hover:text-foreground focus-ring`}
      title={label}
      aria-label={label}
      onClick={onClick}
      data-testid={testid}
    >
      {children}
    </button>
  );
}
