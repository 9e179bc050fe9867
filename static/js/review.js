// What makes an answer need the teacher's look, and whether she has decided
// it. Pure: reads the state, touches no page. Other kinds of flag join
// through `addFlagRule`.
import { resultStatus, isOverridden, hasDoubt } from './state.js';
import { isImpossibleScore, isOutdated, isUsable, earlierResults } from './outcomes.js';

// The model's score is passed on as given; one outside 0..full marks is undecided until the teacher scores it.
export function outOfRange(result, q) {
  return resultStatus(result) === 'ok' && !!q && isImpossibleScore(result.score, q.max_score);
}

// Each rule: (state, pageId, question, result) → a flag {kind, label}, a list of them, or nothing.
const RULES = [
  (_s, _p, _q, result) => {
    const st = resultStatus(result);
    if (st === 'hold') return { kind: 'hold', label: '보류' };
    if (st === 'failed') return { kind: 'failed', label: '미판독 (서비스 응답 없음)' };
    if (st === 'error') return { kind: 'error', label: '오류' };
    return null;
  },
  (_s, _p, q, result) => (outOfRange(result, q) ? { kind: 'out-of-range', label: `미확정: 배점(${q.max_score}점) 범위 밖` } : null),
  (_s, _p, q, result) => (isOutdated(result, q) ? { kind: 'outdated', label: '이전 채점 기준' } : null),
  (_s, _p, _q, result) => (hasDoubt(result) ? { kind: 'doubt', label: '애매한 단어' } : null),
  // She accepted a score that a re-grade has since changed.
  (s, p, q, result) => {
    const accepted = s.confirmed?.[p]?.[q.id];
    if (accepted === undefined || accepted === result.score || isOverridden(s, p, q.id)) return null;
    return { kind: 'changed', label: `확인한 뒤 점수가 바뀜 (${scoreWord(accepted)} → ${scoreWord(result.score)})` };
  },
];

const scoreWord = (v) => (typeof v === 'number' ? `${v}점` : String(v ?? '—'));

export function addFlagRule(rule) { RULES.push(rule); }

export function reviewFlags(state, pageId, questionId, question = state.questions.find((q) => q.id === questionId)) {
  const result = state.results[pageId]?.[questionId];
  if (!result || !question) return [];
  const flags = [];
  for (const rule of RULES) {
    const found = rule(state, pageId, question, result);
    if (Array.isArray(found)) flags.push(...found.filter(Boolean)); else if (found) flags.push(found);
  }
  return flags;
}

// "확인함": the teacher accepted the model's score, and that is still the score.
// A re-grade that gives another score needs her look again.
export function isConfirmed(state, pageId, questionId) {
  const accepted = state.confirmed?.[pageId]?.[questionId];
  return accepted !== undefined && accepted === state.results[pageId]?.[questionId]?.score;
}

// Her own score or her acceptance settles an answer.
export const isDecided = (state, pageId, questionId) => isOverridden(state, pageId, questionId) || isConfirmed(state, pageId, questionId);

export function needsLook(state, pageId, questionId, question) {
  return !isDecided(state, pageId, questionId) && reviewFlags(state, pageId, questionId, question).length > 0;
}

// Only a whole-number score within full marks can be accepted as it is.
export function canAccept(state, pageId, questionId, question = state.questions.find((q) => q.id === questionId)) {
  const result = state.results[pageId]?.[questionId];
  return resultStatus(result) === 'ok' && !outOfRange(result, question);
}

export function lookCount(state) {
  let n = 0;
  for (const page of state.pages) for (const q of state.questions) if (needsLook(state, page.id, q.id, q)) n += 1;
  return n;
}

// The counts of the progress line, kept per answer: a change that names the
// answers it touched (a result arriving during a run) recounts only those, any
// other change recounts every answer, once, when the counts are next asked for.
export function createTally(store) {
  let cells = null; // 'page|question' → what the answer adds to the totals
  let totals = null;
  let questionsById = new Map();
  const dirty = new Map();
  const keyOf = (pageId, questionId) => `${pageId}|${questionId}`;

  function weigh(state, pageId, q) {
    const st = resultStatus(state.results[pageId]?.[q.id]);
    const open = !isOverridden(state, pageId, q.id);
    return {
      graded: st !== 'none' ? 1 : 0,
      hold: open && st === 'hold' ? 1 : 0,
      failed: open && st === 'failed' ? 1 : 0,
      error: open && st === 'error' ? 1 : 0,
      look: needsLook(state, pageId, q.id, q) ? 1 : 0,
    };
  }
  const add = (w, sign) => { for (const k of Object.keys(w)) totals[k] += sign * w[k]; };

  function recount(state) {
    cells = new Map();
    totals = { graded: 0, hold: 0, failed: 0, error: 0, look: 0, total: 0 };
    questionsById = new Map(state.questions.map((q) => [q.id, q]));
    for (const page of state.pages) for (const q of state.questions) {
      const w = weigh(state, page.id, q);
      cells.set(keyOf(page.id, q.id), w);
      add(w, 1);
      totals.total += 1;
    }
  }

  store.subscribe((_s, _reason, changed) => {
    if (!cells) return;
    if (!Array.isArray(changed)) { cells = null; dirty.clear(); return; }
    for (const c of changed) dirty.set(keyOf(c.pageId, c.questionId), c);
  });

  return function counts() {
    const state = store.state;
    if (!cells) recount(state);
    for (const [key, c] of dirty) {
      const before = cells.get(key);
      const q = questionsById.get(c.questionId);
      if (!before || !q) { recount(state); break; }
      const after = weigh(state, c.pageId, q);
      add(before, -1);
      add(after, 1);
      cells.set(key, after);
    }
    dirty.clear();
    return { ...totals };
  };
}

// The grading the current result replaced: the newest earlier one of the same
// page that the model read, graded before it. Results restored from the
// history keep their own time, so going back is no change of its own; a
// result without a time (older saves) counts as the oldest.
export function previousResult(state, pageId, questionId) {
  const current = state.results[pageId]?.[questionId];
  if (!isUsable(current)) return null;
  const at = typeof current.graded_at === 'number' ? current.graded_at : -Infinity;
  let best = null;
  for (const { result } of earlierResults(state, pageId, questionId)) {
    if (!isUsable(result) || result === current) continue;
    const t = typeof result.graded_at === 'number' ? result.graded_at : -Infinity;
    if (t < at && (!best || t > (typeof best.graded_at === 'number' ? best.graded_at : -Infinity))) best = result;
  }
  return best;
}

// What the last grading did to the model's score: { before, after }, or null
// when the score is the same or there was nothing before.
export function scoreChange(state, pageId, questionId) {
  const previous = previousResult(state, pageId, questionId);
  const current = state.results[pageId]?.[questionId];
  if (!previous || previous.score === current.score) return null;
  return { before: previous.score, after: current.score };
}

// What a saved session holds, for the restore question.
export function workCounts(doc) {
  const pages = Array.isArray(doc?.pages) ? doc.pages : [];
  const questions = Array.isArray(doc?.questions) ? doc.questions : [];
  let graded = 0; let scores = 0; let confirmations = 0;
  for (const page of pages) {
    for (const q of questions) {
      const result = doc.results?.[page.id]?.[q.id];
      if (isUsable(result)) graded += 1;
      if (typeof doc.overrides?.[page.id]?.[q.id] === 'number') scores += 1;
      const accepted = doc.confirmed?.[page.id]?.[q.id];
      if (accepted !== undefined && accepted === result?.score) confirmations += 1;
    }
  }
  return { questions: questions.length, pages: pages.length, graded, scores, confirmations };
}
