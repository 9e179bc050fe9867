// Parts of the answer review: the crop that zooms to full resolution, the
// student's whole page with the region outlined, what a result that was not
// read means, and the answer's earlier results.
import { el } from './ui.js';
import { pageUrl, placedRegion } from './crop.js';
import { resultKind, failureText, earlierResults, isOutdated } from './outcomes.js';
import { clockText } from './pace.js';

const ZOOM_STEP = 1.25;

// The crop at full resolution (a canvas from `cropCanvas`), shown fitted to
// the pane; a click toggles between fitted and actual pixels, the wheel zooms
// in between.
export function cropViewer(canvas) {
  canvas.className = 'crop-canvas';
  const box = el('div.detail-crop.zoomable', { title: '누르거나 휠을 굴려 확대 (원래 해상도까지)' }, canvas);
  const label = el('span', { id: 'crop-zoom-label' }, '맞춤');
  let zoom = null; // null: fitted; else CSS pixels per image pixel
  const fitted = () => Math.min(1, (box.clientWidth || canvas.width) / canvas.width);
  const apply = () => {
    box.classList.toggle('zoomed', zoom !== null);
    canvas.style.width = zoom === null ? '' : `${Math.round(canvas.width * zoom)}px`;
    label.textContent = zoom === null ? '맞춤' : `${Math.round(zoom * 100)}%`;
  };
  const setZoom = (next, anchor) => {
    const before = zoom ?? fitted();
    const value = Math.min(1, Math.max(fitted(), next));
    zoom = value <= fitted() + 1e-6 ? null : value;
    apply();
    // Keep the point under the pointer in place.
    if (anchor && zoom !== null) {
      const ratio = zoom / before;
      box.scrollLeft = (box.scrollLeft + anchor.x) * ratio - anchor.x;
      box.scrollTop = (box.scrollTop + anchor.y) * ratio - anchor.y;
    }
  };
  box.addEventListener('click', (e) => {
    const rect = box.getBoundingClientRect();
    setZoom(zoom === null ? 1 : 0, { x: e.clientX - rect.left, y: e.clientY - rect.top });
  });
  box.addEventListener('wheel', (e) => {
    const rect = box.getBoundingClientRect();
    const current = zoom ?? fitted();
    const next = e.deltaY < 0 ? current * ZOOM_STEP : current / ZOOM_STEP;
    // At either end the wheel goes back to scrolling the pane.
    if ((e.deltaY < 0 && current >= 1) || (e.deltaY > 0 && zoom === null)) return;
    e.preventDefault();
    setZoom(next, { x: e.clientX - rect.left, y: e.clientY - rect.top });
  }, { passive: false });
  const tools = el('div.crop-tools', {}, el('span', {}, '잘린 답안 · ', label),
    el('span', {}, `${canvas.width} × ${canvas.height}px`));
  return { box, tools, canvas };
}

// The student's whole page with this question's region outlined.
export function pageView(filename, region, offset) {
  const r = placedRegion(region, offset);
  const outline = el('div.page-region', {
    style: { left: `${r.x * 100}%`, top: `${r.y * 100}%`, width: `${r.w * 100}%`, height: `${r.h * 100}%` },
  });
  const img = el('img', { src: pageUrl(filename), alt: '학생의 답안지 전체', decoding: 'async' });
  const frame = el('div', { style: { position: 'relative' } }, img, outline);
  const view = el('div.page-view', { id: 'page-view', 'aria-label': '답안지 전체' }, frame);
  img.addEventListener('load', () => {
    view.scrollTop = Math.max(0, r.y * frame.clientHeight - 60);
  });
  return view;
}

// What the teacher reads instead of a transcript when the answer was not read.
export function notReadBox(result, onRegrade, disabled) {
  const raw = String(result?.ocr_text || '');
  const formatMismatch = result?.reason === 'AI 판독 서식 불일치 (수동 검토 요망)';
  return el('div.not-read', { id: 'detail-not-read', role: 'note' },
    el('b', {}, '답안을 읽지 못했습니다'),
    el('span', {}, `${failureText(result)} 학생이 쓴 내용은 아직 판독되지 않았습니다.`),
    formatMismatch && raw ? el('span.raw', {}, `AI 응답 앞부분: ${raw}`) : null,
    el('button.btn.small.primary', { type: 'button', id: 'btn-regrade-failed', disabled, onclick: onRegrade }, '다시 채점'));
}

function scoreLabel(result) {
  const kind = resultKind(result);
  if (kind === 'ok') return `${result.score}점`;
  if (kind === 'failed') return '미판독';
  return String(result?.score ?? '–');
}

function summaryText(result) {
  const kind = resultKind(result);
  if (kind === 'failed') return failureText(result);
  if (kind === 'error') return String(result.reason || '');
  return String(result.ocr_text || result.reason || '');
}

// The answer's current and earlier results; an earlier usable one can be made current.
export function historyList(state, pageId, question, onRestore) {
  const current = state.results[pageId]?.[question.id];
  const earlier = earlierResults(state, pageId, question.id);
  if (!earlier.length) return null;
  const row = (result, isCurrent, index) => el(`li${isCurrent ? '.current' : ''}`, {},
    el('span.h-score', {}, scoreLabel(result)),
    el('span.h-text', { title: summaryText(result) },
      [result.graded_at ? clockText(result.graded_at) : '', isOutdated(result, question) ? '이전 기준' : '', summaryText(result)]
        .filter(Boolean).join(' · ')),
    isCurrent ? el('span.hint', {}, '현재')
      : (resultKind(result) === 'ok' || resultKind(result) === 'hold')
        ? el('button.btn.small', { type: 'button', onclick: () => onRestore(index), 'aria-label': `${scoreLabel(result)} 결과로 되돌리기` }, '되돌리기')
        : el('span.hint', {}, '실패'));
  return el('div.detail-section', { id: 'detail-history' },
    el('div.section-label', {}, `이전 결과 (${earlier.length})`),
    el('ul.history-list', {}, current ? row(current, true) : null, ...earlier.map((e) => row(e.result, false, e.index))));
}
