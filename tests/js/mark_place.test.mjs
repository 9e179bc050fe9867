// Where printed marks go: beside the box, or in a corner the writing leaves
// free, never over the first words. Pages are small grey rasters with ink
// painted where a student (or the printed form) wrote.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { placeMark, markSize, inkShare, FREE_INK } from '../../static/js/mark_place.js';

const W = 200;
const H = 280;

// A white page with dark rectangles (page fractions).
function page(...inked) {
  const grey = new Uint8Array(W * H).fill(240);
  for (const r of inked) {
    for (let y = Math.floor(r.y * H); y < Math.ceil((r.y + r.h) * H); y += 1) {
      for (let x = Math.floor(r.x * W); x < Math.ceil((r.x + r.w) * W); x += 1) grey[y * W + x] = 20;
    }
  }
  return (rect) => inkShare(grey, W, H, rect);
}

const overlaps = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
const ASPECT = 210 / 297;

const NARROW = { x: 0.1, y: 0.2, w: 0.65, h: 0.16 };
const CENTRED = { x: 0.3, y: 0.2, w: 0.45, h: 0.16 };
const WIDE = { x: 0.03, y: 0.5, w: 0.94, h: 0.16 };
const leftWriting = (box) => ({ x: box.x + 0.01, y: box.y + 0.02, w: box.w * 0.6, h: box.h - 0.04 });

test('a mark goes where the writing is not', () => {
  const cases = [
    { name: 'room on the right: beside the box', box: NARROW, ink: [leftWriting(NARROW)], where: 'margin-right' },
    { name: 'the right margin holds print: the left margin', box: CENTRED, ink: [leftWriting(CENTRED), { x: 0.76, y: 0.18, w: 0.23, h: 0.2 }], where: 'margin-left' },
    { name: 'print in both margins: a free corner inside', box: CENTRED, ink: [leftWriting(CENTRED), { x: 0, y: 0.18, w: 0.29, h: 0.2 }, { x: 0.76, y: 0.18, w: 0.23, h: 0.2 }], where: 'corner-top-right' },
    { name: 'a box across the page, writing at its left: its top-right corner', box: WIDE, ink: [leftWriting(WIDE)], where: 'corner-top-right' },
    {
      name: 'writing over all but the bottom-left: that corner',
      box: WIDE,
      ink: [{ x: 0.03, y: 0.5, w: 0.94, h: 0.1 }, { x: 0.3, y: 0.6, w: 0.67, h: 0.06 }],
      where: 'corner-bottom-left',
    },
  ];
  for (const c of cases) {
    const ink = page(...c.ink);
    const spot = placeMark(c.box, markSize(c.box, ASPECT), ink);
    assert.equal(spot.where, c.where, c.name);
    assert.ok(ink(spot) <= FREE_INK, `${c.name}: no ink under the mark`);
    for (const written of c.ink) assert.ok(!overlaps(spot, written), `${c.name}: off the writing`);
  }
});

test('a box full of ink takes the spot with the least, and without a page to go by the margin comes first', () => {
  const box = WIDE;
  const ink = page({ x: 0.03, y: 0.5, w: 0.94, h: 0.16 }, { x: 0.03, y: 0.5, w: 0.5, h: 0.16 });
  const crowded = placeMark(box, markSize(box, ASPECT), page({ x: 0, y: 0.5, w: 0.8, h: 0.16 }, { x: 0.8, y: 0.5, w: 0.2, h: 0.1 }));
  assert.equal(crowded.where, 'corner-bottom-right');
  assert.ok(placeMark(box, markSize(box, ASPECT), ink).ink > FREE_INK);
  assert.equal(placeMark(NARROW, markSize(NARROW, ASPECT), null).where, 'margin-right');
  assert.equal(placeMark(WIDE, markSize(WIDE, ASPECT), null).where, 'corner-top-right');
});

test('a mark stays on the page and inside its bounds of size', () => {
  const boxes = [NARROW, WIDE, { x: 0.9, y: 0.95, w: 0.09, h: 0.04 }, { x: 0, y: 0, w: 1, h: 0.02 }, { x: 0.4, y: 0.4, w: 0.02, h: 0.01 }];
  for (const box of boxes) {
    const size = markSize(box, ASPECT);
    assert.ok(size.h >= 0.028 && size.h <= 0.075, JSON.stringify(size));
    const spot = placeMark(box, size, page());
    assert.ok(spot.x >= 0 && spot.y >= 0 && spot.x + spot.w <= 1 && spot.y + spot.h <= 1, `${JSON.stringify(box)} → ${JSON.stringify(spot)}`);
  }
});
