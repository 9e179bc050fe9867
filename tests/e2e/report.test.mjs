// The reporting end of the teacher's work, continuing a graded session of two
// classes: the statistics view, the workbook download read back by openpyxl,
// the marked answer sheets (DOM and a real printout to PDF) and the
// reference guide.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startStack, launch, screenshot, artifactPath, SOURCE_DIR } from './harness.mjs';
import { buildSession, EXPECTED_CLASS_ROWS } from './fixtures/report/session.mjs';

const FIXTURES = path.join(SOURCE_DIR, 'tests/e2e/fixtures/report');
const PYTHON = '/usr/bin/python3';
const WORKBOOK_NAME = '서술형_채점결과_통계분석합산.xlsx';

let stack;
let browser;
let page;
let errors;
const session = buildSession();

async function openStatisticsTab() {
  await page.goto(`${stack.baseUrl}/`);
  await page.getByRole('button', { name: '복원', exact: true }).click();
  await page.click('#tab-stats');
  await page.locator('.qf-st-classes').waitFor();
}

before(async () => {
  stack = await startStack();
  const uploads = path.join(stack.dir, 'static', 'uploads');
  fs.mkdirSync(uploads, { recursive: true });
  execFileSync(PYTHON, [path.join(FIXTURES, 'make_pages.py'), uploads, ...session.pages.map((p) => p.filename)]);
  const saved = await fetch(`${stack.baseUrl}/api/autosave`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(session),
  });
  assert.equal((await saved.json()).status, 'success');
  ({ browser, page, errors } = await launch());
  await openStatisticsTab();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

const tableRows = (selector) => page.$$eval(selector, (rows) => rows.map((tr) => [...tr.children].map((c) => c.textContent.trim())));

test('statistics show per-class figures with the workbook rounding (half to even on exact ties)', async () => {
  const [header] = await tableRows('.qf-st-classes thead tr');
  assert.deepEqual(header.slice(0, 5), ['학급(반)', '총 응시자수 (명)', '최고 총점 (점)', '최저 총점 (점)', '학급 평균 점수 (점)']);
  // The rate column says what it computes: the share, per class, at the best score reached.
  header.slice(5).forEach((title, i) => assert.match(title, new RegExp(`^${i + 1}번 최고점\\(\\d+점\\) 도달률\\(%\\)$`)));
  assert.match(await page.locator('.qf-st-classes thead th').nth(5).getAttribute('title'), /이 반 학생 가운데 1번에서 전체 최고 득점 \d+점을 받은 학생의 비율/);
  // 1반 mean 34/16 = 2.125 -> 2.12 and 2반 1.125 -> 1.12 (toFixed would give 2.13, 1.13);
  // 1/16 -> 6.2, 3/16 -> 18.8 (the teacher's override counts toward the best 2번 score).
  assert.deepEqual(await tableRows('.qf-st-classes tbody tr'),
    EXPECTED_CLASS_ROWS.map((r) => [r.cls, String(r.count), String(r.highest), String(r.lowest), r.mean, ...r.rates]));

  const questionFacts = () => page.$$eval('.qf-st-question', (cards) => cards.map((card) => ({
    id: card.dataset.questionId,
    facts: Object.fromEntries([...card.querySelectorAll('[data-fact]')].map((f) => [f.dataset.fact, f.querySelector('dd').textContent])),
    bars: [...card.querySelectorAll('.qf-st-bar')].map((b) => [Number(b.dataset.score), Number(b.dataset.count)]),
  })));
  assert.deepEqual(await questionFacts(), [
    { id: 'q1', facts: { mean: '0.92점', full: '2명 (8.3%)', graded: '24명', open: '없음' }, bars: [[0, 4], [1, 18], [2, 2]] },
    // The answer on hold is left out of the mean (21 / 23) and the chart.
    { id: 'q2', facts: { mean: '0.91점', full: '3명 (12.5%)', graded: '23명', open: '1건' }, bars: [[0, 12], [1, 4], [2, 4], [3, 3]] },
  ]);
  // One class only: 2반's 1번 mean is 9 / 8 = 1.125 -> 1.12.
  await page.selectOption('[data-role="question-class"]', '2반');
  assert.deepEqual((await questionFacts()).map((q) => q.facts), [
    { mean: '1.12점', full: '1명 (12.5%)', graded: '8명', open: '없음' },
    { mean: '0점', full: '0명 (0%)', graded: '8명', open: '없음' },
  ]);
  await screenshot(page, 'report-statistics');
  await page.selectOption('[data-role="question-class"]', '');
  await page.locator('.qf-st-questions').scrollIntoViewIfNeeded();
  await screenshot(page, 'report-question-charts');
});

const READ_WORKBOOK = `
import json, sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
print(json.dumps({'sheets': book.sheetnames,
                  'rows': {ws.title: [list(r) for r in ws.iter_rows(values_only=True)] for ws in book.worksheets}},
                 ensure_ascii=False))
`;

test('the workbook downloads under the server\'s name and holds the same statistics and final scores', async () => {
  const downloaded = page.waitForEvent('download');
  await page.click('[data-action="export-excel"]');
  const refused = page.locator('.qf-st-status[data-kind="error"]').waitFor()
    .then(async () => { throw new Error(await page.locator('.qf-st-status').textContent()); });
  const download = await Promise.race([downloaded, refused]);
  assert.equal(download.suggestedFilename(), WORKBOOK_NAME);
  const file = artifactPath('report-export.xlsx');
  await download.saveAs(file);
  const book = JSON.parse(execFileSync(PYTHON, ['-c', READ_WORKBOOK, file]).toString());
  assert.deepEqual(book.sheets, ['통계분석', '1반', '2반']);

  const [statsHeader, ...statsRows] = book.rows['통계분석'];
  assert.deepEqual(statsHeader.slice(5), ['1번 만점통과율(%)', '2번 만점통과율(%)']);
  assert.deepEqual(statsRows, EXPECTED_CLASS_ROWS.map((r) => [r.cls, r.count, r.highest, r.lowest, Number(r.mean), ...r.rates.map(Number)]));
  // What the view shows is what the workbook holds.
  const shown = await tableRows('.qf-st-classes tbody tr');
  assert.deepEqual(shown, statsRows.map((row) => row.map((v) => String(v))));

  const [classHeader, ...classOne] = book.rows['1반'];
  assert.deepEqual(classHeader, ['번호', '이름', '총점', '1번 점수', '1번 채점 근거', '2번 점수', '2번 채점 근거']);
  assert.deepEqual(classOne.map((r) => r[0]), Array.from({ length: 16 }, (_, i) => i + 1));
  const byNumber = Object.fromEntries(classOne.map((r) => [r[0], r]));
  assert.deepEqual(byNumber[1], [1, '김민준', 5, 2, '2점 부여', 3, '3점 부여']);
  assert.deepEqual(byNumber[3], [3, '박도윤', 4, 1, '1점 부여', 3, '1점 부여 (교사 수정: 1점 → 3점)'], 'the override wins over the model');
  assert.deepEqual(byNumber[7].slice(0, 6), [7, '조하준', 1, 1, '1점 부여', '보류'], 'an answer on hold adds nothing');
  assert.equal(book.rows['2반'].length, 9);
  // A plain browser keeps its downloads to itself: no claim that the file is saved.
  const said = await page.locator('.qf-st-status').textContent();
  assert.match(said, /브라우저의 다운로드로 보냈습니다/);
  assert.doesNotMatch(said, /저장했습니다/);
});

test('a failed export reports the server\'s reason in Korean', async () => {
  await page.route('**/api/export_excel', (route) => route.fulfill({
    status: 500, contentType: 'application/json', body: JSON.stringify({ error: '디스크 공간이 부족합니다' }),
  }));
  try {
    await page.click('[data-action="export-excel"]');
    await page.locator('.qf-st-status[data-kind="error"]').waitFor();
    assert.equal(await page.locator('.qf-st-status').textContent(), '엑셀 파일을 만들지 못했습니다: 디스크 공간이 부족합니다');
  } finally {
    await page.unroute('**/api/export_excel');
  }
});

// Marks expected on a student's sheet: circle at full marks, triangle for
// partial credit, slash for zero, none (with the label) while on hold.
const MARK_CASES = [
  { who: '1반 1번 김민준', total: '5', marks: [['circle', '2'], ['circle', '3']] },
  { who: '1반 3번 박도윤', total: '4', marks: [['triangle', '1'], ['circle', '3']] },
  { who: '1반 4번 최하은', total: '0', marks: [['slash', '0'], ['slash', '0']] },
  { who: '1반 7번 조하준', total: '1', marks: [['triangle', '1'], ['none', '보류']] },
  { who: '2반 5번 오지아', total: '2', marks: [['circle', '2'], ['slash', '0']] },
];

async function sheetsIn(selector) {
  return page.$$eval(`${selector} .qf-sheet`, (sheets) => sheets.map((s) => ({
    who: s.querySelector('.qf-sheet-who').textContent,
    total: s.querySelector('.qf-sheet-total-value').textContent,
    marks: [...s.querySelectorAll('.qf-mark')].map((m) => [m.dataset.mark, m.querySelector('.qf-mark-score').textContent]),
    glyphs: [...s.querySelectorAll('.qf-mark-glyph')].map((g) => `${g.tagName}:${g.dataset.mark}`),
  })));
}

function pdfPages(file) {
  const info = execFileSync('pdfinfo', [file]).toString();
  return Number(/Pages:\s+(\d+)/.exec(info)[1]);
}

test('the print view has one sheet per student with the right mark at each region', async () => {
  // Printing starts on a scope that can be printed: the first class.
  assert.equal(await page.locator('[data-role="print-scope"]').inputValue(), 'class:1반');
  await page.locator('[data-role="print-scope"]').selectOption('all');
  const preview = await sheetsIn('.qf-st-sheets');
  assert.equal(preview.length, 24);
  assert.deepEqual(preview.slice(0, 2).map((s) => s.who), ['1반 1번 김민준', '1반 2번 이서연']);
  assert.equal(preview[16].who, '2반 1번 황채원');
  for (const expected of MARK_CASES) {
    const sheet = preview.find((s) => s.who === expected.who);
    assert.ok(sheet, expected.who);
    assert.equal(sheet.total, expected.total, expected.who);
    assert.deepEqual(sheet.marks, expected.marks, expected.who);
    // Drawn as shapes, so the paper gets lines rather than pictures.
    assert.deepEqual(sheet.glyphs, expected.marks.filter(([m]) => m !== 'none').map(([m]) => `svg:${m}`));
  }
  // A sheet fetches its page as it nears the view: scrolled to, each one shows it.
  const loaded = await page.$$eval('.qf-st-sheets img', async (imgs) => {
    for (const img of imgs) {
      img.scrollIntoView();
      await new Promise((resolve) => {
        const shown = () => (img.complete ? resolve() : requestAnimationFrame(shown));
        shown();
      });
    }
    return imgs.every((i) => i.complete && i.naturalWidth > 0);
  });
  assert.ok(loaded, 'page images and marks load');
  await page.locator('.qf-st-preview-section').scrollIntoViewIfNeeded();
  await screenshot(page, 'report-print-preview');
  await page.locator('.qf-st-sheets .qf-sheet', { hasText: '조하준' }).screenshot({ path: artifactPath('report-sheet-on-hold.png') });
});

test('the marks stand clear of where the answers begin, and print batches are runs of whole classes', async () => {
  // Every mark lies outside the first part of its box, where students start writing.
  const overlaps = await page.$$eval('.qf-st-sheets .qf-sheet', (sheets) => sheets.flatMap((sheet) => {
    const frame = sheet.querySelector('.qf-sheet-frame').getBoundingClientRect();
    return [...sheet.querySelectorAll('.qf-mark')].flatMap((mark) => {
      const region = JSON.parse(mark.dataset.region);
      const r = mark.getBoundingClientRect();
      const m = { x: (r.left - frame.left) / frame.width, y: (r.top - frame.top) / frame.height, w: r.width / frame.width, h: r.height / frame.height };
      const start = { x: region.x, y: region.y, w: region.w * 0.5, h: region.h };
      const over = m.x < start.x + start.w && start.x < m.x + m.w && m.y < start.y + start.h && start.y < m.y + m.h;
      return over ? [`${sheet.dataset.pageId}/${mark.dataset.questionId} at ${mark.dataset.where}`] : [];
    });
  }));
  assert.deepEqual(overlaps, []);

  // Batches are runs of whole classes.
  const batches = await page.evaluate(async () => {
    const { classBatches, printable } = await import('/static/js/export_print.js');
    const roster = [['1반', 40], ['2반', 35], ['3반', 30], ['4반', 120], ['5반', 10]]
      .flatMap(([cls, n]) => Array.from({ length: n }, (_, i) => ({ cls, pageId: `${cls}-${i}` })));
    return {
      sizes: classBatches(roster).map((b) => [...new Set(b.map((r) => r.cls))].join('+') + `:${b.length}`),
      everyone: printable(roster),
      bigClass: printable(roster.filter((r) => r.cls === '4반')),
    };
  });
  assert.deepEqual(batches.sizes, ['1반+2반:75', '3반:30', '4반:120', '5반:10']);
  assert.equal(batches.everyone, false);
  assert.equal(batches.bigClass, true, 'a class is never split, whatever its size');
});

test('printing a class or one student gives exactly one sheet of paper per student', async () => {
  await page.evaluate(() => { window.__printCalls = 0; window.print = () => { window.__printCalls += 1; }; });
  const scope = page.locator('[data-role="print-scope"]');
  // The desktop window prints on the dialog's paper, so Letter must work too.
  const cases = [
    { scope: 'class:2반', sheets: 8, first: '2반 1번 황채원', paper: { preferCSSPageSize: true } },
    { scope: 'page:3', sheets: 1, first: '2반 3번 신유나', paper: { format: 'Letter', margin: { top: '12.7mm', bottom: '12.7mm', left: '12.7mm', right: '12.7mm' } } },
    { scope: 'class:1반', sheets: 16, first: '1반 1번 김민준', paper: { format: 'Letter', margin: { top: '12.7mm', bottom: '12.7mm', left: '12.7mm', right: '12.7mm' } } },
  ];
  for (const [index, c] of cases.entries()) {
    await scope.selectOption(c.scope);
    await page.click('[data-action="print"]');
    await page.waitForFunction((n) => window.__printCalls === n, index + 1);
    const printed = await sheetsIn('#qf-print-root');
    assert.equal(printed.length, c.sheets, c.scope);
    assert.equal(printed[0].who, c.first);
    const file = artifactPath(`report-print-${index}.pdf`);
    await page.pdf({ path: file, printBackground: true, ...c.paper });
    assert.equal(pdfPages(file), c.sheets, `${c.scope}: one page per student`);
  }

  // Printing from the browser's own menu takes the chosen scope as well.
  await scope.selectOption('all');
  const direct = artifactPath('report-print-direct.pdf');
  await page.pdf({ path: direct, preferCSSPageSize: true });
  assert.equal(pdfPages(direct), 24);

  // The first sheet of the class printout, rendered: red marks on the page.
  const pdf = artifactPath('report-print-0.pdf');
  const png = artifactPath('report-print-page1');
  execFileSync('pdftoppm', ['-r', '60', '-png', '-f', '1', '-l', '1', '-singlefile', pdf, png]);
  const red = execFileSync(PYTHON, ['-c', `
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert('RGB')
w, h = im.size
def red(box):
    px = im.crop(box).getdata()
    return sum(1 for r, g, b in px if r > 180 and g < 90 and b < 90)
# the rows of the upper answer region (full marks, circle) and the lower one (zero, slash)
print(red((0, int(h*0.12), w, int(h*0.35))), red((0, int(h*0.42), w, int(h*0.63))), red((int(w*0.55), int(h*0.7), w, h)))
`, `${png}.png`]).toString().trim().split(' ').map(Number);
  assert.ok(red[0] > 15 && red[1] > 15, `marks at both regions: ${red}`);
  assert.equal(red[2], 0, 'nothing red away from the regions');
});

test('a score given after the tab was shown reaches its figures and its print view', async () => {
  const classRow = () => tableRows('.qf-st-classes tbody tr[data-class="2반"]').then(([row]) => row);
  assert.deepEqual(await classRow(), ['2반', '8', '2', '1', '1.12', '12.5', '0']);
  // 황채원 (2반 1번) gets 3 of 3 for 2번 instead of the model's 0.
  await page.click('#tab-results');
  const answer = page.locator('.results-table tbody tr[data-page]', { hasText: '황채원' }).locator('button.cell').nth(1);
  await answer.click();
  await page.keyboard.press('3');
  await page.waitForFunction(() => document.querySelector('#save-status')?.textContent === '자동 저장됨');
  await page.click('#tab-stats');
  // 2반: totals 4, 2 and six of 1 -> mean 12 / 8 = 1.5; one of 8 now at the best 2번 score.
  assert.deepEqual(await classRow(), ['2반', '8', '4', '1', '1.5', '12.5', '12.5']);
  await page.locator('[data-role="print-scope"]').selectOption('class:2반');
  const [first] = await sheetsIn('.qf-st-sheets');
  assert.deepEqual([first.who, first.total, first.marks[1]], ['2반 1번 황채원', '4', ['circle', '3']]);
  await page.click('#tab-results');
  await answer.click();
  await page.keyboard.press('Control+z');
  await page.click('#tab-stats');
  assert.deepEqual(await classRow(), ['2반', '8', '2', '1', '1.12', '12.5', '0']);
});

test('in a plain browser the guide opens in a tab of its own, and its ✕ closes it', async () => {
  // "참고 기준" opens the guide beside the program rather than asking the server for a desktop window.
  let twinAsked = false;
  const watch = (r) => { if (/\/api\/(open|close)_ref_window/.test(r.url())) twinAsked = true; };
  page.context().on('request', watch);
  const [guide] = await Promise.all([page.context().waitForEvent('page'), page.click('#btn-ref')]);
  try {
    await guide.waitForLoadState();
    assert.equal(new URL(guide.url()).pathname, '/ref_guide');
    await guide.setViewportSize({ width: 620, height: 700 }); // the reference window's size
    assert.equal(await guide.title(), '참고 기준');
    assert.equal(await guide.locator('h1').textContent(), '채점 기준 작성 안내');
    const text = await guide.locator('main').textContent();
    for (const phrase of ['부분점수 없음', '각 조건당 N점', '보류', '미판독', '오류', '미확정', '이전 기준', '인정 답안', '서로 다른 프로젝트',
      '위치 보정', '학생 배정', '단축키', '인쇄']) {
      assert.ok(text.includes(phrase), phrase);
    }
    assert.equal(await guide.locator('[data-window-drag]').count(), 1);
    await screenshot(guide, 'report-ref-guide');
    await guide.locator('#status').scrollIntoViewIfNeeded();
    await screenshot(guide, 'report-ref-guide-status');
    // A second press brings the same tab forward instead of opening another.
    const pagesBefore = page.context().pages().length;
    await page.click('#btn-ref');
    await page.waitForTimeout(300);
    assert.equal(page.context().pages().length, pagesBefore);
    // The click closes the very page it lands on, so its own reply may never come.
    const closing = guide.getByRole('button', { name: '닫기' }).click({ noWaitAfter: true })
      .catch((error) => { if (!/closed/.test(error.message)) throw error; });
    await Promise.all([guide.waitForEvent('close'), closing]);
    assert.equal(guide.isClosed(), true);
  } finally {
    if (!guide.isClosed()) await guide.close();
    page.context().off('request', watch);
  }
  assert.equal(twinAsked, false);

  // Reached by its address, the guide closes its tab where the browser lets it, else goes back to the program.
  const typed = await page.context().newPage();
  try {
    await typed.goto(`${stack.baseUrl}/ref_guide`);
    await typed.locator('main').waitFor();
    await typed.keyboard.press('Escape');
    const deadline = Date.now() + 5000;
    while (!typed.isClosed() && typed.url() !== `${stack.baseUrl}/` && Date.now() < deadline) await new Promise((r) => { setTimeout(r, 50); });
    assert.ok(typed.isClosed() || typed.url() === `${stack.baseUrl}/`, typed.url());
  } finally {
    if (!typed.isClosed()) await typed.close();
  }
  assert.deepEqual(errors, []);
});
