// Saves the session after every change, a moment later, so a burst of
// changes costs a few writes and a reload loses almost nothing. The whole
// session is written each time (the server keeps one document), so the rate
// is what is bounded: a grading run that adds results many times a second
// saves every few seconds, and a large session saves less often than a small
// one, in proportion to what one save costs.
import * as api from './api.js';
import * as grading from './grading.js';

const DELAY_MS = 500;
// Under a steady stream of edits, still write at least this often.
const MAX_WAIT_MS = 2000;
// While a grading run adds results: a pause per megabyte of the session,
// within these bounds.
const RUN_GAP_PER_MB_MS = 2000;
const RUN_GAP_MIN_MS = 2000;
const RUN_GAP_MAX_MS = 10000;
// Between two saves, at least this many times what the last one took.
const COST_FACTOR = 10;
const MAX_GAP_MS = 20000;

let store = null;
let timer = null;
let firstDirtyAt = 0;
let saving = null;
let dirty = false;
let enabled = false;
let lastSaveEnd = 0;
let lastCostMs = 0;
let lastBytes = 0;
let idlePending = false;
const figures = { saves: 0, bytes: 0, serializeMs: [], roundTripMs: [] };
const listeners = new Set();

function notify(status, detail) { for (const fn of listeners) fn(status, detail); }

export function onStatus(fn) { listeners.add(fn); }

// What the saves cost so far, for the benchmark and for a look in the console.
export function stats() {
  return { saves: figures.saves, bytes: figures.bytes, serializeMs: [...figures.serializeMs], roundTripMs: [...figures.roundTripMs] };
}

function serialize() {
  const t0 = performance.now();
  const text = JSON.stringify(store.state);
  figures.serializeMs.push(performance.now() - t0);
  return text;
}

async function save() {
  cancelTimer();
  if (saving) { dirty = true; return saving; }
  dirty = false;
  firstDirtyAt = 0;
  notify('saving');
  const started = performance.now();
  const text = serialize();
  figures.saves += 1;
  figures.bytes += text.length;
  lastBytes = text.length;
  saving = api.autosave(text)
    .then(() => notify(dirty ? 'pending' : 'saved'))
    .catch((error) => notify('error', error.message))
    .finally(() => {
      lastSaveEnd = performance.now();
      lastCostMs = lastSaveEnd - started;
      figures.roundTripMs.push(lastCostMs);
      saving = null;
      if (dirty) schedule();
    });
  return saving;
}

// The earliest moment the next save may start.
function nextAllowed(now) {
  const byCost = lastSaveEnd + Math.min(MAX_GAP_MS, lastCostMs * COST_FACTOR);
  const runGap = Math.min(RUN_GAP_MAX_MS, Math.max(RUN_GAP_MIN_MS, (lastBytes / 1e6) * RUN_GAP_PER_MB_MS));
  const byRun = grading.isActive() ? lastSaveEnd + runGap : 0;
  return Math.max(now, byCost, byRun);
}

function schedule() {
  const now = performance.now();
  if (!firstDirtyAt) firstDirtyAt = now;
  clearTimeout(timer);
  const byEdits = Math.min(now + DELAY_MS, firstDirtyAt + MAX_WAIT_MS);
  const at = Math.max(byEdits, nextAllowed(now));
  // Serialising a large session takes a moment of the main thread: do it
  // when the page is idle, and no later than a second after it is due.
  timer = setTimeout(() => {
    timer = null;
    const go = () => { if (!saving) save(); else dirty = true; };
    if (typeof requestIdleCallback === 'function') {
      idlePending = true;
      timer = requestIdleCallback(() => { timer = null; idlePending = false; go(); }, { timeout: 1000 });
    } else go();
  }, Math.max(0, at - now));
  notify('pending');
}

function cancelTimer() {
  if (timer === null) return;
  clearTimeout(timer);
  if (idlePending && typeof cancelIdleCallback === 'function') cancelIdleCallback(timer);
  idlePending = false;
  timer = null;
}

// Starts saving on every store change; called once the session is settled
// (after the restore question), so the stored session is not overwritten first.
export function start(theStore) {
  store = theStore;
  if (enabled) return;
  enabled = true;
  store.subscribe((_state, reason) => {
    if (reason === 'transient') return;
    if (saving) { dirty = true; return; }
    if (timer === null) schedule();
    else if (!firstDirtyAt) firstDirtyAt = performance.now();
  });
  // Leaving with a change not yet written: a keep-alive request outlives the
  // page (the browser caps such bodies at 64 KiB; larger ones try anyway).
  window.addEventListener('pagehide', () => {
    if (timer === null && !dirty) return;
    cancelTimer();
    api.autosaveOnLeave(serialize());
  });
}

// Writes now and waits for it (before the program closes).
export async function flush() {
  if (!enabled) return;
  if (timer !== null || dirty) { cancelTimer(); await save(); } else if (saving) await saving;
  if (saving) await saving;
  if (dirty) await save();
}
