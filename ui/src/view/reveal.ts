// Keeps the focused control of a scrolling area wholly in view. Engines
// reveal a focused text field only as far as its caret: WebKitGTK leaves the
// rest of the field, and its focus ring, below the area's edge, under
// whatever sits there (the settings view's save bar).

/** Room kept around a control, for its focus ring and a little air. */
export const REVEAL_MARGIN_PX = 8;

/** Scrolls `area` the least that shows all of `el` and its margin; a control taller than the area shows its top. */
export function revealWithin(area: HTMLElement, el: Element, margin = REVEAL_MARGIN_PX): void {
  const view = area.getBoundingClientRect();
  const top = view.top + area.clientTop;
  const bottom = top + area.clientHeight;
  const box = el.getBoundingClientRect();
  const below = box.bottom + margin - bottom;
  const above = top - (box.top - margin);
  if (below > 0) area.scrollTop += Math.min(below, -above);
  else if (above > 0) area.scrollTop -= above;
}

// Focus that a press of the mouse gives is left where the user pressed:
// scrolling then would move the control from under the pointer before the
// button is let go, and the click would be lost.
let pressing = false;
if (typeof document !== 'undefined') {
  document.addEventListener('mousedown', () => (pressing = true), true);
  // A release outside the window is never seen; the next key ends the press.
  for (const end of ['mouseup', 'keydown']) document.addEventListener(end, () => (pressing = false), true);
}

/**
 * A `focusin` handler for a scrolling area: reveals the control that took the
 * focus from the keyboard at once, and again once the engine has done its
 * own scrolling.
 */
export function revealFocus(e: FocusEvent): void {
  const area = e.currentTarget;
  const el = e.target;
  if (pressing || !(area instanceof HTMLElement) || !(el instanceof Element) || el === area) return;
  revealWithin(area, el);
  requestAnimationFrame(() => {
    if (!pressing && document.activeElement === el) revealWithin(area, el);
  });
}
