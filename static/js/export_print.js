// The two ways results leave the program: the workbook (rows posted to
// "/api/export_excel", the reply saved under the server's file name) and the
// marked answer sheets (one printed page per student).
import { exportRows, studentRecords, studentTitle, formatNumber, WORKBOOK_NAME } from './scoring.js';
import * as api from './api.js';
import { el, saveBlob } from './ui.js';
import { windowControls } from './bridge.js';
import { placeMark, markSize, inkShare } from './mark_place.js';
import { studentLabel } from './state.js';

// ---------------------------------------------------------------------------
// Workbook

// The file name from a Content-Disposition header; the UTF-8 form wins over
// the plain one because the name is Korean.
export function attachmentName(header) {
  if (!header) return WORKBOOK_NAME;
  const extended = /filename\*\s*=\s*(?:UTF-8|utf-8)''([^;]+)/.exec(header);
  if (extended) {
    try { return decodeURIComponent(extended[1].trim()); } catch { /* fall through */ }
  }
  const plain = /filename\s*=\s*"([^"]*)"|filename\s*=\s*([^;]+)/.exec(header);
  const name = plain ? (plain[1] ?? plain[2]).trim() : '';
  return name || WORKBOOK_NAME;
}

// Posts the result rows and saves the workbook where the teacher chooses.
// Resolves to the save's outcome (see saveBlob: "saved", "cancelled",
// "error" or "handed"), with `rows`; a refusal before any file is
// {status: 'error', message}.
export async function exportWorkbook(state) {
  const rows = exportRows(state);
  if (rows.length === 0) return { status: 'error', message: '내보낼 채점 데이터가 없습니다. 먼저 답안지를 불러오세요.' };
  let reply;
  try {
    reply = await api.exportExcel(rows);
  } catch (error) {
    return { status: 'error', message: error.message };
  }
  const outcome = await saveBlob(reply.blob, attachmentName(reply.disposition));
  return { ...outcome, rows: rows.length };
}

// ---------------------------------------------------------------------------
// Marked answer sheets

// One sheet (mm) fits the printable area of A4 and of Letter paper with the
// usual margins, whatever paper and margins the print dialog ends up with:
// a sheet taller than the page would spill a student onto a second page.
const SHEET_WIDTH_MM = 186;
const FRAME_WIDTH_MM = 174;
const FRAME_HEIGHT_MM = 222;
const A4_RATIO = 210 / 297;

const SVG_NS = 'http://www.w3.org/2000/svg';
const MARK_RED = '#dc1e26';

// The marks as shapes, so that a printout carries them as lines, sharp at
// any resolution, instead of pictures.
const MARK_SHAPES = {
  circle: [['circle', { cx: 50, cy: 50, r: 41 }]],
  triangle: [['polygon', { points: '50,9 93,89 7,89' }]],
  slash: [['line', { x1: 84, y1: 10, x2: 16, y2: 90 }]],
};

function markGlyph(kind) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 100 100');
  svg.setAttribute('class', 'qf-mark-glyph');
  svg.setAttribute('aria-hidden', 'true');
  svg.dataset.mark = kind;
  for (const [tag, attrs] of MARK_SHAPES[kind]) {
    const shape = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries({ ...attrs, fill: 'none', stroke: MARK_RED, 'stroke-width': 8, 'stroke-linejoin': 'round', 'stroke-linecap': 'round' })) {
      shape.setAttribute(k, String(v));
    }
    svg.appendChild(shape);
  }
  return svg;
}

// The most sheets one printout takes, unless a single class is larger: a
// class is never split. Larger scopes go in batches of whole classes.
export const PRINT_BATCH = 100;

export function tooManyToPrint(count) {
  return `한 번에 인쇄할 수 있는 답안지는 ${PRINT_BATCH}장까지입니다(한 학급은 나누지 않습니다). 답안지 ${count}장은 `
    + '인쇄 범위에서 학급이나 학급 묶음을 골라 차례로 인쇄하세요.';
}

// Runs of whole classes, each at most PRINT_BATCH students unless one class
// alone is more: [[record, …], …] in the records' order.
export function classBatches(records) {
  const classes = [];
  for (const r of records) {
    const last = classes[classes.length - 1];
    if (last && last[0].cls === r.cls) last.push(r); else classes.push([r]);
  }
  const batches = [];
  for (const members of classes) {
    const last = batches[batches.length - 1];
    if (last && last.length + members.length <= PRINT_BATCH) last.push(...members);
    else batches.push([...members]);
  }
  return batches;
}

// Which students a print scope takes: "all", "class:<name>", "page:<id>" or
// "batch:<k>" (the k-th of classBatches, counted from 0).
export function recordsForScope(state, scope, records = studentRecords(state)) {
  if (!scope || scope === 'all') return records;
  if (scope.startsWith('class:')) return records.filter((r) => r.cls === scope.slice(6));
  if (scope.startsWith('page:')) return records.filter((r) => r.pageId === scope.slice(5));
  if (scope.startsWith('batch:')) {
    const k = Number(scope.slice(6));
    return Number.isInteger(k) && k >= 0 ? classBatches(records)[k] || [] : [];
  }
  return records;
}

// Whether a scope can go out as one printout: within the batch size, or a
// single class however large.
export function printable(records) {
  return records.length > 0 && (records.length <= PRINT_BATCH || records.every((r) => r.cls === records[0].cls));
}

// The scope the print menu starts on: the first class, which can always be
// printed, rather than everyone.
export function defaultScope(records) {
  return records.length ? `class:${records[0].cls}` : 'all';
}

function scoreText(answer) {
  if (typeof answer.score === 'number') return formatNumber(answer.score);
  return answer.pending || '미채점';
}

// Sizes the page frame to the image's proportions inside the printable area,
// and the marks' lettering to the frame.
function layoutFrame(frame, ratio) {
  const widthMm = Math.min(FRAME_WIDTH_MM, FRAME_HEIGHT_MM * ratio);
  const heightMm = widthMm / ratio;
  frame.style.width = `${widthMm}mm`;
  frame.style.height = `${heightMm}mm`;
  frame.dataset.aspect = String(ratio);
  for (const mark of frame.querySelectorAll('.qf-mark')) {
    const size = Number(mark.dataset.size) * heightMm;
    mark.style.fontSize = `${Math.max(2.8, size * 0.5)}mm`;
  }
}

// The region of an answer on this student's page, moved by the page's offset.
function placedRegion(state, record, question) {
  const region = question.region;
  const offset = state.offsets?.[record.pageId] || {};
  return {
    x: (Number(region.x) || 0) + (Number(offset.dx) || 0),
    y: (Number(region.y) || 0) + (Number(offset.dy) || 0),
    w: Number(region.w) || 0,
    h: Number(region.h) || 0,
  };
}

// Puts every mark of a frame where the writing is not; `ink` measures a
// rectangle of the page (null: not known yet).
function placeMarks(frame, ratio, ink) {
  for (const mark of frame.querySelectorAll('.qf-mark')) {
    const region = JSON.parse(mark.dataset.region);
    const size = markSize(region, ratio);
    const spot = placeMark(region, size, ink);
    mark.dataset.size = String(spot.h);
    mark.dataset.where = spot.where;
    mark.style.left = `${spot.x * 100}%`;
    mark.style.top = `${spot.y * 100}%`;
    mark.style.width = `${spot.w * 100}%`;
    mark.style.height = `${spot.h * 100}%`;
  }
}

// A page image's grey levels at a small scale, enough to see where ink is.
const INK_WIDTH = 300;
function inkOf(image, naturalWidth = image.naturalWidth, naturalHeight = image.naturalHeight) {
  const width = Math.min(INK_WIDTH, naturalWidth);
  const height = Math.max(1, Math.round((naturalHeight * width) / naturalWidth));
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.fillStyle = '#fff';
  context.fillRect(0, 0, width, height);
  context.drawImage(image, 0, 0, width, height);
  const rgba = context.getImageData(0, 0, width, height).data;
  const grey = new Uint8Array(width * height);
  for (let i = 0, j = 0; j < grey.length; i += 4, j += 1) grey[j] = (rgba[i] * 77 + rgba[i + 1] * 150 + rgba[i + 2] * 29) >> 8;
  return (rect) => inkShare(grey, width, height, rect);
}

// The same ink from a decode of its own, let go at once: drawing the shown
// <img> keeps its full-size decode (8 MB a page) for as long as the sheet
// is shown, and the preview of a class held several hundred megabytes.
async function ownDecode(image) {
  return createImageBitmap(await (await fetch(image.currentSrc || image.src)).blob());
}

async function inkOfOwnDecode(image) {
  const bitmap = await ownDecode(image);
  try { return inkOf(bitmap, bitmap.width, bitmap.height); } finally { bitmap.close(); }
}

// Fits a loaded sheet to its page image and moves its marks off the ink.
function settleSheet(sheet, knownInk) {
  const image = sheet.querySelector('.qf-sheet-page');
  const frame = sheet.querySelector('.qf-sheet-frame');
  if (!image.naturalWidth || !image.naturalHeight) return;
  const ratio = image.naturalWidth / image.naturalHeight;
  let ink = knownInk ?? null;
  if (knownInk === undefined) {
    try { ink = inkOf(image); } catch { /* an unreadable image: marks stay beside the boxes */ }
  }
  placeMarks(frame, ratio, ink);
  layoutFrame(frame, ratio);
  sheet.dataset.settled = 'true';
}

function settleSheetOwnDecode(sheet) {
  const image = sheet.querySelector('.qf-sheet-page');
  inkOfOwnDecode(image).then((ink) => settleSheet(sheet, ink), () => settleSheet(sheet));
}

// One student's sheet: header with who and the total, the page image with a
// mark and the score beside every question's answer region. `ownDecode`: the
// ink is read from a decode of its own (a sheet only shown, not printed: its
// marks settle a moment after the image loads); `lazy`: the page image is
// fetched only as the sheet nears the view (a preview of a class holds dozens);
// `settleLater`: the caller settles the sheet itself (the printout, from the
// decode it makes the JPEG of).
export function buildSheet(state, record, { ownDecode = false, lazy = false, settleLater = false } = {}) {
  const sheet = el('section.qf-sheet');
  sheet.dataset.pageId = record.pageId;
  sheet.style.width = `${SHEET_WIDTH_MM}mm`;

  const head = el('header.qf-sheet-head');
  head.appendChild(el('span.qf-sheet-who', {}, studentTitle(record)));
  const total = el('span.qf-sheet-total');
  total.append('총점 ');
  total.appendChild(el('b.qf-sheet-total-value', {}, formatNumber(record.total)));
  total.append(` / ${formatNumber(record.maxTotal)}`);
  head.appendChild(total);
  sheet.appendChild(head);

  const list = el('div.qf-sheet-scores');
  for (const answer of record.answers) {
    list.appendChild(el('span.qf-sheet-score', {}, `${answer.label} ${scoreText(answer)}`));
  }
  sheet.appendChild(list);

  const body = el('div.qf-sheet-body');
  const frame = el('div.qf-sheet-frame');
  const image = el('img.qf-sheet-page');
  image.alt = `${studentTitle(record)} 답안지`;
  image.decoding = 'async';
  if (lazy) image.loading = 'lazy';
  image.src = `/static/uploads/${encodeURIComponent(record.filename)}`;
  frame.appendChild(image);

  for (const answer of record.answers) {
    if (!answer.question.region) continue;
    const mark = el('div.qf-mark');
    mark.dataset.questionId = answer.question.id;
    mark.dataset.mark = answer.mark || 'none';
    mark.dataset.region = JSON.stringify(placedRegion(state, record, answer.question));
    if (answer.mark) mark.appendChild(markGlyph(answer.mark));
    mark.appendChild(el(`span.qf-mark-score${answer.mark ? '' : '.qf-mark-pending'}`, {}, scoreText(answer)));
    frame.appendChild(mark);
  }
  body.appendChild(frame);
  sheet.appendChild(body);

  placeMarks(frame, A4_RATIO, null);
  layoutFrame(frame, A4_RATIO);
  const settle = ownDecode ? settleSheetOwnDecode : settleSheet;
  if (settleLater) return sheet;
  if (image.complete && image.naturalWidth) settle(sheet);
  else image.addEventListener('load', () => settle(sheet), { once: true });
  return sheet;
}

export function buildSheets(state, scope, target, options) {
  const records = recordsForScope(state, scope);
  target.replaceChildren(...records.map((record) => buildSheet(state, record, options)));
  return records.length;
}

// Settles once `image` has loaded or failed.
const loaded = (image) => new Promise((resolve) => {
  if (image.complete) { resolve(); return; }
  image.addEventListener('load', resolve, { once: true });
  image.addEventListener('error', resolve, { once: true });
});

// Waits until every image under `root` has loaded (or failed), so that the
// printout never catches a sheet without its page; reports each one done.
async function imagesReady(root, onEach = () => {}) {
  const images = [...root.querySelectorAll('img')];
  let done = 0;
  await Promise.all(images.map((img) => loaded(img).then(() => { done += 1; onEach(done, images.length); })));
}

export const PRINT_ROOT_ID = 'qf-print-root';

// The page images of the last printout, as JPEG: the printout embeds an
// image as it is given, and a scan held as PNG came to 1.5 MB a page, as
// JPEG about a tenth of that at the same 144 dpi.
let printImageUrls = [];
const PRINT_JPEG_QUALITY = 0.82;

function jpegOf(bitmap) {
  const canvas = document.createElement('canvas');
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  const context = canvas.getContext('2d');
  context.fillStyle = '#fff';
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.drawImage(bitmap, 0, 0);
  // The canvas gives its 8 MB back as soon as the JPEG is made, not at the next collection.
  const empty = () => { canvas.width = 0; canvas.height = 0; };
  return new Promise((resolve) => canvas.toBlob((blob) => { empty(); resolve(blob); }, 'image/jpeg', PRINT_JPEG_QUALITY));
}

// Settles every sheet under `root` and swaps its page image for its JPEG,
// one at a time, both from one decode of its own that is let go at once:
// drawing the shown <img> (or asking it to decode) left every page of the
// printout decoded in the image caches, 8 MB a page, long after the print.
async function compactImages(root, onEach) {
  for (const url of printImageUrls) URL.revokeObjectURL(url);
  printImageUrls = [];
  const sheets = [...root.querySelectorAll('.qf-sheet')];
  for (const [i, sheet] of sheets.entries()) {
    const image = sheet.querySelector('.qf-sheet-page');
    let bitmap = null;
    if (image.naturalWidth) {
      try { bitmap = await ownDecode(image); } catch { bitmap = null; }
    }
    if (sheet.dataset.settled !== 'true') {
      let ink = null;
      try { if (bitmap) ink = inkOf(bitmap, bitmap.width, bitmap.height); } catch { /* marks stay beside the boxes */ }
      settleSheet(sheet, ink);
    }
    if (bitmap) {
      const blob = await jpegOf(bitmap).catch(() => null);
      bitmap.close();
      if (blob) {
        const url = URL.createObjectURL(blob);
        printImageUrls.push(url);
        image.src = url;
        await loaded(image);
      }
    }
    onEach(i + 1, sheets.length);
  }
}

// ---------------------------------------------------------------------------
// Printing with its outcome

// Outcomes of printouts asked of the desktop window, by their id.
const printWaiters = new Map();
let nextPrintId = 1;
let listening = null;

function desktopPrinter() {
  if (!listening) {
    listening = windowControls.then((controls) => {
      if (!controls || !controls.print_finished) return null;
      controls.print_started.connect((id, outcome) => printWaiters.get(id)?.started(outcome));
      controls.print_finished.connect((id, outcome) => {
        const waiter = printWaiters.get(id);
        if (!waiter) return;
        printWaiters.delete(id);
        waiter.finished(outcome);
      });
      return controls;
    });
  }
  return listening;
}

// Prints what stands under #qf-print-root. Resolves with the outcome:
// {status: "saved", path} (a PDF file written), "printed" (sent to a
// printer), "cancelled", {status: "error", message}, or "handed" (a plain
// browser's own print dialog, which does not say what became of it).
// `onStarted` hears when the pages are being made.
export async function printPrepared({ onStarted = () => {} } = {}) {
  const root = document.getElementById(PRINT_ROOT_ID);
  if (root) root.dataset.fresh = 'true';
  const controls = await desktopPrinter();
  if (!controls) {
    // The browser's print runs from here; its afterprint lets the sheets go.
    window.print();
    return { status: 'handed' };
  }
  try {
    const id = `print-${nextPrintId++}`;
    const outcome = new Promise((resolve) => {
      printWaiters.set(id, { started: onStarted, finished: resolve });
    });
    controls.print_page(id);
    return await outcome;
  } finally {
    if (root) delete root.dataset.fresh;
  }
}

// What the teacher reads after a printout.
export function printOutcomeText(outcome, what) {
  switch (outcome.status) {
    case 'saved': return `${what}을(를) PDF 파일로 저장했습니다: ${outcome.path}`;
    case 'printed': return `${what}을(를) 프린터로 보냈습니다.`;
    case 'cancelled': return '인쇄를 취소했습니다.';
    case 'handed': return `${what}을(를) 브라우저의 인쇄 창으로 보냈습니다.`;
    default: return `인쇄하지 못했습니다: ${outcome.message || '알 수 없는 문제입니다.'}`;
  }
}

// Prints the marked sheets of a scope, one student per sheet of paper. The
// sheets go into a container of their own directly under <body>; the print
// style sheet hides everything else and the screen style hides it. It stays
// until the next print. `onProgress` hears each step in Korean.
export async function printSheets(state, scope, { onProgress = () => {} } = {}) {
  document.getElementById(PRINT_ROOT_ID)?.remove();
  const wanted = recordsForScope(state, scope);
  if (wanted.length === 0) return { status: 'error', message: '인쇄할 학생이 없습니다.' };
  if (!printable(wanted)) return { status: 'error', message: tooManyToPrint(wanted.length) };
  const root = el('div');
  root.id = PRINT_ROOT_ID;
  const count = buildSheets(state, scope, root, { settleLater: true });
  document.body.appendChild(root);
  onProgress(`답안지를 준비하는 중입니다 (0 / ${count}장)…`);
  await imagesReady(root, (done, all) => onProgress(`답안지를 준비하는 중입니다 (${done} / ${all}장)…`));
  await compactImages(root, (done, all) => onProgress(`인쇄할 쪽을 만드는 중입니다 (${done} / ${all}장)…`));
  const outcome = await printPrepared({ onStarted: () => onProgress(`${count}장을 인쇄하는 중입니다…`) });
  return { ...outcome, count };
}

// A print started by the browser itself (Ctrl+P in a plain browser) rather
// than a print button: build the sheets of `scope` on the spot, so the paper
// never comes out blank or holding an earlier printout.
export function preparePrintOnDemand(getState, getScope) {
  window.addEventListener('beforeprint', () => {
    const root = document.getElementById(PRINT_ROOT_ID);
    if (root?.dataset.fresh === 'true') return;
    root?.remove();
    const fresh = el('div');
    fresh.id = PRINT_ROOT_ID;
    const records = recordsForScope(getState(), getScope());
    // Too many for one printout: the paper says why instead.
    if (!printable(records)) fresh.append(el('p.qf-print-notice', {}, tooManyToPrint(records.length)));
    else buildSheets(getState(), getScope(), fresh);
    document.body.appendChild(fresh);
  });
  window.addEventListener('afterprint', () => {
    const root = document.getElementById(PRINT_ROOT_ID);
    if (root) delete root.dataset.fresh;
  });
}

// ---------------------------------------------------------------------------
// The printout of one rubric check (기준 점검)

const percent = (v) => (v === null || v === undefined ? '—' : `${formatNumber(Math.round(v * 10) / 10)}%`);
const points = (v) => (typeof v === 'number' ? `${formatNumber(v)}점` : String(v ?? '—'));

// One page: the last round's figures, its sample with the students named and
// both scores, the disagreements with the model's reason, and the rubric that
// round was graded with. Null while the question has no round.
export function buildCheckPrintout(state, questionId) {
  const question = state.questions.find((q) => q.id === questionId);
  const record = state.calibration?.[questionId];
  const round = record?.rounds?.[record.rounds.length - 1];
  if (!question || !round) return null;
  const roundNo = record.rounds.length;
  const figures = round.figures || {};
  const sheet = el('section.qf-check-sheet');
  sheet.dataset.questionId = questionId;
  sheet.append(
    el('h1', {}, `채점 기준 점검 결과 · ${question.name} · ${roundNo}회차`),
    el('p.qf-check-when', {}, `점검: ${new Date(round.at).toLocaleString('ko-KR')} · 출력: ${new Date().toLocaleString('ko-KR')}`),
    el('dl.qf-check-figures', {},
      ...[['정확 일치', percent(figures.exact)], ['±1점 이내', percent(figures.within1)],
        ['평균 차이', typeof figures.meanAbsDiff === 'number' ? `${formatNumber(Math.round(figures.meanAbsDiff * 100) / 100)}점` : '—'],
        ['비교한 답안', `${figures.n ?? 0}개${figures.unscored ? ` (AI 점수 없음 ${figures.unscored}개)` : ''}`]]
        .map(([name, value]) => el('div', {}, el('dt', {}, name), el('dd', {}, value)))));

  const rows = record.sample.map((pageId, i) => {
    const teacher = record.teacher?.[pageId];
    const model = round.results?.[pageId]?.score;
    return { i, pageId, who: studentLabel(state, pageId), teacher, model, same: teacher === model };
  });
  sheet.append(el('h2', {}, `표본 ${rows.length}개`),
    el('table.qf-check-table.qf-check-sample', {},
      el('thead', {}, el('tr', {}, ...['표본', '학생', '선생님', 'AI', '일치'].map((h) => el('th', {}, h)))),
      el('tbody', {}, ...rows.map((r) => el('tr', { dataset: { page: r.pageId } },
        el('td', {}, String(r.i + 1)), el('td', {}, r.who), el('td', {}, points(r.teacher)), el('td', {}, points(r.model)),
        el('td', {}, r.same ? '○' : '✕'))))));

  const differing = rows.filter((r) => !r.same);
  sheet.append(el('h2', {}, `점수가 다른 답안 ${differing.length}개`));
  if (differing.length === 0) sheet.append(el('p', {}, '모든 표본에서 선생님 점수와 AI 점수가 같습니다.'));
  else {
    sheet.append(el('table.qf-check-table.qf-check-diffs', {},
      el('thead', {}, el('tr', {}, ...['학생', '선생님', 'AI', 'AI 채점 이유'].map((h) => el('th', {}, h)))),
      el('tbody', {}, ...differing.map((r) => el('tr', { dataset: { page: r.pageId } },
        el('td', {}, r.who), el('td', {}, points(r.teacher)), el('td', {}, points(r.model)),
        el('td.qf-check-reason', {}, round.results?.[r.pageId]?.reason || '—'))))));
  }

  const rubric = round.rubric || {};
  sheet.append(el('h2', {}, `${roundNo}회차 채점 기준 (배점 ${points(Number(rubric.max_score))})`),
    el('p.qf-check-model', {}, el('b', {}, '모범 답안: '), rubric.model || '—'),
    el('ol.qf-check-rules', {}, ...(rubric.rules || []).map((rule) => el('li', {}, rule))));
  return sheet;
}

// Prints the check of one question on its own page; resolves like
// printPrepared, or {status: 'error', message} while there is no round.
export async function printCheck(state, questionId, { onStarted } = {}) {
  const sheet = buildCheckPrintout(state, questionId);
  if (!sheet) return { status: 'error', message: '아직 점검 회차가 없습니다. 표본을 채점하고 "AI 채점 시작"을 누른 뒤 인쇄하세요.' };
  document.getElementById(PRINT_ROOT_ID)?.remove();
  const root = el('div');
  root.id = PRINT_ROOT_ID;
  root.append(sheet);
  document.body.appendChild(root);
  return printPrepared({ onStarted });
}
