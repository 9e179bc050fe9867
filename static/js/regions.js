// Where a region lies on one page, in page-relative units and in pixels. Pure,
// so the main thread, the crop worker and the node tests share one rule.

const clamp01 = (v) => Math.min(1, Math.max(0, v));

// The region as it lies on one page (shifted by the page's nudge), clipped to the page.
export function placedRegion(region, offset) {
  const dx = offset?.dx || 0;
  const dy = offset?.dy || 0;
  const x0 = clamp01(region.x + dx);
  const y0 = clamp01(region.y + dy);
  const x1 = clamp01(region.x + region.w + dx);
  const y1 = clamp01(region.y + region.h + dy);
  return { x: x0, y: y0, w: Math.max(0, x1 - x0), h: Math.max(0, y1 - y0) };
}

// The source rectangle in a `width` × `height` image and the size it is drawn
// at, no wider than `maxWidth`; never empty, so a region clipped away still
// yields a one-pixel image rather than a failed encode.
export function pixelRect(region, offset, width, height, maxWidth = Infinity) {
  const r = placedRegion(region, offset);
  const sx = Math.round(r.x * width);
  const sy = Math.round(r.y * height);
  const sw = Math.max(1, Math.round(r.w * width));
  const sh = Math.max(1, Math.round(r.h * height));
  const scale = Math.min(1, maxWidth / sw);
  return { sx, sy, sw, sh, dw: Math.max(1, Math.round(sw * scale)), dh: Math.max(1, Math.round(sh * scale)) };
}
