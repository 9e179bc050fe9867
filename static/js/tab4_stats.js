// The "통계·출력" tab: how the classes did (the same figures as the
// workbook's statistics sheet), per question means and score charts, and the
// two ways out: the workbook export and the marked answer sheets.
import {
  studentRecords, recordRows, classStatistics, questionStatistics, questionLabels, formatNumber, studentTitle,
} from './scoring.js';
import {
  exportWorkbook, buildSheet, printSheets, preparePrintOnDemand, recordsForScope, PRINT_BATCH, tooManyToPrint,
  classBatches, printable, defaultScope, printOutcomeText,
} from './export_print.js';
import * as grading from './grading.js';
import { el, saveOutcomeText } from './ui.js';
import { trustStatsSection, confirmOpenFlags } from './trust_view.js';
import { groupStatsSection } from './answer_groups_view.js';

const SVG_NS = 'http://www.w3.org/2000/svg';
const PREVIEW_LIMIT = 60;
const IDLE_REDRAW_MS = 120;
const RUN_REDRAW_MS = 3000;

function ensureStyleSheet() {
  if (document.querySelector('link[data-qf-report]')) return;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = '/static/css/report.css';
  link.dataset.qfReport = '';
  document.head.appendChild(link);
}

function svg(tag, attrs) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [key, value] of Object.entries(attrs)) node.setAttribute(key, String(value));
  return node;
}

function cell(tag, text, className) {
  return el(className ? `${tag}.${className}` : tag, {}, text);
}

// ---------------------------------------------------------------------------

// Answers that have no final score yet (on hold, failed or never graded).
function openAnswers(records) {
  return records.reduce((n, r) => n + r.answers.filter((a) => typeof a.score !== 'number').length, 0);
}

function renderSummary(records, stats) {
  const box = el('div.qf-st-summary');
  const totals = records.map((r) => r.total);
  const pending = openAnswers(records);
  const items = [
    ['학생 수', `${records.length}명`],
    ['학급 수', `${stats.classes.length}개`],
    ['만점 합계', records.length ? `${formatNumber(records[0].maxTotal)}점` : '-'],
    ['미확정 답안', `${pending}건`],
  ];
  if (totals.length === 0) items[2][1] = '-';
  for (const [label, value] of items) {
    const card = el('div.qf-st-card');
    card.appendChild(el('span.qf-st-card-label', {}, label));
    card.appendChild(el('strong.qf-st-card-value', {}, value));
    if (label === '미확정 답안' && pending > 0) card.classList.add('qf-st-warn');
    box.appendChild(card);
  }
  return box;
}

// The class table, column for column the workbook's statistics sheet.
function renderClassTable(stats) {
  const wrap = el('div.qf-st-table-wrap');
  const table = el('table.qf-st-table.qf-st-classes');
  const head = el('tr');
  for (const title of ['학급(반)', '총 응시자수 (명)', '최고 총점 (점)', '최저 총점 (점)', '학급 평균 점수 (점)']) {
    head.appendChild(cell('th', title));
  }
  // The rate counts, per class, the students at the best score anyone reached (the workbook's own rule), so say that.
  for (const sc of stats.scoreColumns) {
    const th = cell('th', `${sc.name} 최고점(${formatNumber(sc.best)}점) 도달률(%)`);
    th.title = `이 반 학생 가운데 ${sc.name}에서 전체 최고 득점 ${formatNumber(sc.best)}점을 받은 학생의 비율입니다. 엑셀 "통계분석" 시트의 "${sc.name} 만점통과율(%)"과 같은 값입니다.`;
    head.appendChild(th);
  }
  const thead = el('thead');
  thead.appendChild(head);
  table.appendChild(thead);
  const tbody = el('tbody');
  for (const c of stats.classes) {
    const row = el('tr');
    row.dataset.class = c.cls;
    row.appendChild(cell('th', c.cls));
    row.appendChild(cell('td', formatNumber(c.count)));
    row.appendChild(cell('td', formatNumber(c.highest)));
    row.appendChild(cell('td', formatNumber(c.lowest)));
    row.appendChild(cell('td', formatNumber(c.mean), 'qf-st-mean'));
    for (const rate of c.rates) row.appendChild(cell('td', formatNumber(rate), 'qf-st-rate'));
    tbody.appendChild(row);
  }
  table.appendChild(tbody);
  wrap.appendChild(table);
  const note = el('p.qf-st-note', {},
    '도달률은 반마다, 그 반 학생 가운데 그 문항의 최고 득점(전체 학생 중 가장 높은 점수, 배점이 아님)을 받은 학생의 비율입니다. 엑셀 파일 "통계분석" 시트의 만점통과율과 같은 값입니다.');
  wrap.appendChild(note);
  return wrap;
}

// A bar chart of how many students got each score.
function renderChart(distribution, label) {
  const width = 320;
  const height = 150;
  const left = 28;
  const bottom = 22;
  const top = 14;
  const peak = Math.max(1, ...distribution.map((d) => d.count));
  const chart = svg('svg', { viewBox: `0 0 ${width} ${height}`, class: 'qf-st-chart', role: 'img', 'aria-label': `${label} 점수 분포` });
  const plotW = width - left - 6;
  const plotH = height - bottom - top;
  chart.appendChild(svg('line', { x1: left, y1: top + plotH, x2: width - 4, y2: top + plotH, class: 'qf-st-axis' }));
  const slot = plotW / Math.max(1, distribution.length);
  const labelEvery = Math.ceil(distribution.length / 16);
  distribution.forEach((d, i) => {
    const h = (d.count / peak) * plotH;
    const x = left + i * slot + slot * 0.15;
    const bar = svg('rect', {
      x: x.toFixed(1), y: (top + plotH - h).toFixed(1), width: (slot * 0.7).toFixed(1), height: h.toFixed(1),
      class: 'qf-st-bar', 'data-score': d.score, 'data-count': d.count,
    });
    const tip = svg('title', {});
    tip.textContent = `${d.score}점: ${d.count}명`;
    bar.appendChild(tip);
    chart.appendChild(bar);
    if (d.count > 0) {
      const n = svg('text', { x: (x + slot * 0.35).toFixed(1), y: (top + plotH - h - 3).toFixed(1), class: 'qf-st-bar-count' });
      n.textContent = String(d.count);
      chart.appendChild(n);
    }
    if (i % labelEvery === 0 || i === distribution.length - 1) {
      const t = svg('text', { x: (x + slot * 0.35).toFixed(1), y: height - 6, class: 'qf-st-bar-label' });
      t.textContent = String(d.score);
      chart.appendChild(t);
    }
  });
  const yLabel = svg('text', { x: 2, y: top + 4, class: 'qf-st-bar-label qf-st-y' });
  yLabel.textContent = `${peak}명`;
  chart.appendChild(yLabel);
  return chart;
}

function renderQuestions(state, records) {
  const grid = el('div.qf-st-questions');
  const stats = questionStatistics(state, records);
  const labels = questionLabels(state.questions);
  stats.forEach((qs, index) => {
    const card = el('article.qf-st-question');
    card.dataset.questionId = qs.question.id;
    const label = labels[index];
    const head = el('header.qf-st-question-head');
    head.appendChild(el('h4', {}, label));
    head.appendChild(el('span.qf-st-question-max', {}, `배점 ${formatNumber(qs.max)}점`));
    card.appendChild(head);
    const facts = el('dl.qf-st-facts');
    const add = (name, value, key) => {
      const box = el('div');
      box.dataset.fact = key;
      box.appendChild(el('dt', {}, name));
      box.appendChild(el('dd', {}, value));
      facts.appendChild(box);
    };
    add('평균', qs.mean === null ? '-' : `${formatNumber(qs.mean)}점`, 'mean');
    add('만점자', `${qs.fullCount}명 (${formatNumber(qs.fullRate)}%)`, 'full');
    add('채점', `${qs.graded}명`, 'graded');
    const open = qs.pending + qs.ungraded;
    add('미확정', open ? `${open}건` : '없음', 'open');
    card.appendChild(facts);
    card.appendChild(renderChart(qs.distribution, label));
    grid.appendChild(card);
  });
  return grid;
}

// ---------------------------------------------------------------------------

// One option per student: a grade's thousand of them are made again only
// when a student's name, number, class or place changes.
const STUDENT_OPTIONS = new WeakMap();
function studentOptions(select, records) {
  const titles = records.map((r) => [`page:${r.pageId}`, studentTitle(r)]);
  const key = JSON.stringify(titles);
  const kept = STUDENT_OPTIONS.get(select);
  if (kept?.key === key) return kept.group;
  const group = el('optgroup');
  group.label = '학생 한 명';
  for (const [value, title] of titles) {
    const o = el('option', {}, title);
    o.value = value;
    group.appendChild(o);
  }
  STUDENT_OPTIONS.set(select, { key, group });
  return group;
}

function scopeOptions(select, records, previous) {
  const head = [];
  const all = el('option', {}, `전체 학생 (${records.length}명)`);
  all.value = 'all';
  // Everyone at once only where that can be printed.
  all.disabled = !printable(records);
  head.push(all);
  const perClass = new Map();
  for (const r of records) perClass.set(r.cls, (perClass.get(r.cls) || 0) + 1);
  const byClass = el('optgroup');
  byClass.label = '학급';
  for (const [cls, count] of perClass) {
    const o = el('option', {}, `${cls} (${count}명)`);
    o.value = `class:${cls}`;
    byClass.appendChild(o);
  }
  head.push(byClass);
  const batches = classBatches(records);
  if (batches.length > 1 && batches.length < perClass.size) {
    const group = el('optgroup');
    group.label = `학급 묶음 (${PRINT_BATCH}명까지)`;
    batches.forEach((part, k) => {
      const first = part[0].cls;
      const last = part[part.length - 1].cls;
      const o = el('option', {}, `${k + 1}묶음: ${first === last ? first : `${first} ~ ${last}`} (${part.length}명)`);
      o.value = `batch:${k}`;
      group.appendChild(o);
    });
    head.push(group);
  }
  const students = studentOptions(select, records);
  // The students' options stay where they are when they are the same ones.
  if (select.lastElementChild === students) {
    while (select.firstElementChild !== students) select.firstElementChild.remove();
    students.before(...head);
  } else {
    select.replaceChildren(...head, students);
  }
  const known = [...select.options].some((o) => o.value === previous && !o.disabled);
  select.value = known ? previous : defaultScope(records);
}

export function mount(container, store) {
  ensureStyleSheet();
  container.classList.add('qf-stats');
  container.replaceChildren();

  const actions = el('section.qf-st-actions');
  const exportBox = el('div.qf-st-action');
  exportBox.appendChild(el('h3', {}, '엑셀 내보내기'));
  exportBox.appendChild(el('p.qf-st-hint', {}, '학급별 시트와 통계분석 시트가 담긴 엑셀 파일을 저장합니다.'));
  const exportButton = el('button.qf-st-button.qf-st-primary', {}, '엑셀 파일 저장');
  exportButton.type = 'button';
  exportButton.dataset.action = 'export-excel';
  exportBox.appendChild(exportButton);

  const printBox = el('div.qf-st-action');
  printBox.appendChild(el('h3', {}, '채점 답안지 인쇄'));
  printBox.appendChild(el('p.qf-st-hint', {}, '답안 영역마다 ○(만점)·△(부분 점수)·／(0점)과 점수를 표시해 학생마다 한 장씩 인쇄합니다.'));
  const scopeRow = el('div.qf-st-row');
  const scopeLabel = el('label', {}, '인쇄 범위 ');
  const scope = el('select.qf-st-select');
  scope.dataset.role = 'print-scope';
  scopeLabel.appendChild(scope);
  scopeRow.appendChild(scopeLabel);
  const printButton = el('button.qf-st-button.qf-st-primary', {}, '인쇄');
  printButton.type = 'button';
  printButton.dataset.action = 'print';
  scopeRow.appendChild(printButton);
  printBox.appendChild(scopeRow);
  const printNote = el('p.qf-st-hint.qf-st-print-note', { hidden: true, dataset: { role: 'print-note' } });
  printBox.appendChild(printNote);

  actions.appendChild(exportBox);
  actions.appendChild(printBox);
  const status = el('p.qf-st-status');
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');

  const statsSection = el('section.qf-st-section');
  const preview = el('section.qf-st-section.qf-st-preview-section');

  container.append(actions, status, statsSection, preview);

  // The students' records as of the store's last change, scores without
  // reasons (nothing here shows a reason): opening the tab, a new print scope
  // and the notes after an export or a print share one making of them.
  let made = { version: -1, records: [] };
  const currentRecords = () => {
    if (made.version !== store.version) made = { version: store.version, records: studentRecords(store.state, { reasons: false }) };
    return made.records;
  };

  const say = (text, kind = 'info') => {
    status.textContent = text;
    status.dataset.kind = kind;
  };

  // Answers without a final score count 0; say so whenever results leave.
  const openNote = (records) => {
    const open = openAnswers(records);
    return open ? ` 확정되지 않은 답안 ${open}건(보류·오류·미채점)은 0점으로 계산되었습니다.` : '';
  };

  exportButton.addEventListener('click', async () => {
    if (!(await confirmOpenFlags(store.state))) return;
    exportButton.disabled = true;
    say('엑셀 파일을 만드는 중입니다…');
    try {
      const outcome = await exportWorkbook(store.state);
      const saved = `"${outcome.filename}" 파일을 저장했습니다 (학생 ${outcome.rows}명).${openNote(currentRecords())}`;
      if (outcome.status === 'error' && !outcome.filename) say(outcome.message, 'error');
      else say(saveOutcomeText(outcome, saved), outcome.status === 'error' ? 'error' : (outcome.status === 'cancelled' ? 'info' : 'ok'));
    } finally {
      exportButton.disabled = false;
    }
  });

  printButton.addEventListener('click', async () => {
    printButton.disabled = true;
    try {
      const chosen = scope.value;
      const outcome = await printSheets(store.state, chosen, { onProgress: (text) => say(text) });
      if (outcome.status === 'error' && !outcome.count) say(outcome.message, 'error');
      else {
        const note = outcome.status === 'cancelled' ? '' : openNote(recordsForScope(store.state, chosen, currentRecords()));
        say(printOutcomeText(outcome, `답안지 ${outcome.count}장`) + note, outcome.status === 'error' ? 'error' : 'ok');
      }
    } finally {
      printButton.disabled = false;
    }
  });

  // The print note stands beside the print button, in the first screen.
  const notePrintScope = (records) => {
    const inScope = recordsForScope(store.state, scope.value, records);
    printNote.textContent = printable(inScope) ? '' : tooManyToPrint(inScope.length);
    printNote.hidden = printable(inScope);
  };

  // The preview of the chosen scope. `idle` (requestIdleCallback or a stand-in):
  // the sheets are made one after another in the page's idle time, so no
  // frame waits for them, and go in together once made, so the page never
  // shrinks under a teacher scrolled down to them.
  let previewTask = 0;
  const cancelPreview = () => { previewTask += 1; };
  const renderPreview = (records, idle = null) => {
    const task = ++previewTask;
    const head = el('div.qf-st-section-head');
    head.appendChild(el('h3', {}, '인쇄 미리보기'));
    const chosen = scope.value;
    const inScope = recordsForScope(store.state, chosen, records);
    const shown = inScope.length > PREVIEW_LIMIT ? `page:${inScope[0].pageId}` : chosen;
    if (shown !== chosen) {
      head.appendChild(el('span.qf-st-hint', {}, `학생이 많아 첫 학생만 보여 줍니다. 인쇄 범위를 바꾸면 해당 답안지를 볼 수 있습니다.`));
    }
    const list = shown === chosen ? inScope : recordsForScope(store.state, shown, records);
    const sheets = el('div.qf-st-sheets');
    const add = (record) => sheets.appendChild(el('div.qf-st-sheet-holder', {}, buildSheet(store.state, record, { ownDecode: true, lazy: true })));
    if (!idle) {
      list.forEach(add);
      preview.replaceChildren(head, sheets);
      return;
    }
    let next = 0;
    const step = (deadline) => {
      if (task !== previewTask) return;
      while (next < list.length) {
        add(list[next++]);
        if (deadline.timeRemaining() <= 1) break;
      }
      if (next < list.length) idle(step);
      else preview.replaceChildren(head, sheets);
    };
    idle(step);
  };
  // The preview lies below the figures: it is made once they are shown.
  const idleTime = (step) => (window.requestIdleCallback
    ? window.requestIdleCallback(step, { timeout: 500 })
    : setTimeout(() => step({ timeRemaining: () => 8 }), 0));

  let questionClass = '';
  // The scope she picked; until then the first class.
  let chosenScope = null;
  const render = () => {
    const state = store.state;
    const records = currentRecords();
    scopeOptions(scope, records, chosenScope);
    const disabled = records.length === 0;
    exportButton.disabled = disabled;
    printButton.disabled = disabled;

    statsSection.replaceChildren();
    if (records.length === 0) {
      statsSection.appendChild(el('p.qf-st-empty', {}, '아직 불러온 답안지가 없습니다. "답안 영역" 탭에서 PDF를 불러오고 "채점 결과" 탭에서 채점하면 여기에 통계가 나타납니다.'));
      cancelPreview();
      preview.replaceChildren();
      return;
    }
    const stats = classStatistics(recordRows(records));
    statsSection.appendChild(el('h3', {}, '학급별 통계'));
    statsSection.appendChild(renderSummary(records, stats));
    statsSection.appendChild(renderClassTable(stats));
    const questionsHead = el('div.qf-st-section-head');
    questionsHead.appendChild(el('h3', {}, '문항별 통계'));
    const filterLabel = el('label.qf-st-hint', {}, '학급 ');
    const filter = el('select.qf-st-select');
    filter.dataset.role = 'question-class';
    const everyone = el('option', {}, '전체');
    everyone.value = '';
    filter.appendChild(everyone);
    for (const c of stats.classes) {
      const o = el('option', {}, c.cls);
      o.value = c.cls;
      filter.appendChild(o);
    }
    filter.value = stats.classes.some((c) => c.cls === questionClass) ? questionClass : '';
    filterLabel.appendChild(filter);
    questionsHead.appendChild(filterLabel);
    statsSection.appendChild(questionsHead);
    const pick = () => (filter.value ? records.filter((r) => r.cls === filter.value) : records);
    let questionGrid = renderQuestions(state, pick());
    statsSection.appendChild(questionGrid);
    statsSection.appendChild(trustStatsSection(state));
    statsSection.appendChild(groupStatsSection(state));
    filter.addEventListener('change', () => {
      questionClass = filter.value;
      const next = renderQuestions(state, pick());
      questionGrid.replaceWith(next);
      questionGrid = next;
    });
    notePrintScope(records);
    renderPreview(records, idleTime);
  };

  preparePrintOnDemand(() => store.state, () => scope.value || defaultScope(currentRecords()));
  scope.addEventListener('change', () => {
    chosenScope = scope.value;
    const records = currentRecords();
    notePrintScope(records);
    renderPreview(records);
  });

  // Grading writes many results in a row: render once the burst settles, only
  // while the tab can be seen, and during a run no more than every few seconds
  // (a redraw of a thousand students takes a frame or two of the main thread).
  let dirty = true;
  let timer = null;
  let lastRender = 0;
  const visible = () => !container.hidden && (container.offsetParent !== null || container.getClientRects().length > 0);
  const renderNow = () => { dirty = false; lastRender = performance.now(); render(); };
  const schedule = () => {
    dirty = true;
    if (timer || !visible()) return;
    const gap = grading.isActive() ? RUN_REDRAW_MS : IDLE_REDRAW_MS;
    timer = setTimeout(() => {
      timer = null;
      if (dirty && visible()) renderNow();
    }, Math.max(IDLE_REDRAW_MS, lastRender + gap - performance.now()));
  };
  store.subscribe(schedule);
  document.addEventListener('quillfen:tab', (e) => { if (e.detail === 'stats' && dirty) renderNow(); });
  new IntersectionObserver((entries) => {
    if (entries.some((e) => e.isIntersecting) && dirty) renderNow();
  }).observe(container);
  render();
  dirty = false;
}
