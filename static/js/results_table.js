// The table of students × questions: one cell per answer with its score or
// state, and each student's total. Only the rows in view exist in the page
// (10,000 answers would take seconds to build and every update with them);
// a spacer row above and below keeps the scroll height of all of them.
import * as grading from './grading.js';
import { finalScore, resultStatus, isOverridden, hasDoubt, studentLabel } from './state.js';
import { el, clear } from './ui.js';
import { outOfRange, isConfirmed, scoreChange } from './review.js';
import { failureText, isOutdated } from './outcomes.js';
import { cellFlags } from './trust.js';

const fmt = (n) => (Number.isInteger(n) ? String(n) : String(Math.round(n * 100) / 100));
const OVERSCAN = 8;
const COL = { page: 44, student: 160, q: 64, total: 64 };

export function createTable(view, tableHost) {
  const S = () => view.store.state;
  let wrap = null;
  let tbody = null;
  let topSpacer = null;
  let bottomSpacer = null;
  let rowHeight = 35;
  let rendered = new Map(); // page id (string) → row
  let windowStart = 0;
  let windowRows = 0; // how many rows the view had when the window was laid out
  let questionsById = new Map();

  function cellContent(pageId, q) {
    const state = S();
    const result = state.results[pageId]?.[q.id];
    const st = resultStatus(result);
    const pending = grading.answerState(pageId, q.id);
    const overridden = isOverridden(state, pageId, q.id);
    const classes = ['cell', `st-${st}`];
    let text;
    let title;
    if (overridden) {
      const ov = state.overrides[pageId][q.id];
      classes.push('overridden');
      text = String(ov);
      title = `교사 수정 ${ov}점 (AI: ${result ? result.score : '채점 전'})`;
    } else if (st === 'ok') {
      text = String(result.score);
      title = `${result.score}점`;
      if (outOfRange(result, q)) { classes.push('out-of-range', 'undecided'); title += ` (배점 ${q.max_score}점 범위 밖: 미확정)`; }
      if (isConfirmed(state, pageId, q.id)) { classes.push('confirmed'); title += ' · 확인함'; }
    }
    else if (st === 'hold') { text = '보류'; title = result.reason; }
    else if (st === 'failed') { text = '미판독'; title = `${failureText(result)} 다시 채점하세요.`; }
    else if (st === 'error') { text = '오류'; title = result.reason; }
    else if (pending === 'sending') { text = ''; title = '채점 중'; }
    else if (pending === 'queued') { text = '대기'; title = '채점 대기 중'; }
    else { text = '–'; title = '채점 전'; }
    if (pending) classes.push(pending === 'sending' ? 'pending' : 'queued');
    if (hasDoubt(result)) classes.push('doubt');
    if (isOutdated(result, q)) { classes.push('outdated'); title += ' · 이전 채점 기준으로 채점됨'; }
    if (!view.matches(pageId, q.id, q)) classes.push('dim');
    // The view of changed scores shows each change as it went.
    const change = view.filter === 'changed' && !overridden ? scoreChange(state, pageId, q.id) : null;
    if (change) { classes.push('changed'); text = `${change.before}→${change.after}`; title += ` · 다시 채점 전 ${change.before}${typeof change.before === 'number' ? '점' : ''}`; }
    const typed = view.typedScore(pageId, q.id);
    if (typed !== null) { classes.push('typing'); text = `${typed}…`; }
    const trust = cellFlags(state, pageId, q.id);
    if (trust.note) title += ` · ${trust.note}`;
    return { classes, text, title, marks: trust.marks };
  }

  // Writes only what differs, so an unchanged cell costs no layout.
  function applyCell(button, pageId, q) {
    const c = cellContent(pageId, q);
    const sel = view.isSelected(pageId, q.id);
    const className = [...c.classes, ...(sel ? ['selected'] : [])].join(' ');
    if (button.className !== className) button.className = className;
    if (button.textContent !== c.text) button.textContent = c.text;
    if (button.title !== c.title) button.title = c.title;
    if ((button.dataset.flags || '') !== c.marks) {
      if (c.marks) button.dataset.flags = c.marks; else delete button.dataset.flags;
    }
    const tab = sel ? 0 : -1;
    if (button.tabIndex !== tab) button.tabIndex = tab;
    const aria = `${studentLabel(S(), pageId)} ${q.name}: ${c.title}`;
    if (button.getAttribute('aria-label') !== aria) button.setAttribute('aria-label', aria);
  }

  function applyTotal(td, pageId) {
    let sum = 0; let complete = true; let any = false;
    for (const q of S().questions) {
      const score = finalScore(S(), pageId, q.id);
      if (score === null) complete = false; else { sum += score; any = true; }
    }
    const className = `col-total${complete || !any ? '' : ' incomplete'}`;
    if (td.className !== className) td.className = className;
    td.title = complete ? '' : '보류·오류·미채점 답안은 합계에서 빠집니다';
    const text = any ? fmt(sum) : '–';
    if (td.textContent !== text) td.textContent = text;
  }

  function buildRow(pageId) {
    const state = S();
    const row = el('tr', { dataset: { page: pageId } },
      el('td.col-page', {}, String(pageId)),
      el('th.col-student', { scope: 'row' }),
      ...state.questions.map((q) => el('td', {}, el('button', { type: 'button', dataset: { page: pageId, q: q.id } }))),
      el('td.col-total'));
    return row;
  }

  function applyRow(row) {
    const pageId = row.dataset.page;
    const state = S();
    const head = row.cells[1];
    const name = studentLabel(state, pageId, '학생 미지정');
    if (head.textContent !== name) { head.textContent = name; head.title = name; }
    head.classList.toggle('unassigned', !state.students[pageId]);
    for (const b of row.querySelectorAll('button')) applyCell(b, pageId, questionsById.get(b.dataset.q));
    applyTotal(row.lastElementChild, pageId);
  }

  // The whole table anew: the columns changed, or it is shown for the first time.
  function render() {
    const hadFocus = tableHost.contains(document.activeElement);
    const top = wrap?.scrollTop || 0;
    const left = wrap?.scrollLeft || 0;
    clear(tableHost);
    wrap = null; tbody = null; rendered = new Map();
    const state = S();
    questionsById = new Map(state.questions.map((q) => [q.id, q]));
    if (!state.pages.length || !state.questions.length) {
      tableHost.append(el('div.empty-state', {}, el('h3', {}, '아직 채점할 답안이 없습니다'),
        el('p', {}, '"채점 기준"에서 문항을 만들고 "답안 영역"에서 PDF를 올려 영역을 그린 뒤 "전체 채점"을 누르세요.')));
      return;
    }
    const maxTotal = state.questions.reduce((a, q) => a + (Number(q.max_score) || 0), 0);
    const head = el('tr', {}, el('th.col-page', { scope: 'col' }, '쪽'), el('th.col-student', { scope: 'col' }, '학생'),
      ...state.questions.map((q) => el('th.col-q', { scope: 'col', title: `${q.name} (배점 ${q.max_score}점)` }, el('span.q-head', {}, q.name), el('small', {}, `${q.max_score}점`))),
      el('th.col-total', { scope: 'col', title: `합계 (만점 ${maxTotal}점)` }, '합계', el('small', {}, `${maxTotal}점`)));
    const col = (width) => el('col', { style: { width: `${width}px` } });
    const cols = el('colgroup', {}, col(COL.page), col(COL.student), ...state.questions.map(() => col(COL.q)), col(COL.total));
    const span = state.questions.length + 3;
    topSpacer = el('tr.spacer', { 'aria-hidden': 'true' }, el('td', { colSpan: span }));
    bottomSpacer = el('tr.spacer', { 'aria-hidden': 'true' }, el('td', { colSpan: span }));
    tbody = el('tbody', {}, topSpacer, bottomSpacer);
    const table = el('table.grid-table.results-table', { 'aria-label': '채점 결과표', 'aria-rowcount': state.pages.length + 1 }, cols, el('thead', {}, head), tbody);
    // Fixed column widths: the table keeps its width whichever rows are built.
    table.style.width = `${COL.page + COL.student + COL.q * state.questions.length + COL.total}px`;
    // The scroll box itself takes the keyboard while the focused row scrolls away.
    wrap = el('div.table-scroll', { tabIndex: -1, onscroll: () => scheduleWindow() }, table);
    tableHost.append(wrap, el('p.empty-note', { hidden: true }, '이 보기에 해당하는 답안이 없습니다.'));
    wrap.scrollTop = top;
    wrap.scrollLeft = left;
    update();
    if (hadFocus) focusSelectedOr(wrap);
  }

  function focusSelectedOr(fallback) {
    const b = tableHost.querySelector('button.cell.selected') || tbody?.querySelector('button.cell');
    (b || fallback)?.focus({ preventScroll: true });
  }

  // The rows to build for the scroll position: those in view and a few either side.
  function windowOf(rows) {
    const first = Math.max(0, Math.floor(wrap.scrollTop / rowHeight) - OVERSCAN);
    return { first, last: Math.min(rows.length, first + Math.ceil((wrap.clientHeight || 600) / rowHeight) + 2 * OVERSCAN) };
  }

  // The rows in view built or kept, the others dropped; every kept row brought up to date.
  function update() {
    if (!tbody) return;
    const rows = view.rows();
    tableHost.querySelector('.empty-note').hidden = rows.length > 0;
    const { first, last } = windowOf(rows);
    windowStart = first;
    windowRows = rows.length;
    const keep = new Map();
    const focused = document.activeElement;
    let moveFocus = false;
    for (let i = first; i < last; i += 1) {
      const id = String(rows[i]);
      keep.set(id, rendered.get(id) || buildRow(id));
    }
    for (const [id, row] of rendered) {
      if (keep.has(id)) continue;
      if (row.contains(focused)) moveFocus = true;
      row.remove();
    }
    let anchor = topSpacer;
    for (const row of keep.values()) {
      if (anchor.nextSibling !== row) anchor.after(row);
      anchor = row;
      applyRow(row);
    }
    rendered = keep;
    topSpacer.firstChild.style.height = `${first * rowHeight}px`;
    bottomSpacer.firstChild.style.height = `${(rows.length - last) * rowHeight}px`;
    if (!tbody.querySelector('button[tabindex="0"]')) tbody.querySelector('button.cell')?.setAttribute('tabindex', '0');
    if (moveFocus) wrap.focus({ preventScroll: true });
    // Rows are as tall as the style makes them; measured once they exist.
    const sample = keep.values().next().value;
    if (sample && sample.offsetHeight && Math.abs(sample.offsetHeight - rowHeight) > 0.5) { rowHeight = sample.offsetHeight; update(); }
  }

  // Only the named answers and their rows' totals, while the rows in view stay
  // the same ones; a result that moves rows (a filter, a sort by score) or a
  // scroll since the last window takes the whole update.
  function refreshCells(cells) {
    if (!tbody) return;
    const rows = view.rows();
    const { first, last } = windowOf(rows);
    let i = windowStart;
    let same = first === windowStart && rows.length === windowRows && rendered.size === last - first;
    if (same) for (const id of rendered.keys()) if (String(rows[i++]) !== id) { same = false; break; }
    if (!same) { update(); return; }
    const pages = new Set();
    for (const { pageId, questionId } of cells) {
      const b = cellButton(pageId, questionId);
      const q = questionsById.get(questionId);
      if (!b || !q) continue;
      applyCell(b, String(pageId), q);
      pages.add(String(pageId));
    }
    for (const id of pages) applyTotal(rendered.get(id).lastElementChild, id);
  }

  let windowPending = false;
  function scheduleWindow() {
    if (windowPending) return;
    windowPending = true;
    requestAnimationFrame(() => { windowPending = false; update(); });
  }

  const cellButton = (pageId, questionId) => {
    const row = rendered.get(String(pageId));
    return row ? row.querySelector(`button[data-q="${questionId}"]`) : null;
  };

  // Scrolls an answer's row into view (building it if needed) and answers its cell.
  function reveal(pageId, questionId) {
    if (!tbody) return null;
    const index = view.rows().findIndex((id) => String(id) === String(pageId));
    if (index < 0) return null;
    const head = tbody.parentElement.tHead.offsetHeight;
    const top = index * rowHeight;
    if (top < wrap.scrollTop) wrap.scrollTop = top;
    else if (top + rowHeight > wrap.scrollTop + wrap.clientHeight - head) wrap.scrollTop = top + rowHeight - wrap.clientHeight + head;
    update();
    const b = cellButton(pageId, questionId);
    b?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    return b;
  }

  // Puts the keyboard on one answer's cell and scrolls it into view.
  function focusCell(pageId, questionId) {
    const b = reveal(pageId, questionId);
    if (!b) return;
    for (const other of tbody.querySelectorAll('button.cell[tabindex="0"]')) if (other !== b) other.tabIndex = -1;
    b.tabIndex = 0;
    b.focus({ preventScroll: true });
  }

  // Only the cells whose selection changed.
  function reselect(previous) {
    for (const sel of [previous, view.selected]) {
      if (!sel) continue;
      const b = cellButton(sel.pageId, sel.questionId);
      const q = questionsById.get(sel.questionId);
      if (b && q) applyCell(b, sel.pageId, q);
    }
  }

  tableHost.addEventListener('click', (e) => {
    const b = e.target.closest('button.cell');
    if (b) view.select(b.dataset.page, b.dataset.q);
  });

  return {
    render,
    refresh: update,
    refreshCells,
    reselect,
    focusCell,
    reveal,
    rowIndexOf: (pageId) => view.rows().findIndex((id) => String(id) === String(pageId)),
    focusSelected: () => { const sel = view.selected; if (sel) focusCell(sel.pageId, sel.questionId); else focusSelectedOr(wrap); },
    hasFocus: () => tableHost.contains(document.activeElement),
    get windowStart() { return windowStart; },
  };
}
