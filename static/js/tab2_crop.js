// "답안 영역": the PDF upload, the page thumbnails, one answer region per
// question drawn on a page, per-page nudges for shifted scans, a preview of
// every page's crop, and the assignment of students to pages.
import * as api from './api.js';
import * as grading from './grading.js';
import { studentLabel } from './state.js';
import { el, clear, confirmDialog, toast, frameThrottle } from './ui.js';
import { paintPage, paintThumb, releaseThumb, cropImage, placedRegion } from './crop.js';
import { mountStudents, NAME_AREA_ID, NAME_AREA_LABEL } from './students.js';

const NUDGE = 0.004;   // one press of a nudge button, relative to the page
const MIN_SIZE = 0.01;

let store;
let root;
let view = 'regions';          // 'regions' | 'preview' | 'students'
let currentPageId = null;
let activeQuestionId = null;   // the question a new rectangle is drawn for
let previewQuestionId = null;
let nameAreaPicked = false;    // the teacher chose the name area to draw
let zoom = 1;
let uploading = false;

const S = () => store.state;
const pageById = (id) => S().pages.find((p) => String(p.id) === String(id));

// ---------------------------------------------------------------- upload

async function upload(file) {
  if (uploading) return;
  if (grading.isActive()) { toast('채점 중에는 새 PDF를 올릴 수 없습니다. 채점이 끝나거나 취소한 뒤에 올리세요.', 'error'); return; }
  if (!/\.pdf$/i.test(file.name)) { toast('PDF 파일만 올릴 수 있습니다.', 'error'); return; }
  const state = S();
  const graded = Object.keys(state.results).length;
  if (state.pages.length) {
    const ok = await confirmDialog(
      graded ? '새 PDF를 올리면 지금의 답안지와 채점 결과, 학생 배정이 새 파일로 바뀝니다 (같은 파일이면 그대로 유지됩니다). 계속하시겠습니까?'
        : '지금의 답안지를 새 PDF로 바꾸시겠습니까?', { ok: '바꾸기' });
    if (!ok) return;
  }
  uploading = true;
  const button = root.querySelector('#btn-upload');
  button.disabled = true;
  const bar = root.querySelector('.upload-progress');
  const fill = bar.querySelector('.progress-fill');
  const label = bar.querySelector('.progress-label');
  bar.hidden = false;
  const setProgress = ({ phase, done, total }) => {
    const known = total > 0;
    bar.classList.toggle('indeterminate', !known);
    fill.style.width = known ? `${Math.min(100, (done / total) * 100)}%` : '';
    if (phase === 'send') label.textContent = known ? `파일 보내는 중… ${Math.round((done / total) * 100)}%` : '파일 보내는 중…';
    else label.textContent = known ? `쪽 이미지 만드는 중… ${done} / ${total}쪽` : '쪽 이미지 만드는 중…';
  };
  setProgress({ phase: 'send', done: 0, total: file.size });
  try {
    const files = await api.uploadPdf(file, setProgress);
    if (!files.length) { toast('PDF에 쪽이 없습니다.', 'error'); return; }
    const pages = files.map((f) => ({ id: f.id, filename: f.filename }));
    const same = pages.length === state.pages.length && pages.every((p, i) => p.filename === state.pages[i].filename);
    store.update((s) => {
      s.pages = pages;
      if (!same) { s.students = {}; s.offsets = {}; s.results = {}; s.overrides = {}; }
    }, 'pages');
    currentPageId = pages[0].id;
    toast(`${file.name}: ${pages.length}쪽을 불러왔습니다.`);
    render();
  } catch (error) {
    toast(error.message, 'error');
  } finally {
    uploading = false;
    bar.hidden = true;
    button.disabled = false;
  }
}

function uploadControls() {
  const input = el('input', { type: 'file', accept: '.pdf,application/pdf', hidden: true, id: 'pdf-input',
    onchange: (e) => { const f = e.target.files[0]; e.target.value = ''; if (f) upload(f); } });
  return el('div.upload-box', {},
    el('button.btn.primary', { type: 'button', id: 'btn-upload', onclick: () => input.click() }, 'PDF 올리기'),
    el('span.hint', {}, '또는 PDF 파일을 이 화면에 끌어다 놓으세요.'),
    input,
    el('div.upload-progress', { hidden: true, role: 'status' },
      el('div.progress', {}, el('div.progress-fill')), el('span.progress-label')));
}

function enableDrop(panel) {
  let depth = 0;
  const hasFiles = (e) => [...(e.dataTransfer?.types || [])].includes('Files');
  panel.addEventListener('dragenter', (e) => { if (!hasFiles(e)) return; depth += 1; panel.classList.add('drop-target'); });
  panel.addEventListener('dragleave', () => { depth = Math.max(0, depth - 1); if (!depth) panel.classList.remove('drop-target'); });
  panel.addEventListener('dragover', (e) => { if (hasFiles(e)) { e.preventDefault(); e.dataTransfer.dropEffect = 'copy'; } });
  panel.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    panel.classList.remove('drop-target');
    const file = [...e.dataTransfer.files].find((f) => /\.pdf$/i.test(f.name)) || e.dataTransfer.files[0];
    if (file) upload(file);
  });
}

// ---------------------------------------------------------------- thumbnails

function offsetBadge(pageId) {
  const o = S().offsets[pageId];
  return o && (o.dx || o.dy) ? el('span.badge.badge-info', { title: '위치 보정됨' }, '보정') : null;
}

function thumbButton(page) {
  const current = String(page.id) === String(currentPageId);
  // Its image comes when it nears the view (see `watchThumbs`).
  const image = el('canvas.thumb-image', { width: 0, height: 0, 'aria-hidden': 'true', dataset: { file: page.filename } });
  return el(`button.thumb${current ? '.current' : ''}`, {
    type: 'button', dataset: { page: page.id }, 'aria-current': current ? 'true' : 'false',
    'aria-label': `${page.id}쪽 ${studentLabel(S(), page.id)}`,
    onclick: () => selectPage(page.id),
  },
  image,
  el('span.thumb-label', {}, el('b', {}, `${page.id}`), ' ', S().students[page.id]?.name || ''),
  offsetBadge(page.id));
}

// A thousand decoded thumbnails would stay in memory after one scroll down
// the strip: only those within a few screens of the view hold their pixels.
let thumbWatch = null;
function watchThumbs(list) {
  thumbWatch?.disconnect();
  thumbWatch = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      const canvas = entry.target.querySelector('.thumb-image');
      if (!entry.isIntersecting) releaseThumb(canvas);
      else if (!canvas.dataset.wanted) paintThumb(canvas.dataset.file, canvas);
    }
  }, { root: list, rootMargin: '1500px 0px' });
  for (const thumb of list.children) thumbWatch.observe(thumb);
}

function renderThumbs(list) {
  clear(list);
  list.append(...S().pages.map(thumbButton));
  watchThumbs(list);
  list.querySelector('.thumb.current')?.scrollIntoView({ block: 'nearest' });
}

// One thumbnail changed (a nudge): only its badge is redrawn.
function refreshThumbBadge(pageId) {
  const thumb = root.querySelector(`.thumb[data-page="${CSS.escape(String(pageId))}"]`);
  if (!thumb) return;
  thumb.querySelector('.badge')?.remove();
  const badge = offsetBadge(pageId);
  if (badge) thumb.append(badge);
}

// Another page shown in the region editor: the strip keeps its nodes and its
// scroll position; only the marks, the stage and the side panel follow.
function selectPage(pageId, { focus = false } = {}) {
  if (!pageById(pageId)) return;
  const list = root.querySelector('.thumbs');
  if (!list || view !== 'regions') { currentPageId = pageId; render(); return; }
  const before = list.querySelector('.thumb.current');
  if (before) { before.classList.remove('current'); before.setAttribute('aria-current', 'false'); }
  currentPageId = pageId;
  const now = list.querySelector(`.thumb[data-page="${CSS.escape(String(pageId))}"]`);
  if (now) {
    now.classList.add('current');
    now.setAttribute('aria-current', 'true');
    now.scrollIntoView({ block: 'nearest' });
    if (focus) now.focus();
  }
  const canvas = root.querySelector('.page-img');
  canvas.setAttribute('aria-label', `${pageId}쪽`);
  paintPage(pageById(pageId).filename, canvas);
  root.querySelector('.stage-title').textContent = stageTitle();
  redrawStage();
}

const stageTitle = () => `${currentPageId}쪽 · ${studentLabel(S(), currentPageId, '학생 미지정')}`;

// ---------------------------------------------------------------- region editor

function questionColor(index) {
  const hues = [212, 142, 28, 280, 350, 180, 48, 250, 100, 320];
  return `hsl(${hues[index % hues.length]} 70% 42%)`;
}

// Every box drawn on the page: one per question, and the name area that the
// student assignment shows for each page.
function regionItems() {
  const items = S().questions.map((q, index) => ({ id: q.id, name: q.name, region: q.region, color: questionColor(index) }));
  items.push({ id: NAME_AREA_ID, name: NAME_AREA_LABEL, region: S().name_region || null, color: 'hsl(0 0% 38%)', isName: true });
  return items;
}
const itemById = (id) => regionItems().find((item) => item.id === id);

function setRegion(id, region) {
  if (id === NAME_AREA_ID) {
    store.update((s) => { if (region) s.name_region = region; else delete s.name_region; }, 'name_region');
    return;
  }
  store.update((s) => {
    const q = s.questions.find((qq) => qq.id === id);
    if (q) q.region = region;
  }, 'regions');
}

// A deletion can be taken back, by the notice's button or by Ctrl+Z like
// every other action: a stray Backspace must not cost a box.
function deleteRegion(id) {
  const item = itemById(id);
  if (!item?.region) return;
  const before = item.region;
  const label = `${item.name} ${item.isName ? '' : '답안 '}영역 삭제`;
  setRegion(id, null);
  store.record(label, (s) => {
    if (id === NAME_AREA_ID) { if (!s.name_region) s.name_region = before; return; }
    const again = s.questions.find((qq) => qq.id === id);
    if (again && !again.region) again.region = before;
  }, id === NAME_AREA_ID ? 'name_region' : 'regions');
  redrawStage();
  const note = toast(`${item.name} 영역을 지웠습니다. Ctrl+Z 로 되돌릴 수 있습니다.`, 'info', 8000);
  note.insertBefore(el('button.btn.small.toast-action', {
    type: 'button',
    onclick: () => {
      note.remove();
      if (store.undoLabel === label) {
        store.undo();
        document.dispatchEvent(new CustomEvent('quillfen:undone', { detail: label }));
      } else if (itemById(id) && !itemById(id).region) {
        setRegion(id, before);
        redrawStage(id);
      }
    },
  }, '되돌리기'), note.lastChild);
}

// Screen rectangle (relative to the shown page) → stored region, undoing this page's nudge.
function toRegion(r, offset) {
  const dx = offset?.dx || 0;
  const dy = offset?.dy || 0;
  return { x: r.x - dx, y: r.y - dy, w: r.w, h: r.h };
}

function clampRect(r) {
  const w = Math.min(1, Math.max(MIN_SIZE, r.w));
  const h = Math.min(1, Math.max(MIN_SIZE, r.h));
  return { x: Math.min(1 - w, Math.max(0, r.x)), y: Math.min(1 - h, Math.max(0, r.y)), w, h };
}

function renderBoxes(overlay) {
  clear(overlay);
  const offset = S().offsets[currentPageId];
  regionItems().forEach((q) => {
    if (!q.region) return;
    const r = placedRegion(q.region, offset);
    const box = el(`div.region${q.id === activeQuestionId ? '.active' : ''}${q.isName ? '.name-area' : ''}`, {
      tabIndex: 0, role: 'button', dataset: { qid: q.id },
      'aria-label': `${q.name} ${q.isName ? '' : '답안 '}영역. 화살표로 이동, Shift+화살표로 크기 조절, Delete로 삭제`,
      style: { left: `${r.x * 100}%`, top: `${r.y * 100}%`, width: `${r.w * 100}%`, height: `${r.h * 100}%`, '--c': q.color },
    }, el('span.region-label', {}, q.name));
    for (const corner of ['nw', 'ne', 'sw', 'se']) box.append(el(`span.handle.h-${corner}`, { dataset: { corner } }));
    box.addEventListener('keydown', (e) => regionKey(e, q));
    box.addEventListener('focus', () => { if (activeQuestionId !== q.id) { activeQuestionId = q.id; nameAreaPicked = !!q.isName; refreshQuestionPanel(); markActive(overlay); } });
    overlay.append(box);
  });
}

function markActive(overlay) {
  for (const box of overlay.querySelectorAll('.region')) box.classList.toggle('active', box.dataset.qid === activeQuestionId);
}

function regionKey(e, q) {
  const step = e.altKey ? 0.001 : 0.004;
  const d = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[e.key];
  if (d) {
    e.preventDefault();
    const r = { ...q.region };
    if (e.shiftKey) { r.w += d[0]; r.h += d[1]; } else { r.x += d[0]; r.y += d[1]; }
    setRegion(q.id, clampRect(r));
    redrawStage(q.id);
  } else if (e.key === 'Delete' || e.key === 'Backspace') {
    e.preventDefault();
    deleteRegion(q.id);
  }
}

function redrawStage(focusQid) {
  const overlay = root.querySelector('.overlay');
  if (!overlay) return;
  renderBoxes(overlay);
  refreshQuestionPanel();
  if (focusQid) overlay.querySelector(`.region[data-qid="${focusQid}"]`)?.focus();
}

function attachPointer(overlay) {
  let drag = null;
  const rel = (e) => {
    const b = overlay.getBoundingClientRect();
    return { x: (e.clientX - b.left) / b.width, y: (e.clientY - b.top) / b.height };
  };
  const draw = frameThrottle(() => { if (drag) paintDrag(); });
  const paintDrag = () => {
    const box = overlay.querySelector(`.region[data-qid="${drag.qid}"]`);
    const r = drag.rect;
    if (box) Object.assign(box.style, { left: `${r.x * 100}%`, top: `${r.y * 100}%`, width: `${r.w * 100}%`, height: `${r.h * 100}%` });
  };
  overlay.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    const p = rel(e);
    const boxEl = e.target.closest('.region');
    const offset = S().offsets[currentPageId];
    if (boxEl) {
      const q = itemById(boxEl.dataset.qid);
      activeQuestionId = q.id;
      nameAreaPicked = !!q.isName;
      const start = placedRegion(q.region, offset);
      drag = { qid: q.id, mode: e.target.dataset.corner || 'move', origin: p, start, rect: { ...start } };
      markActive(overlay);
      refreshQuestionPanel();
    } else {
      if (!activeQuestionId) {
        toast('오른쪽 목록에서 영역을 그릴 문항을 먼저 고르세요.', 'error');
        return;
      }
      const rect = { x: p.x, y: p.y, w: 0, h: 0 };
      drag = { qid: activeQuestionId, mode: 'draw', origin: p, start: rect, rect };
      const q = itemById(activeQuestionId);
      if (!overlay.querySelector(`.region[data-qid="${q.id}"]`)) {
        overlay.append(el('div.region.active', { dataset: { qid: q.id }, style: { '--c': q.color } }, el('span.region-label', {}, q.name)));
      }
    }
    overlay.setPointerCapture(e.pointerId);
    e.preventDefault();
  });
  overlay.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const p = rel(e);
    const dx = p.x - drag.origin.x;
    const dy = p.y - drag.origin.y;
    const s = drag.start;
    let r;
    if (drag.mode === 'move') r = { x: s.x + dx, y: s.y + dy, w: s.w, h: s.h };
    else if (drag.mode === 'draw') {
      const x1 = Math.min(1, Math.max(0, p.x));
      const y1 = Math.min(1, Math.max(0, p.y));
      r = { x: Math.min(s.x, x1), y: Math.min(s.y, y1), w: Math.abs(x1 - s.x), h: Math.abs(y1 - s.y) };
    } else {
      let x0 = s.x; let y0 = s.y; let x1 = s.x + s.w; let y1 = s.y + s.h;
      if (drag.mode.includes('w')) x0 += dx; else x1 += dx;
      if (drag.mode.includes('n')) y0 += dy; else y1 += dy;
      r = { x: Math.min(x0, x1), y: Math.min(y0, y1), w: Math.abs(x1 - x0), h: Math.abs(y1 - y0) };
    }
    drag.rect = drag.mode === 'draw' ? r : clampRect(r);
    draw();
  });
  const finish = () => {
    if (!drag) return;
    const { qid, rect, mode } = drag;
    drag = null;
    if (mode === 'draw' && (rect.w < MIN_SIZE || rect.h < MIN_SIZE)) { redrawStage(); return; }
    setRegion(qid, toRegion(clampRect(rect), S().offsets[currentPageId]));
    // After drawing one, move on to the next question still without a region.
    if (mode === 'draw') {
      const next = S().questions.find((q) => !q.region);
      if (next) activeQuestionId = next.id;
      if (qid === NAME_AREA_ID) nameAreaPicked = !next;
    }
    redrawStage();
  };
  overlay.addEventListener('pointerup', finish);
  overlay.addEventListener('pointercancel', finish);
}

function nudge(pageId, dx, dy) {
  store.update((s) => {
    const o = s.offsets[pageId] || { dx: 0, dy: 0 };
    const next = { dx: +(o.dx + dx).toFixed(4), dy: +(o.dy + dy).toFixed(4) };
    if (!next.dx && !next.dy) delete s.offsets[pageId]; else s.offsets[pageId] = next;
  }, 'offsets');
}

function nudgeButtons(pageId, after) {
  const b = (label, aria, dx, dy) => el('button.icon-btn.nudge', { type: 'button', 'aria-label': aria, title: aria, onclick: () => { nudge(pageId, dx, dy); after(); } }, label);
  return el('div.nudge-pad', { role: 'group', 'aria-label': `${pageId}쪽 위치 보정` },
    b('↑', '위로 보정', 0, -NUDGE), b('←', '왼쪽으로 보정', -NUDGE, 0), b('→', '오른쪽으로 보정', NUDGE, 0), b('↓', '아래로 보정', 0, NUDGE),
    el('button.btn.small', { type: 'button', onclick: () => { const o = S().offsets[pageId]; if (o) nudge(pageId, -o.dx, -o.dy); after(); } }, '초기화'));
}

let questionPanel = null;
function refreshQuestionPanel() {
  if (!questionPanel) return;
  clear(questionPanel);
  questionPanel.append(el('h3', {}, '문항별 영역'));
  if (!S().questions.length) {
    questionPanel.append(el('p.hint', {}, '먼저 "채점 기준" 탭에서 문항을 추가하세요.'));
  } else {
    questionPanel.append(el('p.hint', {}, '문항을 고른 뒤 쪽 위에서 끌어 사각형을 그립니다. 모든 쪽에 같은 위치가 적용됩니다.'));
  }
  const list = el('ul.region-q-list', { role: 'radiogroup', 'aria-label': '영역을 그릴 문항' });
  const nameList = el('ul.region-q-list.region-name-list', { role: 'radiogroup', 'aria-label': '학생 이름 칸' });
  regionItems().forEach((q) => {
    const on = q.id === activeQuestionId;
    (q.isName ? nameList : list).append(el(`li.${q.isName ? 'region-name' : 'region-q'}${on ? '.active' : ''}`, { title: q.isName ? '학년·반·번호·이름 칸. "학생 배정"에서 쪽마다 이 부분을 크게 보여 줍니다.' : undefined },
      el('button.region-q-pick', {
        type: 'button', role: 'radio', 'aria-checked': String(on), dataset: { qid: q.id },
        onclick: () => { activeQuestionId = q.id; nameAreaPicked = !!q.isName; redrawStage(); },
      }, el('span.swatch', { style: { background: q.color } }), q.name,
      el('span.region-state', {}, q.region ? '지정됨' : '미지정')),
      q.region
        ? el('button.icon-btn', { type: 'button', 'aria-label': `${q.name} 영역 삭제`, title: '영역 삭제', onclick: () => deleteRegion(q.id) }, '✕')
        // Without a mouse: a starting box that the arrow keys then move and size.
        : el('button.icon-btn', { type: 'button', 'aria-label': `${q.name} 영역 만들기 (키보드)`, title: '가운데에 영역 만들기', onclick: () => {
          activeQuestionId = q.id;
          setRegion(q.id, toRegion(q.isName ? { x: 0.1, y: 0.05, w: 0.8, h: 0.08 } : { x: 0.1, y: 0.4, w: 0.8, h: 0.15 }, S().offsets[currentPageId]));
          redrawStage(q.id);
        } }, '+')));
  });
  questionPanel.append(list, nameList);
  if (currentPageId !== null && S().pages.length) {
    const o = S().offsets[currentPageId];
    questionPanel.append(
      el('h3', {}, `${currentPageId}쪽 위치 보정`),
      el('p.hint', {}, '이 쪽만 스캔이 밀렸으면 영역 전체를 옮깁니다.'),
      nudgeButtons(currentPageId, () => { redrawStage(); refreshThumbBadge(currentPageId); }),
      el('p.hint.mono', {}, o ? `가로 ${(o.dx * 100).toFixed(1)}%, 세로 ${(o.dy * 100).toFixed(1)}%` : '보정 없음'));
  }
}

function renderRegionsView(body) {
  const thumbs = el('div.thumbs', { 'aria-label': '쪽 목록' });
  thumbs.addEventListener('keydown', (e) => {
    const delta = { ArrowDown: 1, ArrowUp: -1 }[e.key];
    if (!delta) return;
    e.preventDefault();
    const i = S().pages.findIndex((p) => String(p.id) === String(currentPageId));
    const next = S().pages[Math.min(S().pages.length - 1, Math.max(0, i + delta))];
    if (next) selectPage(next.id, { focus: true });
  });
  const overlay = el('div.overlay');
  const pageImage = el('canvas.page-img', { width: 0, height: 0, role: 'img', 'aria-label': `${currentPageId}쪽` });
  paintPage(pageById(currentPageId).filename, pageImage);
  const stage = el('div.stage', { style: { '--zoom': zoom } }, pageImage, overlay);
  questionPanel = el('aside.side-panel.region-panel');
  body.append(el('div.regions-layout', {},
    thumbs,
    el('div.stage-col', {},
      el('div.stage-tools', {},
        el('span.stage-title', {}, stageTitle()),
        el('div.stage-actions', {},
          el('label.inline', {}, '확대 ',
            el('select', { 'aria-label': '확대', onchange: (e) => { zoom = Number(e.target.value); stage.style.setProperty('--zoom', zoom); } },
              ...[1, 1.5, 2, 3].map((z) => el('option', { value: String(z), selected: z === zoom }, `${z * 100}%`)))),
          // Up here, where no notice at the bottom of the window can cover it.
          el('button.btn.primary', { type: 'button', id: 'btn-preview-crops', onclick: () => { view = 'preview'; render(); } }, '잘린 답안 미리보기 →'))),
      el('div.stage-wrap', {}, stage)),
    questionPanel));
  renderThumbs(thumbs);
  renderBoxes(overlay);
  attachPointer(overlay);
  refreshQuestionPanel();
}

// ---------------------------------------------------------------- preview

let previewObserver = null;
// Object URLs of the crops on screen, given back when the view is redrawn.
let previewUrls = [];
function releasePreview() {
  if (previewObserver) { previewObserver.disconnect(); previewObserver = null; }
  for (const url of previewUrls) URL.revokeObjectURL(url);
  previewUrls = [];
}

function renderPreviewView(body) {
  const qs = S().questions.filter((q) => q.region);
  if (!qs.length) {
    body.append(el('div.empty-state', {}, el('h3', {}, '미리 볼 영역이 없습니다'), el('p', {}, '"영역 지정"에서 문항마다 답안 영역을 그리세요.'),
      el('button.btn', { type: 'button', onclick: () => { view = 'regions'; render(); } }, '영역 지정으로')));
    return;
  }
  if (!qs.some((q) => q.id === previewQuestionId)) previewQuestionId = qs[0].id;
  const q = qs.find((qq) => qq.id === previewQuestionId);
  const grid = el('div.crop-grid');
  body.append(el('div.preview-tools', {},
    el('label.inline', {}, '문항 ', el('select', { id: 'preview-question', onchange: (e) => { previewQuestionId = e.target.value; render(); } },
      ...qs.map((qq) => el('option', { value: qq.id, selected: qq.id === q.id }, qq.name)))),
    el('span.hint', {}, '잘린 위치가 어긋난 쪽은 화살표로 그 쪽의 영역을 옮기세요.')), grid);
  previewObserver = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      previewObserver.unobserve(entry.target);
      paintCrop(entry.target, q);
    }
  }, { root: null, rootMargin: '200px' });
  for (const page of S().pages) {
    const holder = el('div.crop-holder', { dataset: { page: page.id } }, el('span.spinner', { 'aria-hidden': 'true' }));
    const caption = el('figcaption', {}, el('b', {}, `${page.id}쪽`), ' ', studentLabel(S(), page.id, '학생 미지정'), offsetBadge(page.id));
    const card = el('figure.crop-card', {},
      caption,
      holder,
      el('div.crop-actions', {},
        nudgeButtons(page.id, () => {
          paintCrop(holder, q);
          caption.querySelector('.badge')?.remove();
          const badge = offsetBadge(page.id);
          if (badge) caption.append(badge);
        }),
        el('button.btn.small.link', { type: 'button', onclick: () => { currentPageId = page.id; activeQuestionId = q.id; view = 'regions'; render(); } }, '쪽에서 보기')));
    grid.append(card);
    previewObserver.observe(holder);
  }
}

// Shown at most 560 px wide: cut and scaled in a worker, kept as a small JPEG.
async function paintCrop(holder, question) {
  const page = pageById(holder.dataset.page);
  if (!page) return;
  const painted = holder.dataset.painted = String(Number(holder.dataset.painted || 0) + 1);
  try {
    const blob = await cropImage(page.filename, question.region, S().offsets[page.id], { maxWidth: 560, type: 'image/jpeg', quality: 0.85 });
    if (holder.dataset.painted !== painted || !holder.isConnected) return;
    const url = URL.createObjectURL(blob);
    previewUrls.push(url);
    const old = holder.querySelector('img.crop-canvas');
    const img = el('img.crop-canvas', { src: url, alt: `${page.id}쪽 ${question.name} 답안` });
    await img.decode().catch(() => {});
    clear(holder).append(img);
    if (old) { URL.revokeObjectURL(old.src); previewUrls = previewUrls.filter((u) => u !== old.src); }
  } catch (error) {
    clear(holder).append(el('span.error-text', {}, error.message));
  }
}

// ---------------------------------------------------------------- frame

let disposeView = null;
function render() {
  releasePreview();
  disposeView?.();
  disposeView = null;
  clear(root);
  const state = S();
  if (currentPageId === null || !pageById(currentPageId)) currentPageId = state.pages[0]?.id ?? null;
  // The name area is drawn only when the teacher picks it; otherwise the
  // first question still without a box is the one a drag draws.
  const keep = activeQuestionId === NAME_AREA_ID ? nameAreaPicked : regionItems().some((q) => q.id === activeQuestionId);
  if (!keep) {
    activeQuestionId = (state.questions.find((q) => !q.region) || state.questions[0])?.id || NAME_AREA_ID;
  }
  const seg = (id, label) => el('button.seg', { type: 'button', 'aria-pressed': String(view === id), dataset: { view: id }, onclick: () => { view = id; render(); } }, label);
  root.append(el('div.toolbar', {},
    uploadControls(),
    state.pages.length ? el('div.segmented', { role: 'group', 'aria-label': '보기' },
      seg('regions', '영역 지정'), seg('preview', '미리보기'), seg('students', '학생 배정')) : null,
    state.pages.length ? el('span.toolbar-info', {}, `답안지 ${state.pages.length}쪽`) : null));
  const body = el('div.view-body');
  root.append(body);
  if (!state.pages.length) {
    body.append(el('div.empty-state.drop-hint', {},
      el('h3', {}, '답안지 PDF를 올리세요'),
      el('p', {}, '학생 한 명이 한 쪽인 스캔 PDF를 올리면 쪽마다 이미지로 바뀝니다. 한 쪽에 문항별 답안 영역을 그리면 모든 쪽에 적용됩니다.')));
    return;
  }
  if (view === 'regions') renderRegionsView(body);
  else if (view === 'preview') renderPreviewView(body);
  else disposeView = mountStudents(body, store, { onMarkNameArea: () => { activeQuestionId = NAME_AREA_ID; nameAreaPicked = true; view = 'regions'; render(); } });
}

export function mount(container, theStore) {
  store = theStore;
  root = el('div.crop-root');
  container.append(root);
  enableDrop(container);
  // Rubric edits happen on another tab; redraw when this one comes into view.
  let needsRender = false;
  store.subscribe((_s, reason) => {
    if (reason === 'restore' || reason === 'questions') { if (reason === 'restore') currentPageId = null; needsRender = true; }
  });
  document.addEventListener('quillfen:tab', (e) => {
    if (e.detail === 'crop' && needsRender) { needsRender = false; render(); }
  });
  store.subscribe((_s, reason) => { if (reason === 'restore' && !container.hidden) { needsRender = false; render(); } });
  // Ctrl+Z may bring back a deleted region (and redo take it away).
  const onStep = () => {
    if (container.hidden) needsRender = true;
    else if (view === 'regions' && root.querySelector('.overlay')) redrawStage();
    else { needsRender = false; render(); }
  };
  document.addEventListener('quillfen:undone', onStep);
  document.addEventListener('quillfen:redone', onStep);
  render();
}
