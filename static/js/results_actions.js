// The teacher's changes to results, in one place so the table, the detail
// pane, the keyboard and the bulk actions change them the same way. Each is
// one step of the undo history.
import * as grading from './grading.js';
import { resultStatus, finalScore, studentLabel } from './state.js';
import { canAccept, reviewFlags, isDecided, outOfRange } from './review.js';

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

// Re-grades replace results while they run; undo brings back what each answer had before.
export function recordRegrade(store, tasks, what) {
  const before = tasks.map(({ pageId, questionId }) => [pageId, questionId, store.state.results[pageId]?.[questionId]]);
  store.record(what, (s) => {
    grading.cancel();
    for (const [pageId, questionId, result] of before) {
      if (!s.questions.some((q) => q.id === questionId)) continue;
      if (result === undefined) { if (s.results[pageId]) delete s.results[pageId][questionId]; continue; }
      if (!s.results[pageId]) s.results[pageId] = {};
      s.results[pageId][questionId] = result;
    }
  }, 'result');
}
