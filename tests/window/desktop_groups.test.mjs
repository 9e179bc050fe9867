// Answer groups in the packaged program's own window: four students of whom
// three wrote alike answers scored apart; the teacher sees them flagged,
// opens their group with the real pointer, types one score, and takes it back
// with a real Ctrl+Z.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { gradingText } from '../e2e/harness.mjs';
import { band } from '../e2e/teacher.mjs';
import {
  SERVER, MAIN_TITLE, until, windowsTitled, clickElement, pressKeys, windowShot, withPackagedWithFake, uploadSheets, restoreSession,
} from './desktop.mjs';

const Q = { id: 'q1', name: '광합성', max_score: 10, model: '빛에너지를 화학에너지로', rules: [], region: { x: 0.15, y: 0.23, w: 0.7, h: 0.13 } };
const TEXT = '엽록체에서 빛에너지를 화학에너지로 바꾼다';
// Grey of each student's boxes → what the model reads and scores.
const STUDENTS = [[40, TEXT, 8], [100, TEXT.replace(/ /g, ''), 6], [160, `${TEXT}.`, 8], [220, '뿌리에서 물을 흡수한다', 2]];

test('in the desktop window a teacher scores a flagged group at once and undoes it with one Ctrl+Z', {
  skip: process.env.DISPLAY ? false : 'needs an X display (scripts/with-display.sh)',
  timeout: 240000,
}, async () => {
  await withPackagedWithFake('quillfen-groups', async ({ dir, fake, open }) => {
    const [main] = await until('the main window', () => windowsTitled(MAIN_TITLE).length === 1 && windowsTitled(MAIN_TITLE));
    const page = await open(`${SERVER}/`);
    const text = (selector) => page.evaluate(`document.querySelector(${JSON.stringify(selector)})?.innerText ?? ''`);
    const memberScores = () => page.evaluate("[...document.querySelectorAll('#group-members .group-member')].map((m) => m.dataset.score).join(' ')");

    const files = await uploadSheets(dir, STUDENTS.map(([grey]) => grey));
    const session = {
      version: 1, questions: [Q], pages: files.map((f) => ({ id: f.id, filename: f.filename })),
      students: {}, offsets: {}, results: {}, overrides: {},
    };
    await fake.rules(STUDENTS.map(([grey, ocr, score]) => ({ ...band(grey), replies: [{ text: gradingText({ score, ocr }) }] })));
    await restoreSession(page, main, session);

    await clickElement(page, main, '#tab-results');
    await until('the results tab', () => page.evaluate("!!document.querySelector('#btn-grade-all')"));
    await clickElement(page, main, '#btn-grade-all');
    await until('the run to finish', async () => /완료 4 \/ 4/.test(await text('#grade-progress-text')), 60000);
    const marks = () => page.evaluate("[...document.querySelectorAll('.results-table button.cell')].map((c) => (c.dataset.flags || '').includes('≈') ? '≈' : '-').join('')");
    assert.equal(await marks(), '≈≈≈-');
    windowShot(main, 'desktop-groups-01-flagged');

    await clickElement(page, main, '#tab-groups');
    await until('the groups', async () => /묶음 2개 · 점수가 같은 묶음 0 \/ 1 · 일관성 의심 3명/.test(await text('#groups-summary')));
    await clickElement(page, main, '#groups-list .group-card');
    await until('the members side by side', () => page.evaluate(
      "[...document.querySelectorAll('#group-members .group-member-crop img')].filter((i) => i.complete && i.naturalWidth > 0).length === 3"));
    assert.equal(await memberScores(), '8 6 8');
    windowShot(main, 'desktop-groups-02-open');

    await clickElement(page, main, '#group-score');
    pressKeys(main, '7', 'Return');
    await until('the group scored', async () => (await memberScores()) === '7 7 7' && /일관성 의심 0명/.test(await text('#groups-summary')));
    windowShot(main, 'desktop-groups-03-scored');
    pressKeys(main, 'ctrl+z');
    await until('the group undone', async () => (await memberScores()) === '8 6 8' && /일관성 의심 3명/.test(await text('#groups-summary')));

    await clickElement(page, main, '#tab-results');
    await until('the flags back in the table', async () => (await marks()) === '≈≈≈-');
    assert.deepEqual(await page.evaluate('window.__errors'), [], 'no script error in the page');
  });
});
