// Cuts answer regions out of page images away from the page's main thread:
// decoding a page and encoding a crop's PNG take tens of milliseconds each,
// and on the main thread they queue behind every repaint of a busy run.
import { pixelRect } from './regions.js';

// Decoded pages kept here; a full page is several megabytes decoded, and the
// grading order asks for every question of one page before the next page.
const MAX_CACHED = 3;
const pages = new Map();

function decoded(url) {
  let entry = pages.get(url);
  if (entry) {
    pages.delete(url);
  } else {
    entry = fetch(url)
      .then((res) => {
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        return res.blob();
      })
      .then((blob) => createImageBitmap(blob));
    entry.catch(() => pages.delete(url));
  }
  pages.set(url, entry);
  while (pages.size > MAX_CACHED) {
    const [oldUrl, old] = pages.entries().next().value;
    pages.delete(oldUrl);
    old.then((bitmap) => bitmap.close(), () => {});
  }
  return entry;
}

async function crop({ url, region, offset, maxWidth, type, quality, bitmap: asBitmap }) {
  const bitmap = await decoded(url);
  const r = pixelRect(region, offset, bitmap.width, bitmap.height, maxWidth ?? Infinity);
  const canvas = new OffscreenCanvas(r.dw, r.dh);
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, r.dw, r.dh);
  ctx.drawImage(bitmap, r.sx, r.sy, r.sw, r.sh, 0, 0, r.dw, r.dh);
  // A crop to show goes back as pixels, with no encoding either way.
  if (asBitmap) return { bitmap: canvas.transferToImageBitmap() };
  const blob = await canvas.convertToBlob({ type: type || 'image/png', quality });
  // Emptied at once: a run cuts thousands, and each held its pixels until
  // the worker's next collection (60 MB at the start of a run).
  canvas.width = 0;
  canvas.height = 0;
  return { blob };
}

self.onmessage = async ({ data }) => {
  try {
    const out = await crop(data);
    self.postMessage({ id: data.id, ...out }, out.bitmap ? [out.bitmap] : []);
  } catch (error) {
    self.postMessage({ id: data.id, error: String(error?.message || error) });
  }
};
