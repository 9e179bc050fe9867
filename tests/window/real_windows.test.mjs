// The packaged program's real windows under the X display, driven from
// outside as a user would: the window manager's view of the windows, the
// HTTP twins, a close request, and the bridge called from the page itself
// (through the web engine's remote debugging protocol).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { gradingText } from '../e2e/harness.mjs';
import {
  BUILD_DIR, ARTIFACTS_DIR, SERVER, MAIN_TITLE, REF_TITLE, sleep, until, run, windowsTitled, geometry, position, drag, property, assertFrameless, isMaximized, brightness, clickElement, answersPromptly, twin, freePort, PageSession, startPackaged, withPackagedWithFake, uploadSheets,
} from './desktop.mjs';

const BRIDGE = "import('/static/js/bridge.js').then(async ({ bridge }) => { await bridge.ready; return bridge; })";

test('the packaged program shows frameless windows that the page and the twins control', {
  skip: process.env.DISPLAY ? false : 'needs an X display (scripts/with-display.sh)',
  timeout: 280000,
}, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-gui-'));
  const elsewhere = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-gui-cwd-'));
  fs.copyFileSync(path.join(BUILD_DIR, 'dist/quillfen/quillfen'), path.join(dir, 'quillfen'));
  fs.chmodSync(path.join(dir, 'quillfen'), 0o755);
  // A home of its own, so the save dialog starts in a known Downloads folder.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-gui-home-'));
  fs.mkdirSync(path.join(home, 'Downloads'));
  const debugPort = await freePort();
  const started = await startPackaged(dir, elsewhere, home, debugPort);
  const { program, exited } = started;
  const sessions = [];
  try {
    // The main window: title, no frame, its minimum size.
    const [main] = await until('the main window', () => windowsTitled(MAIN_TITLE).length === 1 && windowsTitled(MAIN_TITLE));
    assert.match(property(main, '_NET_WM_NAME'), new RegExp(`"${MAIN_TITLE}"`));
    assertFrameless(main);
    assert.deepEqual(geometry(main), { width: 1270, height: 800 });
    const page = await PageSession.open(debugPort, `${SERVER}/`);
    sessions.push(page);
    await until('the page and its channel', () => page.evaluate("document.readyState === 'complete' && typeof qt === 'object'"));

    // The page's own "참고 기준" button, clicked with the pointer: the
    // reference window opens, and the main window goes on painting and answering.
    await until('the bridge', () => page.evaluate(`${BRIDGE}.then((b) => b.available)`));
    await clickElement(page, main, '#btn-ref');
    await until('the reference window from the button', () => windowsTitled(REF_TITLE).length === 1);
    assert.ok(await answersPromptly(page), 'the main page answers with the reference window open');
    assert.equal((await fetch(`${SERVER}/api/get_config`)).status, 200);
    run('xdotool', ['windowactivate', '--sync', main]);
    await page.evaluate("document.getElementById('tab-settings').click(); true");
    await until('the main window painted', () => brightness(main) > 0.5);
    fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
    run('import', ['-window', 'root', path.join(ARTIFACTS_DIR, 'reference-from-button.png')]);
    // ✕ asks first; cancelling keeps the program.
    await clickElement(page, main, '#btn-close');
    await until('the close confirmation', () => page.evaluate("Boolean(document.querySelector('.modal'))"));
    await clickElement(page, main, '.modal .btn:not(.primary)');
    await until('the confirmation to go', () => page.evaluate("!document.querySelector('.modal')"));
    assert.ok(await answersPromptly(page));
    assert.deepEqual(await twin('/api/close_ref_window'), { status: 'closed' });
    await until('the reference window to go', () => windowsTitled(REF_TITLE).length === 0);

    // Maximise and restore through the twin.
    assert.deepEqual(await twin('/api/toggle_maximize'), { status: 'ok', maximized: true });
    await until('a maximised window', () => isMaximized(main));
    assert.deepEqual(await twin('/api/toggle_maximize', 'GET'), { status: 'ok', maximized: false });
    await until('a restored window', () => !isMaximized(main) && geometry(main).width === 1270);

    // The reference window: opened once, then only brought up; closed.
    assert.deepEqual(await twin('/api/open_ref_window'), { status: 'opened' });
    const [ref] = await until('the reference window', () => windowsTitled(REF_TITLE).length === 1 && windowsTitled(REF_TITLE));
    assertFrameless(ref);
    assert.deepEqual(geometry(ref), { width: 620, height: 700 });
    assert.deepEqual(await twin('/api/open_ref_window', 'GET'), { status: 'focused' });
    await sleep(300);
    assert.equal(windowsTitled(REF_TITLE).length, 1);
    // The reference page reaches the same bridge.
    const refPage = await PageSession.open(debugPort, `${SERVER}/ref_guide`);
    sessions.push(refPage);
    assert.equal(await refPage.evaluate(`${BRIDGE}.then((b) => b.available)`), true);
    assert.deepEqual(await twin('/api/close_ref_window'), { status: 'closed' });
    await until('the reference window to go', () => windowsTitled(REF_TITLE).length === 0);
    assert.deepEqual(await twin('/api/close_ref_window', 'GET'), { status: 'closed' });
    // Closed by the user instead: the next open makes a new one.
    assert.deepEqual(await twin('/api/open_ref_window'), { status: 'opened' });
    const [userClosed] = await until('the reference window again', () => windowsTitled(REF_TITLE).length === 1 && windowsTitled(REF_TITLE));
    run('wmctrl', ['-i', '-c', userClosed]);
    await until('the user-closed reference window to go', () => windowsTitled(REF_TITLE).length === 0);
    assert.deepEqual(await twin('/api/open_ref_window'), { status: 'opened' });
    await until('a new reference window', () => windowsTitled(REF_TITLE).length === 1);
    assert.deepEqual(await twin('/api/close_ref_window'), { status: 'closed' });
    await until('the reference window to go', () => windowsTitled(REF_TITLE).length === 0);

    // The bridge from the main page: results come back as promises.
    assert.equal(await page.evaluate(`${BRIDGE}.then((b) => b.available)`), true);
    assert.deepEqual(await page.evaluate(`${BRIDGE}.then((b) => b.resize_to(1400.6, '900'))`), { status: 'ok' });
    await until('the resized window', () => geometry(main).width === 1400 && geometry(main).height === 900);
    const refused = await page.evaluate(`${BRIDGE}.then((b) => b.resize_to('넓게', 900))`);
    assert.equal(refused.status, 'error');
    assert.deepEqual(await page.evaluate(`${BRIDGE}.then((b) => b.resize_to(640, 480))`), { status: 'ok' });
    await until('the minimum size', () => geometry(main).width === 1270 && geometry(main).height === 800);
    await page.evaluate(`${BRIDGE}.then((b) => b.minimize())`);
    await until('a minimised window', () => property(main, '_NET_WM_STATE').includes('_NET_WM_STATE_HIDDEN'));
    assert.deepEqual(await twin('/api/toggle_maximize'), { status: 'ok', maximized: true });
    await until('a window shown again, maximised', () => isMaximized(main) && !property(main, '_NET_WM_STATE').includes('HIDDEN'));
    assert.deepEqual(await twin('/api/toggle_maximize'), { status: 'ok', maximized: false });
    await until('a restored window', () => !isMaximized(main) && geometry(main).width === 1270);

    // Frameless but usable: the right edge resizes, a title bar moves the
    // window and a double-click on it maximises.
    const start = position(main);
    await drag({ x: start.x + 1270 - 2, y: start.y + 400 }, { x: start.x + 1370, y: start.y + 400 });
    await until('a wider window', () => geometry(main).width > 1330);
    assert.equal(geometry(main).height, 800);
    await page.evaluate(`import('/static/js/bridge.js').then(() => {
      document.body.insertAdjacentHTML('afterbegin',
        '<div data-titlebar id="test-titlebar" style="position:fixed;left:0;right:0;top:0;height:40px;z-index:99999"></div>');
      return true;
    })`);
    const before = position(main);
    await drag({ x: before.x + 600, y: before.y + 20 }, { x: before.x + 500, y: before.y + 80 });
    // The move starts once the pointer has left the press point, so the
    // window follows all but the first few pixels.
    await until('a moved window', () => {
      const now = position(main);
      return now.x <= before.x - 85 && now.x >= before.x - 100 && now.y >= before.y + 45 && now.y <= before.y + 60;
    });
    const moved = position(main);
    run('xdotool', ['mousemove', String(moved.x + 600), String(moved.y + 20)]);
    await sleep(150);
    run('xdotool', ['click', '--repeat', '2', '--delay', '80', '1']);
    await until('a window maximised by a double-click', () => isMaximized(main));
    assert.deepEqual(await twin('/api/toggle_maximize'), { status: 'ok', maximized: false });
    await until('a restored window', () => !isMaximized(main));
    await page.evaluate("document.getElementById('test-titlebar').remove(); true");

    // The workbook download asks where to save, starting in Downloads with
    // the name it came with; accepting the dialog saves it there.
    const workbookName = '서술형_채점결과_통계분석합산.xlsx';
    await page.evaluate(`(() => {
      const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob(['workbook bytes']));
      link.download = '${workbookName}';
      document.body.appendChild(link);
      link.click();
      link.remove();
      return true;
    })()`);
    const [saveDialog] = await until('the save dialog', () => windowsTitled('다른 이름으로 저장').length === 1 && windowsTitled('다른 이름으로 저장'));
    run('xdotool', ['windowactivate', '--sync', saveDialog, 'key', 'Return']);
    const saved = path.join(home, 'Downloads', workbookName);
    await until('the saved workbook', () => fs.existsSync(saved) && fs.readFileSync(saved, 'utf8') === 'workbook bytes');

    // window.print() opens the print dialog; with no printer on this
    // machine it offers a PDF file in Downloads, which accepting writes.
    page.fire('window.print()');
    const [printDialog] = await until('the print dialog', () => windowsTitled('인쇄').length === 1 && windowsTitled('인쇄'));
    run('xdotool', ['windowactivate', '--sync', printDialog, 'key', 'Return']);
    const printed = path.join(home, 'Downloads', `${MAIN_TITLE}.pdf`);
    await until('the printed PDF', () => fs.existsSync(printed) && fs.readFileSync(printed).subarray(0, 5).toString() === '%PDF-'
      && fs.readFileSync(printed).includes('%%EOF'));

    // A close request from the window manager: the window stays, and the
    // page's openExitModal is asked (counted around whatever the page does).
    // First without the function: nothing else happens.
    await page.evaluate('window.__pageOwnExitModal = window.openExitModal; window.openExitModal = undefined; true');
    run('wmctrl', ['-i', '-c', main]);
    await sleep(500);
    assert.equal(windowsTitled(MAIN_TITLE).length, 1, 'the main window stays open');
    await page.evaluate(`(() => {
      window.__exitModalRuns = 0;
      const pageOwn = window.__pageOwnExitModal;
      window.openExitModal = function (...args) {
        window.__exitModalRuns += 1;
        if (typeof pageOwn === 'function') return pageOwn.apply(this, args);
      };
      return true;
    })()`);
    run('wmctrl', ['-i', '-c', main]);
    await until('openExitModal to run', () => page.evaluate('window.__exitModalRuns === 1'));
    assert.equal(windowsTitled(MAIN_TITLE).length, 1, 'the main window stays open');
    fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
    run('import', ['-window', 'root', path.join(ARTIFACTS_DIR, 'close-confirmation.png')]);

    // The teacher confirms with the pointer: the page's exit_app ends the program.
    run('xdotool', ['windowactivate', '--sync', main]);
    await clickElement(page, main, '.modal .btn.primary');
    const end = await Promise.race([exited, sleep(20000).then(() => null)]);
    assert.ok(end, 'the program ended after exit_app');
    assert.equal(end.code, 0);
    // Beside the settings, only the record of the maximised state it was left in.
    assert.deepEqual(fs.readdirSync(dir).sort(), ['config.json', 'quillfen', 'static', 'window_state.json']);
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dir, 'window_state.json'), 'utf8')), { maximized: false });
  } catch (error) {
    const windows = windowsTitled(MAIN_TITLE).map((id) => `${id}: ${JSON.stringify(geometry(id))} ${property(id, '_NET_WM_STATE')}`);
    error.message += `\n--- main windows ---\n${windows.join('\n')}\n--- program log ---\n${started.log()}`;
    throw error;
  } finally {
    for (const session of sessions) session.close();
    if (program.exitCode === null && program.signalCode === null) {
      program.kill('SIGKILL');
      await exited;
    }
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(elsewhere, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test('the review in the desktop window: an answer never read, a failed re-grade that keeps the scores, and the crop at full size', {
  skip: process.env.DISPLAY ? false : 'needs an X display (scripts/with-display.sh)',
  timeout: 280000,
}, async () => {
  const shot = (name) => run('import', ['-window', 'root', path.join(ARTIFACTS_DIR, `${name}.png`)]);
  await withPackagedWithFake('quillfen-gui-review', async ({ dir, fake, open }) => {
    // Three scanned students with two questions and their regions, as a restored session.
    const files = await uploadSheets(dir, [50, 120, 190]);
    const question = (id, name, max, model, region) => ({ id, name, max_score: max, model, rules: [], region });
    const session = {
      version: 1,
      questions: [question('q1', '광합성', 10, '빛에너지를 화학에너지로', { x: 0.15, y: 0.23, w: 0.7, h: 0.13 }),
        question('q2', '산소', 5, '산소가 발생한다', { x: 0.15, y: 0.53, w: 0.7, h: 0.13 })],
      pages: files.map((f) => ({ id: f.id, filename: f.filename })),
      students: {}, offsets: {}, results: {}, overrides: {},
    };
    await fetch(`${SERVER}/api/autosave`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(session) });
    await fake.rules([{ prompt_contains: '산소가 발생한다', grey_min: 105, grey_max: 135, replies: [{ status: 500, error_status: 'INTERNAL', error_message: 'down' }] }]);
    await fake.defaultReply({ text: gradingText({ score: 4, ocr: '산소가 나오고 산소가 쓰인다', wrong: ['산소'] }) });

    const [main] = await until('the main window', () => windowsTitled(MAIN_TITLE).length === 1 && windowsTitled(MAIN_TITLE));
    const page = await open(`${SERVER}/`);
    const text = (selector) => page.evaluate(`document.querySelector(${JSON.stringify(selector)})?.innerText ?? ''`);
    const click = (selector) => page.evaluate(`(document.querySelector(${JSON.stringify(selector)}).click(), true)`);
    await page.evaluate('location.reload(), true');
    await until('the restore question', async () => /이전 작업을 복원하시겠습니까/.test(await text('.modal')));
    await page.evaluate("([...document.querySelectorAll('.modal button')].find((b) => b.textContent === '복원').click(), true)");
    await click('#tab-results');
    await click('#btn-grade-all');
    await until('the run to finish', async () => /완료 6 \/ 6/.test(await text('#grade-progress-text')), 60000);
    assert.match(await text('#grade-progress-text'), /미판독 1/);
    await page.evaluate("(document.querySelectorAll('.results-table tbody tr[data-page]')[1].querySelectorAll('button.cell')[1].click(), true)");
    await until('the unread answer', async () => /답안을 읽지 못했습니다/.test(await text('#detail-not-read')));
    fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
    shot('review-not-read');

    // Everything graded again while the service fails: every score stays.
    await fake.rules([]);
    await fake.defaultReply({ status: 500, error_status: 'INTERNAL', error_message: 'down' });
    await click('#btn-grade-all');
    await until('the scope question', async () => /이미 채점된 답안이/.test(await text('.modal')));
    await page.evaluate("([...document.querySelectorAll('.modal button')].find((b) => b.textContent === '모두 다시 채점').click(), true)");
    await until('the re-grade to finish', async () => /완료 6 \/ 6.*이전 결과 유지 5/.test(await text('#grade-progress-text')), 60000);
    const rows = await page.evaluate("[...document.querySelectorAll('.results-table tbody tr[data-page]')].map((r) => r.innerText.replace(/\\s+/g, ' ').trim())");
    assert.deepEqual(rows, ['1 학생 미지정 4 4 8', '2 학생 미지정 4 미판독 4', '3 학생 미지정 4 4 8']);

    // The first answer: the repeated wrong word marked softly, its history, the crop at full size beside the page.
    await page.evaluate("(document.querySelector('.results-table tbody tr[data-page] button.cell').click(), true)");
    await until('the crop', () => page.evaluate("!!document.querySelector('.detail-crop canvas')"));
    assert.equal(await page.evaluate("document.querySelectorAll('#detail-ocr mark.wrong-maybe').length"), 2);
    await click('#btn-page-view');
    await until('the page image', () => page.evaluate("document.querySelector('#page-view img')?.complete === true"));
    await click('.detail-crop canvas');
    const sizes = await page.evaluate("(() => { const c = document.querySelector('.detail-crop canvas'); return [Math.round(c.getBoundingClientRect().width), c.width]; })()");
    assert.equal(sizes[0], sizes[1], 'one screen pixel per image pixel');
    await sleep(300);
    shot('review-zoom-page');
    assert.equal(windowsTitled(MAIN_TITLE).length, 1);
    assert.ok(main);
  });
});
