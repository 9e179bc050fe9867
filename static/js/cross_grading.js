// "교차 채점": a colleague's grading of the same exam beside the teacher's own.
// Pure functions over plain data; the panel is cross_grading_view.js.
//
// Kept in the teacher's session as state.cross:
//   { colleague: { name, exam_id, at,
//                  scores: { <page id>: { <question id>: number | null } },  // her page ids
//                  basis:  { <page id>: { <question id>: 'teacher' | 'confirmed' | 'model' } },
//                  reasons: { <page id>: { <question id>: text } } },        // the model's reason on the colleague's side
//     decisions: { <page id>: { <question id>: { choice: 'mine' | 'theirs' | 'new', score, mine, basis, note } } } }
//   (`mine` and `basis`: her score and how she had reached it, before deciding)
// Nothing of the colleague's reaches her scores but through a decision.
import { finalScore, normalizeState } from './state.js';
import { isConfirmed } from './review.js';
import { agreement } from './trust.js';

const isScore = (v) => typeof v === 'number' && Number.isFinite(v);

// How a score came about: her own number, the model's that she accepted, or the model's alone.
export function scoreBasis(state, pageId, questionId) {
  if (isScore(state.overrides?.[pageId]?.[questionId])) return 'teacher';
  if (isConfirmed(state, pageId, questionId)) return 'confirmed';
  return 'model';
}

export const BASIS_LABEL = { teacher: '교사 점수', confirmed: 'AI 점수 확인', model: 'AI 점수 (확인 전)' };

// The colleague's record for `mine`, from the session of her exam file.
// Pages match by their image names (the same PDF gives the same names),
// questions by id (an exam handed on keeps its ids). Throws with a Korean
// reason when the file is not of the same exam.
export function colleagueRecord(mine, theirSession, { name = '', examId = '', at = Date.now() } = {}) {
  const theirs = normalizeState(theirSession);
  const theirPage = new Map(theirs.pages.map((p) => [p.filename, p.id]));
  const theirQuestions = new Set(theirs.questions.map((q) => q.id));
  const questions = mine.questions.filter((q) => theirQuestions.has(q.id));
  const pages = mine.pages.filter((p) => theirPage.has(p.filename));
  if (!questions.length || !pages.length) {
    throw new Error('같은 시험의 파일이 아닙니다: 문항이나 답안지가 하나도 맞지 않습니다. 이 시험에서 내보낸 파일로 채점한 동료의 시험 파일을 고르세요.');
  }
  const scores = {}; const basis = {}; const reasons = {};
  for (const page of pages) {
    const other = theirPage.get(page.filename);
    for (const q of questions) {
      const score = finalScore(theirs, other, q.id);
      const result = theirs.results[other]?.[q.id];
      if (score === null && !result) continue;
      (scores[page.id] ||= {})[q.id] = score;
      (basis[page.id] ||= {})[q.id] = scoreBasis(theirs, other, q.id);
      if (result?.reason) (reasons[page.id] ||= {})[q.id] = String(result.reason);
    }
  }
  return {
    colleague: { name, exam_id: examId, at, scores, basis, reasons },
    decisions: {},
    matched: { pages: pages.length, questions: questions.length, of_pages: mine.pages.length, of_questions: mine.questions.length },
  };
}

// Her score as it was before she settled the difference: the figures compare
// two independent gradings, not the merge.
export function ownScore(state, pageId, questionId) {
  const decision = state.cross?.decisions?.[pageId]?.[questionId];
  return decision ? decision.mine : finalScore(state, pageId, questionId);
}

// Per question: the same figures as 기준 점검 (exact, within one point, mean
// difference), over the answers both teachers scored.
export function crossFigures(state, questionId) {
  const cross = state.cross;
  if (!cross) return null;
  const pairs = [];
  let differing = 0; let decided = 0;
  for (const page of state.pages) {
    const theirs = cross.colleague.scores[page.id];
    if (!theirs || !(questionId in theirs)) continue;
    const mine = ownScore(state, page.id, questionId);
    pairs.push({ teacher: mine, model: theirs[questionId] });
    if (isScore(mine) && isScore(theirs[questionId]) && mine !== theirs[questionId]) {
      differing += 1;
      if (cross.decisions?.[page.id]?.[questionId]) decided += 1;
    }
  }
  return { ...agreement(pairs), differing, decided };
}

// The answers where the two scores differ, in page order, question by question.
export function differences(state) {
  const cross = state.cross;
  if (!cross) return [];
  const out = [];
  for (const q of state.questions) {
    for (const page of state.pages) {
      const theirs = cross.colleague.scores[page.id]?.[q.id];
      const mine = ownScore(state, page.id, q.id);
      if (!isScore(theirs) || !isScore(mine) || theirs === mine) continue;
      out.push({ pageId: page.id, questionId: q.id, mine, theirs, decision: cross.decisions?.[page.id]?.[q.id] || null });
    }
  }
  return out;
}

// Settles one difference through `tx` (a transaction of store.change): her
// score stays, the colleague's becomes hers, or a new one does.
export function decide(state, tx, pageId, questionId, choice, { score, note = '' } = {}) {
  const mine = ownScore(state, pageId, questionId);
  const theirs = state.cross.colleague.scores[pageId]?.[questionId];
  const chosen = choice === 'mine' ? mine : choice === 'theirs' ? theirs : score;
  if (!isScore(chosen)) throw new Error('점수를 정할 수 없습니다.');
  const basis = scoreBasis(state, pageId, questionId);
  tx.set(['cross', 'decisions', pageId, questionId], { choice, score: chosen, mine, basis, note: String(note || '') });
  if (choice !== 'mine') tx.set(['overrides', pageId, questionId], chosen);
}
