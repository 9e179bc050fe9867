// A grading run's figures as the teacher reads them: the offer, the start's
// notice and the progress bar give one estimate, and a double run costs
// twice the requests everywhere it is shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, gradingText } from './harness.mjs';
import { band, tableText, prepareSheets, inBrowser, setRate } from './teacher.mjs';

const GREYS = [50, 120, 190];
const Q1 = { name: '광합성', max: '10', model: '빛에너지를 화학에너지로 바꾸는 과정', rules: ['엽록체를 언급하면 2점'] };
const Q2 = { name: '산소', max: '5', model: '산소가 발생한다', rules: ['기포라고만 쓰면 1점'] };

const durationOf = (text) => /예상 (약 [^(]+?) \(/.exec(text)?.[1];
const endOf = (text) => /\((\d\d:\d\d)쯤 끝남\)/.exec(text)?.[1];

test('the offer, the notice and the bar agree, and a double run counts every answer twice', { timeout: 90000 }, () => inBrowser({}, async (stack, page) => {
  // Each student's answers come back with their own score, the first student's last.
  await stack.fake.rules(GREYS.map((grey, i) => ({ ...band(grey), replies: [{ text: gradingText({ score: i + 1 }), delay_ms: 400 - i * 150 }] })));
  await prepareSheets(page, stack, { questions: [Q1, Q2], greys: GREYS });
  await page.click('#tab-results');
  await page.click('#btn-grade-all');
  await page.waitForFunction(() => /완료 6 \/ 6/.test(document.querySelector('#grade-progress-text')?.textContent || ''));
  assert.deepEqual(await tableText(page), ['1 학생 미지정 1 1 2', '2 학생 미지정 2 2 4', '3 학생 미지정 3 3 6']);

  // Six a minute: six answers fit in the minute once, graded twice they need a second one.
  await setRate(page, 6);
  const single = await page.locator('#run-estimate').innerText();
  assert.match(single, /6개 답안 · 예상 약 \d+초/);
  await page.check('#opt-double');
  await page.click('#btn-grade-all');
  const offer = await page.locator('#estimate-all').innerText();
  assert.match(offer, /이중 채점 6개 \(요청 12회\)/);
  assert.equal(durationOf(offer), '약 1분');
  await page.getByRole('button', { name: '모두 다시 채점' }).click();
  assert.match(await page.locator('#double-cost-dialog').innerText(), /요청 12회 · 약 1분/);
  await page.getByRole('button', { name: '이중 채점 시작' }).click();
  const notice = await page.locator('.toast').last().innerText();
  assert.equal(durationOf(notice), '약 1분');
  const bar = page.locator('#run-eta, #run-wait');
  await page.waitForFunction(() => /예상 종료/.test(document.querySelector('#run-eta, #run-wait')?.textContent || ''));
  const progress = await bar.innerText();
  const [, barEnd, barLeft] = /예상 종료 (\d\d:\d\d) \((약 [^)]+) 남음\)/.exec(progress);
  assert.equal(barLeft, '약 1분', progress);
  assert.equal(barEnd, endOf(notice), `${notice} / ${progress}`);
  await screenshot(page, 'grading-run-estimate');
  await page.click('#btn-cancel');
}));

test('saves during a run send only the answers that changed, and the stored session is the page\'s own', { timeout: 60000 }, () => inBrowser({}, async (stack, page) => {
  // Replies spread over a few seconds, so several saves fall inside the run.
  await stack.fake.rules(GREYS.map((grey, i) => ({ ...band(grey), replies: [{ text: gradingText({ score: i + 2, reason: '이유 '.repeat(40) }), delay_ms: 700 * i }] })));
  await prepareSheets(page, stack, { questions: [Q1, Q2], greys: GREYS });
  await page.waitForFunction(() => document.querySelector('#save-status')?.textContent === '자동 저장됨');
  const before = await page.evaluate(async () => (await import('/static/js/autosave.js')).stats());
  const sent = [];
  page.on('request', (req) => { if (req.url().includes('/api/autosave')) sent.push([new URL(req.url()).pathname, (req.postData() || '').length]); });
  await page.click('#tab-results');
  await page.click('#btn-grade-all');
  await page.waitForFunction(() => /완료 6 \/ 6/.test(document.querySelector('#grade-progress-text')?.textContent || ''));
  await page.waitForFunction(() => document.querySelector('#save-status')?.textContent === '자동 저장됨');
  const whole = JSON.stringify(await page.evaluate(async () => (await import('/static/js/state.js')).store.state)).length;
  const changes = sent.filter(([route]) => route === '/api/autosave_changes');
  assert.ok(changes.length >= 1, JSON.stringify(sent));
  assert.equal(sent.filter(([route]) => route === '/api/autosave').length, 0, 'no whole session during the run');
  for (const [, bytes] of changes) assert.ok(bytes < whole, `${bytes} of ${whole}`);
  assert.ok(before.saves >= 1);
  // What the server stored is exactly what the page holds.
  const [stored, state] = await page.evaluate(async () => [
    await (await fetch('/api/get_autosave')).json(),
    JSON.parse(JSON.stringify((await import('/static/js/state.js')).store.state)),
  ]);
  assert.deepEqual(stored, state);
  assert.equal(Object.keys(stored.results).length, 3);
}));
