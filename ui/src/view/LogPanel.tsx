// The operation's progress lines and the server log's tail in a box that
// opens and closes.
import { useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ChevronDown, ChevronRight } from 'lucide-preact';
import { tr } from '../i18n';
import { spoken } from '../i18n/spoken';
import { useLogTail } from '../runtime/hooks';
import { logPanelText } from './format';
import { buttonText } from './primitives';

// Within this many pixels of the bottom the log box keeps following new lines.
export const STICK_DISTANCE_PX = 24;

export function LogPanel({
  lines,
  fileTail = false,
  defaultOpen = false,
}: {
  lines: readonly string[];
  fileTail?: boolean;
  defaultOpen?: boolean;
}) {
  const [open, setOpen] = useState(defaultOpen);
  const fileText = useLogTail(open && fileTail);
  const box = useRef<HTMLPreElement>(null);
  const stick = useRef(true);
  const boxId = useId();

  const text = logPanelText(lines, fileTail ? fileText : '');

  // Follows new lines right after the render that shows them, before a
  // scroll event could see the box grown under a reader near its bottom.
  // The panel draws a flood of lines a few times a second, so this reads the
  // box's height as often, not once per line.
  useLayoutEffect(() => {
    const el = box.current;
    if (open && el && stick.current) el.scrollTop = el.scrollHeight;
  }, [text, open]);

  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_DISTANCE_PX;
  };

  return (
    <div class="mt-3" data-testid="log-panel" data-open={open ? 'true' : 'false'}>
      <button
        type="button"
        class={`${buttonText} text-muted-foreground hover:text-foreground`}
        onClick={() => setOpen((o) => !o)}
        aria-expanded={open}
        aria-controls={open ? boxId : undefined}
        data-testid="log-toggle"
      >
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        {open ? tr.hideLogs : tr.showLogs}
      </button>
      {open ? (
        // A stop of its own, so that the keyboard can scroll it.
        <pre
          ref={box}
          id={boxId}
          tabIndex={0}
          role="region"
          aria-label={spoken().logBox}
          onScroll={onScroll}
          class="mt-2 max-h-48 overflow-y-auto rounded-lg border border-black/5 bg-zinc-950 dark:border-white/10 px-3 py-2.5 font-mono text-[11px] leading-relaxed break-words whitespace-pre-wrap text-zinc-200 focus-ring"
          data-testid="log-box"
        >
          {text}
        </pre>
      ) : null}
    </div>
  );
}
