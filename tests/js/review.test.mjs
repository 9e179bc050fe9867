// The review loop's pure parts: what needs a look, what the teacher's actions
// change, and that one undo takes each of them back exactly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createStore, emptyState, normalizeState, finalScore } from '../../static/js/state.js';
import { transaction } from '../../static/js/history.js';
import { reviewFlags, needsLook, lookCount, canAccept, addFlagRule, createTally, scoreChange, workCounts } from '../../static/js/review.js';
import { resultStatus, isOverridden } from '../../static/js/state.js';
import { rubricKey, recordResult, restoreEarlier } from '../../static/js/outcomes.js';
import { viewRows } from '../../static/js/results_filter.js';
import { confirm, setOverride, BULK, recordRegrade } from '../../static/js/results_actions.js';

// Each answer reads differently: alike answers scored apart would be flagged.
let answerNumber = 0;
const ok = (score, extra = {}) => { answerNumber += 1; return { score, reason: '', ocr_text: `답 ${answerNumber}`, wrong: [], ambiguous: [], ...extra }; };

// Four students, two questions (5 and 10 points) with one answer of each kind.
function session() {
  const s = emptyState();
  s.questions = [{ id: 'a', name: '1번', max_score: 5, model: '', rules: [], region: null },
    { id: 'b', name: '2번', max_score: 10, model: '', rules: [], region: null }];
  s.pages = [1, 2, 3, 4].map((id) => ({ id, filename: `p${id}.png` }));
  s.students = {
    1: { class: '2반', number: '10', name: '최민수' }, 2: { class: '1반', number: '2', name: '김하늘' },
    3: { class: '1반', number: '10', name: '박구름' }, 4: { class: '2반', number: '1', name: '이바다' },
  };
  s.results = {
    1: { a: ok(5), b: ok(7) },
    2: { a: ok('보류'), b: ok(3, { ambiguous: ['엽녹체'] }) },
    3: { a: ok(9), b: ok(0, { ocr_text: '  ' }) },
    4: { a: ok('오류'), b: ok(10) },
  };
  return s;
}

test('a change made through a transaction is taken back exactly, containers it made included', () => {
  const cases = [
    ['set a new member under new containers', (tx) => tx.set(['overrides', 7, 'q'], 3)],
    ['overwrite an existing member', (tx) => tx.set(['overrides', 1, 'a'], 9)],
    ['delete the last member, pruning its container', (tx) => tx.delete(['overrides', 1, 'a'])],
    ['several changes to one path', (tx) => { tx.set(['x', 'y'], 1); tx.set(['x', 'y'], 2); tx.delete(['x', 'y']); tx.set(['x', 'z'], 0); }],
  ];
  for (const [name, change] of cases) {
    const root = { overrides: { 1: { a: 4 } } };
    const before = structuredClone(root);
    const t = transaction(root);
    change(t.tx);
    t.revert();
    assert.deepEqual(root, before, name);
  }
});

test('an undo keeps what happened after the action it takes back', () => {
  const store = createStore(session());
  setOverride(store, 1, 'a', 2);
  // A result arriving from a run is not the teacher's action: it stays.
  store.update((s) => { s.results[3].a = ok(4); }, 'result');
  setOverride(store, 3, 'b', 1);
  assert.equal(store.undo(), '1반 10번 박구름 2번 1점');
  assert.equal(store.state.overrides[3], undefined);
  assert.equal(store.state.overrides[1].a, 2);
  assert.equal(store.state.results[3].a.score, 4);
  store.undo();
  assert.deepEqual(store.state.overrides, {});
  assert.equal(store.undo(), null);
});

test('flagged answers need a look until confirmed or scored, and the count reaches zero', () => {
  const store = createStore(session());
  const s = () => store.state;
  assert.deepEqual(reviewFlags(s(), 2, 'a').map((f) => f.kind), ['hold']);
  assert.deepEqual(reviewFlags(s(), 3, 'a').map((f) => f.kind), ['out-of-range']);
  assert.deepEqual(reviewFlags(s(), 2, 'b').map((f) => f.kind), ['doubt']);
  assert.deepEqual(reviewFlags(s(), 1, 'a'), []);
  assert.equal(lookCount(s()), 4);

  // Only a whole-number score within full marks can be accepted as it is.
  assert.deepEqual([[2, 'a'], [3, 'a'], [4, 'a'], [2, 'b']].map(([p, q]) => canAccept(s(), p, q)), [false, false, false, true]);
  assert.equal(confirm(store, 2, 'a'), false);
  assert.equal(confirm(store, 2, 'b'), true);
  setOverride(store, 2, 'a', 4);
  setOverride(store, 3, 'a', 5);
  setOverride(store, 4, 'a', 0);
  assert.equal(lookCount(s()), 0);

  // A re-grade that changes the accepted score asks for a look again.
  store.update((st) => { st.results[2].b = ok(6, { ambiguous: ['엽녹체'] }); }, 'result');
  assert.equal(needsLook(s(), 2, 'b'), true);

  // The confirmation survives a save and restore.
  const restored = normalizeState(JSON.parse(JSON.stringify(s())));
  assert.equal(restored.confirmed[2].b, 3);
});

test('a flag kind added by another module joins the needs-a-look list', () => {
  const s = session();
  s.results[1].a.suspicious = true;
  addFlagRule((_s, _p, _q, result) => (result.suspicious ? { kind: 'test-suspicious', label: '확인 필요' } : null));
  assert.deepEqual(reviewFlags(s, 1, 'a'), [{ kind: 'test-suspicious', label: '확인 필요' }]);
  assert.equal(needsLook(s, 1, 'a'), true);
});

test('rows sort by class and number, name, total or one question, and find by name or number', () => {
  const s = session();
  const cases = [
    [{ sort: 'page' }, [1, 2, 3, 4]],
    // Numbers compare as numbers: 2 before 10.
    [{ sort: 'class' }, [2, 3, 4, 1]],
    [{ sort: 'name' }, [2, 3, 4, 1]],
    // Totals count only decided scores; 보류·오류 and the impossible 9 of 5 count nothing.
    [{ sort: 'total-desc' }, [1, 4, 2, 3]],
    [{ sort: 'total-asc' }, [3, 2, 4, 1]],
    [{ sort: 'q:b-desc' }, [4, 1, 2, 3]],
    [{ sort: 'q:b-asc' }, [3, 2, 1, 4]],
    // Answers without a decided score go last either way, in page order.
    [{ sort: 'q:a-desc' }, [1, 2, 3, 4]],
    [{ sort: 'q:a-asc' }, [1, 2, 3, 4]],
    [{ find: '구름' }, [3]],
    [{ find: '10' }, [1, 3]],
    [{ find: '1반' }, [2, 3]],
    [{ filter: 'look', sort: 'name' }, [2, 3, 4]],
    [{ filter: 'hold' }, [2]],
  ];
  for (const [options, expected] of cases) assert.deepEqual(viewRows(s, options), expected, JSON.stringify(options));
});

test('each bulk action over one question is one undo step', () => {
  const store = createStore(session());
  const [qa, qb] = store.state.questions;
  const before = structuredClone(store.state);
  const cases = [
    // Unflagged, acceptable model scores only: 7 and 10 (3 is doubtful, 0 is fine too).
    ['acceptUnflagged', () => BULK.acceptUnflagged(store, qb), 3, (s) => Object.keys(s.confirmed).length === 3],
    ['blanksToZero', () => BULK.blanksToZero(store, qb), 1, (s) => s.overrides[3].b === 0],
    // An impossible score (9 of 5) is left to the teacher.
    ['addPoints', () => BULK.addPoints(store, qa, -2), 1, (s) => finalScore(s, 1, 'a') === 3 && s.overrides[3] === undefined],
    // Kept within 0..full marks: 3 - 4 is 0, 0 stays 0 and is not counted.
    ['addPoints down', () => BULK.addPoints(store, qb, -4), 3, (s) => finalScore(s, 2, 'b') === 0 && finalScore(s, 4, 'b') === 6 && s.overrides[3] === undefined],
    ['addPoints up', () => BULK.addPoints(store, qb, 4), 3, (s) => finalScore(s, 4, 'b') === 10 && finalScore(s, 1, 'b') === 10],
  ];
  for (const [name, act, count, check] of cases) {
    assert.equal(act(), count, name);
    assert.ok(check(store.state), name);
    store.undo();
    assert.deepEqual(store.state, before, `${name} undone`);
  }
});

// A re-grade as a run records it: the old result joins the earlier ones.
function regrade(store, answers) {
  store.update((st) => { for (const [p, q, result] of answers) recordResult(st, p, q, result); }, 'result');
}

test('undoing a re-grade makes the earlier results current and keeps the new ones; redo trades them back', () => {
  const s = session();
  delete s.results[4].b;
  const store = createStore(s);
  const old1a = store.state.results[1].a;
  const tasks = [{ pageId: 1, questionId: 'a' }, { pageId: 2, questionId: 'b' }, { pageId: 4, questionId: 'b' }];
  recordRegrade(store, tasks.filter((t) => store.state.results[t.pageId][t.questionId]), '다시 채점');
  const new1a = ok(3, { graded_at: 2 });
  const failed2b = ok('보류', { reason: '지속적 통신 지연 또는 판독 불가 (수동 채점 요망)', ocr_text: '' });
  regrade(store, [[1, 'a', new1a], [2, 'b', failed2b], [4, 'b', ok(2)]]);
  const paid1a = store.state.results[1].a;
  const old2b = store.state.results[2].b;
  // The Delete of the probe: nothing to take back, so no step of its own.
  assert.equal(setOverride(store, 1, 'a', null), false);
  const results = (st) => [st.results[1].a.score, st.results[2].b.score, st.results[4].b.score];
  const earlierScores = (st, p, q) => (st.earlier[p]?.[q] || []).map((r) => r.score);

  assert.equal(store.undo(), '다시 채점');
  // 1a is back to 5 with the paid 3 among its earlier results, listed once; the failed
  // 2b never replaced anything; 4b had nothing before, so its only result stays.
  assert.deepEqual(results(store.state), [5, 3, 2]);
  assert.equal(store.state.results[1].a, old1a);
  assert.deepEqual(earlierScores(store.state, 1, 'a'), [3]);
  assert.equal(store.state.results[2].b, old2b);
  assert.equal(store.redoLabel, '다시 채점');

  assert.equal(store.redo(), '다시 채점');
  assert.deepEqual(results(store.state), [3, 3, 2]);
  assert.equal(store.state.results[1].a, paid1a);
  assert.deepEqual(earlierScores(store.state, 1, 'a'), [5]);
  // And back again: every trade is a step both ways.
  store.undo();
  assert.deepEqual(results(store.state), [5, 3, 2]);
  assert.deepEqual(earlierScores(store.state, 1, 'a'), [3]);
});

test('a new action after an undo ends the redo; an undo with nothing left says so', () => {
  const store = createStore(session());
  setOverride(store, 1, 'a', 2);
  setOverride(store, 1, 'b', 6);
  store.undo();
  assert.equal(store.redoLabel, '2반 10번 최민수 2번 6점');
  confirm(store, 4, 'b');
  assert.equal(store.redo(), null);
  assert.deepEqual([store.undo(), store.undo(), store.undo()], ['2반 1번 이바다 2번 확인', '2반 10번 최민수 1번 2점', null]);
  assert.deepEqual(store.state.overrides, {});
  assert.equal(store.redo(), '2반 10번 최민수 1번 2점');
  assert.equal(store.redo(), '2반 1번 이바다 2번 확인');
  assert.deepEqual([store.state.overrides, store.state.confirmed], [{ 1: { a: 2 } }, { 4: { b: 10 } }]);
});

test('a confirmed answer whose score a re-grade changed needs a look again, and shows the change', () => {
  const s = session();
  for (const p of Object.values(s.results)) for (const r of Object.values(p)) r.graded_at = 1;
  const store = createStore(s);
  const [qa, qb] = store.state.questions;
  confirm(store, 1, 'b');
  confirm(store, 4, 'b');
  assert.equal(needsLook(store.state, 1, 'b', qb), false);
  regrade(store, [[1, 'b', ok(8, { graded_at: 2 })], [4, 'b', ok(10, { graded_at: 2 })], [1, 'a', ok(4, { graded_at: 2 })]]);
  assert.deepEqual(reviewFlags(store.state, 1, 'b', qb).map((f) => f.label), ['확인한 뒤 점수가 바뀜 (7점 → 8점)']);
  assert.equal(needsLook(store.state, 1, 'b', qb), true);
  // The same score again leaves her confirmation standing.
  assert.equal(needsLook(store.state, 4, 'b', qb), false);
  assert.deepEqual([scoreChange(store.state, 1, 'b'), scoreChange(store.state, 4, 'b'), scoreChange(store.state, 1, 'a')],
    [{ before: 7, after: 8 }, null, { before: 5, after: 4 }]);
  assert.deepEqual(viewRows(store.state, { filter: 'changed' }), [1]);
  // Her own score settles it; a confirmation of the new score too.
  confirm(store, 1, 'b');
  assert.equal(needsLook(store.state, 1, 'b', qb), false);
  // An earlier result made current again is no change of its own.
  store.update((st) => restoreEarlier(st, 1, 'a', st.earlier[1].a.length - 1), 'result');
  assert.equal(scoreChange(store.state, 1, 'a'), null);
  assert.equal(qa.id, 'a');
});

test('the restore question counts the graded results, her scores and her confirmations', () => {
  const s = session();
  s.overrides = { 1: { a: 4 }, 9: { a: 1 } };
  s.confirmed = { 1: { b: 7 }, 4: { b: 9 } }; // 4b has since become 10: no longer confirmed
  s.results[2].a = ok('보류', { reason: '지속적 통신 지연 또는 판독 불가 (수동 채점 요망)', ocr_text: '' });
  assert.deepEqual(workCounts(s), { questions: 2, pages: 4, graded: 6, scores: 1, confirmations: 1 });
  assert.deepEqual(workCounts({}), { questions: 0, pages: 0, graded: 0, scores: 0, confirmations: 0 });
});

test('setting blanks to 0 leaves an answer the service never read', () => {
  const s = session();
  s.results[4].b = ok('보류', { reason: '지속적 통신 지연 또는 판독 불가 (수동 채점 요망)', ocr_text: '' });
  const store = createStore(s);
  assert.equal(BULK.blanksToZero(store, store.state.questions[1]), 1);
  assert.deepEqual(store.state.overrides, { 3: { b: 0 } });
});

// The progress line's counts worked out from nothing, to hold the kept ones against.
function countAll(state) {
  const c = { graded: 0, hold: 0, failed: 0, error: 0, look: lookCount(state), total: 0 };
  for (const p of state.pages) for (const q of state.questions) {
    const st = resultStatus(state.results[p.id]?.[q.id]);
    c.total += 1;
    if (st !== 'none') c.graded += 1;
    if (!isOverridden(state, p.id, q.id) && ['hold', 'failed', 'error'].includes(st)) c[st] += 1;
  }
  return c;
}

test('the kept counts follow every change as a recount would', () => {
  const store = createStore(session());
  const counts = createTally(store);
  assert.deepEqual(counts(), countAll(store.state));
  // Each step: a change, and whether it names the answers it touched.
  const steps = [
    ['a hold becomes a score', (s) => { s.results[2].a = ok(4); }, [{ pageId: 2, questionId: 'a' }]],
    ['a score becomes an error', (s) => { s.results[1].b = ok('오류'); }, [{ pageId: '1', questionId: 'b' }]],
    ['a doubtful word on a fresh answer', (s) => { s.results[1].a = ok(5, { ambiguous: ['광합성'] }); }, [{ pageId: 1, questionId: 'a' }]],
    ['the teacher scores the error, unnamed', (s) => { s.overrides[4] = { a: 3 }; }, undefined],
    ['two answers at once', (s) => { s.results[3].a = ok('보류'); s.results[4].b = ok(2, { ambiguous: ['x'] }); },
      [{ pageId: 3, questionId: 'a' }, { pageId: 4, questionId: 'b' }]],
    ['a page added, unnamed', (s) => { s.pages.push({ id: 5, filename: 'p5.png' }); s.results[5] = { a: ok('보류') }; }, undefined],
    ['the added page graded', (s) => { s.results[5].b = ok(1); }, [{ pageId: 5, questionId: 'b' }]],
    ['answers of the first question stamped with its rubric', (s) => {
      for (const p of s.pages) if (s.results[p.id]?.a) s.results[p.id].a.rubric_key = rubricKey(s.questions[0]);
    }, undefined],
  ];
  for (const [name, change, cells] of steps) {
    store.update(change, 'result', cells);
    assert.deepEqual(counts(), countAll(store.state), name);
  }
  // The rubric edited in place: every scored answer of it needs a look again.
  const before = counts().look;
  store.update((s) => { s.questions[0].rules.push('단위를 쓰면 1점'); }, 'questions');
  assert.deepEqual(counts(), countAll(store.state));
  assert.ok(counts().look > before, `${counts().look} > ${before}`);
});
