// The teacher's review loop in the packaged program's own window: sheets
// graded against the fake model, the answers that need a look settled with
// real key presses (Space, digits, Ctrl+Z, N) until "검토 필요" reaches 0,
// and the long "통계·출력" page scrolled to its end with the wheel and keys;
// and undo and redo of a re-grade by real key presses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { gradingText } from '../e2e/harness.mjs';
import { band } from '../e2e/teacher.mjs';
import {
  SERVER, MAIN_TITLE, until, run, position, geometry, windowsTitled, clickElement,
  pressKeys, wheel, windowShot, withPackagedWithFake, uploadSheets, restoreSession,
} from './desktop.mjs';

const Q1 = { id: 'q1', name: '광합성', max_score: 10, model: '빛에너지를 화학에너지로', rules: [], region: { x: 0.15, y: 0.23, w: 0.7, h: 0.13 } };
const Q2 = { id: 'q2', name: '산소', max_score: 5, model: '산소가 발생한다', rules: [], region: { x: 0.15, y: 0.53, w: 0.7, h: 0.13 } };
// One student per kind of sheet, told apart by the grey of the answer boxes.
const KIND = { plain: 40, doubt: 160, odd: 220, unsure: 100 };

function scriptReplies(fake) {
  const reply = (q, grey, fields) => ({ prompt_contains: q.model, ...band(grey), replies: [{ text: gradingText(fields) }] });
  return fake.rules([
    reply(Q1, KIND.plain, { score: 8, ocr: '엽록체에서 빛에너지를 화학에너지로 바꾼다' }),
    reply(Q2, KIND.plain, { score: 5, ocr: '산소가 발생한다' }),
    // A doubtful word: the teacher accepts the model's score.
    reply(Q1, KIND.doubt, { score: 6, ocr: '엽녹체에서 빛을 바꾼다', ambiguous: ['엽녹체'] }),
    reply(Q2, KIND.doubt, { score: 4, ocr: '산소가 생긴다' }),
    // 12 on a 10-point question, and a held answer: only her digits settle them.
    reply(Q1, KIND.odd, { score: 12, ocr: '빛과 물' }),
    reply(Q2, KIND.odd, { score: '보류', reason: '글씨를 알아볼 수 없음', ocr: '???' }),
    reply(Q1, KIND.unsure, { score: 7, ocr: '빛에너지를 저장한다' }),
    reply(Q2, KIND.unsure, { score: 3, ocr: '기포가 생긴다', ambiguous: ['기포'] }),
  ]);
}

// Share of pixels that differ between two screenshots, 0 to 1.
function difference(a, b) {
  try {
    execFileSync('compare', ['-metric', 'AE', '-fuzz', '5%', a, b, 'null:'], { stdio: ['ignore', 'ignore', 'pipe'] });
    return 0;
  } catch (error) {
    const differing = Number(String(error.stderr).trim().split(/\s/)[0]);
    const [w, h] = execFileSync('identify', ['-format', '%w %h', a], { encoding: 'utf8' }).split(' ').map(Number);
    return differing / (w * h);
  }
}

test('in the desktop window a teacher settles every answer needing a look by keys, and scrolls the statistics to their end', {
  skip: process.env.DISPLAY ? false : 'needs an X display (scripts/with-display.sh)',
  timeout: 240000,
}, async () => {
  await withPackagedWithFake('quillfen-desk', async ({ dir, fake, open }) => {
    const [main] = await until('the main window', () => windowsTitled(MAIN_TITLE).length === 1 && windowsTitled(MAIN_TITLE));
    const page = await open(`${SERVER}/`);
    const text = (selector) => page.evaluate(`document.querySelector(${JSON.stringify(selector)})?.innerText ?? ''`);
    const look = () => text('#look-count');
    const cellText = (row, col) => page.evaluate(`document.querySelectorAll('.results-table tbody tr[data-page]')[${row}].querySelectorAll('button.cell')[${col}].innerText`);
    let pageIds = [];
    const cellSelector = (row, col) => `button.cell[data-page="${pageIds[row]}"][data-q="${[Q1, Q2][col].id}"]`;

    // Four scanned students uploaded as the page does; the two questions
    // with their regions come back with the restored session.
    const files = await uploadSheets(dir, Object.values(KIND));
    assert.equal(files.length, 4);
    pageIds = files.map((f) => f.id);
    const session = {
      version: 1, questions: [Q1, Q2], pages: files.map((f) => ({ id: f.id, filename: f.filename })),
      students: {}, offsets: {}, results: {}, overrides: {},
    };
    await scriptReplies(fake);
    await restoreSession(page, main, session);

    // Graded with the pointer on the real buttons.
    await clickElement(page, main, '#tab-results');
    await until('the results tab', () => page.evaluate("!!document.querySelector('#btn-grade-all')"));
    await clickElement(page, main, '#btn-grade-all');
    await until('the run to finish', async () => /완료 8 \/ 8/.test(await text('#grade-progress-text')), 60000);
    assert.equal(await look(), '검토 필요 4');
    windowShot(main, 'desktop-review-01-graded');

    // Space on the doubtful answer accepts the model's 6 and counts it settled.
    await clickElement(page, main, cellSelector(1, 0));
    await until('the doubtful answer open', async () => /검토 필요: 애매한 단어/.test(await text('#detail-flags')));
    pressKeys(main, 'space');
    await until('the count after Space', async () => (await look()) === '검토 필요 3');
    assert.match(await page.evaluate(`document.querySelector(${JSON.stringify(cellSelector(1, 0))}).title`), /6점 · 확인함/);

    // N jumps to 12 of 10; a digit settles it, Ctrl+Z brings the 12 back, another digit settles it again.
    pressKeys(main, 'n');
    await until('the out-of-range answer', async () => /광합성/.test(await text('#detail-title')) && (await cellText(2, 0)) === '12'
      && /범위 밖/.test(await text('#detail-flags')));
    pressKeys(main, '7');
    await until('the typed 7', async () => (await look()) === '검토 필요 2' && (await cellText(2, 0)) === '7');
    pressKeys(main, 'ctrl+z');
    await until('the undone 7', async () => (await look()) === '검토 필요 3' && (await cellText(2, 0)) === '12');
    await clickElement(page, main, cellSelector(2, 0));
    pressKeys(main, '9');
    await until('the typed 9', async () => (await look()) === '검토 필요 2' && (await cellText(2, 0)) === '9');

    // The rest from the keyboard alone: N, then digits where nothing can be accepted.
    for (let i = 0; i < 6 && !/^검토 필요 0/.test(await look()); i += 1) {
      const before = await look();
      pressKeys(main, 'n');
      await until('an answer needing a look', async () => /검토 필요:/.test(await text('#detail-flags')));
      pressKeys(main, /보류|범위 밖/.test(await text('#detail-flags')) ? '2' : 'space');
      await until('the count to fall', async () => (await look()) !== before);
    }
    assert.equal(await look(), '검토 필요 0 · 모두 확인했습니다');
    const rows = await page.evaluate("[...document.querySelectorAll('.results-table tbody tr[data-page]')].map((r) => r.innerText.replace(/\\s+/g, ' ').trim())");
    assert.deepEqual(rows, ['1 학생 미지정 8 5 13', '2 학생 미지정 6 4 10', '3 학생 미지정 9 2 11', '4 학생 미지정 7 3 10']);
    windowShot(main, 'desktop-review-02-settled');

    // The statistics: one long page, scrolled to its end by the wheel, then by Home and End.
    await clickElement(page, main, '#tab-stats');
    const panel = '#panel-stats';
    const scroll = () => page.evaluate(`(() => { const p = document.querySelector('${panel}'); return { top: Math.round(p.scrollTop), max: p.scrollHeight - p.clientHeight }; })()`);
    await until('the statistics laid out', async () => /13/.test(await text(panel)) && (await scroll()).max > 200);
    const top = windowShot(main, 'desktop-review-03-stats-top');
    await until('the wheel to reach the end', async () => {
      await wheel(page, main, panel, 5);
      const { top: at, max } = await scroll();
      return at >= max - 1;
    });
    const bottom = windowShot(main, 'desktop-review-04-stats-bottom');
    assert.ok(difference(top, bottom) > 0.05, 'the window shows another part of the page');
    // The keys scroll what she last clicked in: a blank spot of the page.
    const rect = JSON.parse(await page.evaluate(`JSON.stringify(document.querySelector('${panel}').getBoundingClientRect())`));
    const origin = position(main);
    run('xdotool', ['mousemove', String(Math.round(origin.x + rect.x + rect.width * 0.85)), String(Math.round(origin.y + rect.y + rect.height * 0.5))]);
    run('xdotool', ['click', '1']);
    pressKeys(main, 'Home');
    await until('Home to reach the top', async () => (await scroll()).top === 0);
    pressKeys(main, 'End');
    await until('End to reach the end', async () => { const { top: at, max } = await scroll(); return at >= max - 1; });

    assert.deepEqual(await page.evaluate('window.__errors'), [], 'no script error in the page');
  });
});

test('in the desktop window a stray Delete and Ctrl+Z after a re-grade keep the paid results, and redo brings them back', {
  skip: process.env.DISPLAY ? false : 'needs an X display (scripts/with-display.sh)',
  timeout: 240000,
}, async () => {
  await withPackagedWithFake('quillfen-undo', async ({ dir, fake, open }) => {
    const [main] = await until('the main window', () => windowsTitled(MAIN_TITLE).length === 1 && windowsTitled(MAIN_TITLE));
    const page = await open(`${SERVER}/`);
    const text = (selector) => page.evaluate(`document.querySelector(${JSON.stringify(selector)})?.innerText ?? ''`);
    const column = () => page.evaluate("[...document.querySelectorAll('.results-table tbody tr[data-page]')].map((r) => r.querySelectorAll('button.cell')[0].innerText).join(' ')");
    const files = await uploadSheets(dir, [KIND.plain, KIND.doubt]);
    const session = {
      version: 1, questions: [Q1], pages: files.map((f) => ({ id: f.id, filename: f.filename })),
      students: {}, offsets: {}, results: {}, overrides: {},
    };
    await fake.defaultReply({ text: gradingText({ score: 3 }) });
    await restoreSession(page, main, session);
    await clickElement(page, main, '#tab-results');
    await until('the results tab', () => page.evaluate("!!document.querySelector('#btn-grade-all')"));
    await clickElement(page, main, '#btn-grade-all');
    await until('the first run', async () => /완료 2 \/ 2/.test(await text('#grade-progress-text')) && (await column()) === '3 3');

    // Every answer graded again, paid for: 5 points each now.
    await fake.defaultReply({ text: gradingText({ score: 5 }) });
    await clickElement(page, main, '#btn-grade-all');
    await until('the scope question', async () => /이미 채점된 답안이 2개/.test(await text('.modal')));
    await clickElement(page, main, '.modal .modal-buttons button:nth-child(2)');
    await until('the re-grade', async () => /완료 2 \/ 2/.test(await text('#grade-progress-text')) && (await column()) === '5 5');
    const paid = (await fake.requests()).length;

    // The probe: a cell clicked, Delete with nothing to delete, Ctrl+Z.
    await clickElement(page, main, `button.cell[data-page="${files[1].id}"][data-q="q1"]`);
    pressKeys(main, 'Delete', 'ctrl+z');
    await until('the earlier results current', async () => (await column()) === '3 3');
    assert.match(await text('#undo-status'), /되돌렸습니다: 답안 2개 다시 채점/);
    // Said where she sees it: inside the window.
    const line = JSON.parse(await page.evaluate("JSON.stringify(document.querySelector('#undo-status').getBoundingClientRect())"));
    const size = geometry(main);
    assert.ok(line.width > 0 && line.bottom <= size.height && line.right <= size.width, JSON.stringify({ line, size }));
    assert.deepEqual(JSON.parse(await page.evaluate("JSON.stringify([...document.querySelectorAll('#detail-history .h-score')].map((n) => n.innerText))")), ['3점', '5점']);
    windowShot(main, 'desktop-review-05-regrade-undone');

    for (const redo of ['ctrl+shift+z', 'ctrl+y']) {
      pressKeys(main, redo);
      await until(`the paid results back (${redo})`, async () => (await column()) === '5 5' && /다시 실행했습니다/.test(await text('#undo-status')));
      if (redo === 'ctrl+shift+z') {
        pressKeys(main, 'ctrl+z');
        await until('undone again', async () => (await column()) === '3 3');
      }
    }
    windowShot(main, 'desktop-review-06-regrade-redone');
    assert.equal((await fake.requests()).length, paid, 'undo and redo sent no request');
  });
});
