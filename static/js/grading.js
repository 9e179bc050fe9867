// A grading run: a queue of answers (page × question) sent to the server with
// enough requests in flight to use every key's rate; the server's key pool
// paces them. One run at a time; it can be paused and cancelled. The run's
// unfinished answers stay in the saved state (`state.run`), so a run cut
// short by a reload can be continued.
import * as api from './api.js';
import { cropAnswer } from './crop.js';
import { recordResult, resultKind, rubricOf, rubricKey } from './outcomes.js';
import { capacityPerMinute, nextHandout, projectRun } from './pace.js';
import { gradeAnswer } from './trust_grade.js';
import { gradesTwice } from './trust.js';

const listeners = new Set();
let run = null;

// A reply takes about this long once its key is handed out, until the run has measured it.
const DEFAULT_LATENCY_MS = 4000;

export function concurrency() {
  const keys = (api.cachedConfig()?.api_keys || []).filter((k) => String(k || '').trim()).length;
  return Math.min(16, Math.max(4, keys * 2));
}

// Requests per minute the settings allow (keys × rpm), 0 when unknown.
export function capacity() { return capacityPerMinute(api.cachedConfig()); }

// `cells`, when given, are the only answers whose state ('sending', 'queued') changed.
function emit(cells) { const st = status(); for (const fn of listeners) fn(st, cells); }
export function onChange(fn) { listeners.add(fn); return () => listeners.delete(fn); }

const keyOf = (t) => `${t.pageId}|${t.questionId}`;

function median(values) {
  if (!values.length) return DEFAULT_LATENCY_MS;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// When a run of `count` answers should be done, started now.
export function estimate(count, now = Date.now()) {
  const cap = capacity();
  const latencyMs = run ? median(run.latencies) : DEFAULT_LATENCY_MS;
  return { ...projectRun({ count, now, capacity: cap, concurrency: concurrency(), latencyMs }), capacity: cap, now };
}

export function status(now = Date.now()) {
  if (!run) return { active: false, paused: false, done: 0, total: 0, hold: 0, failed: 0, error: 0, kept: 0, inFlight: 0 };
  const base = {
    active: run.active, paused: run.paused, cancelled: run.cancelled,
    done: run.done, total: run.total, hold: run.hold, failed: run.failed, error: run.error, kept: run.kept,
    inFlight: run.inFlight.size, capacity: run.capacity,
  };
  if (!run.active) return base;
  const inFlight = [...run.inFlight.values()].map((f) => f.handout);
  const projected = projectRun({
    count: run.paused ? 0 : run.queue.length, now, capacity: run.capacity, concurrency: run.limit,
    latencyMs: median(run.latencies), handouts: run.handouts, inFlight,
  });
  // A wait of a second or two is an ordinary reply time, not the limit.
  const waitUntil = projected.waitUntil && projected.waitUntil - now > 1500 ? projected.waitUntil : null;
  return { ...base, end: projected.end, waitUntil, now };
}

export const isActive = () => !!run && run.active;

// 'sending' while this answer is being graded, 'queued' while it waits its turn, else null.
export function answerState(pageId, questionId) {
  if (!run || !run.active) return null;
  const key = `${pageId}|${questionId}`;
  if (run.inFlight.has(key)) return 'sending';
  return run.pending.has(key) ? 'queued' : null;
}

// `label` names the run for the offer to continue it ("전체 채점", …);
// `double`: every answer (true), or those of the questions listed (ids), is
// graded twice (see trust_grade.js).
export function start(store, tasks, { label = '채점', double = false } = {}) {
  if (isActive()) return false;
  const cap = capacity();
  run = {
    store, queue: [...tasks], total: tasks.length, done: 0, hold: 0, failed: 0, error: 0, kept: 0,
    inFlight: new Map(), pending: new Set(tasks.map(keyOf)),
    active: tasks.length > 0, paused: false, cancelled: false, limit: concurrency(),
    capacity: cap, handouts: [], latencies: [], label, double,
  };
  if (run.active) {
    store.update((s) => { s.run = { tasks: tasks.map(keyOf), total: tasks.length, label, ...(double ? { double } : {}) }; }, 'run');
  }
  pump();
  emit();
  // While the run waits for the keys' limit nothing else changes: keep the wait's countdown moving.
  const ticking = run;
  const tick = setInterval(() => {
    if (ticking !== run || !ticking.active) { clearInterval(tick); return; }
    if (!ticking.paused && status().waitUntil) emit();
  }, 1000);
  return true;
}

// The saved record of a run that did not finish: its answers still to grade.
export function unfinished(state) {
  const record = state.run;
  if (!record || !Array.isArray(record.tasks) || !record.tasks.length || isActive()) return null;
  const pages = new Set(state.pages.map((p) => String(p.id)));
  const questions = new Set(state.questions.map((q) => q.id));
  const tasks = [];
  for (const key of record.tasks) {
    const cut = String(key).lastIndexOf('|');
    const pageId = String(key).slice(0, cut);
    const questionId = String(key).slice(cut + 1);
    if (pages.has(pageId) && questions.has(questionId)) tasks.push({ pageId, questionId });
  }
  return tasks.length ? { tasks, total: Number(record.total) || tasks.length, label: String(record.label || '채점'), double: record.double === true || (Array.isArray(record.double) && record.double.map(String)) } : null;
}

export function forgetUnfinished(store) {
  if (store.state.run) store.update((s) => { s.run = null; }, 'run');
}

// A page going away (reload, close) cuts the run off: its requests are
// dropped unrecorded, and the saved run record offers the rest next time.
if (typeof window !== 'undefined') {
  window.addEventListener('pagehide', () => {
    if (!isActive()) return;
    run.leaving = true;
    for (const flight of run.inFlight.values()) flight.controller.abort();
  });
}

export function pause() { if (isActive()) { run.paused = true; emit(); } }
export function resume() { if (isActive()) { run.paused = false; pump(); emit(); } }

export function cancel() {
  if (!isActive()) return;
  run.cancelled = true;
  run.queue = [];
  for (const flight of run.inFlight.values()) flight.controller.abort();
  // Cancelled on purpose: nothing to offer to continue.
  run.store.update((s) => { s.run = null; }, 'run');
  finishIfDone();
  emit();
}

function finishIfDone() {
  if (run.queue.length === 0 && run.inFlight.size === 0) {
    run.active = false;
    run.pending.clear();
    if (!run.cancelled && !run.leaving && run.store.state.run) run.store.update((s) => { s.run = null; }, 'run');
  }
}

function pump() {
  const current = run;
  const sent = [];
  while (run.active && !run.paused && !run.leaving && run.queue.length && run.inFlight.size < run.limit) {
    const task = run.queue.shift();
    const controller = new AbortController();
    const key = keyOf(task);
    const sentAt = Date.now();
    const handout = nextHandout(run.handouts, sentAt, run.capacity);
    run.handouts.push(handout);
    run.inFlight.set(key, { controller, handout });
    sent.push(task);
    gradeOne(current, task, controller.signal).then((answered) => {
      if (answered) current.latencies.push(Math.max(0, Date.now() - Math.max(sentAt, handout)));
    }).finally(() => {
      current.inFlight.delete(key);
      current.pending.delete(key);
      if (current !== run) return;
      finishIfDone();
      // Only this answer and those sent after it changed, unless the run ended.
      const changed = current.active ? [task, ...pump()] : undefined;
      emit(changed);
    });
  }
  if (run.active) finishIfDone();
  return sent;
}

async function gradeOne(thisRun, { pageId, questionId }, signal) {
  const { store } = thisRun;
  const question = store.state.questions.find((q) => q.id === questionId);
  const page = store.state.pages.find((p) => String(p.id) === String(pageId));
  if (!question || !page) return false;
  const rubric = rubricOf(question);
  const stamp = rubricKey(question);
  let result;
  let answered = true;
  try {
    const image = await cropAnswer(store.state, pageId, question);
    result = await gradeAnswer(image, rubric, signal, { double: gradesTwice(thisRun.double, questionId) });
  } catch (error) {
    if (error.name === 'AbortError') return false;
    answered = false;
    result = api.imageErrorResult(error);
  }
  if (thisRun.cancelled || thisRun.leaving) return false;
  // The question or the document may have changed while the request ran.
  if (!store.state.questions.some((q) => q.id === questionId)) return false;
  if (!store.state.pages.some((p) => String(p.id) === String(pageId) && p.filename === page.filename)) return false;
  thisRun.done += 1;
  const kind = resultKind(result);
  if (kind === 'hold') thisRun.hold += 1;
  if (kind === 'failed') thisRun.failed += 1;
  if (kind === 'error') thisRun.error += 1;
  const key = `${pageId}|${questionId}`;
  store.update((s) => {
    if (recordResult(s, pageId, questionId, { ...result, rubric_key: stamp, graded_at: Date.now() }) === 'kept') thisRun.kept += 1;
    // Answers finish roughly in queue order, so the key is found near the front.
    const at = Array.isArray(s.run?.tasks) ? s.run.tasks.indexOf(key) : -1;
    if (at >= 0) s.run.tasks.splice(at, 1);
  }, 'result', [{ pageId, questionId }]);
  return answered;
}
