// Cutting answer regions out of page images, in the browser. Regions are
// relative to the page (0..1) and shifted by the page's own nudge, so one set
// of regions serves every scan of the same form.

export function pageUrl(filename) {
  return `/static/uploads/${encodeURIComponent(filename)}`;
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

const clamp01 = (v) => Math.min(1, Math.max(0, v));

// The region as it lies on one page, clipped to the page.
export function placedRegion(region, offset) {
  const dx = offset?.dx || 0;
  const dy = offset?.dy || 0;
  const x0 = clamp01(region.x + dx);
  const y0 = clamp01(region.y + dy);
  const x1 = clamp01(region.x + region.w + dx);
  const y1 = clamp01(region.y + region.h + dy);
  return { x: x0, y: y0, w: Math.max(0, x1 - x0), h: Math.max(0, y1 - y0) };
}

// Draws the region of `img` into a canvas no wider than `maxWidth` (the full
// resolution when not given).
export function cropToCanvas(img, region, offset, maxWidth = Infinity) {
  const r = placedRegion(region, offset);
  const sx = Math.round(r.x * img.naturalWidth);
  const sy = Math.round(r.y * img.naturalHeight);
  const sw = Math.max(1, Math.round(r.w * img.naturalWidth));
  const sh = Math.max(1, Math.round(r.h * img.naturalHeight));
  const scale = Math.min(1, maxWidth / sw);
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(sw * scale));
  canvas.height = Math.max(1, Math.round(sh * scale));
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.drawImage(img, sx, sy, sw, sh, 0, 0, canvas.width, canvas.height);
  return canvas;
}

export function canvasToPng(canvas) {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('답안 이미지를 만들지 못했습니다.'))), 'image/png');
  });
}

// The PNG of one student's answer to one question.
export async function cropAnswer(state, pageId, question) {
  const page = state.pages.find((p) => String(p.id) === String(pageId));
  if (!page) throw new Error('쪽을 찾을 수 없습니다.');
  if (!question.region) throw new Error(`${question.name}의 답안 영역이 지정되지 않았습니다.`);
  const img = await loadPage(page.filename);
  return canvasToPng(cropToCanvas(img, question.region, state.offsets[pageId]));
}
