// A re-grade as a teacher meets it on a 1366 × 768 laptop: what it changed
// is said and listed, a confirmed answer it changed comes back for a look,
// and a stray Delete and Ctrl+Z afterwards never throw the paid results away:
// undo makes the earlier results current, redo brings the new ones back, and
// the title bar says what each did. Then the find box opens the first match.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, gradingText } from './harness.mjs';
import { band, cell, tableText, tableShows, prepareSheets, inBrowser, assignStudents } from './teacher.mjs';

const GREYS = [50, 120, 190];
const NAMES = ['강민준', '김서연', '박도윤'];
const Q1 = { name: '광합성', max: '10', model: '빛에너지를 화학에너지로 바꾸는 과정', rules: ['엽록체를 언급하면 2점'] };
const Q2 = { name: '산소', max: '5', model: '산소가 발생한다', rules: [] };
const NEW_RULE = '엽록체를 언급하면 3점';
const LAPTOP = { width: 1366, height: 768 };

const progressIs = (page, pattern) => page.waitForFunction(
  (source) => new RegExp(source).test(document.querySelector('#grade-progress-text')?.textContent || ''), pattern.source, { timeout: 60000 });
const lookIs = (page, text) => page.waitForFunction((t) => document.querySelector('#look-count')?.textContent === t, text);
// The table as she sees it with these 광합성 scores (산소 is 3 throughout).
const rowsWith = (scores) => scores.map((score, i) => `${i + 1} 1반 ${i + 1}번 ${NAMES[i]} ${score} 3 ${score + 3}`);
const history = (page) => page.locator('#detail-history .h-score').allInnerTexts();

// The undo line is on screen, whole, and says `text`.
async function undoLineSays(page, text) {
  const line = page.locator('#undo-status');
  await page.waitForFunction((t) => document.querySelector('#undo-status')?.textContent.includes(t), text);
  const box = await line.boundingBox();
  assert.ok(box && box.y >= 0 && box.y + box.height <= LAPTOP.height && box.x + box.width <= LAPTOP.width, JSON.stringify(box));
}

test('a re-grade says what it changed, and undo and redo trade its results with the earlier ones without a request', { timeout: 150000 }, () => inBrowser({ viewport: LAPTOP }, async (stack, page) => {
  // Under the new rule: 강민준 3 → 4, 김서연 stays 3, 박도윤 3 → 5. Each
  // wrote something else (alike answers scored apart would be flagged).
  const ocr = (i) => `${NAMES[i]}의 답`;
  await stack.fake.rules([
    { prompt_contains: NEW_RULE, ...band(GREYS[0]), replies: [{ text: gradingText({ score: 4, ocr: ocr(0) }) }] },
    { prompt_contains: NEW_RULE, ...band(GREYS[2]), replies: [{ text: gradingText({ score: 5, ocr: ocr(2) }) }] },
    ...GREYS.map((grey, i) => ({ ...band(grey), replies: [{ text: gradingText({ score: 3, ocr: ocr(i) }) }] })),
  ]);
  await prepareSheets(page, stack, { questions: [Q1, Q2], greys: GREYS });
  await assignStudents(page, NAMES);
  await page.click('#tab-results');
  // Nothing graded yet is not "all checked".
  assert.equal(await page.locator('#look-count').innerText(), '아직 채점한 답안이 없습니다');
  await page.click('#btn-grade-all');
  await progressIs(page, /완료 6 \/ 6/);
  await lookIs(page, '검토 필요 0 · 모두 확인했습니다');
  // She accepts 강민준's 3 points.
  await cell(page, 0, 0).click();
  await page.keyboard.press('Space');
  assert.match(await cell(page, 0, 0).getAttribute('title'), /3점 · 확인함/);

  await page.click('#tab-criteria');
  await page.locator('.q-item .q-select').first().click();
  await page.locator('.rule-input').first().fill(NEW_RULE);
  await page.click('#tab-results');
  await page.click('#btn-grade-outdated');
  await progressIs(page, /완료 3 \/ 3/);
  const requests = (await stack.fake.requests()).length;
  assert.match(await page.locator('#regrade-note').innerText(), /답안 3개 중 2개의 점수가 바뀌었습니다/);
  // Her confirmed 3 became 4: it needs her look again.
  await lookIs(page, '검토 필요 1');
  await cell(page, 0, 0).click();
  assert.match(await page.locator('#detail-flags').innerText(), /확인한 뒤 점수가 바뀜 \(3점 → 4점\)/);
  await page.click('#btn-show-changed');
  assert.equal(await page.locator('#result-filter').inputValue(), 'changed');
  assert.deepEqual((await tableText(page)).map((r) => r.replace(/ \d+$/, '')), ['1 1반 1번 강민준 3→4 3', '3 1반 3번 박도윤 3→5 3']);
  await screenshot(page, 'regrade-01-changed');
  await page.selectOption('#result-filter', 'all');
  assert.deepEqual(await tableShows(page, rowsWith([4, 3, 5])), rowsWith([4, 3, 5]));

  // The probe: a click on a cell, Delete with nothing to delete, Ctrl+Z.
  await cell(page, 2, 1).click();
  await page.keyboard.press('Delete');
  await page.keyboard.press('Control+z');
  await undoLineSays(page, '되돌렸습니다: 답안 3개 다시 채점');
  assert.deepEqual(await tableShows(page, rowsWith([3, 3, 3])), rowsWith([3, 3, 3]));
  // The button for the older answers is back at once, with no tab switch.
  assert.equal(await page.locator('#btn-grade-outdated').innerText(), '이전 기준 답안 다시 채점 (3)');
  await cell(page, 0, 0).click();
  // The paid 4 is kept once among the earlier results; the 3 is current, not listed twice.
  assert.deepEqual(await history(page), ['3점', '4점']);
  await screenshot(page, 'regrade-02-undone');

  for (const redo of ['Control+Shift+z', 'Control+y']) {
    await page.keyboard.press(redo);
    await undoLineSays(page, '다시 실행했습니다: 답안 3개 다시 채점');
    assert.deepEqual(await tableShows(page, rowsWith([4, 3, 5])), rowsWith([4, 3, 5]), redo);
    assert.equal(await page.locator('#btn-grade-outdated').count(), 0, redo);
    if (redo === 'Control+Shift+z') await page.keyboard.press('Control+z');
  }
  assert.deepEqual(await history(page), ['4점', '3점']);
  assert.equal((await stack.fake.requests()).length, requests, 'undo and redo sent nothing');
  await screenshot(page, 'regrade-03-redone');

  // Find: typing a name filters the table and opens that student's answer.
  await page.fill('#result-find', '박도');
  assert.equal((await tableText(page)).length, 1);
  assert.match(await page.locator('#detail-title').innerText(), /박도윤 · 광합성/);
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'result-find');
}));
