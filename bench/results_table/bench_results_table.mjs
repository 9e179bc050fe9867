// The results table at 1,000 students × 10 questions, in Debian's chromium:
// keyboard steps, opening an answer, a filter change, a keystroke in the
// rubric while the table is hidden, and scrolling. Each figure is the median
// time from the input event to the next frame. With a baseline revision
// (BENCH_BASELINE_REV, by default the one before the results tab was split)
// the same session is measured on that revision's front end too, in the same
// run, and the ratios are printed.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startStack, launch, SOURCE_DIR } from '../../tests/e2e/harness.mjs';

const PAGES = 1000;
const QUESTIONS = 10;
const PRESSES = 30;

function session() {
  const questions = Array.from({ length: QUESTIONS }, (_, i) => ({ id: `q${i}`, name: `${i + 1}번`, max_score: 10, model: '모범 답안', rules: [], region: { x: 0.1, y: 0.05 + i * 0.09, w: 0.8, h: 0.08 } }));
  const pages = Array.from({ length: PAGES }, (_, i) => ({ id: i + 1, filename: `student_00000000_${i}.png` }));
  const students = {}; const results = {};
  let seed = 7;
  const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  for (const p of pages) {
    students[p.id] = { class: `${Math.floor((p.id - 1) / 35) + 1}반`, number: String(((p.id - 1) % 35) + 1), name: `학생${p.id}` };
    results[p.id] = {};
    for (const q of questions) {
      const r = rand();
      const score = r < 0.05 ? '보류' : r < 0.06 ? '오류' : Math.floor(rand() * 11);
      results[p.id][q.id] = { score, reason: '채점 이유', ocr_text: '학생 답안', wrong: [], ambiguous: r > 0.92 ? ['답안'] : [] };
    }
  }
  return { version: 1, questions, pages, students, offsets: {}, results, overrides: {} };
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN; };

function baselineRev() {
  if (process.env.BENCH_BASELINE_REV !== undefined) return process.env.BENCH_BASELINE_REV || null;
  try {
    const split = execFileSync('git', ['-C', SOURCE_DIR, 'log', '--format=%H', '-1', '--grep=^Results tab split:'], { encoding: 'utf8' }).trim();
    return split ? `${split}^` : null;
  } catch { return null; }
}

async function measureOnce(staticRev) {
  const stack = await startStack();
  const { browser, page } = await launch();
  try {
    if (staticRev) {
      // That revision's front end, served by today's server.
      const archive = execFileSync('git', ['-C', SOURCE_DIR, 'archive', staticRev, 'static', 'templates'], { maxBuffer: 1 << 28 });
      execFileSync('tar', ['-x', '-C', stack.dir], { input: archive });
    }
    const res = await fetch(`${stack.baseUrl}/api/autosave`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(session()) });
    if (!res.ok) throw new Error(`autosave: ${res.status}`);
    await page.goto(stack.baseUrl + '/');
    await page.getByRole('button', { name: '복원', exact: true }).click();
    await page.click('#tab-results');
    await page.locator('.results-table button.cell').first().waitFor();
    await page.evaluate(() => {
      window.__lat = [];
      const mark = () => { const t0 = performance.now(); requestAnimationFrame(() => setTimeout(() => window.__lat.push(performance.now() - t0), 0)); };
      for (const type of ['keydown', 'change', 'pointerdown']) document.addEventListener(type, mark, true);
    });
    const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 20))));
    const take = async (n, act) => {
      await page.evaluate(() => { window.__lat = []; });
      for (let i = 0; i < n; i += 1) { await act(i); await settle(); }
      return median(await page.evaluate(() => window.__lat));
    };
    const figures = {};
    await page.locator('.results-table button.cell').first().click();
    figures['ArrowDown'] = await take(PRESSES, () => page.keyboard.press('ArrowDown'));
    figures['J (next answer)'] = await take(PRESSES, () => page.keyboard.press('j'));
    figures['open an answer (click)'] = await take(10, (i) => page.locator('.results-table tbody tr[data-page] button.cell, .results-table tbody tr button.cell').nth(i * 7).click());
    figures['filter: needs a look'] = await take(6, (i) => page.selectOption('#result-filter', i % 2 ? 'all' : 'look'));
    await page.selectOption('#result-filter', 'look');
    await page.locator('.results-table button.cell').first().click();
    figures['J in the needs-a-look view'] = await take(PRESSES, () => page.keyboard.press('j'));
    await page.selectOption('#result-filter', 'all');
    // A result landing during a run: the visible rows and the counts brought up to date.
    figures['a result arriving'] = await take(PRESSES, () => page.evaluate(async () => {
      const { store } = await import('/static/js/state.js');
      const t0 = performance.now();
      store.update((s) => { s.results[1].q0 = { ...s.results[1].q0 }; }, 'result');
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      window.__lat.push(performance.now() - t0);
    }));
    // Scrolling: the table moved by a screen's tenth each frame.
    const frames = await page.evaluate(() => new Promise((resolve) => {
      const wrap = document.querySelector('.results-table-host .table-scroll') || document.querySelector('.table-scroll');
      const gaps = []; let last = performance.now(); let n = 0;
      const step = (t) => { gaps.push(t - last); last = t; wrap.scrollTop += 80; if (++n < 240) requestAnimationFrame(step); else resolve(gaps.slice(5)); };
      requestAnimationFrame(step);
    }));
    figures['scroll frame (ms)'] = median(frames);
    figures['scroll fps'] = 1000 / median(frames);
    await page.click('#tab-criteria');
    await page.locator('.q-item .q-select').first().click();
    await page.locator('#q-model').click();
    figures['rubric keystroke (results hidden)'] = await take(PRESSES, () => page.keyboard.press('a'));
    return figures;
  } finally {
    await browser.close();
    await stack.stop();
  }
}

const base = baselineRev();
const after = await measureOnce(null);
const before = base ? await measureOnce(base) : null;
console.log(`results table, ${PAGES} students × ${QUESTIONS} questions, median of ${PRESSES} inputs (ms to the next frame)`);
for (const [name, value] of Object.entries(after)) {
  const was = before?.[name];
  const ratio = was ? (name === 'scroll fps' ? value / was : was / value) : null;
  console.log(`${name.padEnd(36)} ${value.toFixed(1).padStart(8)}${was !== undefined ? `   before ${was.toFixed(1).padStart(8)}   ${ratio.toFixed(1)}× better` : ''}`);
}
