// Answer groups and the consistency check: which transcriptions count as
// alike, which answers are flagged for alike answers scored apart, what
// settles them, and what reaches the workbook.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  normalizeAnswer, groupAnswers, boundedDistance, questionCheck, consistencySummary, consistencyDetail,
  forgetGroups, watchGroups, scoreMembers, acceptMembers, DEFAULT_THRESHOLD,
} from '../../static/js/answer_groups.js';
import { createStore, emptyState, finalScore } from '../../static/js/state.js';
import { needsLook, reviewFlags } from '../../static/js/review.js';
import { matches } from '../../static/js/results_filter.js';
import { cellFlags } from '../../static/js/trust.js';
import { exportRows } from '../../static/js/scoring.js';
import { setOverride, confirm } from '../../static/js/results_actions.js';

const SENTENCE = '식물은 엽록체에서 빛에너지를 이용해 포도당을 만든다';
const alike = (a, b, threshold = DEFAULT_THRESHOLD) => groupAnswers([{ key: 'a', text: a }, { key: 'b', text: b }], { threshold }).groups.length === 1;

test('transcriptions are alike when they read the same but for spacing, punctuation or a character or two', () => {
  const nfd = (t) => t.normalize('NFD');
  const cases = [
    ['the same text spaced differently', SENTENCE, SENTENCE.replace(/ /g, '  ').replace('빛에너지를 ', '빛에너지를'), true],
    ['punctuation and line breaks', SENTENCE, `${SENTENCE.replace(' 포도당을', ',\n포도당을')}.`, true],
    ['one character changed', SENTENCE, SENTENCE.replace('엽록체', '엽녹체'), true],
    ['a different answer of the same length', '물은 수소와 산소로 이루어져 있다', '빛은 파동과 입자의 성질이 모두 있다', false],
    ['one word replaced', SENTENCE, SENTENCE.replace('포도당을', '녹말을'), true],
    ['half of it different', SENTENCE, '식물은 뿌리에서 물을 흡수해 잎으로 보낸다', false],
    // Jamo: a syllable keyed as separate jamo is the precomposed syllable.
    ['decomposed jamo against precomposed syllables', SENTENCE, nfd(SENTENCE), true],
    ['a decomposed syllable with one jamo changed counts one character', '각', nfd('간'), false],
    ['a sentence differing in one final consonant, one side decomposed', SENTENCE, nfd(SENTENCE.replace('만든다', '만듣다')), true],
    // Short answers must match exactly: one character is a different word.
    ['two one-letter choices', 'ㄱ', 'ㄴ', false],
    ['a short word with one character changed', '광합성', '광합선', false],
    ['Latin letters in another case', 'DNA 복제', 'dna복제', true],
  ];
  for (const [name, a, b, expected] of cases) assert.equal(alike(a, b), expected, name);
  // The threshold is the teacher's: at 0 only equal texts are alike.
  assert.equal(alike(SENTENCE, SENTENCE.replace('엽록체', '엽녹체'), 0), false);
  assert.equal(alike(SENTENCE, SENTENCE.replace(/ /g, ''), 0), true);
});

test('the edit distance counts code points of the NFC text and stops past its limit', () => {
  const chars = (t) => Array.from(normalizeAnswer(t));
  assert.equal(normalizeAnswer('가'.normalize('NFD')), '가');
  assert.equal(chars('ㄱ'.normalize('NFD')).length, 1, 'a lone compatibility jamo stays one character');
  const cases = [['엽록체', '엽녹체', 5, 1], ['abc', 'abc', 0, 0], ['', 'abcd', 9, 4], ['kitten', 'sitting', 3, 3], ['kitten', 'sitting', 2, 3], ['abcdef', 'ab', 1, 2]];
  for (const [a, b, limit, expected] of cases) assert.equal(boundedDistance(chars(a), chars(b), limit), expected, `${a}/${b} within ${limit}`);
});

test('blank answers form a group of their own, last, and never join a written answer', () => {
  const { groups } = groupAnswers([
    { key: '1', text: '' }, { key: '2', text: SENTENCE }, { key: '3', text: '  \n' }, { key: '4', text: '.' },
    { key: '5', text: SENTENCE.replace(/ /g, '') }, { key: '6', text: 'ㄱ' },
  ]);
  assert.deepEqual(groups.map((g) => [g.blank, g.keys]), [[false, ['2', '5']], [false, ['6']], [true, ['1', '3', '4']]]);
  assert.equal(groups[0].text, SENTENCE, 'the representative is the first of the most common text');
});

test('groups form around the most common reading, without chaining away from it', () => {
  // Each step is one character; the last is far from the first.
  const base = '가나다라마바사아자차카타파하';
  const steps = [base, base.replace('가', '거'), base.replace('가', '거').replace('나', '너'), base.replace('가', '거').replace('나', '너').replace('다', '더').replace('라', '러')];
  const answers = [...steps.map((text, i) => ({ key: `s${i}`, text })), { key: 'dup', text: steps[3] }, { key: 'dup2', text: steps[3] }];
  const { groups } = groupAnswers(answers, { threshold: 0.15 });
  // The commonest reading (steps[3], three answers) leads; steps[0] is four
  // characters from it and leads its own group, which steps[1] joins; steps[2],
  // two from both, joins the larger.
  assert.deepEqual(groups.map((g) => g.keys.sort()), [['dup', 'dup2', 's2', 's3'], ['s0', 's1']]);
});

test('a regrouping that reuses an earlier grouping\'s texts groups exactly as one from scratch', () => {
  const base = '가나다라마바사아자차카타파하';
  const first = [
    { key: '1', text: SENTENCE }, { key: '2', text: base }, { key: '3', text: '' },
    { key: '4', text: base.replace('가', '거') }, { key: '5', text: `${SENTENCE}.` },
  ];
  // As a run goes on: answers arrive, one is read again differently, a blank gets ink.
  const later = [
    [...first, { key: '6', text: base.replace('가', '거').replace('나', '너') }],
    [...first.slice(0, 3), { key: '4', text: SENTENCE.replace('빛', '빚') }, first[4]],
    first.map((a) => (a.key === '3' ? { key: '3', text: base } : a)),
  ];
  const shape = (g) => ({ groups: g.groups.map((x) => [x.blank, x.text, x.rep, x.keys]), close: g.close, texts: g.texts.map((t) => [t.norm, t.keys]) });
  const earlier = groupAnswers(first, { threshold: 0.15 });
  for (const answers of later) {
    assert.deepEqual(shape(groupAnswers(answers, { threshold: 0.15, known: earlier.texts })), shape(groupAnswers(answers, { threshold: 0.15 })));
  }
});

// ---------------------------------------------------------------- consistency

const Q = { id: 'q', name: '광합성', max_score: 10, model: '', rules: [], region: null };
const ok = (score, ocr) => ({ score, reason: `${score}점`, ocr_text: ocr, wrong: [], ambiguous: [] });

// `answers`: [ocr, score] per student, page ids 1.., one class.
function session(answers) {
  const s = emptyState();
  s.questions = [Q];
  answers.forEach(([ocr, score], i) => {
    const id = i + 1;
    s.pages.push({ id, filename: `p${id}.png` });
    s.students[id] = { class: '1반', number: String(id), name: `학생${id}` };
    s.results[id] = { q: ok(score, ocr) };
  });
  return s;
}
const flaggedPages = (s) => s.pages.map((p) => p.id).filter((id) => reviewFlags(s, id, Q.id).some((f) => f.kind === 'consistency'));

test("a question's kept grouping follows every change of its answers in the same session", () => {
  const base = '가나다라마바사아자차카타파하';
  const groupsOf = (s) => { forgetGroups([Q.id]); return questionCheck(s, Q.id).groups.map((g) => [g.blank, g.text, g.members.map((m) => m.pageId)]); };
  const cases = [
    ['a transcription read again', (s) => { s.results[2].q = ok(3, SENTENCE); }],
    ['an answer that arrives', (s) => { s.pages.push({ id: 4, filename: 'p4.png' }); s.results[4] = { q: ok(3, base) }; }],
    ['an answer that goes', (s) => { delete s.results[3]; }],
    ['a blank that gets ink', (s) => { s.results[1].q = ok(3, ''); }],
    ['pages in another order', (s) => { s.pages.reverse(); }],
    ['another threshold', (s) => { s.group_options = { threshold: 0 }; }],
  ];
  for (const [name, change] of cases) {
    const s = session([[SENTENCE, 8], [base, 3], [`${SENTENCE}.`, 5]]);
    groupsOf(s);
    change(s);
    const fresh = structuredClone(s);
    assert.deepEqual(groupsOf(s), groupsOf(fresh), name);
  }
});

test('alike answers scored apart are flagged, and only those', () => {
  const twoOff = SENTENCE.replace('엽록체', '엽녹체').replace('포도당', '포도딩');
  const cases = [
    ['one group, one score', [[SENTENCE, 8], [SENTENCE.replace(/ /g, ''), 8], ['광합성은 빛이 필요하다', 3]], []],
    ['one group, two scores: every scored member', [[SENTENCE, 8], [SENTENCE.replace('엽록체', '엽녹체'), 7], [SENTENCE, 8], ['빛', 2]], [1, 2, 3]],
    ['an unscored member is not flagged', [[SENTENCE, 8], [SENTENCE, '보류'], [SENTENCE, 6]], [1, 3]],
    ['blanks scored apart', [['', 0], [' ', 2], [SENTENCE, 2]], [1, 2]],
    ['different answers of the same length scored apart', [['물은 수소와 산소로 이루어져 있다', 10], ['빛은 파동과 입자의 성질이 모두 있다', 0]], []],
    ['two one-letter choices scored apart', [['ㄱ', 5], ['ㄴ', 0], ['ㄱ', 5]], []],
    ['short answers a digit apart scored apart', [['x=10', 10], ['x=1', 0], ['답안 10', 10], ['답안 1', 1]], []],
  ];
  for (const [name, answers, expected] of cases) assert.deepEqual(flaggedPages(session(answers)), expected, name);

  // Outside any group (threshold 0), a few characters apart still counts
  // when the scores are more than one point apart.
  const apart = (scoreB) => {
    const s = session([[SENTENCE, 8], [twoOff, scoreB]]);
    s.group_options = { threshold: 0 };
    return flaggedPages(s);
  };
  assert.deepEqual(apart(6), [1, 2]);
  assert.deepEqual(apart(7), [], 'one point apart is within the gap');
});

test("a flag's reason names the alike answers with their scores; more than a few are counted", () => {
  const s = session([[SENTENCE, 8], [SENTENCE, 5], [SENTENCE, 8], [SENTENCE, 8], [SENTENCE, 8], [SENTENCE, 3]]);
  assert.equal(consistencyDetail(s, 2, Q.id), '비슷한 답안의 점수가 다름: 1반 1번 학생1 8점, 1반 6번 학생6 3점, 1반 3번 학생3 8점 외 2명');
  assert.equal(consistencyDetail(s, 1, Q.id), '비슷한 답안의 점수가 다름: 1반 2번 학생2 5점, 1반 6번 학생6 3점');
  assert.equal(cellFlags(s, 1, Q.id).marks, '≈');
  assert.ok(matches(s, 'flag-consistency', 1, Q.id, Q));
  assert.ok(matches(s, 'look', 1, Q.id, Q));
});

test('the teacher settles a flag by her score or her acceptance; a shared score clears the group', () => {
  const store = createStore(session([[SENTENCE, 8], [SENTENCE, 6], [SENTENCE, 8]]));
  watchGroups(store, (fn) => fn());
  const look = () => store.state.pages.map((p) => p.id).filter((id) => needsLook(store.state, id, Q.id, Q));
  assert.deepEqual(look(), [1, 2, 3]);
  confirm(store, 1, Q.id);
  assert.deepEqual(look(), [2, 3], 'her acceptance settles only that answer');
  setOverride(store, 2, Q.id, 8);
  assert.deepEqual(look(), [], 'one score for all: nothing inconsistent is left');
  assert.deepEqual(flaggedPages(store.state), []);
  store.undo();
  assert.deepEqual(look(), [2, 3]);
});

test('a result that arrives re-announces the other answers whose flag it changed', () => {
  const s = session([[SENTENCE, 8], ['광합성은 빛이 필요하다', 3]]);
  const store = createStore(s);
  const announced = [];
  const later = [];
  watchGroups(store, (fn) => later.push(fn));
  store.subscribe((_s, reason, cells) => { if (later.length === 0 && reason === 'result') announced.push(cells); });
  questionCheck(store.state, Q.id);
  store.update((st) => { st.results[2].q = ok(5, SENTENCE); }, 'result', [{ pageId: 2, questionId: Q.id }]);
  assert.equal(later.length, 1);
  later.pop()();
  assert.deepEqual(announced, [[{ pageId: '1', questionId: Q.id }, { pageId: '2', questionId: Q.id }]]);
  assert.ok(needsLook(store.state, 1, Q.id, Q), 'the earlier answer now has an alike answer scored apart');
});

test("a run's results are checked together a moment later; the teacher's own change at once", () => {
  const store = createStore(session([[SENTENCE, 8], ['광합성은 빛이 필요하다', 3], ['광합성은 빛이 필요하다', 3]]));
  const later = [];
  watchGroups(store, (fn, reason) => later.push({ fn, reason }));
  const look = () => store.state.pages.map((p) => p.id).filter((id) => needsLook(store.state, id, Q.id, Q));
  assert.deepEqual(look(), []);
  store.update((st) => { st.results[2].q = ok(5, SENTENCE); }, 'result', [{ pageId: 2, questionId: Q.id }]);
  assert.deepEqual(later.map((l) => l.reason), ['result']);
  assert.deepEqual(look(), [], 'until the check runs the last one stands');
  later.shift().fn();
  assert.deepEqual(look(), [1, 2], 'the check flags both alike answers scored apart');
  store.update((st) => { st.results[3].q = ok(8, SENTENCE); }, 'result', [{ pageId: 3, questionId: Q.id }]);
  assert.deepEqual(look(), [1, 2]);
  store.update((st) => { st.overrides[1] = { q: 5 }; }, 'override', [{ pageId: 1, questionId: Q.id }]);
  assert.deepEqual(later.map((l) => l.reason), ['result', 'override'], 'her change does not wait for the run');
  assert.deepEqual(look(), [2, 3], 'and is checked at once, with the result before it');
  for (const l of later.splice(0)) l.fn();
  assert.deepEqual(look(), [2, 3]);
});

test("the workbook's reasons follow the results' check of the store's session, not a check of their own", () => {
  // A check of its own would regroup each question on every redraw of the
  // statistics, and note a run's results before the results tab flags them.
  const store = createStore(session([[SENTENCE, 8], ['광합성은 빛이 필요하다', 3]]));
  const later = [];
  watchGroups(store, (fn) => later.push(fn));
  const reasons = () => exportRows(store.state).map((r) => r['광합성 사유']);
  assert.deepEqual(reasons(), ['8점', '3점']);
  const before = questionCheck(store.state, Q.id);
  store.update((st) => { st.results[2].q = ok(5, SENTENCE); }, 'result', [{ pageId: 2, questionId: Q.id }]);
  assert.deepEqual(reasons(), ['8점', '5점'], 'until the check runs the last one stands');
  assert.equal(questionCheck(store.state, Q.id), before, 'and the rows did not redo it');
  later.shift()();
  assert.deepEqual(reasons(), [
    '8점 (확인 필요: 일관성 의심 비슷한 답안의 점수가 다름: 1반 2번 학생2 5점)',
    '5점 (확인 필요: 일관성 의심 비슷한 답안의 점수가 다름: 1반 1번 학생1 8점)',
  ]);
  const after = questionCheck(store.state, Q.id);
  reasons();
  assert.equal(questionCheck(store.state, Q.id), after, 'another export reuses the check');
});

test('an open inconsistency reaches the workbook only as a note in the reason', () => {
  const s = session([[SENTENCE, 8], [SENTENCE, 5], ['광합성은 빛이 필요하다', 3]]);
  const plain = session([[SENTENCE, 8], [`${SENTENCE}와 산소`, 5], ['광합성은 빛이 필요하다', 3]]);
  const rows = exportRows(s);
  assert.deepEqual(rows.map((r) => Object.keys(r)), exportRows(plain).map((r) => Object.keys(r)), 'the same columns');
  assert.deepEqual(rows.map((r) => r['광합성 사유']), [
    '8점 (확인 필요: 일관성 의심 비슷한 답안의 점수가 다름: 1반 2번 학생2 5점)',
    '5점 (확인 필요: 일관성 의심 비슷한 답안의 점수가 다름: 1반 1번 학생1 8점)',
    '3점',
  ]);
  s.confirmed = { 1: { q: 8 } };
  forgetGroups();
  assert.equal(exportRows(s)[0]['광합성 사유'], '8점');
});

test('the statistics count per question the groups whose answers were scored alike', () => {
  const s = session([[SENTENCE, 8], [SENTENCE, 8], ['광합성은 빛이 필요하다', 3], ['광합성은 빛이 필요하다.', 2], ['ㄱ', 1], ['', 0], ['', 0]]);
  assert.deepEqual(consistencySummary(s, Q.id), { groups: 4, compared: 3, consistent: 2, flagged: 2, open: 2 });
});

test('a group scored at once: every chosen member gets the score and is settled; one undo restores them all', () => {
  // Member 3 already has her own score; member 4 is on hold.
  const s = session([[SENTENCE, 8], [SENTENCE, 6], [SENTENCE, 8], [SENTENCE, '보류'], ['광합성은 빛이 필요하다', 3]]);
  s.overrides = { 3: { q: 9 } };
  const store = createStore(s);
  watchGroups(store, (fn) => fn());
  const snapshot = () => JSON.stringify([store.state.overrides, store.state.confirmed]);
  const before = snapshot();
  const members = ['1', '2', '3', '4'];
  assert.equal(scoreMembers(store, Q, members, 8), 4);
  assert.deepEqual(members.map((id) => finalScore(store.state, id, Q.id)), [8, 8, 8, 8]);
  assert.deepEqual(members.map((id) => needsLook(store.state, id, Q.id, Q)), [false, false, false, false]);
  // Where 8 is the model's own score she accepted it; elsewhere it is hers.
  assert.deepEqual(store.state.confirmed, { 1: { q: 8 }, 3: { q: 8 } });
  assert.deepEqual(store.state.overrides, { 2: { q: 8 }, 4: { q: 8 } });
  assert.equal(finalScore(store.state, '5', Q.id), 3, 'the answer outside the group is untouched');
  assert.equal(scoreMembers(store, Q, members, 8), 0, 'the same score again changes nothing');
  const after = snapshot();
  store.undo();
  assert.equal(snapshot(), before);
  assert.deepEqual(flaggedPages(store.state), [1, 2, 3]);
  store.redo();
  assert.equal(snapshot(), after, 'redo gives the group its score again');
  store.undo();

  // The model's scores accepted for a selection: the held one cannot be.
  const { accepted, skipped } = acceptMembers(store, Q, ['2', '3', '4']);
  assert.deepEqual([accepted, skipped], [2, 1]);
  assert.deepEqual(['2', '3'].map((id) => [finalScore(store.state, id, Q.id), needsLook(store.state, id, Q.id, Q)]), [[6, false], [8, false]]);
  assert.ok(needsLook(store.state, 1, Q.id, Q), 'the member left out still needs her look');
  store.undo();
  assert.equal(snapshot(), before);
});
