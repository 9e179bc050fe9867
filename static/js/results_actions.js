// The teacher's changes to results, in one place so the table, the detail
// pane, the keyboard and the bulk actions change them the same way. Each is
// one step of the undo history.
import * as grading from './grading.js';
import { resultStatus, finalScore, studentLabel } from './state.js';
import { canAccept, reviewFlags, isDecided, outOfRange } from './review.js';
import { isUsable } from './outcomes.js';

const questionOf = (state, questionId) => state.questions.find((q) => q.id === questionId);
const label = (state, pageId, questionId) => `${studentLabel(state, pageId)} ${questionOf(state, questionId)?.name || ''}`.trim();

// The teacher's score (null takes it back to the model's). Her score settles the answer.
export function setOverride(store, pageId, questionId, value) {
  const s = store.state;
  const text = value === null ? 'AI 점수로 되돌리기' : `${value}점`;
  return store.change(`${label(s, pageId, questionId)} ${text}`, 'override', (tx) => {
    if (value === null) tx.delete(['overrides', pageId, questionId]);
    else tx.set(['overrides', pageId, questionId], value);
  });
}

// "확인함": the model's score stands as it is. Answers false when there is no score to accept.
export function confirm(store, pageId, questionId) {
  const s = store.state;
  if (!canAccept(s, pageId, questionId)) return false;
  store.change(`${label(s, pageId, questionId)} 확인`, 'override', (tx) => {
    tx.set(['confirmed', pageId, questionId], s.results[pageId][questionId].score);
  });
  return true;
}

export function unconfirm(store, pageId, questionId) {
  const s = store.state;
  return store.change(`${label(s, pageId, questionId)} 확인 취소`, 'override', (tx) => tx.delete(['confirmed', pageId, questionId]));
}

// Read and found empty: an answer the service never read is not blank.
const isBlank = (result) => ['ok', 'hold'].includes(resultStatus(result)) && !String(result.ocr_text ?? '').trim();

// Bulk actions over one question's answers; each answers how many it changed.
export const BULK = {
  // Accept every model score that raises no flag.
  acceptUnflagged(store, question) {
    const s = store.state;
    let n = 0;
    store.change(`${question.name}: 표시 없는 AI 점수 모두 확인`, 'override', (tx) => {
      for (const page of s.pages) {
        if (isDecided(s, page.id, question.id) || !canAccept(s, page.id, question.id, question)) continue;
        if (reviewFlags(s, page.id, question.id, question).length) continue;
        tx.set(['confirmed', page.id, question.id], s.results[page.id][question.id].score);
        n += 1;
      }
    });
    return n;
  },
  // An answer with no transcript (nothing written) gets 0.
  blanksToZero(store, question) {
    const s = store.state;
    let n = 0;
    store.change(`${question.name}: 빈 답안 0점`, 'override', (tx) => {
      for (const page of s.pages) {
        if (!isBlank(s.results[page.id]?.[question.id]) || s.overrides[page.id]?.[question.id] === 0) continue;
        tx.set(['overrides', page.id, question.id], 0);
        n += 1;
      }
    });
    return n;
  },
  // Everyone's score moves by `delta`, kept within 0..full marks. An
  // impossible model score waits for the teacher's own decision.
  addPoints(store, question, delta) {
    const s = store.state;
    const max = Number(question.max_score);
    let n = 0;
    store.change(`${question.name}: 모두 ${delta > 0 ? '+' : ''}${delta}점`, 'override', (tx) => {
      for (const page of s.pages) {
        const score = finalScore(s, page.id, question.id);
        if (score === null) continue;
        if (s.overrides[page.id]?.[question.id] === undefined && outOfRange(s.results[page.id]?.[question.id], question)) continue;
        const next = Math.min(max, Math.max(0, score + delta));
        if (next === score && s.overrides[page.id]?.[question.id] === undefined) continue;
        tx.set(['overrides', page.id, question.id], next);
        n += 1;
      }
    });
    return n;
  },
};

// Makes `to` the answer's current result where `from` is, the two trading
// places with the earlier results: neither is ever dropped. Answers whether
// it did (nothing moves once the answer has another result or is gone).
export function swapCurrent(state, pageId, questionId, from, to) {
  const current = state.results[pageId]?.[questionId];
  if (!to || current !== from || !state.questions.some((q) => q.id === questionId)) return false;
  if (!state.earlier) state.earlier = {};
  if (!state.earlier[pageId]) state.earlier[pageId] = {};
  const list = (state.earlier[pageId][questionId] || []).filter((r) => r !== to);
  if (from) list.push(from);
  state.earlier[pageId][questionId] = list;
  state.results[pageId][questionId] = to;
  return true;
}

const PAID_NOTE = 'AI 채점 결과는 지우지 않고 "이전 결과"에 남겨 둡니다.';

// Trades each answer's current result with the one it should give way to;
// answers the step that trades them back.
function tradeStep(pairs) {
  return (s) => {
    const traded = pairs.filter(([pageId, questionId, from, to]) => swapCurrent(s, pageId, questionId, from, to));
    return tradeStep(traded.map(([pageId, questionId, from, to]) => [pageId, questionId, to, from]));
  };
}

// Undoing a step that made an earlier result current brings back the one it replaced, and redo again.
export function recordRestore(store, pageId, questionId, replaced, chosen) {
  store.record('이전 결과로 되돌리기', tradeStep([[pageId, questionId, chosen, replaced]]), 'result', PAID_NOTE);
}

// A re-grade is paid work: undoing it makes each answer's result from before
// the re-grade current again and keeps the new one among the earlier results
// (redo trades them back). A run still going is stopped first. When the run
// ends, "quillfen:regrade-done" tells how many scores it changed.
export function recordRegrade(store, tasks, what) {
  const before = tasks.map(({ pageId, questionId }) => [pageId, questionId, store.state.results[pageId]?.[questionId]]);
  store.record(what, (s) => {
    grading.cancel();
    const pairs = before.map(([pageId, questionId, old]) => [pageId, questionId, s.results[pageId]?.[questionId], old]);
    return tradeStep(pairs.filter(([, , now, old]) => now && old && now !== old))(s);
  }, 'result', PAID_NOTE);
  const off = grading.onChange((st) => {
    if (st.active) return;
    off();
    if (st.cancelled) return;
    const changes = scoreChanges(store.state, before);
    document.dispatchEvent(new CustomEvent('quillfen:regrade-done', { detail: { what, total: before.length, changed: changes.length, changes } }));
  });
}

// The answers whose score a re-grade changed: [{ pageId, questionId, before, after }].
export function scoreChanges(state, before) {
  const out = [];
  for (const [pageId, questionId, old] of before) {
    const now = state.results[pageId]?.[questionId];
    if (!now || !old || now === old || !isUsable(now) || !isUsable(old) || now.score === old.score) continue;
    out.push({ pageId, questionId, before: old.score, after: now.score });
  }
  return out;
}
