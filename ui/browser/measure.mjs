// What the panel's tests measure in a page, in Chromium and in the real
// window alike: each function runs in the page (pass its source to the
// engine) and uses nothing from outside itself.

// Runs in the page. Every shown text that a box clips (an ellipsis, a box
// that hides what overflows) or that spills out of its control, and every
// select whose chosen entry is wider than the room it has. Data cut on
// purpose (a path or address whose tooltip holds it whole), the log box and
// the texts only screen readers get are left out.
export function cutTexts() {
  const controls = 'button, label, select, a, h1, h2, h3, [role="radio"], [role="switch"]';
  const found = [];
  const name = (el) => el.dataset.testid || el.getAttribute('aria-label') || el.tagName.toLowerCase();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const host = node.parentElement;
    if (!node.textContent.trim() || !host.getClientRects().length) continue;
    if (host.closest('pre, .sr-only')) continue;
    const tip = host.closest('[title]');
    if (tip && tip.getAttribute('title') === tip.textContent) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0);
    const control = host.closest(controls);
    for (let box = host; box && box !== document.documentElement; box = box.parentElement) {
      const style = getComputedStyle(box);
      const own = box === control;
      const clipX = own || style.overflowX !== 'visible';
      const clipY = own || style.overflowY === 'hidden' || style.overflowY === 'clip';
      if (!clipX && !clipY) continue;
      const r = box.getBoundingClientRect();
      // A control's text stays in its border box; a clipping box shows only its padding box.
      const left = own ? r.left : r.left + box.clientLeft;
      const top = own ? r.top : r.top + box.clientTop;
      const right = own ? r.right : left + box.clientWidth;
      const bottom = own ? r.bottom : top + box.clientHeight;
      const out = rects.some(
        (t) =>
          (clipX && (t.left < left - 1 || t.right > right + 1)) ||
          (clipY && (t.top < top - 1 || t.bottom > bottom + 1)),
      );
      if (out) {
        found.push({
          text: node.textContent.trim().slice(0, 60),
          in: name(box),
          control: control ? name(control) : null,
        });
        break;
      }
    }
  }
  const canvas = document.createElement('canvas').getContext('2d');
  for (const select of document.querySelectorAll('select')) {
    if (!select.getClientRects().length) continue;
    const style = getComputedStyle(select);
    canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const text = select.selectedOptions[0]?.textContent ?? '';
    // The room left of the drop-down arrow.
    const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 16;
    if (canvas.measureText(text).width > room) found.push({ text, in: name(select), control: name(select) });
  }
  return found;
}

// Runs in the page. The lines the engine broke each shown text into, for the
// texts under the element `selector` names (the whole body without one): one
// entry per text node, its lines trimmed. Texts only screen readers get are
// left out, and so is the log box.
export function textLines(selector) {
  const root = selector ? document.querySelector(selector) : document.body;
  const found = [];
  if (!root) return found;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent;
    const host = node.parentElement;
    if (!text.trim() || !host.getClientRects().length || host.closest('pre, .sr-only')) continue;
    const lines = [];
    let top = null;
    for (let i = 0; i < text.length;) {
      const end = i + (text.codePointAt(i) > 0xffff ? 2 : 1);
      const char = text.slice(i, end);
      range.setStart(node, i);
      range.setEnd(node, end);
      i = end;
      const box = [...range.getClientRects()].find((r) => r.width > 0);
      // A space where the line breaks has no box of its own, or one at the
      // end of the line before: it never starts a line.
      if (!box || /\s/.test(char)) {
        if (lines.length) lines[lines.length - 1] += char;
        continue;
      }
      // A character whose box is lower by half its height or more opens a
      // line; faces of other scripts in the same line differ by less.
      if (top === null || box.top >= top + box.height / 2) {
        lines.push(char);
        top = box.top;
      } else {
        lines[lines.length - 1] += char;
      }
    }
    found.push({ text: text.trim(), lines: lines.map((l) => l.trim()) });
  }
  return found;
}

// What no line of Chinese or Japanese text may start with: closing
// punctuation, the middle dot, small kana, and the prolonged-sound and
// iteration marks.
const NO_LINE_START =
  /^[、。，．・：；？！）」』】〕〉》〗〙〟’”］｝ー々〻ゝゞヽヾぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶㇰ-ㇿｧ-ｰ,.:;!?)\]}]/u;

// The texts of textLines' answer one of whose lines after the first starts
// with such a character.
export function badLineStarts(texts) {
  return texts.filter((t) => t.lines.slice(1).some((line) => NO_LINE_START.test(line)));
}
