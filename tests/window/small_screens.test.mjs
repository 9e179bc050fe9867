// The packaged program on the screens of school laptops: 1366 × 768, and
// 1920 × 1080 at 150 % (1280 × 720). Each screen is an X display of its own
// with a window manager; the program runs there as a teacher would start it,
// and everything is seen and driven from outside: window geometry and hints,
// real keys and clicks, the toolkit's own save and print dialogs, the files
// that land on disk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import {
  SOURCE_DIR, SERVER, MAIN_TITLE, until, run, sleep, windowsTitled, geometry, isMaximized, clickElement,
  windowShot, withPackagedWithFake, startPackaged, freePort, twin, answersPromptly, PageSession, ARTIFACTS_DIR,
} from './desktop.mjs';

const PYTHON = '/usr/bin/python3';

// An X screen of its own: resolves with its display once it serves.
async function ownScreen(width, height) {
  const child = spawn('bash', [path.join(SOURCE_DIR, 'scripts/with-display.sh'), '--new', '--screen', `${width}x${height}`,
    'bash', '-c', 'echo "$DISPLAY"; exec sleep 100000'], { detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
  const display = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('the screen did not start')));
  });
  return { display, stop: () => { try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ } } };
}

async function onScreen(width, height, body) {
  const screen = await ownScreen(width, height);
  const before = process.env.DISPLAY;
  process.env.DISPLAY = screen.display;
  try {
    return await body();
  } finally {
    process.env.DISPLAY = before;
    screen.stop();
  }
}

// Written sheets with their answer boxes and where the writing is.
function writtenSheets(dir, count) {
  const pdf = path.join(dir, 'written.pdf');
  const layout = JSON.parse(execFileSync(PYTHON, [path.join(SOURCE_DIR, 'tests/window/fixtures/make_written_sheets.py'), pdf, String(count)], { encoding: 'utf8' }));
  return { pdf, ...layout };
}

async function upload(pdf) {
  const form = new FormData();
  form.append('file', new Blob([fs.readFileSync(pdf)], { type: 'application/pdf' }), 'sheets.pdf');
  const res = await fetch(`${SERVER}/api/upload_pdf`, { method: 'POST', body: form });
  assert.equal(res.status, 200);
  return (await res.json()).files;
}

const region = ([x, y, w, h]) => ({ x, y, w, h });

// A graded session: two questions on the sheets' boxes, students in classes
// of `perClass`, every answer scored (full, partial, zero in turn) and the
// first question's answers flagged with a doubtful word.
function gradedSession(files, boxes, perClass) {
  const questions = [
    { id: 'q1', name: '광합성', max_score: 10, model: '빛에너지를 화학에너지로', rules: ['빛에너지 언급 5점'], region: region(boxes[0]) },
    { id: 'q2', name: '산소', max_score: 5, model: '산소가 발생한다', rules: [], region: region(boxes[1]) },
  ];
  const students = {};
  const results = {};
  files.forEach((f, i) => {
    students[f.id] = { class: `${Math.floor(i / perClass) + 1}반`, number: String((i % perClass) + 1), name: `학생${i + 1}` };
    const score = [10, 6, 0][i % 3];
    results[f.id] = {
      q1: { score, reason: `${score}점 부여`, ocr_text: '엽록체에서 빛에너지를', wrong: [], ambiguous: ['엽록체'] },
      q2: { score: [5, 2, 0][i % 3], reason: '채점 완료', ocr_text: '산소', wrong: [], ambiguous: [] },
    };
  });
  return {
    version: 1, questions, pages: files.map((f) => ({ id: f.id, filename: f.filename })),
    students, offsets: {}, results, overrides: {},
  };
}

async function restoreSession(page, main, session) {
  await fetch(`${SERVER}/api/autosave`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(session) });
  await page.evaluate('location.reload(), true');
  await until('the restore question', () => page.evaluate("/복원/.test(document.querySelector('.modal')?.innerText ?? '')"));
  await clickElement(page, main, '.modal button.primary');
  await until('the restored session', () => page.evaluate("!document.querySelector('.modal')"));
}

// The smallest size the window asks of the window manager.
function minimumSize(id) {
  const hints = run('xprop', ['-id', id, 'WM_NORMAL_HINTS']);
  const found = hints.match(/minimum size: (\d+) by (\d+)/);
  return found && { width: Number(found[1]), height: Number(found[2]) };
}

// Where an element lies in the page, and whether it is whole inside the window.
async function placement(page, selector) {
  return JSON.parse(await page.evaluate(`(() => {
    const node = document.querySelector(${JSON.stringify(selector)});
    if (!node) return 'null';
    const r = node.getBoundingClientRect();
    return JSON.stringify({ top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height,
      inside: r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth });
  })()`));
}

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
