// "채점 결과": the run controls, the table of students × questions and the
// review of one answer. This module builds the tab and holds what its parts
// share: the view's filter and the selected answer.
import * as grading from './grading.js';
import { el, frameThrottle } from './ui.js';
import { FILTERS, matches, visibleCells } from './results_filter.js';
import { createRunControls } from './results_run.js';
import { createTable } from './results_table.js';
import { createDetail } from './results_detail.js';
import { bindKeys } from './results_keys.js';

export function mount(container, store) {
  const controlsHost = el('div.grade-controls');
  const progressHost = el('div.grade-progress-host', { 'aria-live': 'polite' });
  const tableHost = el('div.results-table-host');
  const detailHost = el('aside.detail-panel', { 'aria-label': '답안 보기' });

  let table;
  let detail;
  const view = {
    store,
    filter: 'all',
    selected: null, // { pageId, questionId }
    matches: (pageId, questionId) => matches(store.state, view.filter, pageId, questionId),
    visibleCells: () => visibleCells(store.state, view.filter),
    isSelected: (pageId, questionId) => !!view.selected && String(view.selected.pageId) === String(pageId) && view.selected.questionId === questionId,
    select(pageId, questionId, { focusTable = false } = {}) {
      view.selected = { pageId, questionId };
      table.refresh();
      detail.render();
      if (focusTable) table.focusCell(pageId, questionId);
    },
    step(delta) {
      const cells = view.visibleCells();
      if (!cells.length) return;
      const sel = view.selected;
      let i = sel ? cells.findIndex((c) => String(c.pageId) === String(sel.pageId) && c.questionId === sel.questionId) : -1;
      i = i < 0 ? (delta > 0 ? 0 : cells.length - 1) : Math.min(cells.length - 1, Math.max(0, i + delta));
      const next = cells[i];
      // The keyboard follows the selection when it was in the table.
      view.select(next.pageId, next.questionId, { focusTable: table.hasFocus() });
      table.scrollToCell(next.pageId, next.questionId);
    },
    focusTable: () => table.focusSelected(),
    focusScoreInput: () => detail.focusScoreInput(),
  };

  const run = createRunControls(store, controlsHost, progressHost);
  table = createTable(view, tableHost);
  detail = createDetail(view, detailHost);

  const filterSelect = el('select', { id: 'result-filter', 'aria-label': '보기 필터', onchange: (e) => { view.filter = e.target.value; table.render(); detail.render(); } },
    ...FILTERS.map(([value, label]) => el('option', { value }, label)));
  container.append(el('div.results-root', {},
    el('div.toolbar', {}, controlsHost, el('div.toolbar-spacer'), el('label.inline', {}, '보기 ', filterSelect)),
    el('div.toolbar.progress-bar-row', {}, progressHost),
    el('div.results-layout', {}, tableHost, detailHost)));
  bindKeys(view, container, tableHost);

  const renderTableSoon = frameThrottle(() => table.render());
  const refreshSoon = frameThrottle(() => { table.refresh(); run.renderProgress(); });
  const renderDetailSoon = frameThrottle(() => detail.render());
  const renderProgressSoon = frameThrottle(() => run.renderProgress());

  store.subscribe((_s, reason) => {
    if (reason === 'restore') view.selected = null;
    if (reason === 'result' || reason === 'override') refreshSoon();
    else { renderTableSoon(); renderProgressSoon(); }
    if (reason === 'restore' || reason === 'questions' || reason === 'pages') run.renderControls();
    if (reason === 'result') {
      // Only the open answer's own new result redraws it (and never under the teacher's typing).
      if (detail.isStale() && !detail.hasFocus()) renderDetailSoon();
    } else if (reason === 'restore' || reason === 'pages' || reason === 'questions' || reason === 'regions' || reason === 'offsets' || reason === 'students') {
      renderDetailSoon();
    }
  });
  let lastActive = false;
  grading.onChange((st) => {
    run.renderProgress(st);
    refreshSoon();
    if (st.active !== lastActive) { lastActive = st.active; run.renderControls(); renderDetailSoon(); }
  });
  document.addEventListener('quillfen:tab', (e) => { if (e.detail === 'results') run.renderControls(); });
  run.renderControls();
  run.renderProgress();
  table.render();
  detail.render();
}
