// Which answers and rows a view of the results table keeps, and in what
// order. Pure: reads the state, touches no page.
import { resultStatus, isOverridden, hasDoubt, finalScore } from './state.js';
import { needsLook, isConfirmed, scoreChange } from './review.js';
import { isOutdated } from './outcomes.js';
import { FLAG_FILTERS, flagFilterMatches } from './trust.js';
import { CONSISTENCY_FILTER } from './answer_groups.js';

export const FILTERS = [
  ['all', '전체'],
  ['look', '검토 필요'],
  ['confirmed', '확인함'],
  ['hold', '보류'],
  ['failed', '미판독 (응답 없음)'],
  ['error', '오류'],
  ['outdated', '이전 기준으로 채점됨'],
  ['changed', '점수가 바뀐 답안'],
  ['doubt', '애매한 단어 있음'],
  ...FLAG_FILTERS,
  CONSISTENCY_FILTER,
  ['overridden', '교사 수정'],
  ['none', '채점 안 됨'],
];

export const SORTS = [
  ['page', '쪽 순서'],
  ['class', '반·번호'],
  ['name', '이름'],
  ['total-desc', '합계 높은 순'],
  ['total-asc', '합계 낮은 순'],
];

export function matches(state, filter, pageId, questionId, question) {
  const result = state.results[pageId]?.[questionId];
  switch (filter) {
    case 'all': return true;
    case 'look': return needsLook(state, pageId, questionId, question);
    case 'confirmed': return isConfirmed(state, pageId, questionId);
    case 'hold': return resultStatus(result) === 'hold';
    case 'failed': return resultStatus(result) === 'failed';
    case 'error': return resultStatus(result) === 'error';
    case 'outdated': return isOutdated(result, question);
    case 'changed': return scoreChange(state, pageId, questionId) !== null;
    case 'doubt': return hasDoubt(result);
    case 'overridden': return isOverridden(state, pageId, questionId);
    case 'none': return resultStatus(result) === 'none';
    case 'flag-mismatch': case 'flag-ocr': case 'flag-inject': case 'flag-consistency': return flagFilterMatches(filter, state, pageId, questionId);
    default: return true;
  }
}

// Whether a student's name, number or class holds the text searched for.
export function findMatches(student, pageId, text) {
  const needle = String(text || '').trim();
  if (!needle) return true;
  if (String(pageId) === needle) return true;
  if (!student) return false;
  const number = String(student.number ?? '').trim();
  if (/^\d+$/.test(needle)) return number === needle || String(Number(number)) === needle;
  return [student.name, student.class, `${student.class ?? ''} ${student.number ?? ''}`].some((v) => String(v ?? '').includes(needle));
}

const collator = new Intl.Collator('ko', { numeric: true, sensitivity: 'base' });

function total(state, pageId) {
  let sum = null;
  for (const q of state.questions) {
    const s = finalScore(state, pageId, q.id);
    if (s !== null) sum = (sum ?? 0) + s;
  }
  return sum;
}

// The pages a view shows, in its order: `sort` is one of SORTS or 'q:<id>-desc' / 'q:<id>-asc'.
export function viewRows(state, { filter = 'all', sort = 'page', find = '' } = {}) {
  let pages = state.pages.map((p, index) => ({ id: p.id, index }));
  if (find) pages = pages.filter((p) => findMatches(state.students[p.id], p.id, find));
  if (filter !== 'all') pages = pages.filter((p) => state.questions.some((q) => matches(state, filter, p.id, q.id, q)));
  const student = (p) => state.students[p.id] || {};
  // Answers without a score go last whichever way the scores run.
  const byScore = (key, dir) => (a, b) => {
    const x = key(a); const y = key(b);
    if (x === null || y === null) return (x === null) - (y === null) || a.index - b.index;
    return dir * (x - y) || a.index - b.index;
  };
  let compare = null;
  if (sort === 'class') {
    compare = (a, b) => collator.compare(student(a).class || '\uffff', student(b).class || '\uffff')
      || collator.compare(String(student(a).number ?? '\uffff'), String(student(b).number ?? '\uffff')) || a.index - b.index;
  } else if (sort === 'name') {
    compare = (a, b) => collator.compare(student(a).name || '\uffff', student(b).name || '\uffff') || a.index - b.index;
  } else if (sort === 'total-desc' || sort === 'total-asc') {
    const totals = new Map(pages.map((p) => [p.id, total(state, p.id)]));
    compare = byScore((p) => totals.get(p.id), sort === 'total-desc' ? -1 : 1);
  } else if (sort.startsWith('q:')) {
    const [, id, dir] = sort.match(/^q:(.+)-(desc|asc)$/) || [];
    if (id) compare = byScore((p) => finalScore(state, p.id, id), dir === 'desc' ? -1 : 1);
  }
  if (compare) pages.sort(compare);
  return pages.map((p) => p.id);
}

// The answers a view keeps, in its reading order.
export function visibleCells(state, filter, rows = viewRows(state, { filter })) {
  const cells = [];
  for (const pageId of rows) for (const q of state.questions) if (matches(state, filter, pageId, q.id, q)) cells.push({ pageId, questionId: q.id });
  return cells;
}
