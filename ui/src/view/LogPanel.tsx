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

// The newest lines of the box, laid out at every draw; the older ones stand
// apart and are laid out only while some of them are in view. The box shows
// about ten lines, so while it follows new lines the older ones lie well
// out of view: a draw in a flood lays out these instead of the 300 lines and
// the server log's tail, which cost the page's engine most of each draw.
export const RECENT_LINES = 40;

// The text split at the line feed before its last `count` lines, which the
// break between the two blocks stands for: copied, they read as the text.
// Null for the older part when the text has no more than `count` lines.
export function splitRecent(text: string, count: number): [string | null, string] {
  let cut = text.length;
  for (let i = 0; i < count; i++) {
    cut = text.lastIndexOf('\n', cut - 1);
    if (cut < 0) return [null, text];
  }
  return [text.slice(0, cut), text.slice(cut + 1)];
}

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
  const [older, recent] = splitRecent(text, RECENT_LINES);
  const olderRows = older === null ? 0 : older.split('\n').length;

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
        // A stop of its own, so that the keyboard can scroll it. Lines that
        // change above a reader scrolled up never move the box (no scroll
        // anchoring, in any engine): it stays where the reader left it.
        <pre
          ref={box}
          id={boxId}
          tabIndex={0}
          role="region"
          aria-label={spoken().logBox}
          onScroll={onScroll}
          class="mt-2 max-h-48 overflow-y-auto rounded-lg border border-black/5 bg-zinc-950 dark:border-white/10 px-3 py-2.5 font-mono text-[11px] leading-relaxed break-words [overflow-anchor:none] whitespace-pre-wrap text-zinc-200 focus-ring"
          data-testid="log-box"
        >
          {older === null ? null : (
            // Out of view it keeps the height it last had, or one row a line.
            <div style={{ contentVisibility: 'auto', containIntrinsicBlockSize: `auto calc(${olderRows} * 1lh)` }}>
              {older}
            </div>
          )}
          <div>{recent}</div>
        </pre>
      ) : null}
    </div>
  );
}
