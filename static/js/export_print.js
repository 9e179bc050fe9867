// The two ways results leave the program: the workbook (rows posted to
// "/api/export_excel", the reply saved under the server's file name) and the
// marked answer sheets (one printed page per student).
import { exportRows, studentRecords, studentTitle, formatNumber, WORKBOOK_NAME } from './scoring.js';
import * as api from './api.js';
import { el, downloadBlob } from './ui.js';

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

// Posts the result rows and saves the workbook. Resolves to
// {ok: true, filename} or {ok: false, message} with a Korean message.
export async function exportWorkbook(state) {
  const rows = exportRows(state);
  if (rows.length === 0) return { ok: false, message: '내보낼 채점 데이터가 없습니다. 먼저 답안지를 불러오세요.' };
  let reply;
  try {
    reply = await api.exportExcel(rows);
  } catch (error) {
    return { ok: false, message: error.message };
  }
  const filename = attachmentName(reply.disposition);
  downloadBlob(reply.blob, filename);
  return { ok: true, filename, rows: rows.length };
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

const MARK_IMAGES = {
  circle: '/static/images/circle.png',
  triangle: '/static/images/triangle.png',
  slash: '/static/images/slash.png',
};

// The most sheets one printout takes. Each sheet holds a full-resolution
// page; a thousand at once kept the browser busy for minutes and took several
// gigabytes, while a hundred print in seconds. Larger scopes go in batches.
export const PRINT_BATCH = 100;

export function tooManyToPrint(count) {
  return `한 번에 인쇄할 수 있는 답안지는 ${PRINT_BATCH}장까지입니다. 답안지 ${count}장을 한꺼번에 인쇄하면 `
    + '쪽마다 원본 크기의 이미지를 담느라 프로그램이 몇 분 동안 멈추고 메모리를 수 GB 씁니다. '
    + `인쇄 범위에서 학급이나 ${PRINT_BATCH}명씩 나눈 묶음을 골라 차례로 인쇄하세요.`;
}

// Which students a print scope takes: "all", "class:<name>", "page:<id>" or
// "batch:<k>" (the k-th run of PRINT_BATCH students, counted from 0).
export function recordsForScope(state, scope, records = studentRecords(state)) {
  if (!scope || scope === 'all') return records;
  if (scope.startsWith('class:')) return records.filter((r) => r.cls === scope.slice(6));
  if (scope.startsWith('page:')) return records.filter((r) => r.pageId === scope.slice(5));
  if (scope.startsWith('batch:')) {
    const k = Number(scope.slice(6));
    return Number.isInteger(k) && k >= 0 ? records.slice(k * PRINT_BATCH, (k + 1) * PRINT_BATCH) : [];
  }
  return records;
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
  for (const mark of frame.querySelectorAll('.qf-mark')) {
    const size = Number(mark.dataset.size) * heightMm;
    mark.style.fontSize = `${Math.max(3.2, size * 0.42)}mm`;
  }
}

// One student's sheet: header with who and the total, the page image with a
// mark and the score at every question's answer region.
export function buildSheet(state, record) {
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
  image.src = `/static/uploads/${encodeURIComponent(record.filename)}`;
  frame.appendChild(image);

  const offset = state.offsets?.[record.pageId] || {};
  const dx = Number(offset.dx) || 0;
  const dy = Number(offset.dy) || 0;
  for (const answer of record.answers) {
    const region = answer.question.region;
    if (!region) continue;
    const mark = el('div.qf-mark');
    mark.dataset.questionId = answer.question.id;
    mark.dataset.mark = answer.mark || 'none';
    // The mark sits at the left of the answer, centred on it vertically,
    // as tall as the region within sensible bounds (fractions of the page).
    const size = Math.min(0.12, Math.max(0.04, (Number(region.h) || 0) * 1.2));
    mark.dataset.size = String(size);
    mark.style.left = `${((Number(region.x) || 0) + dx + 0.01) * 100}%`;
    mark.style.top = `${((Number(region.y) || 0) + dy + (Number(region.h) || 0) / 2) * 100}%`;
    mark.style.height = `${size * 100}%`;
    if (answer.mark) {
      const glyph = el('img.qf-mark-glyph');
      glyph.src = MARK_IMAGES[answer.mark];
      glyph.alt = '';
      mark.appendChild(glyph);
    }
    const label = el(`span.qf-mark-score${answer.mark ? '' : '.qf-mark-pending'}`, {}, scoreText(answer));
    mark.appendChild(label);
    frame.appendChild(mark);
  }
  body.appendChild(frame);
  sheet.appendChild(body);

  layoutFrame(frame, A4_RATIO);
  const fit = () => { if (image.naturalWidth && image.naturalHeight) layoutFrame(frame, image.naturalWidth / image.naturalHeight); };
  if (image.complete) fit(); else image.addEventListener('load', fit, { once: true });
  return sheet;
}

export function buildSheets(state, scope, target) {
  const records = recordsForScope(state, scope);
  target.replaceChildren(...records.map((record) => buildSheet(state, record)));
  return records.length;
}

// Waits until every image under `root` has loaded (or failed), so that the
// printout never catches a sheet without its page.
async function imagesReady(root) {
  const images = [...root.querySelectorAll('img')];
  await Promise.all(images.map((img) => (img.complete
    ? Promise.resolve()
    : new Promise((resolve) => {
      img.addEventListener('load', resolve, { once: true });
      img.addEventListener('error', resolve, { once: true });
    }))));
}

export const PRINT_ROOT_ID = 'qf-print-root';

// Prints the marked sheets of a scope, one student per sheet of paper. The
// sheets go into a container of their own directly under <body>; the print
// style sheet hides everything else and the screen style hides it. It stays
// until the next print: the desktop window may render the printout after
// print() has returned.
export async function printSheets(state, scope) {
  document.getElementById(PRINT_ROOT_ID)?.remove();
  const wanted = recordsForScope(state, scope).length;
  if (wanted === 0) return { ok: false, message: '인쇄할 학생이 없습니다.' };
  if (wanted > PRINT_BATCH) return { ok: false, message: tooManyToPrint(wanted) };
  const root = el('div');
  root.id = PRINT_ROOT_ID;
  const count = buildSheets(state, scope, root);
  document.body.appendChild(root);
  await imagesReady(root);
  for (const sheet of root.querySelectorAll('.qf-sheet')) {
    const image = sheet.querySelector('.qf-sheet-page');
    if (image.naturalWidth) layoutFrame(sheet.querySelector('.qf-sheet-frame'), image.naturalWidth / image.naturalHeight);
  }
  root.dataset.fresh = 'true';
  window.print();
  return { ok: true, count };
}

// A print started by the browser itself (Ctrl+P) rather than the print
// button: build the sheets of `scope` on the spot, so the paper never comes
// out blank or holding an earlier printout.
export function preparePrintOnDemand(getState, getScope) {
  window.addEventListener('beforeprint', () => {
    const root = document.getElementById(PRINT_ROOT_ID);
    if (root?.dataset.fresh === 'true') return;
    root?.remove();
    const fresh = el('div');
    fresh.id = PRINT_ROOT_ID;
    const count = recordsForScope(getState(), getScope()).length;
    // Too many for one printout: the paper says why instead.
    if (count > PRINT_BATCH) fresh.append(el('p.qf-print-notice', {}, tooManyToPrint(count)));
    else buildSheets(getState(), getScope(), fresh);
    document.body.appendChild(fresh);
  });
  window.addEventListener('afterprint', () => {
    const root = document.getElementById(PRINT_ROOT_ID);
    if (root) delete root.dataset.fresh;
  });
}
