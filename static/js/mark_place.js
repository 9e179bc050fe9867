// Where a printed mark (○, △, ／ with the score) goes on a returned sheet:
// never over the student's writing. First the margin beside the answer box,
// then a corner of the box that the ink leaves free. Pure: the ink comes in
// as a function, so the rules can be checked without a page.

// Below this share of dark pixels a patch of the page counts as empty.
export const FREE_INK = 0.004;
// The gap between the box and a mark beside it, and the page edge kept clear
// (fractions of the page width).
const GAP = 0.006;
const EDGE = 0.012;

// The share of dark pixels in a rectangle of a grey page (0..255 values,
// `width` × `height`), the rectangle in page fractions.
export function inkShare(grey, width, height, rect, dark = 160) {
  const x0 = Math.max(0, Math.floor(rect.x * width));
  const y0 = Math.max(0, Math.floor(rect.y * height));
  const x1 = Math.min(width, Math.ceil((rect.x + rect.w) * width));
  const y1 = Math.min(height, Math.ceil((rect.y + rect.h) * height));
  if (x1 <= x0 || y1 <= y0) return 1;
  let count = 0;
  for (let y = y0; y < y1; y += 1) {
    const row = y * width;
    for (let x = x0; x < x1; x += 1) if (grey[row + x] < dark) count += 1;
  }
  return count / ((x1 - x0) * (y1 - y0));
}

// The spots a mark of `w` × `h` (page fractions) may take for `region`, in
// the order they are preferred.
export function candidateSpots(region, w, h) {
  const { x, y } = region;
  const right = x + region.w;
  const bottom = y + region.h;
  const top = Math.max(EDGE, Math.min(y, 1 - EDGE - h));
  const spots = [];
  if (right + GAP + w <= 1 - EDGE) spots.push({ where: 'margin-right', x: right + GAP, y: top });
  if (x - GAP - w >= EDGE) spots.push({ where: 'margin-left', x: x - GAP - w, y: top });
  if (w <= region.w && h <= region.h) {
    spots.push(
      { where: 'corner-top-right', x: right - w, y },
      { where: 'corner-bottom-right', x: right - w, y: bottom - h },
      { where: 'corner-bottom-left', x, y: bottom - h },
      { where: 'corner-top-left', x, y },
    );
  }
  return spots;
}

// The smallest a mark is drawn (page heights): still easy to read on paper.
export const MIN_GLYPH = 0.028;

// Chooses the spot: the first one with (almost) no ink under it, at full
// size or, where the writing leaves only a little room, smaller; when every
// spot holds ink, the one with the least. Without ink to go by (`ink` null),
// the margin, else the top-right corner. Returns {where, x, y, w, h}.
export function placeMark(region, size, ink) {
  const scales = [1, 0.75, 0.55].filter((k, i) => i === 0 || size.h * k >= MIN_GLYPH);
  let best = null;
  for (const k of scales) {
    const w = size.w * k;
    const h = size.h * k;
    const spots = candidateSpots(region, w, h);
    if (!ink && spots.length) return { ...spots[0], w, h };
    for (const spot of spots) {
      const share = ink ? ink({ x: spot.x, y: spot.y, w, h }) : 1;
      if (share <= FREE_INK) return { ...spot, w, h, ink: share };
      if (!best || share < best.ink) best = { ...spot, w, h, ink: share };
    }
  }
  if (best) return best;
  // A box too small for a mark inside and no room beside it: above it.
  const { w, h } = size;
  return { where: 'above', x: Math.max(EDGE, Math.min(region.x, 1 - EDGE - w)), y: Math.max(0, region.y - h), w, h };
}

// The mark's size on a page of `aspect` (width / height): a square glyph as
// tall as the box within bounds, with room for the score beside it, shrunk
// to fit the wider margin when the box leaves one that is nearly enough.
export function markSize(region, aspect) {
  const glyph = Math.min(0.075, Math.max(0.032, region.h * 0.9));
  const widthOf = (g) => (g * 1.75) / aspect;
  const margin = Math.max(1 - EDGE - (region.x + region.w) - GAP, region.x - GAP - EDGE);
  let g = glyph;
  if (widthOf(g) > margin && widthOf(MIN_GLYPH) <= margin) g = (margin * aspect) / 1.75;
  return { glyph: g, w: widthOf(g), h: g };
}
