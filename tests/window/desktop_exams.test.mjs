// The exam library in the packaged program's own window: an exam graded and
// reviewed with the real pointer and keys, a second exam opened from the
// list, the first reopened with every result, confirmation and override as
// it was, and the open exam written into the library when the window closes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { gradingText } from '../e2e/harness.mjs';
import { band } from '../e2e/teacher.mjs';
import { SERVER, MAIN_TITLE, until, windowsTitled, clickElement, pressKeys, windowShot, withPackagedWithFake, uploadSheets, restoreSession } from './desktop.mjs';

const Q1 = { id: 'q1', name: '광합성', max_score: 10, model: '빛에너지를 화학에너지로', rules: [], region: { x: 0.15, y: 0.23, w: 0.7, h: 0.13 } };
const Q2 = { id: 'q2', name: '산소', max_score: 5, model: '산소가 발생한다', rules: [], region: { x: 0.15, y: 0.53, w: 0.7, h: 0.13 } };
const GREYS = [40, 160];

const post = async (route, body) => (await fetch(SERVER + route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })).json();

test('in the desktop window two exams are kept apart and the first reopens as it was', {
  skip: process.env.DISPLAY ? false : 'needs an X display (scripts/with-display.sh)',
  timeout: 240000,
}, async () => {
  await withPackagedWithFake('quillfen-exams', async ({ dir, fake, started, open }) => {
    const [main] = await until('the main window', () => windowsTitled(MAIN_TITLE).length === 1 && windowsTitled(MAIN_TITLE));
    const page = await open(`${SERVER}/`);
    const text = (selector) => page.evaluate(`document.querySelector(${JSON.stringify(selector)})?.innerText ?? ''`);
    const rows = () => page.evaluate("[...document.querySelectorAll('.results-table tbody tr[data-page]')].map((r) => r.innerText.replace(/\\s+/g, ' ').trim())");
    const counts = () => page.evaluate("[document.querySelectorAll('.results-table button.cell.confirmed').length, document.querySelectorAll('.results-table button.cell.overridden').length]");

    const files = await uploadSheets(dir, GREYS);
    const session = { version: 1, questions: [Q1, Q2], pages: files.map((f) => ({ id: f.id, filename: f.filename })), students: {}, offsets: {}, results: {}, overrides: {} };
    await fake.defaultReply({ text: gradingText({ score: 3, ocr: '산소' }) });
    await fake.rules(GREYS.map((grey, i) => ({ prompt_contains: Q1.model, ...band(grey), replies: [{ text: gradingText({ score: 8 - i * 2, ocr: '빛에너지' }) }] })));
    await restoreSession(page, main, session);

    // Graded and reviewed with the pointer and keys: one accepted, one her own score.
    await clickElement(page, main, '#tab-results');
    await until('the results tab', () => page.evaluate("!!document.querySelector('#btn-grade-all')"));
    await clickElement(page, main, '#btn-grade-all');
    await until('the run to finish', async () => /완료 4 \/ 4/.test(await text('#grade-progress-text')), 60000);
    await clickElement(page, main, `button.cell[data-page="${files[0].id}"][data-q="q1"]`);
    pressKeys(main, 'space');
    await clickElement(page, main, `button.cell[data-page="${files[1].id}"][data-q="q2"]`);
    pressKeys(main, '5');
    await until('one confirmation and one override', async () => JSON.stringify(await counts()) === '[1,1]');
    const first = await rows();
    assert.deepEqual(first, ['1 학생 미지정 8 3 11', '2 학생 미지정 6 5 11']);

    // A second exam, kept by the library (graded elsewhere), opened from the list with the pointer.
    const other = await post('/api/exams', {
      name: '2학기 기말', review: 0,
      session: { ...session, questions: [Q1], results: Object.fromEntries(files.map((f) => [f.id, { q1: { score: 1, reason: '다른 시험', ocr_text: 'x', wrong: [], ambiguous: [] } }])) },
    });
    await clickElement(page, main, '#btn-exams');
    await until('the list', async () => /2학기 기말/.test(await text('#exam-table')));
    windowShot(main, 'desktop-exams-01-list');
    await clickElement(page, main, `#exam-table tr[data-exam-id="${other.id}"] [data-action="open"]`);
    await until('the other exam', async () => /2학기 기말/.test(await text('#btn-exams')) && JSON.stringify(await rows()) === JSON.stringify(['1 학생 미지정 1 1', '2 학생 미지정 1 1']));

    // Back to the first, named as the library named it.
    await clickElement(page, main, '#btn-exams');
    await until('both in the list', async () => (await page.evaluate("document.querySelectorAll('#exam-table tbody tr').length")) === 2);
    const firstId = await page.evaluate("[...document.querySelectorAll('#exam-table tbody tr')].find((r) => !r.classList.contains('exam-open')).dataset.examId");
    await clickElement(page, main, `#exam-table tr[data-exam-id="${firstId}"] [data-action="open"]`);
    await until('the first exam again', async () => JSON.stringify(await rows()) === JSON.stringify(first));
    assert.deepEqual(await counts(), [1, 1]);
    windowShot(main, 'desktop-exams-02-reopened');

    // One more acceptance, then the window closes: the library holds it.
    await clickElement(page, main, `button.cell[data-page="${files[1].id}"][data-q="q1"]`);
    pressKeys(main, 'space');
    await until('the second acceptance', async () => JSON.stringify(await counts()) === '[2,1]');
    await clickElement(page, main, '#btn-close');
    await until('the close question', async () => /종료하시겠습니까/.test(await text('.modal')));
    await clickElement(page, main, '.modal .btn.primary');
    const end = await Promise.race([started.exited, new Promise((resolve) => setTimeout(() => resolve(null), 20000))]);
    assert.ok(end, 'the program ended');
    const stored = JSON.parse(fs.readFileSync(path.join(dir, 'exams', `${firstId}.json`), 'utf8'));
    assert.deepEqual(Object.keys(stored.session.confirmed).length, 2);
    assert.equal(stored.session.overrides[files[1].id].q2, 5);
    assert.equal(stored.summary.confirmed, 3);
  });
});
