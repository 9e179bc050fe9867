// The one store of the teacher's session. Every module reads `store.state`
// and changes it only through `store.update`, which notifies subscribers
// (and, through them, the autosave).
//
// Shape of the state (plain JSON, so it autosaves as it is):
// {
//   version: 1,
//   questions: [              // in the teacher's order
//     { id: 'q1',              // stable id, never reused
//       name: '1번',           // shown name; workbook columns are "{name} 점수" etc.
//       max_score: 10,         // full marks (number)
//       model: '모범 답안',     // model answer, may hold line feeds
//       rules: ['규칙 1'],     // scoring rules and accepted answers, one per item
//       region: { x: 0.1, y: 0.2, w: 0.5, h: 0.1 } | null }  // relative to the page (0..1)
//   ],
//   pages: [ { id: 1, filename: 'student_ab12cd34_0.png' } ],   // the upload's reply, in page order
//   students: { '<page id>': { class: '1반', number: '1', name: '김철수' } },
//   offsets: { '<page id>': { dx: 0, dy: 0 } },                 // per-page nudge, relative units
//   results: { '<page id>': { '<question id>': GradeResult } }, // {score, reason, ocr_text, wrong, ambiguous}
//   overrides: { '<page id>': { '<question id>': number } },    // the teacher's score, wins over the model's
//   confirmed: { '<page id>': { '<question id>': score } },     // "확인함": the model's score the teacher accepted
//   calibration: { '<question id>': {...} },                    // "기준 점검" sample and rounds (calibration.js)
//   trust_options: { double, ocr, inject },                     // the trust checks switched on (trust.js)
//   -- review additions (outcomes.js, grading.js) --
//   earlier: { '<page id>': { '<question id>': [GradeResult, …] } }, // earlier results, newest last
//   run: { tasks: ['<page id>|<question id>', …], total, label } | null // the run not yet finished
// }
// A stored result also carries `rubric_key` (outcomes.js) and `page`, the image it was graded from.
//
// `store.change(label, reason, fn)` is `update` for a teacher's action that
// Ctrl+Z takes back: `fn(tx, state)` changes the state through `tx.set(path,
// value)` / `tx.delete(path)`, and the inverse is kept. `store.record(label,
// undo, reason)` keeps an action whose inverse the caller writes itself;
// `undo(state)` may answer the function that makes the action again, which
// is what Ctrl+Shift+Z / Ctrl+Y run.

import { transaction, createHistory } from './history.js';
import { resultKind, isImpossibleScore } from './outcomes.js';

export function emptyState() {
  return {
    version: 1, questions: [], pages: [], students: {}, offsets: {}, results: {}, overrides: {}, confirmed: {}, earlier: {}, run: null,
  };
}

export function createStore(initial) {
  let state = initial;
  const listeners = new Set();
  const history = createHistory();
  // Counts the changes: a view may keep what it drew from the state while
  // the count stays the same.
  let version = 0;
  // `cells` ([{pageId, questionId}]), when given, are the only answers the
  // change touched: listeners may then redo just those.
  const notify = (reason, cells) => {
    version += 1;
    for (const listener of listeners) listener(state, reason, cells);
  };
  let lastStep = null;
  const step = (entry, redo) => {
    if (!entry) return null;
    lastStep = { label: entry.label, note: entry.note || '', redo };
    notify(entry.reason);
    return entry.label;
  };
  return {
    get state() { return state; },
    get version() { return version; },
    // `mutate` changes the state in place; listeners learn what changed.
    update(mutate, reason = '', cells = undefined) {
      mutate(state);
      notify(reason, cells);
    },
    // A new session (restore, start afresh): nothing before it can be undone.
    replace(next, reason = 'replace') {
      state = next;
      history.clear();
      notify(reason);
    },
    change(label, reason, fn) {
      const t = transaction(state);
      fn(t.tx, state);
      if (t.size) history.push({ label, reason, undo: t.revert });
      notify(reason);
      return t.size > 0;
    },
    // `note`, when given, is said with the label whenever the action is undone or redone.
    record(label, undo, reason = '', note = '') { history.push({ label, reason, undo, note }); },
    // Takes back the last action; answers its label, or null when there is none.
    undo() { return step(history.undo(state), false); },
    // Makes the last undone action again; answers its label, or null.
    redo() { return step(history.redo(state), true); },
    // What the last undo or redo did: { label, note, redo }.
    get lastStep() { return lastStep; },
    get undoLabel() { return history.lastLabel; },
    get redoLabel() { return history.redoLabel; },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const store = createStore(emptyState());

// The score that counts: the teacher's override, else the model's whole-number
// score; "보류", "오류", ungraded answers and a model score the question cannot
// give (above full marks, below 0) count as no score (null).
export function finalScore(state, pageId, questionId) {
  const override = state.overrides[pageId]?.[questionId];
  if (typeof override === 'number') return override;
  const score = state.results[pageId]?.[questionId]?.score;
  if (typeof score !== 'number') return null;
  const question = state.questions?.find((q) => q.id === questionId);
  return question && isImpossibleScore(score, question.max_score) ? null : score;
}

// ---- Additions used by the rubric, region and grading tabs ----

export function newQuestionId() {
  const bytes = crypto.getRandomValues(new Uint8Array(6));
  return 'q' + [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export function newQuestion(name) {
  return { id: newQuestionId(), name, max_score: 10, model: '', rules: [], region: null };
}

// A stored document brought back into the current shape; anything missing is
// filled in so that older or partial saves still open.
export function normalizeState(doc) {
  const base = emptyState();
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) return base;
  const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  return {
    ...base,
    ...doc,
    version: 1,
    questions: Array.isArray(doc.questions) ? doc.questions.map((q) => ({
      ...newQuestion(''), ...q, rules: Array.isArray(q.rules) ? q.rules : (q.rules ? [String(q.rules)] : []),
    })) : [],
    pages: Array.isArray(doc.pages) ? doc.pages : [],
    students: obj(doc.students),
    offsets: obj(doc.offsets),
    results: obj(doc.results),
    overrides: obj(doc.overrides),
    confirmed: obj(doc.confirmed),
    earlier: obj(doc.earlier),
    run: doc.run && Array.isArray(doc.run.tasks) ? doc.run : null,
  };
}

// Whether an autosaved document holds work worth offering back.
export function hasWork(doc) {
  return !!doc && doc.version === 1
    && ((Array.isArray(doc.questions) && doc.questions.length > 0) || (Array.isArray(doc.pages) && doc.pages.length > 0));
}

// What a result means for the review: 'none' (not graded), 'hold' (the
// model's own), 'failed' (the answer was not read), 'error' or 'ok'.
export function resultStatus(result) {
  return resultKind(result);
}

export function isOverridden(state, pageId, questionId) {
  return typeof state.overrides[pageId]?.[questionId] === 'number';
}

export function hasDoubt(result) {
  return !!result && Array.isArray(result.ambiguous) && result.ambiguous.length > 0;
}

// "1반 3번 김철수", or the page number while no student is assigned.
export function studentLabel(state, pageId, fallback = `${pageId}쪽`) {
  const s = state.students[pageId];
  const parts = [];
  if (s?.class) parts.push(s.class);
  if (s?.number) parts.push(`${s.number}번`);
  if (s?.name) parts.push(s.name);
  return parts.length ? parts.join(' ') : fallback;
}

// Removes a question with everything graded for it; through `tx` (a
// transaction of `store.change`) the removal can be undone.
export function removeQuestion(state, questionId, tx = transaction(state).tx) {
  tx.set(['questions'], state.questions.filter((q) => q.id !== questionId));
  for (const map of ['results', 'overrides', 'confirmed', 'earlier']) {
    for (const pageId of Object.keys(state[map] || {})) tx.delete([map, pageId, questionId]);
  }
}
