// Where an answer region lands on a page: the nudge, the clipping at the
// page's edges and the pixel rectangle that the crops cut.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { placedRegion, pixelRect } from '../../static/js/regions.js';

const near = (actual, expected) => {
  for (const key of Object.keys(expected)) assert.ok(Math.abs(actual[key] - expected[key]) < 1e-9, `${key}: ${actual[key]} vs ${expected[key]}`);
};

test('a region is shifted by the page nudge and clipped to the page', () => {
  const cases = [
    ['no nudge', { x: 0.1, y: 0.2, w: 0.5, h: 0.1 }, undefined, { x: 0.1, y: 0.2, w: 0.5, h: 0.1 }],
    ['nudged right and up', { x: 0.1, y: 0.2, w: 0.5, h: 0.1 }, { dx: 0.02, dy: -0.05 }, { x: 0.12, y: 0.15, w: 0.5, h: 0.1 }],
    ['pushed past the right edge keeps what is left', { x: 0.7, y: 0.2, w: 0.25, h: 0.1 }, { dx: 0.1, dy: 0 }, { x: 0.8, y: 0.2, w: 0.2, h: 0.1 }],
    ['pushed past the top', { x: 0.1, y: 0.02, w: 0.5, h: 0.1 }, { dx: 0, dy: -0.05 }, { x: 0.1, y: 0, w: 0.5, h: 0.07 }],
    ['pushed off the page entirely is empty', { x: 0.9, y: 0.5, w: 0.05, h: 0.1 }, { dx: 0.2, dy: 0 }, { x: 1, y: 0.5, w: 0, h: 0.1 }],
    ['a missing dx or dy counts as 0', { x: 0.3, y: 0.3, w: 0.1, h: 0.1 }, { dy: 0.1 }, { x: 0.3, y: 0.4, w: 0.1, h: 0.1 }],
  ];
  for (const [name, region, offset, expected] of cases) {
    try { near(placedRegion(region, offset), expected); } catch (error) { error.message = `${name}: ${error.message}`; throw error; }
  }
});

test('the pixel rectangle rounds to whole pixels, is never empty and scales down only', () => {
  const page = [1190, 1684];
  const cases = [
    ['full resolution', { x: 0.1, y: 0.2, w: 0.5, h: 0.1 }, null, Infinity, { sx: 119, sy: 337, sw: 595, sh: 168, dw: 595, dh: 168 }],
    ['scaled to a narrower width keeps the proportions', { x: 0.1, y: 0.2, w: 0.5, h: 0.1 }, null, 300, { sx: 119, sy: 337, sw: 595, sh: 168, dw: 300, dh: 85 }],
    ['never scaled up', { x: 0, y: 0, w: 0.1, h: 0.1 }, null, 5000, { sw: 119, dw: 119 }],
    ['clipped away still one pixel', { x: 0.95, y: 0.5, w: 0.1, h: 0.1 }, { dx: 0.2 }, Infinity, { sx: 1190, sw: 1, dw: 1 }],
    ['nudge applied before rounding', { x: 0.1, y: 0.1, w: 0.2, h: 0.2 }, { dx: 0.004, dy: 0.004 }, Infinity, { sx: 124, sy: 175, sw: 238, sh: 337 }],
  ];
  for (const [name, region, offset, maxWidth, expected] of cases) {
    const r = pixelRect(region, offset, ...page, maxWidth);
    for (const [key, value] of Object.entries(expected)) assert.equal(r[key], value, `${name}: ${key}`);
  }
});
