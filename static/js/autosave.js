// Saves the session after every change, a moment later, so a burst of
// changes costs a few writes and a reload loses almost nothing. While only
// answers' results change (a grading run), a save sends just those answers
// and the run record, which the server applies to its stored document; any
// other change, a failed save and the first save of the page send the whole
// session. The rate is bounded too: a grading run that adds results many
// times a second saves every few seconds, and a large session saves less
// often than a small one, in proportion to what one save costs.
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
const RESCUE_KEY = 'quillfen-unsaved-session';
const RESCUE_AT_KEY = 'quillfen-unsaved-session-at';
const RESCUE_MAX_AGE_MS = 10 * 60 * 1000;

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
// What changed since the last save, when only answers changed: their cells
// ('<page id>|<question id>' → {pageId, questionId}); otherwise `wholeNeeded`.
const changedCells = new Map();
let wholeNeeded = true;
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

// The per-answer parts of the session; a cell absent from one goes as null (removed).
const CELL_MAPS = ['results', 'earlier', 'overrides', 'confirmed'];

function changesText() {
  const t0 = performance.now();
  const { state } = store;
  const cells = [];
  for (const { pageId, questionId } of changedCells.values()) {
    const cell = { page: String(pageId), question: questionId };
    for (const map of CELL_MAPS) cell[map] = state[map]?.[pageId]?.[questionId] ?? null;
    cells.push(cell);
  }
  const text = JSON.stringify({ set: { run: state.run ?? null }, cells });
  figures.serializeMs.push(performance.now() - t0);
  return text;
}

function note(reason, cells) {
  if (reason === 'result' && Array.isArray(cells)) {
    for (const c of cells) changedCells.set(`${c.pageId}|${c.questionId}`, c);
  } else if (reason !== 'run') {
    wholeNeeded = true;
  }
}

function send() {
  const whole = wholeNeeded;
  const text = whole ? serialize() : changesText();
  wholeNeeded = false;
  changedCells.clear();
  figures.saves += 1;
  figures.bytes += text.length;
  if (whole) lastBytes = text.length;
  const sent = whole ? api.autosave(text) : api.autosaveChanges(text).catch((error) => {
    // Nothing stored to change (cleared, or another start): the whole session instead.
    if (error.status !== 409) throw error;
    const all = serialize();
    figures.bytes += all.length;
    lastBytes = all.length;
    return api.autosave(all);
  });
  // A failed save may have lost changes: the next one sends everything.
  return sent.catch((error) => { wholeNeeded = true; throw error; });
}

async function save() {
  cancelTimer();
  if (saving) { dirty = true; return saving; }
  dirty = false;
  firstDirtyAt = 0;
  notify('saving');
  const started = performance.now();
  saving = send()
    .then(() => { dropRescue(); notify(dirty ? 'pending' : 'saved'); })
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
  store.subscribe((_state, reason, cells) => {
    if (reason === 'transient') return;
    note(reason, cells);
    if (saving) { dirty = true; return; }
    if (timer === null) schedule();
    else if (!firstDirtyAt) firstDirtyAt = performance.now();
  });
  // Leaving with a change not yet written: a keep-alive request outlives the
  // page. The browser caps those at 64 KiB; a larger session is sent anyway
  // and also kept in the page's own storage, which `recover` hands to the
  // server at the next start should the request have been cut off.
  window.addEventListener('pagehide', () => {
    if (timer === null && !dirty) return;
    cancelTimer();
    const text = serialize();
    if (api.autosaveOnLeave(text)) return;
    try {
      localStorage.setItem(RESCUE_KEY, text);
      localStorage.setItem(RESCUE_AT_KEY, String(Date.now()));
    } catch { /* too large for it: the request alone */ }
  });
}

function dropRescue() {
  try { localStorage.removeItem(RESCUE_KEY); localStorage.removeItem(RESCUE_AT_KEY); } catch { /* no storage */ }
}

// At start, before the saved session is read: a session kept at a leave
// moments ago (a reload, a crash) goes to the server, where the restore
// question finds it. An older one may predate work saved since in another
// window, so it is dropped.
export async function recover() {
  let text = null;
  let at = 0;
  try { text = localStorage.getItem(RESCUE_KEY); at = Number(localStorage.getItem(RESCUE_AT_KEY)); } catch { return; }
  if (!text) return;
  if (!(Date.now() - at < RESCUE_MAX_AGE_MS)) { dropRescue(); return; }
  try {
    await api.autosave(text);
    dropRescue();
  } catch { /* kept for the next start */ }
}

// Writes now and waits for it (before the program closes).
export async function flush() {
  if (!enabled) return;
  if (timer !== null || dirty) { cancelTimer(); await save(); } else if (saving) await saving;
  if (saving) await saving;
  if (dirty) await save();
}
