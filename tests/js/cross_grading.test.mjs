import { test } from 'node:test';
import assert from 'node:assert/strict';
import { colleagueRecord, crossFigures, differences, decide } from '../../static/js/cross_grading.js';
import { transaction } from '../../static/js/history.js';
import { emptyState, finalScore } from '../../static/js/state.js';

const q = (id, max = 10) => ({ id, name: id, max_score: max, model: '', rules: [], region: null });
const result = (score) => ({ score, reason: `AI ${score}`, ocr_text: '답', wrong: [], ambiguous: [] });

// Hers: three pages; the colleague's lists the same images in another order
// (other page ids), one page she does not have, and one question more.
function sessions() {
  const mine = {
    ...emptyState(),
    questions: [q('q1'), q('q2', 5)],
    pages: [{ id: 1, filename: 'student_aaaaaaaa_0.png' }, { id: 2, filename: 'student_aaaaaaaa_1.png' }, { id: 3, filename: 'student_aaaaaaaa_2.png' }],
    results: { 1: { q1: result(8), q2: result(4) }, 2: { q1: result(6), q2: result(4) }, 3: { q1: result(3), q2: result('보류') } },
    overrides: { 3: { q2: 2 } },
  };
  const theirs = {
    ...emptyState(),
    questions: [q('q2', 5), q('q1'), q('q9')],
    pages: [{ id: 1, filename: 'student_aaaaaaaa_2.png' }, { id: 2, filename: 'student_aaaaaaaa_0.png' }, { id: 3, filename: 'student_aaaaaaaa_1.png' }, { id: 4, filename: 'student_bbbbbbbb_0.png' }],
    // Their page 2 is her page 1, and so on.
    results: { 1: { q1: result(3), q2: result(5) }, 2: { q1: result(8), q2: result(4) }, 3: { q1: result(9), q2: result(1) }, 4: { q1: result(10) } },
    overrides: { 3: { q1: 4 } },
    confirmed: { 2: { q1: 8 } },
  };
  return { mine, theirs };
}

test('a colleague\'s grading is matched by page image and question id, and compared like 기준 점검', () => {
  const { mine, theirs } = sessions();
  const record = colleagueRecord(mine, theirs, { name: '박 선생님', at: 1 });
  assert.deepEqual(record.matched, { pages: 3, questions: 2, of_pages: 3, of_questions: 2 });
  assert.deepEqual(record.colleague.scores, { 1: { q1: 8, q2: 4 }, 2: { q1: 4, q2: 1 }, 3: { q1: 3, q2: 5 } });
  assert.deepEqual(record.colleague.basis[1], { q1: 'confirmed', q2: 'model' });
  assert.equal(record.colleague.basis[2].q1, 'teacher');

  const state = { ...mine, cross: { colleague: record.colleague, decisions: {} } };
  // q1: 8/8, 6/4, 3/3. q2: 4/4, 4/1, her own 2 against 5.
  assert.deepEqual(crossFigures(state, 'q1'), { n: 3, unscored: 0, exact: (2 / 3) * 100, within1: (2 / 3) * 100, meanAbsDiff: 2 / 3, differing: 1, decided: 0 });
  assert.deepEqual(crossFigures(state, 'q2'), { n: 3, unscored: 0, exact: (1 / 3) * 100, within1: (1 / 3) * 100, meanAbsDiff: 2, differing: 2, decided: 0 });
  assert.deepEqual(differences(state).map((d) => [d.pageId, d.questionId, d.mine, d.theirs]), [[2, 'q1', 6, 4], [2, 'q2', 4, 1], [3, 'q2', 2, 5]]);
});

test('decisions change her scores only as she chose, keep the figures on the first gradings, and undo whole', () => {
  const { mine, theirs } = sessions();
  const state = { ...mine, cross: { colleague: colleagueRecord(mine, theirs).colleague, decisions: {} } };
  const figuresBefore = [crossFigures(state, 'q1'), crossFigures(state, 'q2')].map(({ decided, ...f }) => f);
  const t = transaction(state);
  decide(state, t.tx, 2, 'q1', 'theirs');
  decide(state, t.tx, 2, 'q2', 'new', { score: 2.5, note: '부분 점수' });
  decide(state, t.tx, 3, 'q2', 'mine');
  assert.deepEqual([finalScore(state, 2, 'q1'), finalScore(state, 2, 'q2'), finalScore(state, 3, 'q2')], [4, 2.5, 2]);
  assert.deepEqual(state.cross.decisions[2].q2, { choice: 'new', score: 2.5, mine: 4, basis: 'model', note: '부분 점수' });
  assert.deepEqual([crossFigures(state, 'q1'), crossFigures(state, 'q2')].map(({ decided, ...f }) => f), figuresBefore);
  assert.equal(crossFigures(state, 'q2').decided, 2);
  assert.throws(() => decide(state, t.tx, 1, 'q1', 'new', { score: NaN }));
  t.revert();
  assert.deepEqual(state.overrides, { 3: { q2: 2 } });
  assert.deepEqual(state.cross.decisions, {});
});

test('a file of another exam is refused', () => {
  const { mine, theirs } = sessions();
  for (const other of [{ ...theirs, questions: [q('x1')] }, { ...theirs, pages: [{ id: 1, filename: 'student_cccccccc_0.png' }] }]) {
    assert.throws(() => colleagueRecord(mine, other), /같은 시험의 파일이 아닙니다/);
  }
});
