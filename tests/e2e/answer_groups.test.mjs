// Answer groups in a real browser against the real server and the fake model
// service, scripted per student (each student's answer boxes have their own
// grey) so that alike answers get unlike scores: exactly those are flagged
// "일관성 의심", a group scored at once gives every member that score, one
// Ctrl+Z restores them, and the workbook keeps its columns.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startStack, launch, screenshot, artifactPath, gradingText } from './harness.mjs';
import { MAKE_SHEETS } from './teacher.mjs';

const Q1 = { id: 'q1', name: '광합성', max_score: 10, model: '빛에너지를 화학에너지로 바꾸는 과정', rules: [], region: { x: 0.15, y: 0.23, w: 0.7, h: 0.13 } };
const Q2 = { id: 'q2', name: '산소', max_score: 5, model: '산소가 발생한다', rules: [], region: { x: 0.15, y: 0.53, w: 0.7, h: 0.13 } };
const A = '식물은 엽록체에서 빛에너지를 이용해 포도당을 만든다';
const B = '광합성은 빛을 이용해 양분을 만드는 과정이다';

// The sample exam: eleven students; [transcription, score] per question.
// Students 1–4 wrote A (spacing, a full stop, one character apart) and got
// 8, 8, 5, 8; students 7 and 8 wrote one sentence a character apart, scored
// 3 and 0. Everything else is alike and scored alike, or unlike anything
// else. Blank boxes are light, written ones dark.
const STUDENTS = [
  { grey: 20, q1: [A, 8], q2: ['산소가 발생한다', 5] },
  { grey: 32, q1: [A.replace('빛에너지를 이용해', '빛에너지를이용해 '), 8], q2: ['산소가 발생한다.', 5] },
  { grey: 44, q1: [A.replace('엽록체', '엽녹체'), 5], q2: ['산소가 발생 한다', 5] },
  { grey: 56, q1: [`${A}.`, 8], q2: ['산소가 발생한다', 5] },
  { grey: 68, q1: [B, 6], q2: ['산소가 발생한다', 5] },
  { grey: 80, q1: [B.replace('과정이다', '과정이다.'), 6], q2: ['산소가 발생한다', 5] },
  { grey: 92, q1: ['뿌리로 물을 흡수한다', 3], q2: ['이산화탄소가 나온다', 0] },
  { grey: 104, q1: ['뿌리로 물을 흡수했다', 0], q2: ['이산화탄소가 나온다', 0] },
  { grey: 210, q1: ['', 0], q2: ['', 0] },
  { grey: 235, q1: ['', 0], q2: ['', 0] },
  { grey: 116, q1: ['빛이 필요하다', 4], q2: ['산소', 3] },
];
const FLAGGED = { q1: ['1', '2', '3', '4', '7', '8'], q2: [] };

let stack;
let browser;
let page;
let errors;
let pageIds;

before(async () => {
  stack = await startStack();
  const pdf = path.join(stack.dir, 'sheets.pdf');
  execFileSync('/usr/bin/python3', [MAKE_SHEETS, pdf, ...STUDENTS.map((s) => String(s.grey))]);
  const form = new FormData();
  form.append('file', new Blob([fs.readFileSync(pdf)], { type: 'application/pdf' }), 'sheets.pdf');
  const res = await fetch(`${stack.baseUrl}/api/upload_pdf`, { method: 'POST', body: form });
  assert.equal(res.status, 200);
  const { files } = await res.json();
  assert.equal(files.length, STUDENTS.length);
  pageIds = files.map((f) => String(f.id));
  const band = (grey) => ({ grey_min: grey - 5, grey_max: grey + 5 });
  await stack.fake.rules(STUDENTS.flatMap((s) => [Q1, Q2].map((q) => {
    const [ocr, score] = s[q.id];
    return { prompt_contains: q.model, ...band(s.grey), replies: [{ text: gradingText({ score, ocr, reason: `${score}점: 채점 근거` }) }] };
  })));
  const session = {
    version: 1, questions: [Q1, Q2], pages: files.map((f) => ({ id: f.id, filename: f.filename })),
    students: Object.fromEntries(files.map((f, i) => [f.id, { class: '1반', number: String(i + 1), name: `학생${i + 1}` }])),
    offsets: {}, results: {}, overrides: {},
  };
  await fetch(`${stack.baseUrl}/api/autosave`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(session) });
  ({ browser, page, errors } = await launch());
  await page.goto(`${stack.baseUrl}/`);
  await page.getByRole('button', { name: '복원', exact: true }).click();
  await page.click('#tab-results');
  await page.click('#btn-grade-all');
  await page.waitForFunction(() => /완료 22 \/ 22/.test(document.querySelector('#grade-progress-text')?.textContent || ''));
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

// Page ids are the upload's; the students are numbered 1.. in page order.
const student = (pageId) => String(pageIds.indexOf(String(pageId)) + 1);
const flaggedCells = async (questionId) => (await page.$$eval(`.results-table button.cell[data-q="${questionId}"]`,
  (cells) => cells.filter((c) => (c.dataset.flags || '').includes('≈')).map((c) => c.dataset.page))).map(student);
const cellText = (n, questionId) => page.locator(`.results-table button.cell[data-page="${pageIds[n - 1]}"][data-q="${questionId}"]`).innerText();

test('alike answers scored apart, and only those, are flagged with their own mark, legend, filter and reason', { timeout: 120000 }, async () => {
  await page.click('#tab-results');
  assert.deepEqual(await flaggedCells('q1'), FLAGGED.q1);
  assert.deepEqual(await flaggedCells('q2'), FLAGGED.q2);
  assert.match(await page.locator('#flag-legend').innerText(), /≈ 일관성 의심/);
  await page.selectOption('#result-filter', 'flag-consistency');
  const rows = await page.$$eval('.results-table tbody tr[data-page]', (list) => list.map((r) => r.dataset.page));
  assert.deepEqual(rows.map(student), FLAGGED.q1);
  // They join "검토 필요" with the others that need a look.
  await page.selectOption('#result-filter', 'look');
  const look = (await page.$$eval('.results-table tbody tr[data-page]', (list) => list.map((r) => r.dataset.page))).map(student);
  for (const n of FLAGGED.q1) assert.ok(look.includes(n), `student ${n} needs a look`);
  await page.selectOption('#result-filter', 'all');
  await page.click(`.results-table button.cell[data-page="${pageIds[2]}"][data-q="q1"]`);
  assert.match(await page.locator('#detail-trust-flags').innerText(), /일관성 의심 비슷한 답안의 점수가 다름: 1반 1번 학생1 8점, 1반 2번 학생2 8점, 1반 4번 학생4 8점/);
  await page.click(`.results-table button.cell[data-page="${pageIds[7]}"][data-q="q1"]`);
  assert.match(await page.locator('#detail-trust-flags').innerText(), /일관성 의심 비슷한 답안의 점수가 다름: 1반 7번 학생7 3점/);
  await screenshot(page, 'groups-01-results-flags');
  assert.deepEqual(errors, []);
});

test('the groups of a question: sizes, representative, scores; a group scored at once and undone in one step', { timeout: 120000 }, async () => {
  await page.click('#tab-groups');
  await page.selectOption('#groups-question', 'q1');
  assert.equal(await page.locator('#groups-summary').innerText(), '묶음 5개 · 점수가 같은 묶음 2 / 4 · 일관성 의심 6명');
  const cards = () => page.$$eval('#groups-list .group-card', (list) => list.map((c) => [c.dataset.size, c.querySelector('.group-scores').textContent, !!c.querySelector('.group-flag')]));
  assert.deepEqual(await cards(), [
    ['4', '8점 ×3 · 5점 ×1', true], ['2', '6점 ×2', false], ['2', '3점 ×1 · 0점 ×1', true], ['1', '4점 ×1', false], ['2', '0점 ×2', false]]);
  await page.locator('#groups-list .group-card img').first().waitFor();
  await screenshot(page, 'groups-02-list');

  await page.click('#groups-list .group-card >> nth=0');
  const members = page.locator('#group-members .group-member');
  assert.equal(await members.count(), 4);
  await page.waitForFunction(() => [...document.querySelectorAll('#group-members .group-member-crop img')].filter((i) => i.complete && i.naturalWidth > 0).length === 4);
  assert.equal(await page.locator('#group-rep-text').innerText(), A);
  await screenshot(page, 'groups-03-open-group');
  // A member's crop zooms to full resolution.
  await members.nth(2).locator('.group-member-crop').click();
  await page.locator('.modal .crop-canvas').waitFor();
  await page.click('.modal .modal-buttons button');

  await page.fill('#group-score', '8');
  await page.click('#btn-group-score');
  await page.waitForFunction(() => document.querySelectorAll('#group-members .group-member.flagged').length === 0);
  const memberScores = () => members.evaluateAll((list) => list.map((m) => m.dataset.score));
  assert.deepEqual(await memberScores(), ['8', '8', '8', '8']);
  assert.equal(await page.locator('#groups-summary').innerText(), '묶음 5개 · 점수가 같은 묶음 3 / 4 · 일관성 의심 2명');
  await screenshot(page, 'groups-04-scored');
  // The results table shows the same, the members settled.
  await page.click('#tab-results');
  for (const n of [1, 2, 3, 4]) assert.equal(await cellText(n, 'q1'), '8');
  assert.deepEqual(await flaggedCells('q1'), ['7', '8']);
  await page.click('#tab-groups');

  await page.keyboard.press('Control+z');
  await page.waitForFunction(() => document.querySelectorAll('#group-members .group-member.flagged').length === 4);
  assert.deepEqual(await memberScores(), ['8', '8', '5', '8']);
  const state = await page.evaluate(async () => (await import('/static/js/state.js')).store.state);
  assert.deepEqual([state.overrides, state.confirmed], [{}, {}], 'nothing of the group score is left');

  // Only a selection: student 3 alone gets 8, and the group is settled.
  for (const n of [0, 1, 3]) await members.nth(n).locator('input[type=checkbox]').uncheck();
  assert.equal(await page.locator('#group-selected-count').innerText(), '1명 선택');
  await page.fill('#group-score', '8');
  await page.press('#group-score', 'Enter');
  await page.waitForFunction(() => document.querySelectorAll('#group-members .group-member.flagged').length === 0);
  assert.deepEqual(await memberScores(), ['8', '8', '8', '8']);
  assert.deepEqual(errors, []);
});

test('the threshold regroups; the statistics count consistent groups; the workbook only gains notes', { timeout: 120000 }, async () => {
  await page.click('#tab-groups');
  await page.locator('#groups-threshold').fill('0');
  await page.locator('#groups-threshold').dispatchEvent('change');
  // Apart, students 7 and 8 are still a character from each other: still flagged.
  await page.waitForFunction(() => /^묶음 7개 .* 일관성 의심 2명$/.test(document.querySelector('#groups-summary').textContent));
  await page.locator('#groups-threshold').fill('20');
  await page.locator('#groups-threshold').dispatchEvent('change');
  await page.waitForFunction(() => /^묶음 5개/.test(document.querySelector('#groups-summary').textContent));

  await page.click('#tab-stats');
  const facts = (q) => page.locator(`#group-stats tr[data-question-id="${q}"] [data-fact]`).allInnerTexts();
  assert.deepEqual(await facts('q1'), ['5개', '3 / 4', '2명']);
  assert.deepEqual(await facts('q2'), ['4개', '3 / 3', '0명']);
  await page.locator('#group-stats').scrollIntoViewIfNeeded();
  await screenshot(page, 'groups-05-statistics');

  const downloaded = page.waitForEvent('download');
  await page.click('[data-action="export-excel"]');
  // She is told first that two answers go out with the note.
  assert.match(await page.locator('.modal').innerText(), /일관성 의심 2개/);
  await page.locator('.modal').getByRole('button', { name: '메모와 함께 내보내기' }).click();
  const file = artifactPath('groups-export.xlsx');
  await (await downloaded).saveAs(file);
  const read = `
import json, sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
print(json.dumps({ws.title: [list(r) for r in ws.iter_rows(values_only=True)] for ws in book.worksheets}, ensure_ascii=False))
`;
  const book = JSON.parse(execFileSync('/usr/bin/python3', ['-c', read, file]).toString());
  assert.deepEqual(Object.keys(book), ['통계분석', '1반']);
  const [head, ...rows] = book['1반'];
  assert.deepEqual(head, ['번호', '이름', '총점', '광합성 점수', '광합성 채점 근거', '산소 점수', '산소 채점 근거']);
  const reasons = Object.fromEntries(rows.map((r) => [String(r[0]), r[4]]));
  assert.equal(reasons[7], '3점: 채점 근거 (확인 필요: 일관성 의심 비슷한 답안의 점수가 다름: 1반 8번 학생8 0점)');
  assert.equal(reasons[8], '0점: 채점 근거 (확인 필요: 일관성 의심 비슷한 답안의 점수가 다름: 1반 7번 학생7 3점)');
  assert.equal(reasons[1], '8점: 채점 근거', 'a settled group leaves no note');
  assert.ok(rows.every((r) => !String(r[6]).includes('일관성')), 'the other question has nothing to note');
  console.log('sample exam: 9 groups over two questions (5 and 4), 6 answers flagged 일관성 의심 (a group of 4 and one of 2)');
  assert.deepEqual(errors, []);
});
