// The review a teacher can trust, in a real browser against the real server
// and the fake model service: answers the service never read, failed
// re-grades that keep the score, impossible scores, words flagged more than
// once, zoom and the whole page, rubric changes, the keys' limit, cancel,
// and settings that survive a reload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { screenshot, gradingText } from './harness.mjs';
import { band, cell, tableText, tableShows, prepareSheets, waitSaved, inBrowser } from './teacher.mjs';

// Three students, each with their own grey; two questions.
const GREYS = [50, 120, 190];
const Q1 = { name: '광합성', max: '10', model: '빛에너지를 화학에너지로 바꾸는 과정', rules: ['엽록체를 언급하면 2점', '포도당 대신 녹말도 인정'] };
const Q2 = { name: '산소', max: '5', model: '산소가 발생한다', rules: ['기포라고만 쓰면 1점'] };
const prepareSession = (page, stack) => prepareSheets(page, stack, { questions: [Q1, Q2], greys: GREYS });

const FAILING = { status: 500, error_status: 'INTERNAL', error_message: 'backend failure' };
const progressIs = (page, pattern, timeout = 60000) => page.waitForFunction(
  (source) => new RegExp(source).test(document.querySelector('#grade-progress-text')?.textContent || ''), pattern.source, { timeout });

async function gradeAll(page, { again = false } = {}) {
  await page.click('#btn-grade-all');
  if (again) await page.getByRole('button', { name: '모두 다시 채점' }).click();
}

test('an answer the service never read says so, a failed re-grade keeps the score, and the teacher can go back', { timeout: 120000 }, () => inBrowser({}, async (stack, page) => {
  // Student 2's second answer is never read; everything else gets 4.
  await stack.fake.rules([{ prompt_contains: Q2.model, ...band(GREYS[1]), replies: [FAILING] }]);
  await stack.fake.defaultReply({ text: gradingText({ score: 4, ocr: '빛으로 양분을 만든다' }) });
  await prepareSession(page, stack);
  await page.click('#tab-results');
  await gradeAll(page);
  await progressIs(page, /완료 6 \/ 6/);
  assert.match(await page.locator('#grade-progress-text').innerText(), /보류 0·미판독 1·오류 0/);
  assert.deepEqual(await tableText(page), ['1 학생 미지정 4 4 8', '2 학생 미지정 4 미판독 4', '3 학생 미지정 4 4 8']);

  // Not a transcript: the server's "통신 지연" note is never shown as the student's writing.
  await cell(page, 1, 1).click();
  const notRead = page.locator('#detail-not-read');
  assert.match(await notRead.innerText(), /답안을 읽지 못했습니다/);
  assert.match(await notRead.innerText(), /채점 서비스가 응답하지 않아/);
  assert.equal(await page.locator('#detail-ocr').count(), 0);
  assert.doesNotMatch(await page.locator('.detail-panel').innerText(), /통신 지연(?! 또는)/);
  assert.match(await page.locator('#detail-flags').innerText(), /미판독/);
  await screenshot(page, 'review-01-not-read');

  // Every answer graded again while the service fails: not one score is lost.
  await stack.fake.rules([]);
  await stack.fake.defaultReply(FAILING);
  await gradeAll(page, { again: true });
  // The line of the run before reads "완료 6 / 6" too until the new run's first frame.
  await progressIs(page, /완료 6 \/ 6.*미판독 1.*이전 결과 유지 5/);
  assert.deepEqual(await tableText(page), ['1 학생 미지정 4 4 8', '2 학생 미지정 4 미판독 4', '3 학생 미지정 4 4 8']);

  // A new score becomes current; the earlier ones stay, and the teacher takes one back.
  await stack.fake.defaultReply({ text: gradingText({ score: 2, ocr: '빛을 받는다' }) });
  await cell(page, 0, 0).click();
  await page.click('#btn-regrade-one');
  await page.waitForFunction(() => document.querySelector('#detail-ai-score')?.textContent === '2점');
  const history = page.locator('#detail-history');
  assert.deepEqual(await history.locator('.h-score').allInnerTexts(), ['2점', '4점', '미판독']);
  await screenshot(page, 'review-02-history');
  await history.getByRole('button', { name: '4점 결과로 되돌리기' }).click();
  await page.waitForFunction(() => document.querySelector('#detail-ai-score')?.textContent === '4점');
  assert.equal((await tableShows(page, ['1 학생 미지정 4 4 8', '2 학생 미지정 4 미판독 4', '3 학생 미지정 4 4 8']))[0], '1 학생 미지정 4 4 8');
  assert.deepEqual(await history.locator('.h-score').allInnerTexts(), ['4점', '2점', '미판독']);

  // The answer never read is graded again from where it is shown.
  await cell(page, 1, 1).click();
  await page.click('#btn-regrade-failed');
  await page.waitForFunction(() => document.querySelector('#detail-ai-score')?.textContent === '2점');
  assert.equal((await tableText(page))[1], '2 학생 미지정 4 2 6');
}));

test('an impossible score is undecided everywhere until the teacher scores it', { timeout: 90000 }, () => inBrowser({}, async (stack, page) => {
  // 7 on the five-point question for student 1; the others are in range.
  await stack.fake.rules([
    { prompt_contains: Q2.model, ...band(GREYS[0]), replies: [{ text: gradingText({ score: 7 }) }] },
    { prompt_contains: Q2.model, replies: [{ text: gradingText({ score: 5 }) }] },
  ]);
  await stack.fake.defaultReply({ text: gradingText({ score: 6 }) });
  await prepareSession(page, stack);
  await page.click('#tab-results');
  await gradeAll(page);
  await progressIs(page, /완료 6 \/ 6/);
  assert.deepEqual(await tableText(page), ['1 학생 미지정 6 7 6', '2 학생 미지정 6 5 11', '3 학생 미지정 6 5 11']);
  assert.match(await cell(page, 0, 1).getAttribute('class'), /undecided/);
  await cell(page, 0, 1).click();
  assert.match(await page.locator('#detail-undecided').innerText(), /AI 점수 7점은 배점 5점 범위 밖이라 미확정/);
  assert.equal(await page.locator('#btn-confirm').isDisabled(), true, 'an impossible score cannot be accepted as it is');

  // The statistics neither add it nor take it as the best score reached.
  await page.click('#tab-stats');
  const summary = page.locator('.qf-st-summary');
  await summary.waitFor();
  assert.match(await summary.innerText(), /미확정 답안\s*1건/);
  const rates = await page.$$eval('.qf-st-classes tbody tr', (rows) => rows.map((tr) => [...tr.children].map((c) => c.textContent.trim())));
  // Two of three reached the best 산소 score, 5; the undecided 7 is neither a score nor the best.
  assert.deepEqual(rates, [['미지정', '3', '11', '6', '9.33', '100', '66.7']]);
  assert.match(await page.locator('.qf-st-classes thead th').nth(6).innerText(), /산소 최고점\(5점\) 도달률/);
  await screenshot(page, 'review-03-undecided-stats');

  // The teacher decides: now it counts.
  await page.click('#tab-results');
  await cell(page, 0, 1).click();
  await page.fill('#override-input', '5');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('.results-table button.cell.overridden').length === 1);
  assert.equal((await tableText(page))[0], '1 학생 미지정 6 5 11');
  await page.click('#tab-stats');
  await page.waitForFunction(() => /미확정 답안\s*0건/.test(document.querySelector('.qf-st-summary')?.innerText || ''));
}));

test('the answer zooms to full resolution, shows its whole page, and marks a repeated wrong word softly', { timeout: 90000 }, () => inBrowser({}, async (stack, page) => {
  await stack.fake.defaultReply({ text: gradingText({ score: 3, ocr: '산소가 나오고 산소가 쓰인다 물도 생긴다', wrong: ['산소', '물'] }) });
  await prepareSession(page, stack);
  await page.click('#tab-results');
  await gradeAll(page);
  await progressIs(page, /완료 6 \/ 6/);
  await cell(page, 0, 0).click();

  // "산소" occurs twice: a soft mark with the count on each, never a confident red; "물" once: wrong.
  const ocr = page.locator('#detail-ocr');
  assert.deepEqual(await ocr.locator('mark.wrong-maybe').evaluateAll((ms) => ms.map((m) => `${m.textContent}:${m.dataset.count}`)), ['산소:2', '산소:2']);
  assert.deepEqual(await ocr.locator('mark.wrong').allInnerTexts(), ['물']);
  assert.match(await page.locator('#detail-unplaced').innerText(), /"산소"이\(가\) 2번 나와/);

  // The whole page beside the transcript, the region outlined where it was drawn.
  await page.click('#btn-page-view');
  const pageImg = page.locator('#page-view img');
  await pageImg.evaluate((img) => img.decode());
  const outline = await page.locator('#page-view .page-region').boundingBox();
  const imgBox = await pageImg.boundingBox();
  assert.ok(Math.abs((outline.x - imgBox.x) / imgBox.width - 0.15) < 0.02);
  assert.ok(Math.abs((outline.y - imgBox.y) / imgBox.height - 0.23) < 0.02);
  const transcript = await page.locator('#detail-ocr').boundingBox();
  assert.ok(imgBox.x > transcript.x + transcript.width - 1, 'the page stands beside the transcript');

  // Beside the page the crop is fitted to a narrower column; a click shows its own pixels, one to one.
  const canvas = page.locator('.detail-crop canvas');
  await canvas.waitFor();
  const natural = await canvas.evaluate((c) => c.width);
  const fitted = (await canvas.boundingBox()).width;
  assert.ok(fitted < natural, `fitted ${fitted} < natural ${natural}`);
  await canvas.click();
  assert.equal(Math.round((await canvas.boundingBox()).width), natural);
  assert.equal(await page.locator('#crop-zoom-label').innerText(), '100%');
  // The wheel zooms back out, down to the fitted size and no further.
  const box = await page.locator('.detail-crop').boundingBox();
  await page.mouse.move(box.x + 50, box.y + 30);
  for (let i = 0; i < 12; i += 1) await page.mouse.wheel(0, 120);
  await page.waitForFunction(() => document.querySelector('#crop-zoom-label')?.textContent === '맞춤');
  assert.ok(Math.abs((await canvas.boundingBox()).width - fitted) < 2);
  // Once fitted, the wheel scrolls the pane again; back over the crop it zooms in.
  await page.locator('.detail-crop').hover();
  await page.mouse.wheel(0, -120);
  await page.waitForFunction(() => document.querySelector('#crop-zoom-label')?.textContent !== '맞춤');
  assert.ok((await canvas.boundingBox()).width > fitted + 10);

  await screenshot(page, 'review-04-zoom-page');
}));

test('after the rubric changes, older results are marked, and one action grades them again with before and after kept', { timeout: 90000 }, () => inBrowser({}, async (stack, page) => {
  await stack.fake.defaultReply({ text: gradingText({ score: 3 }) });
  await prepareSession(page, stack);
  await page.click('#tab-results');
  await gradeAll(page);
  await progressIs(page, /완료 6 \/ 6/);
  assert.equal(await page.locator('.results-table button.cell.outdated').count(), 0);
  assert.equal(await page.locator('#btn-grade-outdated').count(), 0);

  // A rule of the first question changes: its three results were graded under the old one.
  await page.click('#tab-criteria');
  await page.locator('.q-item .q-select').first().click();
  await page.locator('.rule-input').first().fill('엽록체를 언급하면 3점');
  await page.click('#tab-results');
  assert.equal(await page.locator('.results-table button.cell.outdated').count(), 3);
  await cell(page, 0, 0).click();
  assert.match(await page.locator('#detail-outdated').innerText(), /이전 채점 기준으로 채점되었습니다/);
  await screenshot(page, 'review-05-outdated');

  await stack.fake.defaultReply({ text: gradingText({ score: 5 }) });
  const before = (await stack.fake.requests()).length;
  await page.click('#btn-grade-outdated');
  await progressIs(page, /완료 3 \/ 3/);
  assert.equal((await stack.fake.requests()).length - before, 3, 'only the outdated answers were sent');
  assert.equal(await page.locator('.results-table button.cell.outdated').count(), 0);
  assert.deepEqual(await tableText(page), ['1 학생 미지정 5 3 8', '2 학생 미지정 5 3 8', '3 학생 미지정 5 3 8']);
  await cell(page, 0, 0).click();
  assert.deepEqual(await page.locator('#detail-history .h-score').allInnerTexts(), ['5점', '3점']);
  assert.match(await page.locator('#detail-history li').nth(1).innerText(), /이전 기준/);
}));

test('a run that waits for the keys\' limit says so, and cancel leaves the fake untouched afterwards', { timeout: 150000 }, () => inBrowser({ config: { rpm_per_key: 2 } }, async (stack, page) => {
  await stack.fake.defaultReply({ text: gradingText({ score: 3 }) });
  await prepareSession(page, stack);
  await page.click('#tab-results');
  // Before it starts: six answers at one key × 2 a minute take about three minutes.
  assert.match(await page.locator('#run-estimate').innerText(), /6개 답안 · 예상 약 [23]분 \(\d\d:\d\d쯤 끝남\) · 분당 최대 2개/);
  await gradeAll(page);
  await page.waitForFunction(() => /키 한도 대기 중/.test(document.querySelector('#run-wait')?.textContent || ''), null, { timeout: 20000 });
  assert.match(await page.locator('#run-wait').innerText(), /분당 2개 한도에 닿아 약 \d+(초|분) 뒤 다음 답안 · 예상 종료 \d\d:\d\d/);
  await screenshot(page, 'review-06-waiting');
  assert.equal((await stack.fake.requests()).length, 2);

  await page.click('#btn-cancel');
  await progressIs(page, /취소됨/);
  // The requests that waited for a key must never reach the model, even once the minute has passed.
  await page.waitForTimeout(65000);
  assert.equal((await stack.fake.requests()).length, 2);
}));

test('settings typed a moment before a reload are kept', { timeout: 60000 }, () => inBrowser({}, async (stack, page) => {
  await page.goto(stack.baseUrl + '/');
  await page.click('#tab-settings');
  await page.locator('#rpm-input').waitFor();
  await page.fill('#key-input', 'test-key-typed-000000');
  await page.keyboard.press('Enter');
  await page.fill('#rpm-input', '37');
  await page.reload();
  await page.click('#tab-settings');
  await page.waitForFunction(() => document.querySelector('#rpm-input')?.value === '37');
  const config = JSON.parse(fs.readFileSync(path.join(stack.dir, 'config.json'), 'utf8'));
  assert.equal(config.rpm_per_key, 37);
  assert.deepEqual(config.api_keys, ['test-key-1', 'test-key-typed-000000']);
  // Typing saves as well: no button needed.
  await page.fill('#rpm-input', '12');
  await page.waitForFunction(() => document.querySelector('#settings-save-status')?.textContent === '저장됨');
  assert.equal(JSON.parse(fs.readFileSync(path.join(stack.dir, 'config.json'), 'utf8')).rpm_per_key, 12);
  await waitSaved(page).catch(() => {});
}));
