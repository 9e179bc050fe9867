// What a teacher does in the browser, shared by the end-to-end tests:
// questions typed in, a sheet PDF chosen or dropped, regions drawn with the
// mouse, and the result table read as she sees it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startStack, launch, SOURCE_DIR } from './harness.mjs';

export const MAKE_SHEETS = path.join(SOURCE_DIR, 'tests/e2e/fixtures/session/make_sheets.py');

// The fake model tells students apart by the grey of their answer boxes.
export const band = (grey) => ({ grey_min: grey - 15, grey_max: grey + 15 });

export const cell = (page, row, col) => page.locator('.results-table tbody tr[data-page]').nth(row).locator('button.cell').nth(col);

// What the teacher sees of the result table, row by row.
export async function tableText(page) {
  return page.locator('.results-table tbody tr[data-page]').evaluateAll((rows) => rows.map((r) => r.innerText.replace(/\s+/g, ' ').trim()));
}

export async function dragRect(page, from, to) {
  const box = await page.locator('.overlay').boundingBox();
  await page.mouse.move(box.x + box.width * from[0], box.y + box.height * from[1]);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * ((from[0] + to[0]) / 2), box.y + box.height * ((from[1] + to[1]) / 2), { steps: 4 });
  await page.mouse.move(box.x + box.width * to[0], box.y + box.height * to[1], { steps: 4 });
  await page.mouse.up();
}

export async function addQuestion(page, q) {
  await page.click('#btn-add-question');
  await page.fill('#q-name', q.name);
  await page.fill('#q-max', q.max);
  await page.fill('#q-model', q.model);
  await page.click('#btn-add-rule');
  for (const [i, rule] of q.rules.entries()) {
    if (i) await page.keyboard.press('Enter');
    await page.keyboard.type(rule);
  }
}

// A file dropped on the answer-region screen, as from the file manager.
export async function dropFile(page, file) {
  const bytes = [...fs.readFileSync(file)];
  const transfer = await page.evaluateHandle(({ bytes, name }) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(bytes)], name, { type: 'application/pdf' }));
    return dt;
  }, { bytes, name: path.basename(file) });
  for (const type of ['dragenter', 'dragover', 'drop']) await page.dispatchEvent('#panel-crop', type, { dataTransfer: transfer });
}

// The questions typed in, one page per grey uploaded (chosen, or dropped),
// and a region drawn inside each of the two answer boxes.
export async function prepareSheets(page, stack, { questions, greys, drop = false }) {
  const pdf = path.join(stack.dir, 'sheets.pdf');
  execFileSync('/usr/bin/python3', [MAKE_SHEETS, pdf, ...greys.map(String)]);
  await page.goto(stack.baseUrl + '/');
  for (const q of questions) await addQuestion(page, q);
  await page.click('#tab-crop');
  if (drop) await dropFile(page, pdf);
  else await page.setInputFiles('#pdf-input', pdf);
  await page.locator('.thumb').nth(greys.length - 1).waitFor();
  await page.locator('.page-img[data-shown]').waitFor();
  await dragRect(page, [0.15, 0.23], [0.85, 0.36]);
  await dragRect(page, [0.15, 0.53], [0.85, 0.66]);
}

// Every page in one class, numbered in page order, named from `names`.
export async function assignStudents(page, names, className = '1반') {
  await page.click('#tab-crop');
  await page.click('button.seg[data-view="students"]');
  await page.fill('input[aria-label="소속 이름"]', className);
  await page.getByRole('button', { name: '적용', exact: true }).click();
  await page.getByRole('button', { name: '번호 매기기', exact: true }).click();
  await page.fill('textarea[aria-label="학생 이름 목록"]', names.join('\n'));
  await page.click('#btn-apply-names');
}

export async function waitSaved(page) {
  await page.waitForFunction(() => document.querySelector('#save-status')?.textContent === '자동 저장됨');
}

// Runs one session against a fresh stack and browser (`options.viewport`:
// its { width, height }); no script error may escape.
export async function inBrowser(options, body) {
  const stack = await startStack(options);
  const { browser, page, errors } = await launch(options.viewport);
  try {
    await body(stack, page);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await stack.stop();
  }
}

// The table redraws at the next frame after a change: wait until it shows `rows`.
export async function tableShows(page, rows, timeout = 5000) {
  const deadline = Date.now() + timeout;
  let seen = await tableText(page);
  while (JSON.stringify(seen) !== JSON.stringify(rows) && Date.now() < deadline) {
    await page.waitForTimeout(30);
    seen = await tableText(page);
  }
  return seen;
}

// The settings tab's rate, changed as the teacher would; back on the results tab.
export async function setRate(page, rpm) {
  await page.click('#tab-settings');
  await page.fill('#rpm-input', String(rpm));
  await page.click('#btn-save-settings');
  await page.locator('#saved-record').getByText(`${rpm}회`, { exact: false }).waitFor();
  await page.click('#tab-results');
}
