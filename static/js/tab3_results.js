// "채점 결과": the run controls, the table of students × questions and the
// review of one answer. This module builds the tab and holds what its parts
// share: the view (filter, sort, find), the selected answer and the rows.
import * as grading from './grading.js';
import { el, frameThrottle, dialog, toast } from './ui.js';
import { FILTERS, SORTS, matches, viewRows } from './results_filter.js';
import { needsLook, isDecided } from './review.js';
import { BULK, recordRegrade } from './results_actions.js';
import { createRunControls, ensureKeys } from './results_run.js';
import { createTable } from './results_table.js';
import { createDetail } from './results_detail.js';
import { bindKeys } from './results_keys.js';
import { flagLegend } from './trust_view.js';

const sameCell = (a, b) => !!a && !!b && String(a.pageId) === String(b.pageId) && a.questionId === b.questionId;

export function mount(container, store) {
  const controlsHost = el('div.grade-controls');
  const progressHost = el('div.grade-progress-host', { 'aria-live': 'polite' });
  const tableHost = el('div.results-table-host');
  const detailHost = el('aside.detail-panel', { 'aria-label': '답안 보기' });
  const S = () => store.state;

  let table;
  let detail;
  let keys;
  let rowsCache = null;
  let cellsCache = null;
  const view = {
    store,
    filter: 'all',
    sort: 'page',
    find: '',
    selected: null, // { pageId, questionId }
    typed: null,
    matches: (pageId, questionId, q) => matches(S(), view.filter, pageId, questionId, q),
    // The view's rows and answers, worked out once per change of the state or the view.
    rows: () => (rowsCache ||= viewRows(S(), view)),
    visibleCells: () => {
      if (!cellsCache) {
        cellsCache = [];
        for (const pageId of view.rows()) for (const q of S().questions) if (view.matches(pageId, q.id, q)) cellsCache.push({ pageId, questionId: q.id });
      }
      return cellsCache;
    },
    invalidate() { rowsCache = null; cellsCache = null; },
    // Whether new results leave the rows and answers shown as they are: every
    // answer shown, in an order that no score decides.
    keepsOnResult: () => view.filter === 'all' && !/^(total-|q:)/.test(view.sort),
    isDecidedAnswer: (pageId, questionId) => isDecided(S(), pageId, questionId),
    isSelected: (pageId, questionId) => sameCell(view.selected, { pageId, questionId }),
    typedScore: (pageId, questionId) => keys?.typedScore(pageId, questionId) ?? null,
    refreshCell: () => table.refresh(),
    select(pageId, questionId, { focusTable = false } = {}) {
      const previous = view.selected;
      view.selected = { pageId, questionId };
      table.reselect(previous);
      detail.render();
      if (focusTable) table.focusCell(pageId, questionId);
      else table.reveal(pageId, questionId);
    },
    step(delta) {
      const cells = view.visibleCells();
      if (!cells.length) return;
      const sel = view.selected;
      let i = sel ? cells.findIndex((c) => sameCell(c, sel)) : -1;
      i = i < 0 ? (delta > 0 ? 0 : cells.length - 1) : Math.min(cells.length - 1, Math.max(0, i + delta));
      const next = cells[i];
      // The keyboard follows the selection when it was in the table.
      view.select(next.pageId, next.questionId, { focusTable: table.hasFocus() });
    },
    // After the teacher decides an answer: on to the one after it in the view as it was.
    advance(pageId, questionId, before) {
      view.invalidate();
      const now = view.visibleCells();
      const at = before.findIndex((c) => sameCell(c, { pageId, questionId }));
      const stillShown = (c) => now.some((n) => sameCell(n, c));
      let next = null;
      for (let i = at + 1; i < before.length && !next; i += 1) if (stillShown(before[i])) next = before[i];
      if (!next) next = stillShown({ pageId, questionId }) ? { pageId, questionId } : now[now.length - 1];
      if (next) view.select(next.pageId, next.questionId, { focusTable: table.hasFocus() || !detail.hasFocus() });
    },
    // The next answer needing a look in any question, after the selected one, wrapping round.
    nextNeedingLook() {
      const state = S();
      const rows = viewRows(state, { sort: view.sort, find: view.find });
      const cells = [];
      for (const pageId of rows) for (const q of state.questions) cells.push({ pageId, q });
      const from = view.selected ? cells.findIndex((c) => sameCell({ pageId: c.pageId, questionId: c.q.id }, view.selected)) : -1;
      for (let k = 1; k <= cells.length; k += 1) {
        const c = cells[(from + k + cells.length) % cells.length];
        if (!needsLook(state, c.pageId, c.q.id, c.q)) continue;
        if (!view.matches(c.pageId, c.q.id, c.q) || !view.rows().some((id) => String(id) === String(c.pageId))) setView({ filter: 'look', find: '' });
        view.select(c.pageId, c.q.id, { focusTable: true });
        return;
      }
      toast('검토가 필요한 답안이 없습니다.');
    },
    focusTable: () => table.focusSelected(),
    focusScoreInput: () => detail.focusScoreInput(),
  };

  const run = createRunControls(store, controlsHost, progressHost, { showLook: () => { setView({ filter: 'look' }); view.nextNeedingLook(); } });
  table = createTable(view, tableHost);
  detail = createDetail(view, detailHost);

  const filterSelect = el('select', { id: 'result-filter', 'aria-label': '보기 필터', onchange: (e) => setView({ filter: e.target.value }) },
    ...FILTERS.map(([value, label]) => el('option', { value }, label)));
  const sortSelect = el('select', { id: 'result-sort', 'aria-label': '정렬', onchange: (e) => setView({ sort: e.target.value }) });
  const findInput = el('input', {
    id: 'result-find', type: 'search', placeholder: '학생 찾기 (이름·번호)', 'aria-label': '학생 찾기 (이름 또는 번호)',
    oninput: (e) => setView({ find: e.target.value }),
    onkeydown: (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        const first = view.visibleCells()[0];
        if (first) view.select(first.pageId, first.questionId, { focusTable: true });
        else toast('찾는 학생이 없습니다.');
      } else if (e.key === 'Escape') { e.preventDefault(); e.target.value = ''; setView({ find: '' }); }
    },
  });
  const bulkButton = el('button.btn', { type: 'button', id: 'btn-bulk', onclick: () => openBulk() }, '문항별 일괄 처리…');

  function fillSorts() {
    const current = view.sort;
    sortSelect.replaceChildren(...SORTS.map(([value, label]) => el('option', { value }, label)),
      ...S().questions.flatMap((q) => [
        el('option', { value: `q:${q.id}-desc` }, `${q.name} 점수 높은 순`),
        el('option', { value: `q:${q.id}-asc` }, `${q.name} 점수 낮은 순`)]));
    sortSelect.value = current;
    if (sortSelect.value !== current) { view.sort = 'page'; sortSelect.value = 'page'; }
  }

  // A change of filter, sort or find: the rows are worked out again, never the whole table.
  function setView(change) {
    const findChanged = 'find' in change && change.find !== view.find;
    Object.assign(view, change);
    if (filterSelect.value !== view.filter) filterSelect.value = view.filter;
    if (findInput.value !== view.find) findInput.value = view.find;
    view.invalidate();
    table.refresh();
    // A name typed into the find box opens the first student it finds; the
    // keyboard stays in the box.
    if (findChanged && view.find.trim()) {
      const cells = view.visibleCells();
      const row = view.rows()[0];
      const first = cells.find((c) => String(c.pageId) === String(row) && c.questionId === view.selected?.questionId)
        || cells.find((c) => String(c.pageId) === String(row)) || cells[0];
      if (first) { view.select(first.pageId, first.questionId); return; }
    }
    detail.render();
  }

  async function openBulk() {
    const questions = S().questions;
    if (!questions.length || !S().pages.length) { toast('먼저 문항과 답안지를 준비하세요.', 'error'); return; }
    const qSelect = el('select', { id: 'bulk-question', 'aria-label': '일괄 처리할 문항' }, ...questions.map((q) => el('option', { value: q.id }, `${q.name} (${q.max_score}점)`)));
    if (view.selected) qSelect.value = view.selected.questionId;
    const points = el('input', { id: 'bulk-points', type: 'number', step: 0.5, value: '1', 'aria-label': '더하거나 뺄 점수' });
    const body = el('div.bulk-form', {},
      el('label.inline', {}, '문항 ', qSelect),
      el('label.inline', {}, '점수 더하기·빼기 ', points),
      el('p.modal-note', {}, '어느 일괄 처리든 Ctrl+Z 로 한 번에 되돌릴 수 있습니다.'));
    const choice = await dialog({
      title: '문항별 일괄 처리', body,
      buttons: [
        { label: '닫기', value: null, cancel: true },
        { label: '표시 없는 AI 점수 모두 확인', value: 'accept' },
        { label: '빈 답안 0점', value: 'blanks' },
        { label: '모두에게 점수 더하기', value: 'add' },
        { label: '확인 안 된 답안 다시 채점', value: 'regrade' },
      ],
    });
    const q = questions.find((qq) => qq.id === qSelect.value);
    if (!choice || !q) return;
    if (choice === 'accept') toast(`${q.name}: ${BULK.acceptUnflagged(store, q)}개 답안을 확인함으로 표시했습니다.`);
    else if (choice === 'blanks') toast(`${q.name}: 빈 답안 ${BULK.blanksToZero(store, q)}개를 0점으로 했습니다.`);
    else if (choice === 'add') {
      const delta = Number(points.value);
      if (!Number.isFinite(delta) || delta === 0) { toast('더하거나 뺄 점수를 입력하세요.', 'error'); return; }
      toast(`${q.name}: ${BULK.addPoints(store, q, delta)}개 답안의 점수를 바꿨습니다.`);
    } else if (choice === 'regrade') {
      if (grading.isActive()) { toast('채점이 진행 중입니다.', 'error'); return; }
      if (!q.region) { toast('이 문항의 답안 영역이 없습니다.', 'error'); return; }
      const tasks = S().pages.filter((p) => !view.isDecidedAnswer(p.id, q.id)).map((p) => ({ pageId: p.id, questionId: q.id }));
      if (!tasks.length) { toast('다시 채점할 답안이 없습니다. 모두 확인되었습니다.'); return; }
      if (!(await ensureKeys())) return;
      const regraded = tasks.filter((t) => S().results[t.pageId]?.[t.questionId]);
      if (grading.start(store, tasks) && regraded.length) recordRegrade(store, regraded, `${q.name}: 확인 안 된 답안 다시 채점`);
    }
  }

  // What the last re-grade changed, kept in view until the next one.
  const regradeNote = el('div.regrade-note', { id: 'regrade-note', role: 'status', hidden: true });
  function showRegradeNote({ total, changed }) {
    const text = changed
      ? `다시 채점을 마쳤습니다: 답안 ${total}개 중 ${changed}개의 점수가 바뀌었습니다.`
      : `다시 채점을 마쳤습니다: 답안 ${total}개 모두 점수가 그대로입니다.`;
    regradeNote.hidden = false;
    regradeNote.replaceChildren(el('span', {}, text),
      changed ? el('button.btn.small', { type: 'button', id: 'btn-show-changed', onclick: () => setView({ filter: 'changed' }) }, '점수가 바뀐 답안 보기') : null,
      el('button.btn.small.link', { type: 'button', 'aria-label': '알림 닫기', onclick: () => { regradeNote.hidden = true; } }, '닫기'));
  }

  container.append(el('div.results-root', {},
    el('div.toolbar', {}, controlsHost, el('div.toolbar-spacer'), bulkButton),
    el('div.toolbar.view-row', {}, el('label.inline', {}, '보기 ', filterSelect), el('label.inline', {}, '정렬 ', sortSelect), findInput, el('span.toolbar-spacer'), flagLegend(store)),
    el('div.toolbar.progress-bar-row', {}, progressHost),
    regradeNote,
    el('div.results-layout', {}, tableHost, detailHost)));
  keys = bindKeys(view, container, tableHost);

  // Work for a hidden tab waits until it is shown: a keystroke in the rubric
  // or a name edit costs the table nothing.
  const shown = () => !container.hidden;
  let needsRender = false;
  const renderTableSoon = frameThrottle(() => { if (shown()) { needsRender = false; fillSorts(); table.render(); } else needsRender = true; });
  // The cells to redo at the next frame: those a change named, or all in view.
  let dirtyCells = new Map();
  let dirtyAll = false;
  const refreshNow = frameThrottle(() => {
    // A hidden table is brought up to date in full when it is shown.
    if (!shown()) { dirtyAll = false; dirtyCells = new Map(); return; }
    if (dirtyAll) table.refresh(); else table.refreshCells([...dirtyCells.values()]);
    dirtyAll = false;
    dirtyCells = new Map();
    run.renderProgress();
  });
  const refreshSoon = (cells) => {
    if (Array.isArray(cells)) for (const c of cells) dirtyCells.set(`${c.pageId}|${c.questionId}`, c);
    else dirtyAll = true;
    refreshNow();
  };
  const renderDetailSoon = frameThrottle(() => { if (shown()) detail.render(); });

  store.subscribe((_s, reason, cells) => {
    // A run's results come once a frame: rows worked out again for each
    // were a thousand objects of garbage a frame.
    if (reason !== 'result' || !view.keepsOnResult()) view.invalidate();
    if (reason === 'restore') view.selected = null;
    if (reason === 'result' || reason === 'override') refreshSoon(cells);
    else if (reason === 'students' || reason === 'offsets' || reason === 'regions') { refreshSoon(); }
    else { renderTableSoon(); refreshSoon(); }
    if (reason === 'restore' || reason === 'questions' || reason === 'pages') run.renderControls();
    if (reason === 'result') {
      // Only the open answer's own new result redraws it (and never under the teacher's typing).
      if (detail.isStale() && !detail.hasFocus()) renderDetailSoon();
    } else if (reason === 'override' || reason === 'restore' || reason === 'pages' || reason === 'questions' || reason === 'regions' || reason === 'offsets' || reason === 'students') {
      if (!detail.hasFocus()) renderDetailSoon();
    }
  });
  let lastActive = false;
  // Every reply reports a change: the table and the line follow at most once a frame.
  grading.onChange((st, cells) => {
    refreshSoon(cells);
    if (st.active !== lastActive) { lastActive = st.active; run.renderControls(); renderDetailSoon(); }
  });
  // An undo or redo may bring back a run's button (the re-grade of older
  // answers) and change the open answer: both follow at once.
  // The re-grade's note would then speak of results no longer current.
  const afterStep = () => { view.invalidate(); regradeNote.hidden = true; run.renderControls(); if (!detail.hasFocus()) renderDetailSoon(); };
  document.addEventListener('quillfen:undone', afterStep);
  document.addEventListener('quillfen:redone', afterStep);
  document.addEventListener('quillfen:regrade-done', (e) => showRegradeNote(e.detail));
  document.addEventListener('quillfen:tab', (e) => {
    if (e.detail !== 'results') return;
    run.renderControls();
    if (needsRender) { needsRender = false; fillSorts(); table.render(); detail.render(); } else table.refresh();
    run.renderProgress();
  });
  fillSorts();
  run.renderControls();
  run.renderProgress();
  table.render();
  detail.render();
}
