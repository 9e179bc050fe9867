// The exam library, exam files and cross grading, as a teacher uses them, in
// a real browser against the real server and the fake model service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { screenshot, gradingText, startStack, launch, SOURCE_DIR } from './harness.mjs';
import { MAKE_SHEETS, band, cell, tableText, tableShows, dragRect, addQuestion, prepareSheets, waitSaved, inBrowser } from './teacher.mjs';

const MAKE_FILES = path.join(SOURCE_DIR, 'tests/e2e/fixtures/exams/make_exam_files.py');
const Q1 = { name: '광합성', max: '10', model: '빛에너지를 화학에너지로 바꾸는 과정', rules: ['엽록체를 언급하면 2점'] };
const Q2 = { name: '산소', max: '5', model: '산소가 발생한다', rules: ['기포라고만 쓰면 1점'] };
const Q3 = { name: '증산 작용', max: '6', model: '잎의 기공으로 물이 빠져나간다', rules: ['기공을 쓰면 3점'] };

// Q1's score by the grey of the student's boxes; every other answer gets 4.
async function scriptReplies(fake, greys, q1Scores) {
  await fake.defaultReply({ text: gradingText({ score: 4, reason: '기본 채점', ocr: '답안' }) });
  await fake.rules(greys.map((grey, i) => ({
    prompt_contains: Q1.model, ...band(grey), replies: [{ text: gradingText({ score: q1Scores[i], reason: `학생 ${i + 1} 광합성`, ocr: `답 ${i + 1}` }) }],
  })));
}

async function gradeAll(page, answers) {
  await page.click('#tab-results');
  await page.click('#btn-grade-all');
  await page.waitForFunction((n) => new RegExp(`완료 ${n} / ${n}`).test(document.querySelector('#grade-progress-text')?.textContent || ''), answers, { timeout: 60000 });
}

// Her review: the first answer accepted as it is, the second row's second answer scored by her.
async function reviewSome(page) {
  await cell(page, 0, 0).click();
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.querySelectorAll('.results-table button.cell.confirmed').length === 1);
  await cell(page, 1, 1).click();
  await page.fill('#override-input', '2');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('.results-table button.cell.overridden').length === 1);
}

async function openLibrary(page) {
  await page.click('#btn-exams');
  await page.locator('#exam-table tbody tr').first().waitFor();
}
const row = (page, name) => page.locator('#exam-table tbody tr', { has: page.locator('th.exam-name', { hasText: name }) });
async function rowFacts(page, name) {
  return row(page, name).locator('td[data-fact]').evaluateAll((cells) => Object.fromEntries(cells.map((c) => [c.dataset.fact, c.textContent])));
}
async function nameDialog(page, name) {
  await page.locator('#exam-name-input').fill(name);
  await page.keyboard.press('Enter');
}
async function chooseFile(page, trigger, file) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), trigger()]);
  await chooser.setFiles(file);
}
async function exportFile(page, name, file) {
  const [download] = await Promise.all([page.waitForEvent('download'), row(page, name).locator('[data-action="export"]').click()]);
  await download.saveAs(file);
  return download.suggestedFilename();
}

// Every file below `folder` with its size: what a refused file must leave as it was.
function tree(folder) {
  const out = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full); else out.push(`${path.relative(folder, full)} ${fs.statSync(full).size}`);
    }
  };
  walk(folder);
  return out.sort();
}

test('two exams graded one after the other: the first reopens as it was, and "새로 시작" keeps the last one', { timeout: 300000 }, () => inBrowser({}, async (stack, page) => {
  const greys = [50, 120, 190];
  await scriptReplies(stack.fake, greys, [8, 6, 3]);
  await prepareSheets(page, stack, { questions: [Q1, Q2], greys });
  await gradeAll(page, 6);
  await reviewSome(page);
  const first = await tableText(page);
  assert.deepEqual(first, ['1 학생 미지정 8 4 12', '2 학생 미지정 6 2 8', '3 학생 미지정 3 4 7']);
  const look = (await page.locator('#look-count').innerText()).match(/검토 필요 (\d+)/)[1];

  // The work is kept as an exam the moment the list opens; she names it.
  await openLibrary(page);
  assert.equal(await page.locator('#exam-table tbody tr').count(), 1);
  await page.locator('tr.exam-open [data-action="rename"]').click();
  await nameDialog(page, '1학기 중간 · 2학년 과학');
  await row(page, '1학기 중간 · 2학년 과학').waitFor();
  assert.deepEqual(await rowFacts(page, '1학기 중간'), { pages: '3', questions: '2', graded: '6', confirmed: '2', review: look },
    'the list counts "검토 필요" as the results tab does');

  // A new exam: the first is written, the work area is empty.
  await page.click('#btn-exam-new');
  await nameDialog(page, '1학기 기말 · 2학년 과학');
  await page.locator('#exam-library').waitFor({ state: 'detached' });
  assert.match(await page.locator('#btn-exams').innerText(), /1학기 기말/);
  await page.click('#tab-criteria');
  assert.equal(await page.locator('.q-item').count(), 0);

  // The second exam: its own question and PDF.
  const greys2 = [80, 160];
  await scriptReplies(stack.fake, greys2, [9, 9]);
  await addQuestion(page, Q3);
  const pdf = path.join(stack.dir, 'final.pdf');
  execFileSync('/usr/bin/python3', [MAKE_SHEETS, pdf, ...greys2.map(String)]);
  await page.click('#tab-crop');
  await page.setInputFiles('#pdf-input', pdf);
  await page.locator('.thumb').nth(1).waitFor();
  await page.locator('.page-img[data-shown]').waitFor();
  await dragRect(page, [0.15, 0.23], [0.85, 0.36]);
  await gradeAll(page, 2);
  const second = await tableText(page);
  assert.deepEqual(second, ['1 학생 미지정 4 4', '2 학생 미지정 4 4']);

  // Back to the first: every result, confirmation and override as it was.
  await openLibrary(page);
  assert.deepEqual(await page.locator('#exam-table th.exam-name').allInnerTexts(),
    ['1학기 기말 · 2학년 과학열린 시험', '1학기 중간 · 2학년 과학'], 'newest change first');
  await page.fill('#exam-search', '중간');
  assert.equal(await page.locator('#exam-table tbody tr').count(), 1);
  await screenshot(page, 'exams-01-library');
  await row(page, '1학기 중간').locator('[data-action="open"]').click();
  await page.locator('#exam-library').waitFor({ state: 'detached' });
  await page.click('#tab-results');
  assert.deepEqual(await tableShows(page, first), first);
  assert.equal(await page.locator('.results-table button.cell.confirmed').count(), 1);
  assert.equal(await page.locator('.results-table button.cell.overridden').innerText(), '2');
  await page.keyboard.press('Control+z');
  assert.deepEqual(await tableText(page), first, 'opening an exam is nothing Ctrl+Z takes back');

  // A reload, then "새로 시작": nothing is deleted, the work stays an exam.
  await waitSaved(page);
  await page.reload();
  await page.getByText('이전 작업을 복원하시겠습니까?').waitFor();
  assert.match(await page.locator('#restore-summary').innerText(), /1학기 중간/);
  await page.getByRole('button', { name: '새로 시작', exact: true }).click();
  await page.locator('.toast').getByText('시험 목록에 "1학기 중간 · 2학년 과학"(으)로 보관했습니다', { exact: false }).waitFor();
  // The toast speaks once the exam is kept; the autosave is cleared after it.
  await page.getByText('아직 문항이 없습니다.', { exact: false }).waitFor();
  assert.deepEqual(await (await fetch(`${stack.baseUrl}/api/get_autosave`)).json(), {});
  await openLibrary(page);
  assert.equal(await page.locator('#exam-table tbody tr').count(), 2);
  await row(page, '1학기 기말').locator('[data-action="open"]').click();
  await page.locator('#exam-library').waitFor({ state: 'detached' });
  await page.click('#tab-results');
  assert.deepEqual(await tableShows(page, second), second);

  // Deleted, it waits in the bin and comes back.
  await openLibrary(page);
  page.once('dialog', () => {});
  await row(page, '1학기 중간').locator('[data-action="delete"]').click();
  await page.getByRole('button', { name: '지우기', exact: true }).last().click();
  await page.locator('#exam-bin').waitFor();
  assert.equal(await page.locator('#exam-table tbody tr').count(), 1);
  await page.locator('#exam-bin summary').click();
  await screenshot(page, 'exams-02-bin');
  await page.locator('#exam-bin [data-action="restore"]').click();
  await row(page, '1학기 중간').waitFor();
}));

// The statistics tab as the teacher reads it down to the print preview, whose
// sheets are drawn only as they near the view.
async function statsText(page) {
  await page.locator('#panel-stats .qf-st-sheet-holder').first().waitFor();
  await page.locator('#panel-stats .qf-st-sheets').scrollIntoViewIfNeeded();
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  return page.locator('#panel-stats').innerText();
}

test('an exam file carries every crop and figure to a fresh program folder; lost page images ask for the PDF', { timeout: 300000 }, async () => {
  const greys = [60, 140];
  const home = await startStack();
  const away = await startStack();
  const first = await launch();
  const second = await launch();
  try {
    const { page } = first;
    await scriptReplies(home.fake, greys, [7, 5]);
    await prepareSheets(page, home, { questions: [Q1, Q2], greys });
    await gradeAll(page, 4);
    await reviewSome(page);
    const table = await tableText(page);
    await page.click('#tab-stats');
    const stats = await statsText(page);
    await openLibrary(page);
    await page.locator('tr.exam-open [data-action="rename"]').click();
    await nameDialog(page, '수행평가 1');
    await row(page, '수행평가 1').waitFor();
    const file = path.join(home.dir, 'travel.zip');
    assert.equal(await exportFile(page, '수행평가 1', file), '수행평가 1.zip');

    // The teacher cleans the upload folder by hand; the exam says so.
    const uploads = path.join(home.dir, 'static/uploads');
    for (const name of fs.readdirSync(uploads)) fs.rmSync(path.join(uploads, name), { recursive: true, force: true });
    await page.click('#btn-exam-new');
    await nameDialog(page, '빈 시험');
    await openLibrary(page);
    await row(page, '수행평가 1').locator('[data-action="open"]').click();
    await page.getByText('답안지 이미지가 없습니다').waitFor();
    assert.match(await page.locator('.modal-message').innerText(), /2쪽 중 2쪽/);
    await screenshot(page, 'exams-03-missing-pages');
    await page.getByRole('button', { name: 'PDF 다시 올리기' }).click();
    await page.waitForSelector('#tab-crop[aria-selected="true"]');
    await page.setInputFiles('#pdf-input', path.join(home.dir, 'sheets.pdf'));
    await page.getByRole('button', { name: '바꾸기', exact: true }).click();
    await page.locator('.thumb').nth(1).waitFor();
    await page.click('#tab-results');
    assert.deepEqual(await tableShows(page, table), table, 'the same PDF gives the same page names: the results reattach');

    // A fresh program folder takes the file in.
    const other = second.page;
    await other.goto(away.baseUrl + '/');
    await openLibrary(other).catch(() => {});
    await chooseFile(other, () => other.click('#btn-exam-import'), file);
    await other.locator('.toast').getByText('"수행평가 1"을(를) 시험 목록에 가져왔습니다', { exact: false }).waitFor();
    await row(other, '수행평가 1').locator('[data-action="open"]').click();
    await other.locator('#exam-library').waitFor({ state: 'detached' });
    assert.equal(await other.locator('.modal').count(), 0, 'no page image is missing');
    await other.click('#tab-results');
    assert.deepEqual(await tableShows(other, table), table);
    await cell(other, 0, 0).click();
    await other.locator('.detail-crop canvas').waitFor();
    const drawn = await other.locator('.detail-crop canvas').evaluate((c) => c.width > 0 && c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data[0] < 100);
    assert.ok(drawn, 'the crop is cut from the imported page image (a dark answer box)');
    await other.click('#tab-stats');
    assert.equal(await statsText(other), stats);
    await screenshot(other, 'exams-04-imported');
    assert.deepEqual(first.errors, []);
    assert.deepEqual(second.errors, []);
  } finally {
    await first.browser.close();
    await second.browser.close();
    await home.stop();
    await away.stop();
  }
});

test('hostile exam files are refused in Korean with nothing written', { timeout: 240000 }, () => inBrowser({}, async (stack, page) => {
  const greys = [60, 140];
  await scriptReplies(stack.fake, greys, [7, 5]);
  await prepareSheets(page, stack, { questions: [Q1], greys });
  await gradeAll(page, 2);
  await openLibrary(page);
  const good = path.join(stack.dir, 'good.zip');
  await exportFile(page, '이름 없는 시험', good);
  const hostile = path.join(stack.dir, 'hostile');
  fs.mkdirSync(hostile);
  execFileSync('/usr/bin/python3', [MAKE_FILES, 'hostile', good, hostile]);

  const before = { exams: tree(path.join(stack.dir, 'exams')), uploads: tree(path.join(stack.dir, 'static/uploads')), config: fs.readFileSync(path.join(stack.dir, 'config.json'), 'utf8') };
  const cases = [
    ['traversal.zip', /허용되지 않는 경로/],
    ['link.zip', /링크 항목/],
    ['bomb.zip', /너무 큽니다/],
    ['digest.zip', /SHA-256/],
    ['not_image.zip', /이미지가 아닌 쪽 파일/],
  ];
  for (const [name, said] of cases) {
    await chooseFile(page, () => page.click('#btn-exam-import'), path.join(hostile, name));
    const refusal = page.locator('.modal', { hasText: '시험 파일을 가져오지 못했습니다' });
    await refusal.waitFor();
    assert.match(await refusal.innerText(), said, name);
    if (name === 'traversal.zip') await screenshot(page, 'exams-05-refused');
    await refusal.getByRole('button', { name: '확인' }).click();
    assert.deepEqual({ exams: tree(path.join(stack.dir, 'exams')), uploads: tree(path.join(stack.dir, 'static/uploads')), config: fs.readFileSync(path.join(stack.dir, 'config.json'), 'utf8') }, before, name);
  }
  assert.equal(await page.locator('#exam-table tbody tr').count(), 1);
  assert.equal(fs.existsSync(path.join(stack.dir, 'evil')), false);
}));

test('a colleague\'s file of the same exam: agreement per question, differences settled one by one and kept', { timeout: 300000 }, () => inBrowser({}, async (stack, page) => {
  const greys = [50, 120, 190];
  await scriptReplies(stack.fake, greys, [8, 6, 3]);
  await prepareSheets(page, stack, { questions: [Q1, Q2], greys });
  await gradeAll(page, 6);
  const mine = { q1: [8, 6, 3], q2: [4, 4, 4] };
  const theirs = { q1: [8, 4, 3], q2: [3, 4, 5] };
  await openLibrary(page);
  const good = path.join(stack.dir, 'mine.zip');
  await exportFile(page, '이름 없는 시험', good);
  const changes = path.join(stack.dir, 'changes.json');
  fs.writeFileSync(changes, JSON.stringify({ name: '박동료 선생님', scores: [0, 1, 2].flatMap((i) => [[i + 1, 0, theirs.q1[i]], [i + 1, 1, theirs.q2[i]]]) }));
  const colleagueFile = path.join(stack.dir, 'colleague.zip');
  execFileSync('/usr/bin/python3', [MAKE_FILES, 'colleague', good, colleagueFile, changes]);

  await page.locator('#btn-exam-close').click();
  await page.click('#tab-results');
  const before = await tableText(page);
  await openLibrary(page);
  await chooseFile(page, () => page.click('#btn-cross-import'), colleagueFile);
  await page.locator('#cross-panel').waitFor();

  // The figures, computed here the way 기준 점검 computes them.
  const expected = (a, b) => {
    const d = a.map((x, i) => Math.abs(x - b[i]));
    const pct = (k) => `${Math.round((k / d.length) * 1000) / 10}%`;
    return { n: `${d.length}개`, exact: pct(d.filter((x) => x === 0).length), within1: pct(d.filter((x) => x <= 1).length), mad: `${Math.round((d.reduce((s, x) => s + x, 0) / d.length) * 100) / 100}점` };
  };
  const figures = async () => page.locator('#cross-figures tbody tr').evaluateAll((rows) => rows.map((r) => Object.fromEntries(
    [...r.querySelectorAll('td[data-fact]')].filter((c) => ['n', 'exact', 'within1', 'mad'].includes(c.dataset.fact)).map((c) => [c.dataset.fact, c.textContent]))));
  const want = [expected(mine.q1, theirs.q1), expected(mine.q2, theirs.q2)];
  assert.deepEqual(await figures(), want);
  assert.equal(await page.locator('.cross-card').count(), 3);
  await page.locator('.cross-card img').first().waitFor();
  await screenshot(page, 'exams-06-cross');

  // Nothing of the colleague's has touched her scores yet.
  await page.click('#btn-cross-close');
  assert.deepEqual(await tableShows(page, before), before);
  await openLibrary(page);
  await page.click('#btn-cross-open');

  const card = (pageId, q) => page.locator(`.cross-card[data-page-id="${pageId}"]`).nth(q);
  await page.locator('.cross-card[data-page-id="2"] [data-choice="theirs"]').click();           // 광합성, student 2: 4
  await page.locator('.cross-card[data-page-id="1"] .cross-new').fill('3.5');
  await page.locator('.cross-card[data-page-id="1"] .cross-note').fill('기포 언급 부분 점수');
  await page.locator('.cross-card[data-page-id="1"] [data-choice="new"]').click();             // 산소, student 1: 3.5
  await page.locator('.cross-card[data-page-id="3"] [data-choice="mine"]').click();            // 산소, student 3: stays 4
  await page.waitForFunction(() => document.querySelectorAll('.cross-card.decided').length === 3);
  assert.ok(card);
  assert.deepEqual(await figures(), want, 'the figures compare the two independent gradings, not the merge');
  assert.deepEqual(await page.locator('#cross-figures td[data-fact="decided"]').allInnerTexts(), ['1/1', '2/2']);
  await page.click('#btn-cross-close');
  const decided = ['1 학생 미지정 8 3.5 11.5', '2 학생 미지정 4 4 8', '3 학생 미지정 3 4 7'];
  assert.deepEqual(await tableShows(page, decided), decided);

  // Kept in her exam: after a reload, and in the statistics beside the model's figures.
  await waitSaved(page);
  await page.reload();
  await page.getByRole('button', { name: '복원', exact: true }).click();
  await page.click('#tab-results');
  assert.deepEqual(await tableShows(page, decided), decided);
  await page.click('#tab-stats');
  const statsRow = page.locator('#trust-stats tbody tr').first();
  assert.equal(await statsRow.locator('td[data-fact="cross-exact"]').innerText(), want[0].exact);
  assert.equal(await statsRow.locator('td[data-fact="cross-mad"]').innerText(), want[0].mad);
  await screenshot(page, 'exams-07-stats');
  await openLibrary(page);
  await page.click('#btn-cross-open');
  assert.equal(await page.locator('.cross-card.decided').count(), 3);
  assert.equal(await page.locator('.cross-card[data-page-id="1"] .cross-note').inputValue(), '기포 언급 부분 점수');

  // A file of another exam is refused and changes nothing.
  await page.click('#btn-cross-close');
  const other = path.join(stack.dir, 'other.zip');
  fs.writeFileSync(changes, JSON.stringify({ scores: [] }));
  execFileSync('/usr/bin/python3', ['-c', `
import json, sys, zipfile, hashlib
src, out = sys.argv[1], sys.argv[2]
entries = {i.filename: zipfile.ZipFile(src).read(i) for i in zipfile.ZipFile(src).infolist()}
doc = json.loads(entries['exam.json'])
for q in doc['session']['questions']: q['id'] = 'q_other_' + q['id']
entries['exam.json'] = json.dumps(doc).encode()
listed = [{'name': n, 'size': len(b), 'sha256': hashlib.sha256(b).hexdigest()} for n, b in entries.items() if n != 'manifest.json']
with zipfile.ZipFile(out, 'w') as z:
    for n, b in entries.items():
        if n != 'manifest.json': z.writestr(n, b)
    z.writestr('manifest.json', json.dumps({'format': 'quillfen-exam-file', 'version': 1, 'entries': listed}))
`, good, other]);
  await openLibrary(page);
  await chooseFile(page, () => page.click('#btn-cross-import'), other);
  await page.locator('.toast').getByText('같은 시험의 파일이 아닙니다', { exact: false }).waitFor();
}));
