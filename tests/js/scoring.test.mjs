// Scores as they leave the program: an impossible model score is undecided
// everywhere until the teacher sets one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { studentRecords, exportRows, recordRows, classStatistics, questionStatistics } from '../../static/js/scoring.js';
import { finalScore } from '../../static/js/state.js';

const result = (score) => ({ score, reason: '채점함', ocr_text: '답', wrong: [], ambiguous: [] });

function session(scores, overrides = {}) {
  const pages = scores.map((_, i) => ({ id: i + 1, filename: `student_aaaaaaaa_${i}.png` }));
  const results = {};
  scores.forEach((score, i) => { results[i + 1] = { q1: result(score) }; });
  return {
    questions: [{ id: 'q1', name: '산소', max_score: 6, model: '', rules: [], region: null }],
    pages,
    students: Object.fromEntries(pages.map((p) => [p.id, { class: '1반', number: String(p.id), name: '' }])),
    results,
    overrides,
  };
}

test('a model score outside 0..full marks counts as undecided', () => {
  const cases = [
    // [model score, final score, workbook cell]
    [6, 6, 6], [0, 0, 0], [7, null, '미확정'], [-1, null, '미확정'], ['보류', null, '보류'],
  ];
  for (const [score, final, cell] of cases) {
    const s = session([score]);
    assert.equal(finalScore(s, 1, 'q1'), final, String(score));
    const [row] = exportRows(s);
    assert.equal(row['산소 점수'], cell, String(score));
    assert.equal(row['총점'], final ?? 0);
  }
  const [row] = exportRows(session([7]));
  assert.match(row['산소 사유'], /AI 점수 7점은 배점 6점 범위 밖이라 미확정/);
});

test('an impossible score neither becomes the best score reached nor is marked', () => {
  const s = session([7, 6, 3]);
  const stats = classStatistics(exportRows(s));
  assert.equal(stats.scoreColumns[0].best, 6);
  assert.deepEqual(stats.classes[0].rates, [33.3]);
  const [first] = studentRecords(s);
  assert.equal(first.answers[0].mark, null);
  assert.equal(first.answers[0].pending, '미확정');
  const [q] = questionStatistics(s, studentRecords(s));
  assert.deepEqual([q.graded, q.pending, q.mean], [2, 1, 4.5]);
});

test('the teacher\'s score decides an impossible one', () => {
  const s = session([7], { 1: { q1: 5 } });
  const [row] = exportRows(s);
  assert.equal(row['산소 점수'], 5);
  assert.match(row['산소 사유'], /교사 수정: 7점 → 5점/);
  assert.equal(studentRecords(s)[0].answers[0].mark, 'triangle');
});

test('records made without reasons give the statistics and marks of the workbook\'s rows', () => {
  const s = session([7, 6, 3, '보류', 0], { 2: { q1: 4 }, 5: { q1: 6 } });
  const bare = studentRecords(s, { reasons: false });
  const full = studentRecords(s);
  assert.ok(bare.every((r) => r.answers.every((a) => a.reason === '')));
  const withoutReasons = (records) => records.map((r) => ({ ...r, answers: r.answers.map(({ reason, ...rest }) => rest) }));
  assert.deepEqual(withoutReasons(bare), withoutReasons(full));
  assert.deepEqual(classStatistics(recordRows(bare)), classStatistics(exportRows(s)));
  assert.deepEqual(questionStatistics(s, bare), questionStatistics(s, full));
});
