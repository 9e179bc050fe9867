// Helpers of the window tests and benchmarks that run the packaged program
// on a screen of a chosen size: the screen, written answer sheets, a graded
// session restored as the teacher would, and keys into the toolkit's dialogs.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { SOURCE_DIR, SERVER, until, run, sleep, windowsTitled, clickElement } from './desktop.mjs';

const PYTHON = '/usr/bin/python3';

// An X screen of its own: resolves with its display once it serves.
export async function ownScreen(width, height) {
  const child = spawn('bash', [path.join(SOURCE_DIR, 'scripts/with-display.sh'), '--new', '--screen', `${width}x${height}`,
    'bash', '-c', 'echo "$DISPLAY"; exec sleep 100000'], { detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
  const display = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('the screen did not start')));
  });
  return { display, stop: () => { try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ } } };
}

export async function onScreen(width, height, body) {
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
export function writtenSheets(dir, count) {
  const pdf = path.join(dir, 'written.pdf');
  const layout = JSON.parse(execFileSync(PYTHON, [path.join(SOURCE_DIR, 'tests/window/fixtures/make_written_sheets.py'), pdf, String(count)], { encoding: 'utf8' }));
  return { pdf, ...layout };
}

export async function upload(pdf) {
  const form = new FormData();
  form.append('file', new Blob([fs.readFileSync(pdf)], { type: 'application/pdf' }), 'sheets.pdf');
  const res = await fetch(`${SERVER}/api/upload_pdf`, { method: 'POST', body: form });
  assert.equal(res.status, 200);
  return (await res.json()).files;
}

export const region = ([x, y, w, h]) => ({ x, y, w, h });

// A graded session: two questions on the sheets' boxes, students in classes
// of `perClass`, every answer scored (full, partial, zero in turn) and the
// first question's answers flagged with a doubtful word.
export function gradedSession(files, boxes, perClass) {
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

export async function restoreSession(page, main, session) {
  await fetch(`${SERVER}/api/autosave`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(session) });
  await page.evaluate('location.reload(), true');
  await until('the restore question', () => page.evaluate("/복원/.test(document.querySelector('.modal')?.innerText ?? '')"));
  await clickElement(page, main, '.modal button.primary');
  await until('the restored session', () => page.evaluate("!document.querySelector('.modal')"));
}

// The smallest size the window asks of the window manager.
export function minimumSize(id) {
  const hints = run('xprop', ['-id', id, 'WM_NORMAL_HINTS']);
  const found = hints.match(/minimum size: (\d+) by (\d+)/);
  return found && { width: Number(found[1]), height: Number(found[2]) };
}

// Where an element lies in the page, and whether it is whole inside the window.
export async function placement(page, selector) {
  return JSON.parse(await page.evaluate(`(() => {
    const node = document.querySelector(${JSON.stringify(selector)});
    if (!node) return 'null';
    const r = node.getBoundingClientRect();
    return JSON.stringify({ top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height,
      inside: r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth });
  })()`));
}

// A toolkit dialog of the program, by its title, once it shows.
export const dialogTitled = (title) => until(`the dialog "${title}"`, () => windowsTitled(title)[0], 20000);
// A key pressed into a dialog; the dialog is modal and takes the keys once active.
export async function pressIn(id, key) {
  execFileSync('xdotool', ['windowactivate', id], { stdio: 'ignore', timeout: 5000 });
  await sleep(300);
  execFileSync('xdotool', ['key', key], { stdio: 'ignore', timeout: 5000 });
}
// The page may be held a moment (a modal dialog): never wait on it for good.
export const within = (promise, ms = 3000) => Promise.race([promise, sleep(ms).then(() => { throw new Error('the page did not answer'); })]);
export const statusText = (page) => within(page.evaluate("document.querySelector('.qf-st-status')?.innerText ?? ''"));

