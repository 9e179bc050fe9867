// What a result means, what becomes of earlier results, and the rubric marker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  resultKind, failureText, recordResult, earlierResults, restoreEarlier, rubricKey, isOutdated, HISTORY_LIMIT,
} from '../../static/js/outcomes.js';

const scored = (score, ocr = '학생 답') => ({ score, reason: '채점함', ocr_text: ocr, wrong: [], ambiguous: [] });
const NO_REPLY = { score: '보류', reason: '지속적 통신 지연 또는 판독 불가 (수동 채점 요망)', ocr_text: '통신 지연', wrong: [], ambiguous: [] };
const MODEL_HOLD = { score: '보류', reason: '글씨를 알아볼 수 없음', ocr_text: '???', wrong: [], ambiguous: [] };
const ERROR = { score: '오류', reason: '서버 내부 에러: x', ocr_text: '', wrong: [], ambiguous: [] };

test('a result is read as the model judged it, or as not read at all', () => {
  const cases = [
    [undefined, 'none'], [scored(0), 'ok'], [scored(7), 'ok'], [MODEL_HOLD, 'hold'], [NO_REPLY, 'failed'],
    [{ ...NO_REPLY, reason: 'API 키가 설정되지 않았습니다.', ocr_text: '' }, 'failed'],
    [{ ...NO_REPLY, reason: 'AI 판독 서식 불일치 (수동 검토 요망)', ocr_text: '죄송합니다' }, 'failed'],
    [{ ...NO_REPLY, reason: '이미지 로드 및 전처리 실패', ocr_text: '' }, 'failed'],
    [ERROR, 'error'], [{ score: null }, 'error'],
  ];
  for (const [result, kind] of cases) assert.equal(resultKind(result), kind, JSON.stringify(result));
  assert.match(failureText(NO_REPLY), /응답하지 않아/);
});

function session() {
  return { pages: [{ id: 1, filename: 'student_aaaaaaaa_0.png' }], results: {}, earlier: {} };
}

test('a failure never replaces a usable result, and every earlier result stays', () => {
  const s = session();
  assert.equal(recordResult(s, 1, 'q1', NO_REPLY), 'current');
  assert.equal(recordResult(s, 1, 'q1', scored(6)), 'current');
  assert.equal(recordResult(s, 1, 'q1', NO_REPLY), 'kept');
  assert.equal(recordResult(s, 1, 'q1', ERROR), 'kept');
  assert.equal(s.results[1].q1.score, 6);
  assert.equal(recordResult(s, 1, 'q1', MODEL_HOLD), 'current');
  assert.equal(recordResult(s, 1, 'q1', scored(4)), 'current');
  assert.deepEqual(earlierResults(s, 1, 'q1').map((e) => e.result.score), ['보류', 6, '오류', '보류', '보류']);

  // Going back: the chosen one is current, the present one joins the history.
  const six = earlierResults(s, 1, 'q1').find((e) => e.result.score === 6);
  assert.equal(restoreEarlier(s, 1, 'q1', six.index), true);
  assert.equal(s.results[1].q1.score, 6);
  assert.deepEqual(earlierResults(s, 1, 'q1').map((e) => e.result.score), [4, '보류', '오류', '보류', '보류']);
  assert.equal(restoreEarlier(s, 1, 'q1', 99), false);
});

test('the history is bounded, dropping old failures before old results', () => {
  const s = session();
  recordResult(s, 1, 'q1', scored(1));
  for (let i = 0; i < HISTORY_LIMIT; i += 1) recordResult(s, 1, 'q1', NO_REPLY);
  recordResult(s, 1, 'q1', scored(2));
  recordResult(s, 1, 'q1', scored(3));
  const kept = earlierResults(s, 1, 'q1').map((e) => e.result.score);
  assert.equal(kept.length, HISTORY_LIMIT);
  assert.deepEqual(kept.slice(0, 2), [2, 1]);
});

test('a new document in the same page slots shows none of the old history', () => {
  const s = session();
  recordResult(s, 1, 'q1', scored(5));
  recordResult(s, 1, 'q1', scored(3));
  s.pages = [{ id: 1, filename: 'student_bbbbbbbb_0.png' }];
  assert.deepEqual(earlierResults(s, 1, 'q1'), []);
});

test('the rubric marker tells a changed rubric, and only what is sent counts', () => {
  const q = { id: 'q1', name: '1번', max_score: 5, model: '산소', rules: ['기포 1점', ''], region: null };
  const key = rubricKey(q);
  assert.equal(rubricKey({ ...q, name: '다른 이름', region: { x: 0 }, rules: ['기포 1점'] }), key);
  for (const change of [{ max_score: 6 }, { model: '산소 발생' }, { rules: ['기포 2점'] }, { rules: ['기포 1점', '물 인정'] }]) {
    assert.notEqual(rubricKey({ ...q, ...change }), key, JSON.stringify(change));
  }
  assert.equal(isOutdated({ ...scored(3), rubric_key: key }, q), false);
  assert.equal(isOutdated({ ...scored(3), rubric_key: key }, { ...q, max_score: 6 }), true);
  assert.equal(isOutdated(scored(3), { ...q, max_score: 6 }), false, 'a result from before the marker is not judged');
});
