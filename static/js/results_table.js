// The table of students × questions: one cell per answer with its score or
// state, and each student's total.
import * as grading from './grading.js';
import { finalScore, resultStatus, isOverridden, hasDoubt, studentLabel } from './state.js';
import { el, clear } from './ui.js';
import { outOfRange } from './results_filter.js';

const fmt = (n) => (Number.isInteger(n) ? String(n) : String(Math.round(n * 100) / 100));

export function createTable(view, tableHost) {
  const S = () => view.store.state;

  function cellContent(pageId, q) {
    const result = S().results[pageId]?.[q.id];
    const st = resultStatus(result);
    const pending = grading.answerState(pageId, q.id);
    const overridden = isOverridden(S(), pageId, q.id);
    const classes = ['cell', `st-${st}`];
    let text;
    let title;
    if (overridden) {
      const ov = S().overrides[pageId][q.id];
      classes.push('overridden');
      text = String(ov);
      title = `교사 수정 ${ov}점 (AI: ${result ? result.score : '채점 전'})`;
    } else if (st === 'ok') {
      text = String(result.score);
      title = `${result.score}점`;
      if (outOfRange(result, q)) { classes.push('out-of-range'); title += ` (배점 ${q.max_score}점 범위 밖)`; }
    }
    else if (st === 'hold') { text = '보류'; title = result.reason; }
    else if (st === 'error') { text = '오류'; title = result.reason; }
    else if (pending === 'sending') { text = ''; title = '채점 중'; }
    else if (pending === 'queued') { text = '대기'; title = '채점 대기 중'; }
    else { text = '–'; title = '채점 전'; }
    if (pending) classes.push(pending === 'sending' ? 'pending' : 'queued');
    if (hasDoubt(result)) classes.push('doubt');
    if (!view.matches(pageId, q.id)) classes.push('dim');
    return { classes, text, title };
  }

  function applyCell(button, pageId, q) {
    const c = cellContent(pageId, q);
    const sel = view.isSelected(pageId, q.id);
    const className = [...c.classes, ...(sel ? ['selected'] : [])].join(' ');
    if (button.className !== className) button.className = className;
    if (button.textContent !== c.text) button.textContent = c.text;
    button.title = c.title;
    button.tabIndex = sel ? 0 : -1;
    button.setAttribute('aria-label', `${studentLabel(S(), pageId)} ${q.name}: ${c.title}`);
    return button;
  }

  function applyTotal(td, pageId) {
    let sum = 0; let complete = true; let any = false;
    for (const q of S().questions) {
      const score = finalScore(S(), pageId, q.id);
      if (score === null) complete = false; else { sum += score; any = true; }
    }
    td.className = `col-total${complete || !any ? '' : ' incomplete'}`;
    td.title = complete ? '' : '보류·오류·미채점 답안은 합계에서 빠집니다';
    td.textContent = any ? fmt(sum) : '–';
  }

  function render() {
    const hadFocus = tableHost.contains(document.activeElement);
    const scroll = tableHost.querySelector('.table-scroll');
    const top = scroll?.scrollTop || 0;
    const left = scroll?.scrollLeft || 0;
    clear(tableHost);
    const state = S();
    if (!state.pages.length || !state.questions.length) {
      tableHost.append(el('div.empty-state', {}, el('h3', {}, '아직 채점할 답안이 없습니다'),
        el('p', {}, '"채점 기준"에서 문항을 만들고 "답안 영역"에서 PDF를 올려 영역을 그린 뒤 "전체 채점"을 누르세요.')));
      return;
    }
    const maxTotal = state.questions.reduce((a, q) => a + (Number(q.max_score) || 0), 0);
    const head = el('tr', {}, el('th.col-page', { scope: 'col' }, '쪽'), el('th.col-student', { scope: 'col' }, '학생'),
      ...state.questions.map((q) => el('th.col-q', { scope: 'col', title: q.name }, el('span.q-head', {}, q.name), el('small', {}, `${q.max_score}점`))),
      el('th.col-total', { scope: 'col' }, '합계', el('small', {}, `${maxTotal}점`)));
    const tbody = el('tbody');
    let shown = 0;
    for (const page of state.pages) {
      if (view.filter !== 'all' && !state.questions.some((q) => view.matches(page.id, q.id))) continue;
      shown += 1;
      const row = el('tr', { dataset: { page: page.id } },
        el('td.col-page', {}, String(page.id)),
        el(`th.col-student${state.students[page.id] ? '' : '.unassigned'}`, { scope: 'row' }, studentLabel(state, page.id, '학생 미지정')),
        ...state.questions.map((q) => el('td', {}, applyCell(el('button', { type: 'button', dataset: { page: page.id, q: q.id } }), page.id, q))),
        el('td.col-total'));
      applyTotal(row.lastElementChild, page.id);
      tbody.append(row);
    }
    const table = el('table.grid-table.results-table', { 'aria-label': '채점 결과표' }, el('thead', {}, head), tbody);
    const wrap = el('div.table-scroll', {}, table);
    tableHost.append(wrap);
    if (!shown) tableHost.append(el('p.empty-note', {}, '이 보기에 해당하는 답안이 없습니다.'));
    wrap.scrollTop = top;
    wrap.scrollLeft = left;
    if (!tbody.querySelector('button[tabindex="0"]')) tbody.querySelector('button')?.setAttribute('tabindex', '0');
    if (hadFocus) (tbody.querySelector('button.selected') || tbody.querySelector('button'))?.focus({ preventScroll: true });
  }

  // Scores, marks and the selection change in place: no rebuilt rows, no lost
  // focus or scroll while a run fills the table. A filtered view is rebuilt,
  // since rows may come or go.
  function refresh() {
    const tbody = tableHost.querySelector('.results-table tbody');
    if (view.filter !== 'all' || !tbody) { render(); return; }
    const questions = new Map(S().questions.map((q) => [q.id, q]));
    for (const row of tbody.rows) {
      for (const b of row.querySelectorAll('button.cell')) applyCell(b, b.dataset.page, questions.get(b.dataset.q));
      applyTotal(row.lastElementChild, row.dataset.page);
    }
    if (!tbody.querySelector('button[tabindex="0"]')) tbody.querySelector('button')?.setAttribute('tabindex', '0');
  }

  const cellButton = (pageId, questionId) => tableHost.querySelector(`button.cell[data-page="${pageId}"][data-q="${questionId}"]`);

  // Puts the keyboard on one answer's cell and scrolls it into view.
  function focusCell(pageId, questionId) {
    const b = cellButton(pageId, questionId);
    if (!b) return;
    for (const other of tableHost.querySelectorAll('button.cell[tabindex="0"]')) other.tabIndex = -1;
    b.tabIndex = 0;
    b.focus();
    b.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  tableHost.addEventListener('click', (e) => {
    const b = e.target.closest('button.cell');
    if (b) view.select(b.dataset.page, b.dataset.q);
  });

  return {
    render, refresh, focusCell,
    scrollToCell: (pageId, questionId) => cellButton(pageId, questionId)?.scrollIntoView({ block: 'nearest', inline: 'nearest' }),
    focusSelected: () => tableHost.querySelector('button.cell.selected')?.focus(),
    hasFocus: () => tableHost.contains(document.activeElement),
  };
}
