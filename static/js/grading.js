// A grading run: a queue of answers (page × question) sent to the server with
// enough requests in flight to use every key's rate; the server's key pool
// paces them. One run at a time; it can be paused and cancelled.
import * as api from './api.js';
import { cropAnswer } from './crop.js';
import { gradeAnswer } from './trust_grade.js';

const listeners = new Set();
let run = null;

export function concurrency() {
  const keys = (api.cachedConfig()?.api_keys || []).filter((k) => String(k || '').trim()).length;
  return Math.min(16, Math.max(4, keys * 2));
}

function emit() { for (const fn of listeners) fn(status()); }
export function onChange(fn) { listeners.add(fn); return () => listeners.delete(fn); }

export function status() {
  if (!run) return { active: false, paused: false, done: 0, total: 0, hold: 0, error: 0, inFlight: 0 };
  return {
    active: run.active, paused: run.paused, cancelled: run.cancelled,
    done: run.done, total: run.total, hold: run.hold, error: run.error, inFlight: run.inFlight.size,
  };
}

export const isActive = () => !!run && run.active;

// 'sending' while this answer is being graded, 'queued' while it waits its turn, else null.
export function answerState(pageId, questionId) {
  if (!run || !run.active) return null;
  const key = `${pageId}|${questionId}`;
  if (run.inFlight.has(key)) return 'sending';
  return run.pending.has(key) ? 'queued' : null;
}

// `options.double`: every answer is graded twice (see trust_grade.js).
export function start(store, tasks, options = {}) {
  if (isActive()) return false;
  run = {
    double: !!options.double,
    store, queue: [...tasks], total: tasks.length, done: 0, hold: 0, error: 0,
    inFlight: new Map(), pending: new Set(tasks.map((t) => `${t.pageId}|${t.questionId}`)),
    active: tasks.length > 0, paused: false, cancelled: false, limit: concurrency(),
  };
  pump();
  emit();
  return true;
}

export function pause() { if (isActive()) { run.paused = true; emit(); } }
export function resume() { if (isActive()) { run.paused = false; pump(); emit(); } }

export function cancel() {
  if (!isActive()) return;
  run.cancelled = true;
  run.queue = [];
  for (const controller of run.inFlight.values()) controller.abort();
  finishIfDone();
  emit();
}

function finishIfDone() {
  if (run.queue.length === 0 && run.inFlight.size === 0) {
    run.active = false;
    run.pending.clear();
  }
}

function pump() {
  const current = run;
  while (run.active && !run.paused && run.queue.length && run.inFlight.size < run.limit) {
    const task = run.queue.shift();
    const controller = new AbortController();
    const key = `${task.pageId}|${task.questionId}`;
    run.inFlight.set(key, controller);
    gradeOne(current, task, controller.signal).finally(() => {
      current.inFlight.delete(key);
      current.pending.delete(key);
      if (current !== run) return;
      finishIfDone();
      if (current.active) pump();
      emit();
    });
  }
  if (run.active) finishIfDone();
}

async function gradeOne(thisRun, { pageId, questionId }, signal) {
  const { store } = thisRun;
  const question = store.state.questions.find((q) => q.id === questionId);
  const page = store.state.pages.find((p) => String(p.id) === String(pageId));
  if (!question || !page) return;
  let result;
  try {
    const image = await cropAnswer(store.state, pageId, question);
    const rubric = { max_score: question.max_score, model: question.model, rules: question.rules.filter((r) => String(r).trim()) };
    result = await gradeAnswer(image, rubric, signal, { double: thisRun.double });
  } catch (error) {
    if (error.name === 'AbortError') return;
    result = { score: '오류', reason: `답안 이미지를 만들지 못했습니다: ${error.message}`, ocr_text: '', wrong: [], ambiguous: [] };
  }
  if (thisRun.cancelled) return;
  // The question or the document may have changed while the request ran.
  if (!store.state.questions.some((q) => q.id === questionId)) return;
  if (!store.state.pages.some((p) => String(p.id) === String(pageId) && p.filename === page.filename)) return;
  thisRun.done += 1;
  if (result.score === '보류') thisRun.hold += 1;
  if (result.score === '오류') thisRun.error += 1;
  store.update((s) => {
    if (!s.results[pageId]) s.results[pageId] = {};
    s.results[pageId][questionId] = result;
  }, 'result');
}
