// Undo and redo, and the line in the title bar that says what each did: a
// toast at the foot of a small screen is easily missed, the title bar never.
import { el } from './ui.js';

let line = null;
let watching = null; // the store whose next action takes the line away
let mark = null;

// The line stays until the teacher's next action moves the history on.
function watch(store) {
  mark = `${store.undoLabel}\u0000${store.redoLabel}`;
  if (watching === store) return;
  watching = store;
  store.subscribe(() => {
    if (line && !line.hidden && `${store.undoLabel}\u0000${store.redoLabel}` !== mark) line.hidden = true;
  });
}

function notice() {
  if (line?.isConnected) return line;
  line = el('div.undo-status', { id: 'undo-status', role: 'status', 'aria-live': 'polite', hidden: true });
  const bar = document.querySelector('[data-titlebar]');
  const before = bar?.querySelector('.window-buttons');
  if (before) bar.insertBefore(line, before); else document.body.append(line);
  return line;
}

// Says what an undo (or, with `redo`, a redo) did; `label` null: nothing to do.
export function showStep(label, redo, note = '') {
  const node = notice();
  node.hidden = false;
  node.classList.toggle('empty', !label);
  if (!label) {
    node.textContent = redo ? '다시 실행할 작업이 없습니다.' : '되돌릴 작업이 없습니다.';
    return;
  }
  node.replaceChildren(
    el('span.undo-what', {}, `${redo ? '다시 실행했습니다' : '되돌렸습니다'}: ${label}`),
    note ? el('span.undo-note', {}, note) : null,
    el('span.undo-keys', {}, redo ? 'Ctrl+Z: 되돌리기' : 'Ctrl+Shift+Z: 다시 실행'));
  node.title = node.textContent;
}

// One step back (or forward) in the history. The views that draw what an
// undo may bring back listen for "quillfen:undone" / "quillfen:redone".
export function historyStep(store, redo = false) {
  const label = redo ? store.redo() : store.undo();
  showStep(label, redo, label ? store.lastStep?.note : '');
  watch(store);
  if (label) document.dispatchEvent(new CustomEvent(redo ? 'quillfen:redone' : 'quillfen:undone', { detail: label }));
  return label;
}

// An undo made elsewhere (a notice's own "되돌리기" button) is said here too.
if (typeof document !== 'undefined') {
  document.addEventListener('quillfen:undone', (e) => {
    if (line?.textContent?.startsWith(`되돌렸습니다: ${e.detail}`)) return;
    showStep(e.detail, false);
  });
}
