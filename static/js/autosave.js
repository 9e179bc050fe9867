// Saves the session after every change, a moment later, so a burst of
// changes (a grading run) costs a few writes and a reload loses almost nothing.
import * as api from './api.js';

const DELAY_MS = 500;
// Under a steady stream of changes, still write at least this often.
const MAX_WAIT_MS = 2000;

let store = null;
let timer = null;
let firstDirtyAt = 0;
let saving = null;
let dirty = false;
let enabled = false;
const listeners = new Set();

function notify(status, detail) { for (const fn of listeners) fn(status, detail); }

export function onStatus(fn) { listeners.add(fn); }

async function save() {
  clearTimeout(timer);
  timer = null;
  if (saving) { dirty = true; return saving; }
  dirty = false;
  firstDirtyAt = 0;
  notify('saving');
  saving = api.autosave(store.state)
    .then(() => notify(dirty ? 'pending' : 'saved'))
    .catch((error) => notify('error', error.message))
    .finally(() => {
      saving = null;
      if (dirty) schedule();
    });
  return saving;
}

function schedule() {
  const now = Date.now();
  if (!firstDirtyAt) firstDirtyAt = now;
  clearTimeout(timer);
  const wait = Math.max(0, Math.min(DELAY_MS, firstDirtyAt + MAX_WAIT_MS - now));
  timer = setTimeout(save, wait);
  notify('pending');
}

// Starts saving on every store change; called once the session is settled
// (after the restore question), so the stored session is not overwritten first.
export function start(theStore) {
  store = theStore;
  if (enabled) return;
  enabled = true;
  store.subscribe((_state, reason) => {
    if (reason === 'transient') return;
    if (saving) dirty = true;
    schedule();
  });
  // Leaving with a change not yet written: a keep-alive request outlives the
  // page (the browser caps such bodies at 64 KiB; larger ones try anyway).
  window.addEventListener('pagehide', () => {
    if (!timer && !dirty) return;
    clearTimeout(timer);
    timer = null;
    api.autosaveOnLeave(store.state);
  });
}

// Writes now and waits for it (before the program closes).
export async function flush() {
  if (!enabled) return;
  if (timer || dirty) await save();
  else if (saving) await saving;
  if (saving) await saving;
}
