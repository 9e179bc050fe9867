// The results tab's keyboard. In the table: arrows move, Enter opens the
// teacher's score, digits type a score into the selected answer, Space accepts
// the model's score ("확인함"), Delete takes the teacher's score back. Anywhere
// in the tab: J/K step through the answers the view keeps, N jumps to the next
// answer that needs a look. Ctrl+Z undoes the last action in any tab,
// Ctrl+Shift+Z and Ctrl+Y redo it.
// Letters are read by their key position, so they work with the Korean
// keyboard layout switched on too.
import { toast } from './ui.js';
import { confirm, setOverride } from './results_actions.js';
import { canAccept } from './review.js';
import { historyStep } from './undo_notice.js';

const TYPE_WAIT_MS = 900;
const isTextField = (node) => !!node && (node.isContentEditable || node.matches?.('textarea, select, input:not([type="button"]):not([type="checkbox"]):not([type="radio"])'));

export function bindKeys(view, container, tableHost) {
  const S = () => view.store.state;
  let typing = null; // { pageId, questionId, text, timer }

  const question = (id) => S().questions.find((q) => q.id === id);

  function endTyping() {
    if (!typing) return null;
    clearTimeout(typing.timer);
    const t = typing;
    typing = null;
    view.refreshCell(t.pageId, t.questionId);
    return t;
  }

  function commitTyping() {
    const t = endTyping();
    if (!t) return;
    const before = view.visibleCells();
    setOverride(view.store, t.pageId, t.questionId, Number(t.text));
    view.advance(t.pageId, t.questionId, before);
  }

  function typeDigit(digit) {
    const sel = view.selected;
    const q = sel && question(sel.questionId);
    if (!q) return;
    if (typing && (typing.pageId !== sel.pageId || typing.questionId !== sel.questionId)) endTyping();
    const text = typing ? typing.text + digit : digit;
    const value = Number(text);
    const max = Number(q.max_score);
    if (value > max) {
      endTyping();
      toast(`${q.name}의 배점은 ${max}점입니다.`, 'error');
      return;
    }
    if (typing) clearTimeout(typing.timer);
    typing = { pageId: sel.pageId, questionId: sel.questionId, text: String(value) };
    view.refreshCell(sel.pageId, sel.questionId);
    // Done once no further digit could stay within full marks.
    if (value * 10 > max || value === 0) commitTyping();
    else typing.timer = setTimeout(commitTyping, TYPE_WAIT_MS);
  }

  function accept() {
    const sel = view.selected;
    if (!sel) return;
    if (!canAccept(S(), sel.pageId, sel.questionId)) {
      toast('받아들일 AI 점수가 없습니다. 숫자 키로 점수를 입력하세요.', 'error');
      return;
    }
    const before = view.visibleCells();
    confirm(view.store, sel.pageId, sel.questionId);
    view.advance(sel.pageId, sel.questionId, before);
  }

  function move(key) {
    const sel = view.selected;
    const rows = view.rows();
    const questions = S().questions;
    if (!rows.length || !questions.length) return false;
    let r = sel ? rows.findIndex((id) => String(id) === String(sel.pageId)) : -1;
    let c = sel ? questions.findIndex((q) => q.id === sel.questionId) : -1;
    if (r < 0 || c < 0) { r = 0; c = 0; } else if (key === 'ArrowRight') {
      if (c + 1 < questions.length) c += 1; else if (r + 1 < rows.length) { r += 1; c = 0; } else return true;
    } else if (key === 'ArrowLeft') {
      if (c > 0) c -= 1; else if (r > 0) { r -= 1; c = questions.length - 1; } else return true;
    } else if (key === 'ArrowDown') { if (r + 1 < rows.length) r += 1; else return true; }
    else if (key === 'ArrowUp') { if (r > 0) r -= 1; else return true; }
    view.select(rows[r], questions[c].id, { focusTable: true });
    return true;
  }

  tableHost.addEventListener('keydown', (e) => {
    if (isTextField(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key.startsWith('Arrow')) {
      if (typing) commitTyping();
      if (move(e.key)) e.preventDefault();
    } else if (/^[0-9]$/.test(e.key) && view.selected) {
      e.preventDefault();
      typeDigit(e.key);
    } else if (e.key === 'Enter' && view.selected) {
      e.preventDefault();
      if (typing) { commitTyping(); return; }
      view.select(view.selected.pageId, view.selected.questionId);
      view.focusScoreInput();
    } else if (e.key === 'Escape' && typing) {
      e.preventDefault();
      endTyping();
    } else if (e.key === ' ' && view.selected) {
      e.preventDefault();
      accept();
    } else if ((e.key === 'Delete' || e.key === 'Backspace') && view.selected) {
      e.preventDefault();
      setOverride(view.store, view.selected.pageId, view.selected.questionId, null);
    }
  });

  container.addEventListener('keydown', (e) => {
    if (isTextField(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.code === 'KeyJ') { e.preventDefault(); view.step(1); }
    else if (e.code === 'KeyK') { e.preventDefault(); view.step(-1); }
    else if (e.code === 'KeyN') { e.preventDefault(); view.nextNeedingLook(); }
  });

  document.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    const redo = (e.code === 'KeyZ' && e.shiftKey) || (e.code === 'KeyY' && !e.shiftKey);
    if (!redo && (e.code !== 'KeyZ' || e.shiftKey)) return;
    // Text fields keep their own undo; an open dialog is answered first.
    if (isTextField(e.target) || document.querySelector('.modal-backdrop')) return;
    e.preventDefault();
    endTyping();
    historyStep(view.store, redo);
  });

  return {
    // The digits typed so far into this answer, or null.
    typedScore: (pageId, questionId) => (typing && String(typing.pageId) === String(pageId) && typing.questionId === questionId ? typing.text : null),
  };
}
