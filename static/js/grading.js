// A grading run: a queue of answers (page × question) handed to the server
// in batches ("/api/grade_queue") while the page follows the results with
// one long poll at a time. The server's key pool paces the model requests, so enough answers
// wait there to use every key's rate however long a reply takes, and the
// browser's few connections per host are not spent on waiting requests.
// One run at a time; it can be paused and cancelled. The run's unfinished
// answers stay in the saved state (`state.run`), with the server's name for
// the run and the last result saved, so a page that reloads mid-run collects
// the results that were paid for and offers to continue with the rest.
import * as api from './api.js';
import { cropAnswer } from './crop.js';
import { recordResult, resultKind, rubricOf, rubricKey } from './outcomes.js';
import { capacityPerMinute, measuredPace, nextHandout, projectRun, WINDOW_MS } from './pace.js';
import { measureInk } from './trust_grade.js';
import { compareRuns, gradesTwice } from './trust.js';

const listeners = new Set();
let run = null;

// A reply takes about this long once its key is handed out, until a run has measured it.
const DEFAULT_LATENCY_MS = 4000;
// Answers waiting at the server cover this much of the keys' rate: more than
// the slowest ordinary reply, so no key idles while another reply is out.
// What waits there unsent goes back at once on a pause, a cancel or a reload.
const HORIZON_MS = 20000;
const MAX_OUTSTANDING = 400;
// Crops cut at once, answers per batch and batches posted at once: the rest
// of the browser's six connections stay free for page images and saves.
const CROPS_AT_ONCE = 8;
const BATCH_SIZE = 16;
const POSTS_AT_ONCE = 2;
const LATENCY_SAMPLES = 101;

// What the last run measured, for the estimate of the next one.
let measured = { latencyMs: null, pace: null, capacity: 0 };

function keyCount() {
  return (api.cachedConfig()?.api_keys || []).filter((k) => String(k || '').trim()).length;
}

// Requests kept at the server: the keys' rate over the horizon.
export function concurrency(capacity = capacityPerMinute(api.cachedConfig())) {
  if (!(capacity > 0)) return 4;
  return Math.min(MAX_OUTSTANDING, Math.max(4, Math.ceil((capacity * HORIZON_MS) / WINDOW_MS) + 2 * keyCount()));
}

// Requests per minute the settings allow (keys × rpm), 0 when unknown.
export function capacity() { return capacityPerMinute(api.cachedConfig()); }

// `cells`, when given, are the only answers whose state ('sending', 'queued') changed.
function emit(cells) { const st = status(); for (const fn of listeners) fn(st, cells); }
export function onChange(fn) { listeners.add(fn); return () => listeners.delete(fn); }

const keyOf = (t) => `${t.pageId}|${t.questionId}`;
const taskOf = (key) => {
  const cut = String(key).lastIndexOf('|');
  return { pageId: String(key).slice(0, cut), questionId: String(key).slice(cut + 1) };
};

// When `requests` model requests (an answer graded twice is two) should be done, started now.
export function estimate(requests, now = Date.now()) {
  const cap = capacity();
  if (run && run.active) {
    const st = projection(run, now);
    return { ...projectRun({ ...st, requests }), capacity: cap, now };
  }
  const pace = measured.capacity === cap ? measured.pace : null;
  const latencyMs = measured.latencyMs ?? DEFAULT_LATENCY_MS;
  return { ...projectRun({ requests, now, capacity: cap, latencyMs, pace }), capacity: cap, now };
}

// The run's figures for the projection: hand-outs of the last minute and the measured pace.
function projection(r, now) {
  const { handouts, completions } = r;
  while (r.handoutsNow < handouts.length && handouts[r.handoutsNow] <= now) r.handoutsNow += 1;
  while (r.handoutsWindow < r.handoutsNow && handouts[r.handoutsWindow] <= now - WINDOW_MS) r.handoutsWindow += 1;
  while (r.completionsWindow < completions.length && completions[r.completionsWindow] <= now - WINDOW_MS) r.completionsWindow += 1;
  const count = completions.length - r.completionsWindow;
  const pace = measuredPace(count, completions[r.completionsWindow], now);
  return {
    now, capacity: r.capacity, latencyMs: r.latencyMs ?? measured.latencyMs ?? DEFAULT_LATENCY_MS,
    recent: r.handoutsNow - r.handoutsWindow, pace,
    nextHandout: r.handoutsNow < handouts.length ? handouts[r.handoutsNow] : null,
  };
}

// Requests per answer, on average over the run (이중 채점 may cover some questions only).
const weight = (r) => r.weight;
const queued = (r) => r.back.length + r.queue.length - r.next;

export function status(now = Date.now()) {
  if (!run) return { active: false, paused: false, done: 0, total: 0, hold: 0, failed: 0, error: 0, kept: 0, inFlight: 0 };
  const base = {
    active: run.active, paused: run.paused, cancelled: run.cancelled,
    done: run.done, total: run.total, hold: run.hold, failed: run.failed, error: run.error, kept: run.kept,
    inFlight: run.out.size, capacity: run.capacity,
  };
  if (!run.active) return base;
  const p = projection(run, now);
  // Requests not yet handed a key: those still in the page, and those at the
  // server whose projected hand-out lies ahead.
  const waiting = run.paused ? 0 : queued(run) + run.preparing + run.batch.length;
  const requests = waiting * weight(run) + (run.handouts.length - run.handoutsNow);
  const { end } = projectRun({ ...p, requests });
  // A wait of a second or two is an ordinary reply time, not the limit.
  const waitUntil = p.nextHandout && p.nextHandout - now > 1500 ? p.nextHandout : null;
  return { ...base, end, waitUntil, now };
}

export const isActive = () => !!run && run.active;

// 'sending' while this answer is being graded, 'queued' while it waits its turn, else null.
export function answerState(pageId, questionId) {
  if (!run || !run.active) return null;
  const key = `${pageId}|${questionId}`;
  if (run.out.has(key)) return 'sending';
  return run.pending.has(key) ? 'queued' : null;
}

// `label` names the run for the offer to continue it ("전체 채점", …);
// `double`: every answer (true), or those of the questions listed (ids), is
// graded twice (see trust_grade.js).
export function start(store, tasks, { label = '채점', double = false } = {}) {
  if (isActive()) return false;
  const cap = capacity();
  run = {
    store, name: api.newUploadId(), queue: [...tasks], next: 0, back: [],
    total: tasks.length, done: 0, hold: 0, failed: 0, error: 0, kept: 0,
    out: new Map(), pending: new Set(tasks.map(keyOf)), preparing: 0, batch: [], posting: 0,
    active: tasks.length > 0, paused: false, cancelled: false, leaving: false, following: false,
    capacity: cap, limit: concurrency(cap), label, double, seq: 0,
    weight: 1 + (tasks.length ? tasks.filter((t) => gradesTwice(double, t.questionId)).length / tasks.length : 0),
    handouts: [], handoutsNow: 0, handoutsWindow: 0, completions: [], completionsWindow: 0,
    latencies: [], latencyMs: null,
  };
  if (run.active) {
    const name = run.name;
    store.update((s) => { s.run = { tasks: tasks.map(keyOf), total: tasks.length, label, queue: name, seq: 0, ...(double ? { double } : {}) }; }, 'run');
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
    const task = taskOf(key);
    if (pages.has(task.pageId) && questions.has(task.questionId)) tasks.push(task);
  }
  return tasks.length ? { tasks, total: Number(record.total) || tasks.length, label: String(record.label || '채점'), double: record.double === true || (Array.isArray(record.double) && record.double.map(String)) } : null;
}

export function forgetUnfinished(store) {
  if (store.state.run) store.update((s) => { s.run = null; }, 'run');
}

// A page going away (reload, close) leaves the run to the server: what it
// has not sent stays unsent, and what it has sent waits there for the next
// page to collect (`collectLeftover`).
if (typeof window !== 'undefined') {
  window.addEventListener('pagehide', () => {
    if (isActive()) run.leaving = true;
  });
}

export function pause() {
  if (!isActive() || run.paused) return;
  run.paused = true;
  // Answers not yet sent to the model come back and wait in the queue.
  api.controlRun(run.name, 'pause').catch(() => {});
  emit();
}

export async function resume() {
  if (!isActive() || !run.paused) return;
  const current = run;
  current.paused = false;
  emit();
  try { await api.controlRun(current.name, 'resume'); } catch { /* the answers sent next say what is wrong */ }
  if (current === run && !current.paused) pump();
}

export function cancel() {
  if (!isActive()) return;
  const current = run;
  current.cancelled = true;
  current.active = false;
  current.queue = [];
  current.next = 0;
  current.back = [];
  current.batch = [];
  current.pending.clear();
  // Nothing more is sent; replies already under way still land (they are paid for).
  api.controlRun(current.name, 'cancel').catch(() => {});
  // Cancelled on purpose: nothing to offer to continue.
  current.store.update((s) => { s.run = { tasks: [], total: current.total, label: current.label, queue: current.name, seq: current.seq }; }, 'run');
  forgetLater(current);
  emit();
}

// True when this call ended the run.
function finishIfDone(r) {
  if (!r.active || queued(r) || r.out.size || r.preparing || r.batch.length || r.posting) return false;
  r.active = false;
  r.pending.clear();
  // Nothing is left at the server: the stream's connection is free for others.
  r.stream?.abort();
  measured = { latencyMs: r.latencyMs ?? measured.latencyMs, pace: projection(r, Date.now()).pace ?? measured.pace, capacity: r.capacity };
  // The record stays with the server's name and the last result, so a reload
  // before the next save still collects the last results.
  if (!r.leaving && r.store.state.run) {
    r.store.update((s) => { s.run = { tasks: [], total: r.total, label: r.label, queue: r.name, seq: r.seq }; }, 'run');
  }
  forgetLater(r);
  return true;
}

// Once the last results are surely saved (saves come at least every 20 s),
// the server may drop the run.
const FORGET_AFTER_MS = 60000;
function forgetLater(r) {
  if (r.leaving || r.forgetting) return;
  r.forgetting = true;
  setTimeout(() => {
    if (r.out.size) { r.forgetting = false; forgetLater(r); return; }
    api.controlRun(r.name, 'close').catch(() => {});
    const { store } = r;
    if (store.state.run?.queue === r.name && !store.state.run.tasks?.length) store.update((s) => { s.run = null; }, 'run');
  }, FORGET_AFTER_MS);
}

function takeTask(r) {
  if (r.back.length) return r.back.pop();
  return r.next < r.queue.length ? r.queue[r.next++] : null;
}

// Cuts crops while the server holds fewer answers than the keys' rate needs.
function pump() {
  const r = run;
  while (r.active && !r.paused && !r.leaving && r.preparing < CROPS_AT_ONCE && queued(r)
         && (r.out.size + r.preparing + r.batch.length) * weight(r) < r.limit) {
    const task = takeTask(r);
    r.preparing += 1;
    prepare(r, task).finally(() => {
      r.preparing -= 1;
      post(r);
      pump();
    });
  }
  if (r === run) post(r);
  // The last piece of work may end here (a batch's reply after its results).
  if (finishIfDone(r) && r === run) emit();
}

async function prepare(r, task) {
  const { store } = r;
  const question = store.state.questions.find((q) => q.id === task.questionId);
  const page = store.state.pages.find((p) => String(p.id) === String(task.pageId));
  if (!question || !page) { r.pending.delete(keyOf(task)); return; }
  let image;
  try {
    image = await cropAnswer(store.state, task.pageId, question);
  } catch (error) {
    if (r.active && !r.leaving) land(r, keyOf(task), api.imageErrorResult(error), { page, answered: false });
    return;
  }
  if (!r.active || r.leaving) return;
  if (r.paused) { r.back.push(task); return; }
  const ink = await measureInk(image);
  r.batch.push({ task, image, ink, rubric: rubricOf(question), stamp: rubricKey(question), filename: page.filename });
}

// Posts ready answers in batches; the stream is followed from the first one.
function post(r) {
  while (r.active && !r.leaving && r.batch.length && r.posting < POSTS_AT_ONCE
         && (r.batch.length >= BATCH_SIZE || r.preparing === 0 || r.posting === 0)) {
    if (r.paused) { for (const a of r.batch.splice(0)) r.back.push(a.task); return; }
    const answers = r.batch.splice(0, BATCH_SIZE);
    const sentAt = Date.now();
    for (const a of answers) {
      const handout = nextHandout(r.handouts, sentAt, r.capacity);
      for (let i = 0; i < (gradesTwice(r.double, a.task.questionId) ? 2 : 1); i += 1) r.handouts.push(handout);
      r.out.set(keyOf(a.task), { ...a, sentAt, handout });
    }
    r.posting += 1;
    api.submitAnswers(r.name, answers.map((a) => ({ id: keyOf(a.task), image: a.image, rubric: a.rubric, double: gradesTwice(r.double, a.task.questionId) })))
      .then(() => { follow(r); }, (error) => refused(r, answers, error))
      .finally(() => { r.posting -= 1; if (r === run) pump(); });
    emit(answers.map((a) => a.task));
  }
}

// A batch the server did not take: a full server takes it later; otherwise
// every answer in it is recorded as failed, as a failed request would be.
function refused(r, answers, error) {
  for (const a of answers) r.out.delete(keyOf(a.task));
  if (!r.active) return;
  if (error.status === 503) {
    for (const a of answers) r.back.push(a.task);
    r.paused = true;
    setTimeout(() => { r.paused = false; if (r === run) pump(); }, 2000);
    return;
  }
  for (const a of answers) land(r, keyOf(a.task), api.errorResult(error.message), { page: a, stamp: a.stamp, answered: false });
}

// Follows the run's stream until nothing of it is left at the server.
async function follow(r) {
  if (r.following) return;
  r.following = true;
  let broken = 0;
  while (!r.leaving && (r.active || r.out.size)) {
    r.stream = new AbortController();
    let last;
    try {
      last = await api.followRun(r.name, r.seq, (line) => onLine(r, line), { signal: r.stream.signal });
    } catch (error) {
      if (error.name === 'AbortError') break;
      last = null;
    }
    if (last && last.known === false) {
      // The server no longer knows the run (it was restarted): what it held is gone.
      for (const a of [...r.out.values()]) land(r, keyOf(a.task), api.errorResult('채점 서버가 다시 시작되어 결과를 받지 못했습니다.'), { page: a, stamp: a.stamp, answered: false });
      break;
    }
    if (last) { broken = 0; continue; }
    broken += 1;
    if (broken > 5) {
      for (const a of [...r.out.values()]) land(r, keyOf(a.task), api.errorResult('프로그램의 서버에 연결할 수 없습니다.'), { page: a, stamp: a.stamp, answered: false });
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
  r.following = false;
}

// The result a stream line carries, with the second grading of a double run beside it.
function resultOfLine(line) {
  const result = api.gradeResultOf(line.result);
  if (line.second) {
    result.second = api.gradeResultOf(line.second);
    result.runs_agree = compareRuns(result, result.second).agree;
  }
  return result;
}

function onLine(r, line) {
  if (!(line.seq > r.seq)) return;
  r.seq = line.seq;
  const key = String(line.id);
  const entry = r.out.get(key);
  if (!entry) return;
  r.out.delete(key);
  if (line.returned) {
    // Handed back unsent (a pause): it waits in the queue again.
    if (r.active && !r.leaving) { r.back.push(entry.task); pump(); emit([entry.task]); }
    return;
  }
  const now = Date.now();
  const result = resultOfLine(line);
  if (entry.ink !== null && entry.ink !== undefined) result.ink = entry.ink;
  // Replies that came from the model measure its pace; request faults do not.
  if (resultKind(result) !== 'error') {
    for (let i = 0; i < (line.second ? 2 : 1); i += 1) r.completions.push(now);
    r.latencies.push(Math.max(0, now - Math.max(entry.sentAt, entry.handout)) / (line.second ? 2 : 1));
    if (r.latencies.length > LATENCY_SAMPLES) r.latencies.shift();
    const sorted = [...r.latencies].sort((a, b) => a - b);
    r.latencyMs = sorted[Math.floor(sorted.length / 2)];
  }
  land(r, key, result, { page: entry, stamp: entry.stamp, answered: true, seq: line.seq });
}

// Records one answer's result. `page.filename` is the page image the crop
// came from: a result for a page replaced meanwhile is dropped.
function land(r, key, result, { page, stamp, seq }) {
  r.pending.delete(key);
  const { pageId, questionId } = taskOf(key);
  const { store } = r;
  const question = store.state.questions.find((q) => q.id === questionId);
  const late = !r.active;
  const stillThere = question && store.state.pages.some((p) => String(p.id) === String(pageId) && p.filename === page.filename);
  // A late reply (after a cancel) lands only where no newer run is at work.
  const taken = late && run && run !== r && run.active && run.pending.has(key);
  if (stillThere && !taken) {
    if (!late) {
      r.done += 1;
      const kind = resultKind(result);
      if (kind === 'hold') r.hold += 1;
      if (kind === 'failed') r.failed += 1;
      if (kind === 'error') r.error += 1;
    }
    store.update((s) => {
      if (recordResult(s, pageId, questionId, { ...result, rubric_key: stamp ?? rubricKey(question), graded_at: Date.now() }) === 'kept' && !late) r.kept += 1;
      if (s.run?.queue === r.name) {
        // Answers finish roughly in queue order, so the key is found near the front.
        const at = Array.isArray(s.run.tasks) ? s.run.tasks.indexOf(key) : -1;
        if (at >= 0) s.run.tasks.splice(at, 1);
        if (seq) s.run.seq = Math.max(Number(s.run.seq) || 0, seq);
      }
    }, 'result', [{ pageId, questionId }]);
  }
  if (r !== run) return;
  finishIfDone(r);
  if (r.active) pump();
  emit(r.active ? [{ pageId, questionId }] : undefined);
}

// After a reload: the results of the saved run that the server kept (sent
// before the page went away, or answered since) land where they belong.
let leftover = Promise.resolve();
export function collectLeftover(store) {
  const record = store.state.run;
  if (!record || !record.queue || isActive()) return leftover;
  const name = String(record.queue);
  leftover = (async () => {
    try {
      // Whatever it had not sent stays unsent: the teacher decides whether to go on.
      await api.controlRun(name, 'pause');
    } catch { return; }
    const pages = new Map(store.state.pages.map((p) => [String(p.id), p]));
    let after = Number(record.seq) || 0;
    let done = false;
    for (let failures = 0; failures < 10;) {
      const last = await api.followRun(name, after, (line) => {
        after = Math.max(after, line.seq);
        if (line.returned || !line.result) return;
        const key = String(line.id);
        const { pageId, questionId } = taskOf(key);
        const page = pages.get(pageId);
        const question = store.state.questions.find((q) => q.id === questionId);
        if (!page || !question) return;
        const result = resultOfLine(line);
        store.update((s) => {
          recordResult(s, pageId, questionId, { ...result, rubric_key: rubricKey(question), graded_at: Date.now() });
          if (s.run?.queue === name) {
            const at = Array.isArray(s.run.tasks) ? s.run.tasks.indexOf(key) : -1;
            if (at >= 0) s.run.tasks.splice(at, 1);
            s.run.seq = Math.max(Number(s.run.seq) || 0, line.seq);
          }
        }, 'result', [{ pageId, questionId }]);
      }, { untilIdle: true });
      if (last && (last.known === false || last.outstanding === 0)) { done = true; break; }
      if (!last) { failures += 1; await new Promise((resolve) => setTimeout(resolve, 1000)); }
    }
    // The server still holds results: they wait there for the next start.
    if (!done) return;
    // Everything it held has landed: the server may forget the run.
    if (store.state.run?.queue === name) {
      store.update((s) => { if (s.run.tasks?.length) delete s.run.queue; else s.run = null; }, 'run');
    }
    api.controlRun(name, 'close').catch(() => {});
    emit();
  })();
  return leftover;
}
export const leftoverCollected = () => leftover;
