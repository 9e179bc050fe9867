// Cutting answer regions out of page images, in the browser. Regions are
// relative to the page (0..1) and shifted by the page's own nudge, so one set
// of regions serves every scan of the same form. The crops that leave the
// page (answers sent for grading, previews) are cut in workers; the main
// thread only draws the few it shows at once.
import { placedRegion, pixelRect } from './regions.js';

export { placedRegion };

export function pageUrl(filename) {
  return `/static/uploads/${encodeURIComponent(filename)}`;
}

// The small image the server makes of every page at intake: thumbs/<name>.jpg.
export function thumbUrl(filename) {
  return `/static/uploads/thumbs/${encodeURIComponent(String(filename).replace(/\.png$/i, '.jpg'))}`;
}

// Thumbnails are drawn from a decode of their own into a <canvas> and let
// go when they leave the view: an <img> stays decoded in the compositor's
// image cache long after it is gone from the view (one scroll down a strip
// of 1,000 pages left a quarter of a gigabyte decoded), a canvas holds its
// pixels only until it is emptied.
const THUMB_WIDTH = 240;

async function fetchBlob(url) {
  const res = await fetch(url);
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  return res.blob();
}

// Paints the first of `urls` that the server has into `canvas`, decoded
// with `options` (createImageBitmap's). Once painted, `canvas.dataset.shown`
// names the image drawn; a `releaseThumb` meanwhile wins. `canvas.dataset.wanted`
// stands from the call until the release. Until then the canvas keeps what
// it showed before, as an <img> does while its next picture loads.
async function paintInto(canvas, urls, options) {
  const ticket = String(Number(canvas.dataset.ticket || 0) + 1);
  canvas.dataset.ticket = ticket;
  canvas.dataset.wanted = 'true';
  let blob = null;
  let url = null;
  for (const candidate of urls) {
    try { blob = await fetchBlob(candidate); url = candidate; break; } catch { /* the next one */ }
  }
  if (!blob || canvas.dataset.ticket !== ticket) return;
  let bitmap;
  try {
    bitmap = await createImageBitmap(blob, options);
  } catch { return; }
  if (canvas.dataset.ticket !== ticket) { bitmap.close(); return; }
  drawAndClose(bitmap, canvas);
  canvas.dataset.shown = url;
}

// `canvas` sized to `bitmap` and showing it; the bitmap's pixels are let go.
function drawAndClose(bitmap, canvas) {
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  canvas.getContext('2d').drawImage(bitmap, 0, 0);
  bitmap.close();
  return canvas;
}

// The page's thumbnail, or the full page where the server made none (an
// older server, a thumbnail that failed), at the size the strip shows it:
// no wider than the thumbnail, in device pixels.
export function paintThumb(filename, canvas) {
  const shown = Math.round((canvas.clientWidth || THUMB_WIDTH) * (globalThis.devicePixelRatio || 1));
  const resizeWidth = Math.max(1, Math.min(THUMB_WIDTH, shown));
  return paintInto(canvas, [thumbUrl(filename), pageUrl(filename)], { resizeWidth, resizeQuality: 'high' });
}

// The whole page at its own size, for the region editor: an <img> there left
// every page the teacher looked at decoded in the compositor's cache (8 MB a page).
export function paintPage(filename, canvas) {
  return paintInto(canvas, [pageUrl(filename)], {});
}

// Lets go of a thumbnail's pixels; `paintThumb` brings them back.
export function releaseThumb(canvas) {
  canvas.dataset.ticket = String(Number(canvas.dataset.ticket || 0) + 1);
  delete canvas.dataset.wanted;
  delete canvas.dataset.shown;
  // A canvas of no size holds no pixels; the style keeps its place in the strip.
  canvas.width = 0;
  canvas.height = 0;
}

// A few decoded pages are kept; a full page is several megabytes decoded.
const MAX_CACHED = 8;
const cache = new Map();

export function loadPage(filename) {
  if (cache.has(filename)) {
    const hit = cache.get(filename);
    cache.delete(filename);
    cache.set(filename, hit);
    return hit;
  }
  const promise = new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error(`쪽 이미지를 불러오지 못했습니다: ${filename}`));
    img.src = pageUrl(filename);
  });
  promise.catch(() => cache.delete(filename));
  cache.set(filename, promise);
  while (cache.size > MAX_CACHED) cache.delete(cache.keys().next().value);
  return promise;
}

// Draws the region of `img` into a canvas no wider than `maxWidth` (the full
// resolution when not given).
export function cropToCanvas(img, region, offset, maxWidth = Infinity) {
  const r = pixelRect(region, offset, img.naturalWidth, img.naturalHeight, maxWidth);
  const canvas = document.createElement('canvas');
  canvas.width = r.dw;
  canvas.height = r.dh;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.drawImage(img, r.sx, r.sy, r.sw, r.sh, 0, 0, canvas.width, canvas.height);
  return canvas;
}

export function canvasToPng(canvas) {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('답안 이미지를 만들지 못했습니다.'))), 'image/png');
  });
}

// ---------------------------------------------------------------- workers

// Two workers keep encoding going while the other decodes its next page; a
// page always goes to the same worker, which keeps it decoded for the
// questions that follow.
let workers = null;
let broken = false;
let nextId = 1;
const waiting = new Map();

function workersAvailable() {
  return !broken && typeof Worker === 'function' && typeof OffscreenCanvas === 'function' && typeof createImageBitmap === 'function';
}

// A worker that cannot start (its script failed to load) would leave its
// jobs waiting for ever: they fail, and later crops are cut here.
function abandon(worker) {
  broken = true;
  for (const [id, job] of waiting) {
    if (job.worker !== worker) continue;
    waiting.delete(id);
    job.reject(new Error('답안 이미지를 만들지 못했습니다: 작업자를 시작하지 못했습니다.'));
  }
}

function pool() {
  if (workers) return workers;
  workers = [];
  const count = Math.max(1, Math.min(2, (globalThis.navigator?.hardwareConcurrency || 2) - 1));
  for (let i = 0; i < count; i += 1) {
    const worker = new Worker(new URL('./crop_worker.js', import.meta.url), { type: 'module' });
    worker.onmessage = ({ data }) => {
      const job = waiting.get(data.id);
      if (!job) return;
      waiting.delete(data.id);
      if (data.blob || data.bitmap) job.resolve(data.blob || data.bitmap);
      else job.reject(new Error(`답안 이미지를 만들지 못했습니다: ${data.error}`));
    };
    worker.onerror = (event) => { event.preventDefault?.(); abandon(worker); };
    workers.push(worker);
  }
  return workers;
}

function workerFor(filename) {
  const all = pool();
  let hash = 0;
  for (const ch of String(filename)) hash = (hash * 31 + ch.charCodeAt(0)) >>> 0;
  return all[hash % all.length];
}

// Asks the page's worker for one region; resolves with what it sends back.
function inWorker(filename, job) {
  const id = nextId;
  nextId += 1;
  const url = new URL(pageUrl(filename), location.href).href;
  const worker = workerFor(filename);
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject, worker });
    worker.postMessage({ id, url, ...job, offset: job.offset || null, maxWidth: Number.isFinite(job.maxWidth) ? job.maxWidth : null });
  });
}

// The region of a page as an image blob, cut in a worker (on the main thread
// where workers cannot draw). `type` 'image/jpeg' suits pictures only shown.
export async function cropImage(filename, region, offset, { maxWidth = Infinity, type = 'image/png', quality } = {}) {
  if (!workersAvailable()) {
    const canvas = cropToCanvas(await loadPage(filename), region, offset, maxWidth);
    if (type === 'image/png') return canvasToPng(canvas);
    return new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('이미지를 만들지 못했습니다.'))), type, quality));
  }
  return inWorker(filename, { region, offset, maxWidth, type, quality });
}

// The region of a page in a canvas of its own (no wider than `maxWidth`),
// cut in a worker: a page's <img> drawn here stayed decoded (8 MB a page) in
// the canvas image cache for every answer the teacher opened.
export async function cropCanvas(filename, region, offset, maxWidth = Infinity) {
  if (!workersAvailable()) return cropToCanvas(await loadPage(filename), region, offset, maxWidth);
  const bitmap = await inWorker(filename, { region, offset, maxWidth, bitmap: true });
  return drawAndClose(bitmap, document.createElement('canvas'));
}

// The PNG of one student's answer to one question, at full resolution.
export async function cropAnswer(state, pageId, question) {
  const page = state.pages.find((p) => String(p.id) === String(pageId));
  if (!page) throw new Error('쪽을 찾을 수 없습니다.');
  if (!question.region) throw new Error(`${question.name}의 답안 영역이 지정되지 않았습니다.`);
  return cropImage(page.filename, question.region, state.offsets[pageId]);
}
