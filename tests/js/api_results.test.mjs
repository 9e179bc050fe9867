// The results the front end makes itself for answers that never reached the model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { imageErrorResult } from '../../static/js/api.js';

test('an answer image that could not be made says so once, whatever the cause', () => {
  const cases = [
    ['답안 이미지를 만들지 못했습니다: 작업자를 시작하지 못했습니다.', '답안 이미지를 만들지 못했습니다: 작업자를 시작하지 못했습니다.'],
    ['답안 이미지를 만들지 못했습니다.', '답안 이미지를 만들지 못했습니다.'],
    ['decode failed', '답안 이미지를 만들지 못했습니다: decode failed'],
  ];
  for (const [message, reason] of cases) {
    const result = imageErrorResult(new Error(message));
    assert.deepEqual(result, { score: '오류', reason, ocr_text: '', wrong: [], ambiguous: [] }, message);
  }
});
