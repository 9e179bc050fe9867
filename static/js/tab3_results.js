// "채점 결과": starting, pausing and cancelling grading runs, the table of
// students × questions, and the review of one answer with the teacher's
// override. Arrow keys move through the table; J/K step through the answers
// the filter keeps.
import * as api from './api.js';
import * as grading from './grading.js';
import { finalScore, resultStatus, isOverridden, hasDoubt, studentLabel } from './state.js';
import { el, clear, dialog, toast, frameThrottle } from './ui.js';
import { loadPage, cropToCanvas } from './crop.js';
import { highlightTranscript } from './highlight.js';
import * as trustView from './trust_view.js';

let store;
let root;
let tableHost;
let detailHost;
let progressHost;
let controlsHost;
let filter = 'all';
let selected = null; // { pageId, questionId }
let chosenQuestionId = null; // of "이 문항만 채점"
let doubleOpt = null; // the "이중 채점" switch

const S = () => store.state;
const keyOf = (pageId, questionId) => `${pageId}|${questionId}`;

const FILTERS = [
  ['all', '전체'],
  ['look', '검토 필요 (보류·오류·애매·수정·범위 밖·의심 표시)'],
  ['hold', '보류'],
  ['error', '오류'],
  ['doubt', '애매한 단어 있음'],
  ...trustView.FLAG_FILTERS,
  ['overridden', '교사 수정'],
  ['none', '채점 안 됨'],
];

// The model's score is passed on as given; one outside 0..full marks needs a look.
function outOfRange(result, q) {
  return resultStatus(result) === 'ok' && !!q && (result.score < 0 || result.score > Number(q.max_score));
}

function matches(pageId, questionId) {
  const result = S().results[pageId]?.[questionId];
  const st = resultStatus(result);
  switch (filter) {
    case 'all': return true;
    case 'hold': return st === 'hold';
    case 'error': return st === 'error';
    case 'doubt': return hasDoubt(result);
    case 'overridden': return isOverridden(S(), pageId, questionId);
    case 'none': return st === 'none';
    case 'flag-mismatch': case 'flag-ocr': case 'flag-inject': return trustView.flagFilterMatches(filter, S(), pageId, questionId);
    default: {
      const q = S().questions.find((qq) => qq.id === questionId);
      return st === 'hold' || st === 'error' || outOfRange(result, q) || hasDoubt(result) || isOverridden(S(), pageId, questionId)
        || trustView.answerFlags(S(), pageId, questionId).length > 0;
    }
  }
}

// The answers the filter keeps, in reading order.
function visibleCells() {
  const cells = [];
  for (const page of S().pages) for (const q of S().questions) if (matches(page.id, q.id)) cells.push({ pageId: page.id, questionId: q.id });
  return cells;
}

// ---------------------------------------------------------------- starting runs

async function ensureKeys() {
  let config = api.cachedConfig();
  if (!config) {
    try { config = await api.getConfig(); } catch (error) { toast(error.message, 'error'); return false; }
  }
  if ((config.api_keys || []).some((k) => String(k || '').trim())) return true;
  const go = await dialog({
    title: 'API 키 필요', message: '채점하려면 Gemini API 키가 필요합니다. 설정 탭에서 키를 등록하세요.',
    buttons: [{ label: '닫기', value: false, cancel: true }, { label: '설정으로 이동', value: true, primary: true }],
  });
  if (go) document.dispatchEvent(new CustomEvent('quillfen:show-tab', { detail: 'settings' }));
  return false;
}

function gradable(questions) {
  const missing = questions.filter((q) => !q.region);
  if (missing.length) toast(`답안 영역이 없는 문항은 건너뜁니다: ${missing.map((q) => q.name).join(', ')}`, 'error');
  return questions.filter((q) => q.region);
}

async function startRun(questions, { onlyFailed = false } = {}) {
  if (grading.isActive()) return;
  if (!S().pages.length) { toast('먼저 "답안 영역" 탭에서 답안지 PDF를 올리세요.', 'error'); return; }
  if (!S().questions.length) { toast('먼저 "채점 기준" 탭에서 문항을 추가하세요.', 'error'); return; }
  const qs = gradable(questions);
  if (!qs.length) return;
  let tasks = [];
  // Page by page, so each page image is decoded once for all its questions.
  for (const page of S().pages) for (const q of qs) tasks.push({ pageId: page.id, questionId: q.id });
  const statusOf = (t) => resultStatus(S().results[t.pageId]?.[t.questionId]);
  if (onlyFailed) {
    tasks = tasks.filter((t) => ['hold', 'error'].includes(statusOf(t)));
    if (!tasks.length) { toast('다시 채점할 보류·오류 답안이 없습니다.'); return; }
  } else {
    const graded = tasks.filter((t) => statusOf(t) !== 'none').length;
    if (graded) {
      const choice = await dialog({
        title: '채점 범위',
        message: `이미 채점된 답안이 ${graded}개 있습니다.`,
        body: el('p.modal-note', {}, '교사가 수정한 점수는 다시 채점해도 그대로 유지됩니다.'),
        buttons: [
          { label: '취소', value: null, cancel: true },
          { label: '모두 다시 채점', value: 'all' },
          { label: '채점 안 된 답안만', value: 'rest', primary: true },
        ],
      });
      if (!choice) return;
      if (choice === 'rest') tasks = tasks.filter((t) => statusOf(t) === 'none');
      if (!tasks.length) { toast('채점할 답안이 없습니다. 모두 채점되었습니다.'); return; }
    }
  }
  if (!(await ensureKeys())) return;
  const double = !!doubleOpt?.isOn();
  if (double && !(await trustView.confirmDoubleRun(tasks.length))) return;
  grading.start(store, tasks, { double });
}

function renderControls() {
  clear(controlsHost);
  const running = grading.isActive();
  const qSelect = el('select', { id: 'grade-question', 'aria-label': '채점할 문항', disabled: running, onchange: (e) => { chosenQuestionId = e.target.value; } },
    ...S().questions.map((q) => el('option', { value: q.id, selected: q.id === chosenQuestionId }, q.name)));
  controlsHost.append(
    el('button.btn.primary', { type: 'button', id: 'btn-grade-all', disabled: running, onclick: () => startRun(S().questions) }, '전체 채점'),
    el('div.inline-form', {}, qSelect,
      el('button.btn', { type: 'button', disabled: running || !S().questions.length, onclick: () => {
        const q = S().questions.find((qq) => qq.id === qSelect.value);
        if (q) startRun([q]);
      } }, '이 문항만 채점')),
    el('button.btn', { type: 'button', id: 'btn-grade-failed', disabled: running, onclick: () => startRun(S().questions, { onlyFailed: true }) }, '보류·오류 다시 채점'));
  const wasOn = !!doubleOpt?.isOn();
  doubleOpt = trustView.doubleOption(() => S().pages.length * S().questions.filter((q) => q.region).length);
  const box = doubleOpt.node.querySelector('#opt-double');
  box.checked = wasOn;
  box.disabled = running;
  doubleOpt.refresh();
  controlsHost.append(doubleOpt.node);
}

function renderProgress(st = grading.status()) {
  // Redrawn for every result: keep the keyboard on the pause or cancel button.
  const focusedId = progressHost.contains(document.activeElement) ? document.activeElement.id : null;
  fillProgress(st);
  if (focusedId) document.getElementById(focusedId)?.focus();
}

function fillProgress(st) {
  clear(progressHost);
  if (!st.total) {
    const counts = summary();
    progressHost.append(el('span.progress-summary', {},
      `채점 ${counts.graded} / ${counts.total}`, el('span.sep', {}, '·'),
      el('span.count-hold', {}, `보류 ${counts.hold}`), el('span.sep', {}, '·'),
      el('span.count-error', {}, `오류 ${counts.error}`)));
    return;
  }
  const pct = st.total ? (st.done / st.total) * 100 : 0;
  const label = st.active ? (st.paused ? '일시정지됨' : '채점 중') : (st.cancelled ? '취소됨' : '완료');
  progressHost.append(
    el('div.progress.grade-progress', { role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': st.total, 'aria-valuenow': st.done, 'aria-label': '채점 진행' },
      el('div.progress-fill', { style: { width: `${pct}%` } })),
    el('span.progress-text', { id: 'grade-progress-text' },
      el('b', {}, label), ` ${st.done} / ${st.total}`, el('span.sep', {}, '·'),
      el('span.count-hold', {}, `보류 ${st.hold}`), el('span.sep', {}, '·'),
      el('span.count-error', {}, `오류 ${st.error}`)),
    ...(st.active ? [
      el('button.btn.small', { type: 'button', id: 'btn-pause', onclick: () => (st.paused ? grading.resume() : grading.pause()) }, st.paused ? '계속' : '일시정지'),
      el('button.btn.small.danger-outline', { type: 'button', id: 'btn-cancel', onclick: () => grading.cancel() }, '취소'),
    ] : []));
}

function summary() {
  let graded = 0; let hold = 0; let error = 0; let total = 0;
  for (const page of S().pages) for (const q of S().questions) {
    total += 1;
    const st = resultStatus(S().results[page.id]?.[q.id]);
    if (st !== 'none') graded += 1;
    if (st === 'hold') hold += 1;
    if (st === 'error') error += 1;
  }
  return { graded, hold, error, total };
}

// ---------------------------------------------------------------- table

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
  if (!matches(pageId, q.id)) classes.push('dim');
  return { classes, text, title };
}

function renderTable() {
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
    if (filter !== 'all' && !state.questions.some((q) => matches(page.id, q.id))) continue;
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

const fmt = (n) => (Number.isInteger(n) ? String(n) : String(Math.round(n * 100) / 100));

const isSelected = (pageId, questionId) => !!selected && String(selected.pageId) === String(pageId) && selected.questionId === questionId;

function applyCell(button, pageId, q) {
  const c = cellContent(pageId, q);
  const sel = isSelected(pageId, q.id);
  const className = [...c.classes, ...(sel ? ['selected'] : [])].join(' ');
  if (button.className !== className) button.className = className;
  if (button.textContent !== c.text) button.textContent = c.text;
  button.title = c.title;
  button.tabIndex = sel ? 0 : -1;
  button.setAttribute('aria-label', `${studentLabel(S(), pageId)} ${q.name}: ${c.title}`);
  trustView.decorateCell(button, S(), pageId, q.id);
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

// Scores, marks and the selection change in place: no rebuilt rows, no lost
// focus or scroll while a run fills the table. A filtered view is rebuilt,
// since rows may come or go.
function refreshCells() {
  const tbody = tableHost.querySelector('.results-table tbody');
  if (filter !== 'all' || !tbody) { renderTable(); return; }
  const questions = new Map(S().questions.map((q) => [q.id, q]));
  for (const row of tbody.rows) {
    for (const b of row.querySelectorAll('button.cell')) applyCell(b, b.dataset.page, questions.get(b.dataset.q));
    applyTotal(row.lastElementChild, row.dataset.page);
  }
  if (!tbody.querySelector('button[tabindex="0"]')) tbody.querySelector('button')?.setAttribute('tabindex', '0');
}

function onTableClick(e) {
  const b = e.target.closest('button.cell');
  if (b) select(b.dataset.page, b.dataset.q);
}

function onTableKey(e) {
  const b = e.target.closest('button.cell');
  if (!b) return;
  const rows = [...tableHost.querySelectorAll('tbody tr')];
  const row = b.closest('tr');
  const r = rows.indexOf(row);
  const cells = [...row.querySelectorAll('button.cell')];
  const c = cells.indexOf(b);
  let target = null;
  if (e.key === 'ArrowRight') target = cells[c + 1] || rows[r + 1]?.querySelectorAll('button.cell')[0];
  else if (e.key === 'ArrowLeft') target = cells[c - 1] || [...(rows[r - 1]?.querySelectorAll('button.cell') || [])].pop();
  else if (e.key === 'ArrowDown') target = rows[r + 1]?.querySelectorAll('button.cell')[c];
  else if (e.key === 'ArrowUp') target = rows[r - 1]?.querySelectorAll('button.cell')[c];
  else if (e.key === 'Enter') {
    e.preventDefault();
    select(b.dataset.page, b.dataset.q);
    detailHost.querySelector('#override-input')?.focus();
    return;
  }
  if (target) {
    e.preventDefault();
    select(target.dataset.page, target.dataset.q, { focusTable: true });
  }
}

// ---------------------------------------------------------------- detail

function select(pageId, questionId, { focusTable = false } = {}) {
  selected = { pageId, questionId };
  refreshCells();
  renderDetail();
  if (focusTable) {
    const b = tableHost.querySelector(`button.cell[data-page="${pageId}"][data-q="${questionId}"]`);
    if (b) {
      for (const other of tableHost.querySelectorAll('button.cell[tabindex="0"]')) other.tabIndex = -1;
      b.tabIndex = 0;
      b.focus();
      b.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    }
  }
}

function step(delta) {
  const cells = visibleCells();
  if (!cells.length) return;
  let i = selected ? cells.findIndex((c) => String(c.pageId) === String(selected.pageId) && c.questionId === selected.questionId) : -1;
  i = i < 0 ? (delta > 0 ? 0 : cells.length - 1) : Math.min(cells.length - 1, Math.max(0, i + delta));
  const next = cells[i];
  // The keyboard follows the selection when it was in the table.
  select(next.pageId, next.questionId, { focusTable: tableHost.contains(document.activeElement) });
  tableHost.querySelector(`button.cell[data-page="${next.pageId}"][data-q="${next.questionId}"]`)?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

function setOverride(pageId, questionId, value) {
  store.update((s) => {
    if (value === null) {
      if (s.overrides[pageId]) delete s.overrides[pageId][questionId];
      if (s.overrides[pageId] && !Object.keys(s.overrides[pageId]).length) delete s.overrides[pageId];
    } else {
      if (!s.overrides[pageId]) s.overrides[pageId] = {};
      s.overrides[pageId][questionId] = value;
    }
  }, 'override');
}

let detailToken = 0;
let renderedResult;
let lastCrop = { key: null, canvas: null };
function renderDetail() {
  clear(detailHost);
  const state = S();
  const q = selected && state.questions.find((qq) => qq.id === selected.questionId);
  const page = selected && state.pages.find((p) => String(p.id) === String(selected.pageId));
  if (!q || !page) {
    detailHost.append(el('div.empty-state.small', {}, el('h3', {}, '답안 보기'),
      el('p', {}, '표에서 답안을 고르면 잘린 답안, 판독 내용, 채점 이유가 여기에 나옵니다.'),
      el('p.hint', {}, '화살표: 표 안에서 이동 · Enter: 점수 수정 · J / K: 다음 / 이전 답안')));
    return;
  }
  const result = state.results[page.id]?.[q.id];
  const st = resultStatus(result);
  const cells = visibleCells();
  const index = cells.findIndex((c) => String(c.pageId) === String(page.id) && c.questionId === q.id);
  const cropBox = el('div.detail-crop', {}, el('span.spinner', { 'aria-hidden': 'true' }));
  const token = ++detailToken;
  renderedResult = result;
  // The same crop is kept across redraws, so the picture does not blink while grading runs.
  const cropKey = JSON.stringify([page.filename, q.region, state.offsets[page.id] || null]);
  if (!q.region) clear(cropBox).append(el('span.hint', {}, '답안 영역이 없습니다.'));
  else if (lastCrop.key === cropKey) clear(cropBox).append(lastCrop.canvas);
  else {
    loadPage(page.filename).then((img) => {
      if (token !== detailToken) return;
      const canvas = cropToCanvas(img, q.region, state.offsets[page.id], 900);
      canvas.className = 'crop-canvas';
      lastCrop = { key: cropKey, canvas };
      clear(cropBox).append(canvas);
    }).catch((error) => { if (token === detailToken) clear(cropBox).append(el('span.error-text', {}, error.message)); });
  }

  const overridden = isOverridden(state, page.id, q.id);
  const input = el('input', {
    id: 'override-input', type: 'number', min: 0, max: q.max_score, step: 0.5,
    value: overridden ? String(state.overrides[page.id][q.id]) : '', placeholder: st === 'ok' ? String(result.score) : '점수',
    'aria-label': `교사 점수 (0–${q.max_score}점)`,
  });
  const apply = () => {
    if (input.value.trim() === '') { setOverride(page.id, q.id, null); return true; }
    const v = Number(input.value);
    if (!Number.isFinite(v) || v < 0 || v > Number(q.max_score)) {
      toast(`점수는 0부터 ${q.max_score}까지 입력하세요.`, 'error');
      input.focus();
      return false;
    }
    setOverride(page.id, q.id, v);
    return true;
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      if (apply()) { step(1); detailHost.querySelector('#override-input')?.focus(); }
    } else if (e.key === 'Escape') {
      e.preventDefault();
      tableHost.querySelector('button.cell.selected')?.focus();
    }
  });

  const scoreText = st === 'ok' ? `${result.score}점` : (st === 'none' ? '채점 전' : result.score);
  detailHost.append(
    el('div.detail-head', {},
      el('div', {}, el('h3', { id: 'detail-title' }, `${studentLabel(state, page.id)} · ${q.name}`),
        el('span.hint', {}, `${page.id}쪽 · 배점 ${q.max_score}점${index >= 0 ? ` · ${index + 1} / ${cells.length}` : ''}`)),
      el('div.detail-nav', {},
        el('button.btn.small', { type: 'button', 'aria-label': '이전 답안 (K)', title: '이전 답안 (K)', onclick: () => step(-1) }, '◀ 이전'),
        el('button.btn.small', { type: 'button', 'aria-label': '다음 답안 (J)', title: '다음 답안 (J)', onclick: () => step(1) }, '다음 ▶'))),
    cropBox,
    el('div.detail-section', {},
      el('div.section-label', {}, '판독 내용',
        el('span.legend', {}, el('mark.wrong', {}, '틀린 단어'), ' ', el('mark.doubt', {}, '애매한 단어'))),
      el('p.transcript', { id: 'detail-ocr' }, result ? highlightTranscript(result.ocr_text, result.wrong, result.ambiguous) : '—'),
      result && (result.wrong?.length || result.ambiguous?.length) ? el('div.word-chips', {},
        ...(result.wrong || []).map((w) => el('span.chip.wrong', { title: '틀린 단어' }, String(w))),
        ...(result.ambiguous || []).map((w) => el('span.chip.doubt', { title: '애매한 단어' }, String(w)))) : null),
    trustView.flagDetail(store, page.id, q, () => renderDetail()),
    el('div.detail-section', {},
      el('div.section-label', {}, st === 'ok' || st === 'none' ? '채점 이유' : '보류·오류 사유'),
      el('p.reason', { id: 'detail-reason' }, result?.reason || '—')),
    el('div.detail-section.score-box', {},
      el('div.score-ai', {}, el('span.section-label', {}, 'AI 점수'), el(`span.score-value.st-${st}`, { id: 'detail-ai-score' }, scoreText),
        outOfRange(result, q) ? el('span.error-text', {}, `배점(${q.max_score}점) 범위 밖`) : null),
      el('div.score-teacher', {},
        el('label.section-label', { for: 'override-input' }, '교사 점수'),
        el('div.inline-form', {}, input,
          el('button.btn.small.primary', { type: 'button', id: 'btn-override', onclick: () => { if (apply()) renderDetail(); } }, '적용'),
          overridden ? el('button.btn.small', { type: 'button', onclick: () => { setOverride(page.id, q.id, null); renderDetail(); } }, 'AI 점수로 되돌리기') : null),
        overridden ? el('span.badge.badge-override', { id: 'detail-override-badge' }, `교사 수정: ${state.overrides[page.id][q.id]}점`) : null)),
    el('div.detail-foot', {},
      el('button.btn.small', { type: 'button', disabled: grading.isActive(), onclick: () => regradeOne(page.id, q) }, '이 답안 다시 채점')));
}

async function regradeOne(pageId, q) {
  if (!q.region) { toast('이 문항의 답안 영역이 없습니다.', 'error'); return; }
  if (!(await ensureKeys())) return;
  grading.start(store, [{ pageId, questionId: q.id }]);
}

// ---------------------------------------------------------------- mount

const renderTableSoon = frameThrottle(() => renderTable());
const refreshSoon = frameThrottle(() => { refreshCells(); renderProgress(); });

export function mount(container, theStore) {
  store = theStore;
  controlsHost = el('div.grade-controls');
  progressHost = el('div.grade-progress-host', { 'aria-live': 'polite' });
  tableHost = el('div.results-table-host');
  detailHost = el('aside.detail-panel', { 'aria-label': '답안 보기' });
  const filterSelect = el('select', { id: 'result-filter', 'aria-label': '보기 필터', onchange: (e) => { filter = e.target.value; renderTable(); renderDetail(); } },
    ...FILTERS.map(([value, label]) => el('option', { value }, label)));
  root = el('div.results-root', {},
    el('div.toolbar', {}, controlsHost, el('div.toolbar-spacer'), trustView.flagLegend(), el('label.inline', {}, '보기 ', filterSelect)),
    el('div.toolbar.progress-bar-row', {}, progressHost),
    el('div.results-layout', {}, tableHost, detailHost));
  container.append(root);
  tableHost.addEventListener('click', onTableClick);
  tableHost.addEventListener('keydown', onTableKey);
  container.addEventListener('keydown', (e) => {
    if (e.target.matches('input, textarea, select') || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key === 'j' || e.key === 'J') { e.preventDefault(); step(1); }
    if (e.key === 'k' || e.key === 'K') { e.preventDefault(); step(-1); }
  });
  store.subscribe((_s, reason) => {
    if (reason === 'restore') selected = null;
    if (reason === 'result' || reason === 'override') refreshSoon();
    else { renderTableSoon(); renderProgressSoon(); }
    if (reason === 'restore' || reason === 'questions' || reason === 'pages') renderControls();
    const sel = selected;
    if (reason === 'result') {
      // Only the open answer's own new result redraws it (and never under the teacher's typing).
      const current = sel && S().results[sel.pageId]?.[sel.questionId];
      if (current !== renderedResult && !detailHost.contains(document.activeElement)) renderDetailSoon();
    } else if (reason === 'restore' || reason === 'pages' || reason === 'questions' || reason === 'regions' || reason === 'offsets' || reason === 'students') {
      renderDetailSoon();
    }
  });
  let lastActive = false;
  grading.onChange((st) => {
    renderProgress(st);
    refreshSoon();
    if (st.active !== lastActive) { lastActive = st.active; renderControls(); renderDetailSoon(); }
  });
  document.addEventListener('quillfen:tab', (e) => { if (e.detail === 'results') renderControls(); });
  renderControls();
  renderProgress();
  renderTable();
  renderDetail();
}

const renderDetailSoon = frameThrottle(() => renderDetail());
const renderProgressSoon = frameThrottle(() => renderProgress());
