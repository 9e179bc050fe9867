// One answer graded with the trust checks: its ink measured from the very
// image sent, and, for a double run, a second grading with the same prompt
// (the server's key pool hands the second request the next key).
import * as api from './api.js';
import { inkShare, compareRuns } from './trust.js';

// Ink is measured on a copy at most this wide; the share barely changes.
const INK_WIDTH = 480;

// One canvas for every measure: a run measures thousands of crops, and a
// canvas each held its pixels until the next collection (100 MB at a time).
// Nothing awaits between sizing it and reading it back, so measures never mix.
let inkCanvas = null;
function inkContext(w, h) {
  inkCanvas ||= document.createElement('canvas');
  if (inkCanvas.width !== w) inkCanvas.width = w;
  if (inkCanvas.height !== h) inkCanvas.height = h;
  return inkCanvas.getContext('2d', { willReadFrequently: true });
}

export async function measureInk(blob) {
  try {
    const probe = await createImageBitmap(blob);
    const scale = Math.min(1, INK_WIDTH / Math.max(1, probe.width));
    const w = Math.max(1, Math.round(probe.width * scale));
    const h = Math.max(1, Math.round(probe.height * scale));
    const ctx = inkContext(w, h);
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, w, h);
    // Sampled, not averaged: smoothing would pale thin strokes below the ink level.
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(probe, 0, 0, w, h);
    probe.close();
    return inkShare(ctx.getImageData(0, 0, w, h).data, w);
  } catch {
    return null; // an unmeasured crop simply gets no ink check
  }
}

// The result kept for the answer: the first grading, with the ink share and,
// when graded twice, the second grading and whether the two agree.
export async function gradeAnswer(image, rubric, signal, { double = false } = {}) {
  const inkPromise = measureInk(image);
  const first = await api.gradeCropped(image, rubric, signal);
  const result = { ...first };
  if (double) {
    const second = await api.gradeCropped(image, rubric, signal);
    result.second = second;
    result.runs_agree = compareRuns(first, second).agree;
  }
  const ink = await inkPromise;
  if (ink !== null) result.ink = ink;
  return result;
}
