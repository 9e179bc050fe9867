// Which answers a view of the results table keeps. Pure: reads the state,
// touches no page.
import { resultStatus, isOverridden, hasDoubt } from './state.js';

export const FILTERS = [
  ['all', '전체'],
  ['look', '검토 필요 (보류·오류·애매·수정·범위 밖)'],
  ['hold', '보류'],
  ['error', '오류'],
  ['doubt', '애매한 단어 있음'],
  ['overridden', '교사 수정'],
  ['none', '채점 안 됨'],
];

// The model's score is passed on as given; one outside 0..full marks needs a look.
export function outOfRange(result, q) {
  return resultStatus(result) === 'ok' && !!q && (result.score < 0 || result.score > Number(q.max_score));
}

export function matches(state, filter, pageId, questionId) {
  const result = state.results[pageId]?.[questionId];
  const st = resultStatus(result);
  switch (filter) {
    case 'all': return true;
    case 'hold': return st === 'hold';
    case 'error': return st === 'error';
    case 'doubt': return hasDoubt(result);
    case 'overridden': return isOverridden(state, pageId, questionId);
    case 'none': return st === 'none';
    default: {
      const q = state.questions.find((qq) => qq.id === questionId);
      return st === 'hold' || st === 'error' || outOfRange(result, q) || hasDoubt(result) || isOverridden(state, pageId, questionId);
    }
  }
}

// The answers the filter keeps, in reading order.
export function visibleCells(state, filter) {
  const cells = [];
  for (const page of state.pages) for (const q of state.questions) if (matches(state, filter, page.id, q.id)) cells.push({ pageId: page.id, questionId: q.id });
  return cells;
}
