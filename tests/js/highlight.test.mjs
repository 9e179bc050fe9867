// The transcript's marks: a wrong word found once is wrong; found several
// times it is marked softly on each occurrence, with the count.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { transcriptSpans, unplacedWrongWords } from '../../static/js/highlight.js';

const show = (spans) => spans.map((s) => `${s.kind || ''}${s.count ? `×${s.count}` : ''}:${s.text}`);

test('wrong and doubtful words are marked by how sure the place is', () => {
  const cases = [
    // [ocr, wrong, ambiguous, expected]
    ['산소가 나오고 이산화탄소가 쓰인다', ['이산화탄소'], [], [':산소가 나오고 ', 'wrong:이산화탄소', ':가 쓰인다']],
    ['산소가 나오고 산소가 쓰인다', ['산소'], [], ['wrong-maybe×2:산소', ':가 나오고 ', 'wrong-maybe×2:산소', ':가 쓰인다']],
    // "산소" also inside "산소통": three places, none confidently wrong.
    ['산소 산소통 산소', ['산소'], [], ['wrong-maybe×3:산소', ': ', 'wrong-maybe×3:산소', ':통 ', 'wrong-maybe×3:산소']],
    ['엽록체에서', ['엽록'], ['록체'], ['wrong:엽록', 'doubt:체', ':에서']],
    // A sure wrong word wins over a soft mark where they overlap.
    ['물물', ['물물', '물'], [], ['wrong:물물']],
    ['빛빛', [], ['빛'], ['doubt:빛', 'doubt:빛']],
    ['빈 목록', [], [], [':빈 목록']],
    ['단어 없음', ['', null, '없는말', { a: 1 }], [42], [':단어 없음']],
    ['', ['산소'], [], []],
  ];
  for (const [ocr, wrong, ambiguous, expected] of cases) {
    assert.deepEqual(show(transcriptSpans(ocr, wrong, ambiguous)), expected, ocr);
  }
});

test('wrong words that cannot be placed are listed with their count', () => {
  assert.deepEqual(unplacedWrongWords('산소와 산소 그리고 물', ['산소', '물', '질소', '산소']),
    [{ word: '산소', count: 2 }, { word: '질소', count: 0 }]);
});
