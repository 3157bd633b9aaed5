// The running server's address with a copy button.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Check, Copy } from 'lucide-preact';
import { tr } from '../i18n';

export const COPY_FEEDBACK_MS = 1500;

export function AddressRow({ url }: { url: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = () => {
    let writing: Promise<void>;
    try {
      writing = navigator.clipboard.writeText(url);
    } catch {
      return;
    }
    writing.then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => {
          timer.current = null;
          setCopied(false);
        }, COPY_FEEDBACK_MS);
      },
      () => {},
    );
  };
  return (
    <div
      class="flex items-center gap-3 rounded-lg border border-border bg-muted/60 py-1.5 pr-1.5 pl-3"
      data-testid="address-row"
    >
      <span class="shrink-0 text-xs text-muted-foreground">{tr.address}</span>
      <span class="min-w-0 flex-1 truncate font-mono text-xs" title={url}>
        {url}
      </span>
      <button
        type="button"
        class="inline-flex h-7 shrink-0 items-center gap-1.5 rounded-md px-2 text-xs font-medium text-muted-foreground transition-colors hover:bg-card hover:text-foreground focus-ring"
        onClick={copy}
        data-testid="copy-address"
      >
        {copied ? <Check size={14} class="text-emerald-700 dark:text-emerald-400" /> : <Copy size={14} />}
        {copied ? tr.copied : tr.copy}
      </button>
    </div>
  );
}
