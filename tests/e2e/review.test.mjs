// The review loop as a teacher works through it: a class of 12 graded, the
// answers that need her confirmed, scored by digits or in bulk, undone,
// sorted and found, until the "검토 필요" count reaches zero; and the run's
// pause and cancel buttons clicked with the mouse while results pour in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, gradingText } from './harness.mjs';
import { band, tableText, prepareSheets, waitSaved, inBrowser, assignStudents } from './teacher.mjs';

const Q1 = { name: '광합성', max: '10', model: '빛에너지를 화학에너지로 바꾸는 과정', rules: [] };
const Q2 = { name: '산소', max: '5', model: '산소가 발생한다', rules: [] };
// Four kinds of answer sheet, three students each, told apart by grey.
const KIND = { plain: 40, blank: 100, doubt: 160, odd: 220 };
const GREYS = Array.from({ length: 12 }, (_, i) => Object.values(KIND)[i % 4]);
const NAMES = ['강민준', '김서연', '박도윤', '이하은', '최시우', '정지유', '조하준', '윤서아', '장은우', '임지아', '한유준', '오채원'];

function scriptReplies(fake) {
  const reply = (q, grey, fields) => ({ prompt_contains: q.model, ...band(grey), replies: [{ text: gradingText(fields) }] });
  return fake.rules([
    reply(Q1, KIND.plain, { score: 8, ocr: '엽록체에서 빛에너지를 화학에너지로 바꾼다' }),
    reply(Q2, KIND.plain, { score: 5, ocr: '산소가 발생한다' }),
    // Nothing written: the model holds it with an empty transcript.
    reply(Q1, KIND.blank, { score: '보류', reason: '답안이 비어 있음', ocr: '' }),
    reply(Q2, KIND.blank, { score: 3, ocr: '기포가 생긴다', ambiguous: ['기포'] }),
    reply(Q1, KIND.doubt, { score: 6, ocr: '엽녹체에서 빛을 바꾼다', ambiguous: ['엽녹체'] }),
    reply(Q2, KIND.doubt, { score: 4, ocr: '산소' }),
    // 12 points on a 10-point question, and an unreadable answer.
    reply(Q1, KIND.odd, { score: 12, ocr: '빛과 물' }),
    reply(Q2, KIND.odd, { score: '보류', reason: '글씨를 알아볼 수 없음', ocr: '???' }),
  ]);
}

const lookCount = async (page) => page.locator('#look-count').innerText();
const waitLook = (page, text) => page.waitForFunction((t) => document.querySelector('#look-count')?.textContent === t, text);
const rowOf = (page, name) => page.locator('.results-table tbody tr[data-page]', { hasText: name });
const cellOf = (page, name, col) => rowOf(page, name).locator('button.cell').nth(col);

async function gradeAll(page, total) {
  await page.click('#tab-results');
  await page.click('#btn-grade-all');
  await page.waitForFunction((t) => document.querySelector('#grade-progress-text')?.textContent.includes(`완료 ${t} / ${t}`), total, { timeout: 60000 });
}

test('a teacher works through the answers that need her until none is left, and the marks survive a reload', { timeout: 240000 }, () => inBrowser({}, async (stack, page) => {
  await scriptReplies(stack.fake);
  await prepareSheets(page, stack, { questions: [Q1, Q2], greys: GREYS });
  await assignStudents(page, NAMES);
  await gradeAll(page, 24);
  // 3 blanks held, 3 doubtful Q2, 3 doubtful Q1, 3 impossible Q1, 3 held Q2.
  assert.equal(await lookCount(page), '검토 필요 15');
  // The count opens the list: only students with an answer needing a look, the first one open.
  await page.click('#look-count');
  assert.equal((await tableText(page)).length, 9);
  assert.match(await page.locator('#detail-title').innerText(), /김서연 · 광합성/);
  await screenshot(page, 'review-01-graded');
  await page.selectOption('#result-filter', 'all');

  // Bulk: the blank answers of 광합성 get 0 in one step, and one Ctrl+Z takes all three back.
  const blankRows = () => Promise.all(['김서연', '정지유', '임지아'].map((n) => cellOf(page, n, 0).innerText()));
  const bulk = async (action) => {
    await page.click('#btn-bulk');
    await page.selectOption('#bulk-question', { label: `${Q1.name} (10점)` });
    await page.locator('.modal').getByRole('button', { name: action }).click();
  };
  await bulk('빈 답안 0점');
  await waitLook(page, '검토 필요 12');
  assert.deepEqual(await blankRows(), ['0', '0', '0']);
  await page.locator('body').click({ position: { x: 5, y: 300 } });
  await page.keyboard.press('Control+z');
  await waitLook(page, '검토 필요 15');
  assert.deepEqual(await blankRows(), ['보류', '보류', '보류']);
  await bulk('빈 답안 0점');
  await waitLook(page, '검토 필요 12');

  // Space accepts the model's score and moves on; N jumps to the next answer needing a look.
  await cellOf(page, '박도윤', 0).click();
  assert.match(await page.locator('#detail-flags').innerText(), /검토 필요: 애매한 단어/);
  await page.keyboard.press('Space');
  await waitLook(page, '검토 필요 11');
  assert.match(await cellOf(page, '박도윤', 0).getAttribute('title'), /6점 · 확인함/);
  assert.match(await page.locator('#detail-title').innerText(), /박도윤 · 산소/);
  // An answer with nothing to flag shows no empty parts as text.
  assert.doesNotMatch(await page.locator('.detail-panel').innerText(), /null|undefined/);
  await page.keyboard.press('n');
  assert.match(await page.locator('#detail-title').innerText(), /이하은 · 광합성/);

  // Digits: 12 of 10 is settled with 7; a 1 waits for a possible 10.
  await page.keyboard.press('7');
  await waitLook(page, '검토 필요 10');
  assert.equal(await cellOf(page, '이하은', 0).innerText(), '7');
  await page.keyboard.press('Control+z');
  await waitLook(page, '검토 필요 11');
  assert.equal(await cellOf(page, '이하은', 0).innerText(), '12');
  await cellOf(page, '이하은', 0).click();
  await page.keyboard.press('1');
  await page.keyboard.press('0');
  await waitLook(page, '검토 필요 10');
  assert.equal(await cellOf(page, '이하은', 0).innerText(), '10');
  // More than full marks is refused, and nothing changes.
  await cellOf(page, '이하은', 1).click();
  await page.keyboard.press('8');
  await page.getByText('산소의 배점은 5점입니다.').waitFor();
  assert.equal(await cellOf(page, '이하은', 1).innerText(), '보류');
  await screenshot(page, 'review-02-scored');

  // Sort by one question's score, then find a student by name and by number.
  await page.selectOption('#result-sort', { label: '광합성 점수 낮은 순' });
  const sorted = await tableText(page);
  assert.deepEqual(sorted.slice(0, 3).map((r) => r.replace(/^\d+ 1반 \d+번 /, '')), ['김서연 0 3 3', '정지유 0 3 3', '임지아 0 3 3']);
  const position = (name) => sorted.findIndex((r) => r.includes(name));
  assert.ok(position('박도윤') < position('강민준') && position('강민준') < position('이하은'), sorted.join('\n'));
  await page.fill('#result-find', '윤서아');
  // 12 of 10 is undecided until the teacher settles it, so no total yet.
  assert.deepEqual(await tableText(page), ['8 1반 8번 윤서아 12 보류 –']);
  await page.fill('#result-find', '11');
  assert.deepEqual(await tableText(page), ['11 1반 11번 한유준 6 4 10']);
  await page.keyboard.press('Escape');
  assert.equal((await tableText(page)).length, 12);
  await page.selectOption('#result-sort', 'page');

  // The rest from the keyboard alone: N, then a score where none can be accepted.
  await cellOf(page, '강민준', 0).click();
  for (let i = 0; i < 20 && (await lookCount(page)) !== '검토 필요 0 · 모두 확인했습니다'; i += 1) {
    await page.keyboard.press('n');
    const flags = await page.locator('#detail-flags').innerText();
    await page.keyboard.press(/보류|범위 밖/.test(flags) ? '3' : 'Space');
  }
  assert.equal(await lookCount(page), '검토 필요 0 · 모두 확인했습니다');
  assert.match(await page.locator('#grade-progress-text').innerText(), /보류 0/);
  await page.selectOption('#result-filter', 'look');
  await page.getByText('이 보기에 해당하는 답안이 없습니다.').waitFor();
  await page.selectOption('#result-filter', 'all');
  await screenshot(page, 'review-03-done');

  // Confirmations and scores come back with the session.
  const before = await tableText(page);
  const confirmed = await page.locator('.results-table button.cell.confirmed').count();
  assert.ok(confirmed >= 6);
  await waitSaved(page);
  await page.reload();
  await page.getByRole('button', { name: '복원', exact: true }).click();
  await page.click('#tab-results');
  assert.deepEqual(await tableText(page), before);
  assert.equal(await page.locator('.results-table button.cell.confirmed').count(), confirmed);
  assert.equal(await lookCount(page), '검토 필요 0 · 모두 확인했습니다');
}));

// One key at 60 a minute: the first 60 answers arrive at once and the last 20
// wait for the key's next minute, so the run is still at work when she cancels.
test('pause, resume and cancel work with the mouse while answers keep arriving', { timeout: 120000 }, () => inBrowser({ config: { api_keys: ['k1'], rpm_per_key: 60 } }, async (stack, page) => {
  await stack.fake.defaultReply({ text: gradingText({ score: 4 }), delay_ms: 40 });
  await prepareSheets(page, stack, { questions: [Q1, Q2], greys: Array(40).fill(KIND.plain) });
  await page.click('#tab-results');
  await page.click('#btn-grade-all');
  const progress = () => page.locator('#grade-progress-text').innerText();
  // A teacher's click: the button is held down for a moment while results land.
  const click = (selector) => page.click(selector, { delay: 120 });
  await page.waitForFunction(() => /채점 중 [1-9]/.test(document.querySelector('#grade-progress-text')?.textContent || ''));
  await click('#btn-pause');
  await page.waitForFunction(() => document.querySelector('#grade-progress-text')?.textContent.startsWith('일시정지됨'));
  assert.equal(await page.locator('#btn-pause').innerText(), '계속');
  await click('#btn-pause');
  await page.waitForFunction(() => document.querySelector('#grade-progress-text')?.textContent.startsWith('채점 중'));
  await click('#btn-cancel');
  await page.waitForFunction(() => document.querySelector('#grade-progress-text')?.textContent.startsWith('취소됨'));
  const done = Number((await progress()).match(/(\d+) \/ 80/)[1]);
  assert.ok(done < 80, `cancelled after ${done} of 80`);
  assert.equal(await page.locator('#btn-cancel').isVisible(), false);
  await screenshot(page, 'review-04-cancelled');
}));

test('Ctrl+Z brings back a deleted region, and a deleted question with its results', { timeout: 120000 }, () => inBrowser({}, async (stack, page) => {
  await stack.fake.defaultReply({ text: gradingText({ score: 4 }) });
  await prepareSheets(page, stack, { questions: [Q1, Q2], greys: [KIND.plain, KIND.plain] });
  await gradeAll(page, 4);
  const before = await tableText(page);

  // A region removed with one Backspace comes back.
  await page.click('#tab-crop');
  await page.locator('.overlay .region').first().focus();
  await page.keyboard.press('Backspace');
  assert.equal(await page.locator('.overlay .region').count(), 1);
  await page.keyboard.press('Control+z');
  await page.getByText(`되돌렸습니다: ${Q1.name} 답안 영역 삭제`).waitFor();
  assert.equal(await page.locator('.overlay .region').count(), 2);

  // A deleted question comes back in its place, with every score it had.
  await page.click('#tab-criteria');
  await page.locator('.q-item .q-select').first().click();
  await page.getByRole('button', { name: '문항 삭제' }).click();
  await page.locator('.modal').getByRole('button', { name: '삭제', exact: true }).click();
  assert.deepEqual(await page.locator('.q-item .q-name').allInnerTexts(), [Q2.name]);
  await page.keyboard.press('Control+z');
  await page.getByText(`되돌렸습니다: ${Q1.name} 삭제`).waitFor();
  assert.deepEqual(await page.locator('.q-item .q-name').allInnerTexts(), [Q1.name, Q2.name]);
  await page.click('#tab-results');
  assert.deepEqual(await tableText(page), before);
  await screenshot(page, 'review-05-undo-delete');
}));
