// The packaged program on the screens of school laptops: 1366 × 768, and
// 1920 × 1080 at 150 % (1280 × 720). Each screen is an X display of its own
// with a window manager; the program runs there as a teacher would start it,
// and everything is seen and driven from outside: window geometry and hints,
// real keys and clicks, the toolkit's own save and print dialogs, the files
// that land on disk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  SERVER, MAIN_TITLE, until, run, sleep, windowsTitled, geometry, isMaximized, clickElement,
  windowShot, withPackagedWithFake, startPackaged, freePort, twin, answersPromptly, ARTIFACTS_DIR,
} from './desktop.mjs';
import {
  onScreen, writtenSheets, upload, gradedSession, restoreSession, dialogTitled, pressIn, within, statusText,
  minimumSize, placement,
} from './screens.mjs';

const SCREENS = [
  { width: 1366, height: 768 },
  { width: 1280, height: 720 },
];

for (const screen of SCREENS) {
  test(`on a ${screen.width} × ${screen.height} screen the window fits, every tab works without the page running off, and the answer pane shows the score and the confirm button beside the crop`, {
    skip: process.env.DISPLAY ? false : 'needs an X display (scripts/with-display.sh)',
    timeout: 240000,
  }, async () => {
    await onScreen(screen.width, screen.height, () => withPackagedWithFake(`quillfen-screen${screen.height}`, async ({ dir, home, started, open }) => {
      const [main] = await until('the main window', () => windowsTitled(MAIN_TITLE).length === 1 && windowsTitled(MAIN_TITLE));
      const page = await open(`${SERVER}/`);
      const shot = (name) => windowShot(main, `screen${screen.height}-${name}`);

      // A minimum the screen cannot show would be a fault: it is clamped.
      assert.deepEqual(minimumSize(main), { width: Math.min(1270, screen.width), height: Math.min(800, screen.height) });
      const size = geometry(main);
      assert.ok(size.width <= screen.width && size.height <= screen.height, `window ${size.width} × ${size.height}`);
      // A script asking for more than the screen gets the screen.
      await page.evaluate("window.__bridge = import('/static/js/bridge.js'), true");
      await page.evaluate('window.__bridge.then((m) => m.bridge.resize_to(3000, 2000)).then((r) => r.status)');
      await until('the resize', () => geometry(main).height === screen.height);
      assert.ok(geometry(main).width <= screen.width);

      const sheets = writtenSheets(dir, 6);
      const files = await upload(sheets.pdf);
      await restoreSession(page, main, gradedSession(files, sheets.boxes, 3));

      for (const tab of ['criteria', 'crop', 'results', 'stats', 'settings']) {
        await clickElement(page, main, `#tab-${tab}`);
        await until(`the ${tab} tab`, () => page.evaluate(`!document.getElementById('panel-${tab}').hidden`));
        await sleep(400);
        shot(`tab-${tab}`);
        // The page itself never scrolls: what does not fit scrolls inside its pane.
        const overflow = await page.evaluate('document.scrollingElement.scrollHeight - innerHeight');
        assert.ok(overflow <= 0, `${tab}: the page runs ${overflow} px below the window`);
        const panel = await placement(page, `#panel-${tab}`);
        assert.ok(panel.bottom <= screen.height + 0.5, `${tab}: panel ends at ${panel.bottom}`);
      }
      await clickElement(page, main, '#tab-criteria');
      for (const name of ['기준 불러오기', '기준 내보내기']) {
        const where = JSON.parse(await page.evaluate(`(() => {
          const b = [...document.querySelectorAll('#panel-criteria button')].find((x) => x.textContent.trim() === ${JSON.stringify(name)});
          const r = b.getBoundingClientRect();
          return JSON.stringify({ inside: r.height > 20 && r.bottom <= innerHeight && r.top >= 0, bottom: r.bottom });
        })()`));
        assert.ok(where.inside, `"${name}" is whole on screen (${where.bottom})`);
      }

      // A flagged answer: its AI score, her score field and the confirm button
      // are in view without scrolling the pane.
      await clickElement(page, main, '#tab-results');
      await until('the table', () => page.evaluate("!!document.querySelector('button.cell[data-q=\"q1\"]')"));
      await clickElement(page, main, `button.cell[data-page="${files[1].id}"][data-q="q1"]`);
      await until('the answer pane', () => page.evaluate("!!document.querySelector('#btn-confirm') && !!document.querySelector('.detail-crop canvas')"));
      await sleep(300);
      shot('answer-pane');
      for (const selector of ['.detail-crop canvas', '#detail-ai-score', '#override-input', '#btn-confirm']) {
        const where = await placement(page, selector);
        assert.ok(where?.inside, `${selector} in view: ${JSON.stringify(where)}`);
      }
      assert.equal(await page.evaluate("document.querySelector('.detail-panel').scrollTop"), 0);
      assert.equal(await page.evaluate("document.querySelector('#detail-ai-score').innerText"), '6점');

      // Left maximised, it comes back maximised.
      assert.equal((await twin('/api/toggle_maximize')).maximized, true);
      await until('maximised', () => isMaximized(main));
      page.close();
      started.program.kill('SIGKILL');
      await started.exited;
      const again = await startPackaged(dir, home, home, await freePort());
      try {
        const [next] = await until('the main window again', () => windowsTitled(MAIN_TITLE).length === 1 && windowsTitled(MAIN_TITLE));
        await until('maximised at start', () => isMaximized(next));
        const full = geometry(next);
        assert.ok(full.width === screen.width && full.height === screen.height, `maximised ${full.width} × ${full.height}`);
        // The next toggle restores it, as the title bar's button promises.
        assert.equal((await twin('/api/toggle_maximize')).maximized, false);
        await until('restored', () => !isMaximized(next));
      } finally {
        again.program.kill('SIGKILL');
        await again.exited;
      }
    }));
  });
}

function checkRound(files, questions) {
  const sample = files.slice(0, 6).map((f) => String(f.id));
  const teacher = Object.fromEntries(sample.map((id, i) => [id, i % 2 ? 6 : 10]));
  const results = Object.fromEntries(sample.map((id, i) => [id, { score: 10, reason: i % 2 ? '핵심어를 모두 썼다고 봄' : '모범 답안과 같음', ocr_text: '빛에너지' }]));
  const q = questions[0];
  return {
    [q.id]: {
      k: 6, sample, teacher,
      rounds: [{ at: new Date().toISOString(), rubric: { max_score: q.max_score, model: q.model, rules: ['빛에너지와 화학에너지를 모두 쓰면 10점', '하나만 쓰면 6점'] }, results, figures: { n: 6, unscored: 0, exact: 50, within1: 50, meanAbsDiff: 2 } }],
    },
  };
}

test('in the C locale on a 1366 × 768 screen, saves and prints say "saved" only once the file is written, under its Korean name, and one class prints in seconds into a small PDF with the marks off the writing', {
  skip: process.env.DISPLAY ? false : 'needs an X display (scripts/with-display.sh)',
  timeout: 420000,
}, async () => {
  const locale = { LC_ALL: process.env.LC_ALL, LANG: process.env.LANG };
  process.env.LC_ALL = 'C';
  process.env.LANG = 'C';
  try {
    await onScreen(1366, 768, () => withPackagedWithFake('quillfen-print', async ({ dir, home, open }) => {
      const [main] = await until('the main window', () => windowsTitled(MAIN_TITLE).length === 1 && windowsTitled(MAIN_TITLE));
      const page = await open(`${SERVER}/`);
      const CLASS = 30;
      const sheets = writtenSheets(dir, CLASS + 5);
      const files = await upload(sheets.pdf);
      const session = gradedSession(files, sheets.boxes, CLASS);
      session.calibration = checkRound(files, session.questions);
      await restoreSession(page, main, session);

      // The workbook: Escape in the dialog cancels, and that is what she reads.
      // (The page is held while the toolkit's dialog is open, as by any modal.)
      const workbook = path.join(home, '서술형_채점결과_통계분석합산.xlsx');
      await clickElement(page, main, '#tab-stats');
      await until('the stats tab', () => page.evaluate("!document.getElementById('panel-stats').hidden"));
      // Open flags are named before saving; she saves with their note.
      const exportWorkbook = async () => {
        await clickElement(page, main, '[data-action="export-excel"]');
        await until('the flags question', () => page.evaluate("!!document.querySelector('#export-flags-note')"));
        await clickElement(page, main, '.modal button.primary');
      };
      await exportWorkbook();
      const saveDialog = await dialogTitled('다른 이름으로 저장');
      await sleep(500);
      windowShot(saveDialog, 'dialog-save');
      await pressIn(saveDialog, 'Escape');
      await until('the cancel', async () => /저장을 취소했습니다/.test(await statusText(page)));
      assert.equal(fs.existsSync(workbook), false);

      // Accepted: "saved" comes with the file on disk, its Korean name intact.
      await exportWorkbook();
      const again = await dialogTitled('다른 이름으로 저장');
      await sleep(300);
      await pressIn(again, 'Return');
      await until('the save', async () => /저장했습니다/.test(await statusText(page)));
      assert.ok(fs.existsSync(workbook), `no ${workbook}; in ${fs.readdirSync(home)}`);
      assert.equal(fs.readFileSync(workbook).subarray(0, 2).toString(), 'PK');
      assert.ok((await statusText(page)).includes(workbook));

      // One class, the scope the menu starts on, to a PDF file.
      assert.equal(await page.evaluate("document.querySelector('[data-role=\"print-scope\"]').value"), 'class:1반');
      assert.equal(await page.evaluate("document.querySelector('[data-role=\"print-scope\"] option[value=\"all\"]').disabled"), false);
      await clickElement(page, main, '[data-action="print"]');
      const printDialog = await dialogTitled('인쇄');
      await sleep(500);
      windowShot(printDialog, 'dialog-print');
      const pdf = path.join(home, `${MAIN_TITLE}.pdf`);
      const began = Date.now();
      await pressIn(printDialog, 'Return');
      let responsive = true;
      let said = '';
      await until('the printout', async () => {
        said = await statusText(page);
        if (/인쇄하는 중/.test(said)) responsive = responsive && await answersPromptly(page);
        return /저장했습니다|못했습니다/.test(said);
      }, 180000);
      const seconds = (Date.now() - began) / 1000;
      assert.match(said, /PDF 파일로 저장했습니다/);
      assert.ok(said.includes(pdf), said);
      assert.ok(responsive, 'the window answered while printing');
      const bytes = fs.statSync(pdf).size;
      const info = execFileSync('pdfinfo', [pdf], { encoding: 'utf8' });
      assert.equal(Number(info.match(/Pages:\s+(\d+)/)[1]), CLASS);
      // The page images at their own resolution and grey; everything else is drawn.
      const images = execFileSync('pdfimages', ['-list', pdf], { encoding: 'utf8' }).split('\n').slice(2).filter(Boolean)
        .map((line) => line.trim().split(/\s+/)).map((c) => ({ page: Number(c[0]), width: Number(c[3]), height: Number(c[4]), color: c[5] }));
      assert.equal(images.length, CLASS, 'one image a page, the marks are not pictures');
      assert.ok(images.every((im) => im.width === 1191 && im.height === 1684), JSON.stringify(images[0]));
      fs.writeFileSync(path.join(ARTIFACTS_DIR, 'print-class.json'), JSON.stringify({ sheets: CLASS, seconds, bytes, image: images[0] }));
      console.log(`one class: ${CLASS} sheets in ${seconds.toFixed(1)} s, ${(bytes / 1e6).toFixed(2)} MB, images ${images[0].color}`);
      assert.ok(bytes < CLASS * 400e3, `${(bytes / 1e6).toFixed(1)} MB for ${CLASS} sheets`);
      execFileSync('pdftoppm', ['-r', '60', '-f', '1', '-l', '2', '-png', pdf, path.join(ARTIFACTS_DIR, 'print-class-page')]);

      // No mark or score over the writing, on the sheets as printed.
      const overlaps = JSON.parse(await page.evaluate(`(() => {
        const writing = ${JSON.stringify(sheets.writing)};
        const out = [];
        for (const sheet of document.querySelectorAll('#qf-print-root .qf-sheet')) {
          const frame = sheet.querySelector('.qf-sheet-frame').getBoundingClientRect();
          for (const mark of sheet.querySelectorAll('.qf-mark')) {
            const r = mark.getBoundingClientRect();
            const m = { x: (r.left - frame.left) / frame.width, y: (r.top - frame.top) / frame.height, w: r.width / frame.width, h: r.height / frame.height };
            for (const [x, y, w, h] of writing) {
              if (m.x < x + w && x < m.x + m.w && m.y < y + h && y < m.y + m.h) out.push({ page: sheet.dataset.pageId, where: mark.dataset.where, m });
            }
          }
        }
        return JSON.stringify(out);
      })()`));
      assert.deepEqual(overlaps, []);

      // 기준 점검's printout is the check itself, on one page.
      await clickElement(page, main, '#tab-criteria');
      await clickElement(page, main, '#btn-calibrate');
      await until('the check panel', () => page.evaluate("!!document.querySelector('#btn-calib-print')"));
      await clickElement(page, main, '#btn-calib-print');
      const checkDialog = await dialogTitled('인쇄');
      await sleep(300);
      fs.rmSync(pdf);
      await pressIn(checkDialog, 'Return');
      await until('the check printout', () => fs.existsSync(pdf) && within(page.evaluate("/저장했습니다/.test(document.querySelector('.toast-host')?.innerText ?? '')")), 60000);
      assert.equal(Number(execFileSync('pdfinfo', [pdf], { encoding: 'utf8' }).match(/Pages:\s+(\d+)/)[1]), 1);
      const printed = execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' });
      for (const expected of ['채점 기준 점검 결과', '1반 2번 학생2', '핵심어를 모두 썼다고 봄', '하나만 쓰면 6점', '50%']) {
        assert.ok(printed.includes(expected), `"${expected}" in the check printout:\n${printed}`);
      }
      execFileSync('pdftoppm', ['-r', '60', '-png', pdf, path.join(ARTIFACTS_DIR, 'print-check')]);
    }));
  } finally {
    for (const [k, v] of Object.entries(locale)) if (v === undefined) delete process.env[k]; else process.env[k] = v;
  }
});
