// The pieces of a grading session that the browser tests share: the
// three-student answer sheets, two questions, regions drawn with the mouse,
// and a fresh stack and browser per test.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startStack, launch, SOURCE_DIR } from './harness.mjs';

export const MAKE_SHEETS = path.join(SOURCE_DIR, 'tests/e2e/fixtures/session/make_sheets.py');
// Each student's answer boxes are filled with their own grey.
export const GREYS = [50, 120, 190];
export const band = (grey) => ({ grey_min: grey - 15, grey_max: grey + 15 });

export const Q1 = { name: '광합성', max: '10', model: '빛에너지를 화학에너지로 바꾸는 과정', rules: ['엽록체를 언급하면 2점', '포도당 대신 녹말도 인정'] };
export const Q2 = { name: '산소', max: '5', model: '산소가 발생한다', rules: ['기포라고만 쓰면 1점'] };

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

// Two questions, the three-page PDF uploaded (chosen, or dropped), both regions drawn.
export async function prepareSession(page, stack, { drop = false } = {}) {
  const pdf = path.join(stack.dir, 'sheets.pdf');
  execFileSync('/usr/bin/python3', [MAKE_SHEETS, pdf, ...GREYS.map(String)]);
  await page.goto(stack.baseUrl + '/');
  await addQuestion(page, Q1);
  await addQuestion(page, Q2);
  await page.click('#tab-crop');
  if (drop) await dropFile(page, pdf);
  else await page.setInputFiles('#pdf-input', pdf);
  await page.locator('.thumb').nth(2).waitFor();
  await page.locator('.page-img').evaluate((img) => img.decode());
  await dragRect(page, [0.15, 0.23], [0.85, 0.36]);
  await dragRect(page, [0.15, 0.53], [0.85, 0.66]);
}

export async function waitSaved(page) {
  await page.waitForFunction(() => document.querySelector('#save-status')?.textContent === '자동 저장됨');
}

// Runs one session against a fresh stack and browser; no script error may escape.
export async function inBrowser(options, body) {
  const stack = await startStack(options);
  const { browser, page, errors } = await launch();
  try {
    await body(stack, page);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await stack.stop();
  }
}

