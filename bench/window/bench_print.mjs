// Prints marked sheets of 300-dpi scans (the shared generator's scan300.pdf)
// from the packaged program's window to a PDF: a class of 30 and a class of
// 100, three times each. Reports the median time from the print button to
// the dialog (the sheets made ready) and from the dialog's "인쇄" to the
// file, the file's size, the program's memory (RSS of it and its web engine
// processes) and the slowest answer of the page while printing.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  SOURCE_DIR, BUILD_DIR, SERVER, MAIN_TITLE, until, sleep, windowsTitled, clickElement, withPackagedWithFake,
} from '../../tests/window/desktop.mjs';
import { onScreen, upload, restoreSession, dialogTitled, pressIn, statusText } from '../../tests/window/screens.mjs';

const RUNS = Number(process.env.QUILLFEN_BENCH_RUNS) || 3;
const inputs = process.env.QUILLFEN_BENCH_INPUTS || path.join(BUILD_DIR, 'bench-inputs');
const scans = path.join(inputs, 'scan300.pdf');
if (!fs.existsSync(scans)) {
  fs.mkdirSync(inputs, { recursive: true });
  execFileSync('/usr/bin/python3', ['/work/shared/bench-inputs/make_data.py', '--out', inputs, '--only', 'scan300'], { stdio: 'inherit' });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Resident memory of a process and its descendants, in MB.
function treeRss(pid) {
  const table = execFileSync('ps', ['-eo', 'pid=,ppid=,rss='], { encoding: 'utf8' }).trim().split('\n')
    .map((l) => l.trim().split(/\s+/).map(Number));
  const inTree = new Set([pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [p, pp] of table) if (!inTree.has(p) && inTree.has(pp)) { inTree.add(p); grew = true; }
  }
  return table.filter(([p]) => inTree.has(p)).reduce((sum, [, , rss]) => sum + rss, 0) / 1024;
}

await onScreen(1366, 768, () => withPackagedWithFake('quillfen-bench-print', async ({ home, started, open }) => {
  const [main] = await until('the main window', () => windowsTitled(MAIN_TITLE).length === 1 && windowsTitled(MAIN_TITLE));
  const page = await open(`${SERVER}/`);
  const files = await upload(scans);
  // Classes of 30 and of 100; two questions in the upper half of the sheet.
  const sizes = [30, 100];
  const students = {};
  const results = {};
  files.slice(0, 130).forEach((f, i) => {
    const cls = i < 30 ? '1반' : '2반';
    students[f.id] = { class: cls, number: String(i < 30 ? i + 1 : i - 29), name: `학생${i + 1}` };
    results[f.id] = {
      q1: { score: [10, 6, 0][i % 3], reason: '채점', ocr_text: '답', wrong: [], ambiguous: [] },
      q2: { score: [5, 2, 0][i % 3], reason: '채점', ocr_text: '답', wrong: [], ambiguous: [] },
    };
  });
  await restoreSession(page, main, {
    version: 1,
    questions: [
      { id: 'q1', name: '1번', max_score: 10, model: '모범', rules: [], region: { x: 0.08, y: 0.2, w: 0.84, h: 0.14 } },
      { id: 'q2', name: '2번', max_score: 5, model: '모범', rules: [], region: { x: 0.08, y: 0.4, w: 0.6, h: 0.14 } },
    ],
    pages: files.slice(0, 130).map((f) => ({ id: f.id, filename: f.filename })),
    students, offsets: {}, results, overrides: {},
  });
  await clickElement(page, main, '#tab-stats');
  await sleep(2000);
  const before = treeRss(started.program.pid);
  const pdf = path.join(home, `${MAIN_TITLE}.pdf`);
  const figures = [];
  for (const [k, count] of sizes.entries()) {
    const runs = [];
    for (let run = 0; run < RUNS; run += 1) {
      await page.evaluate(`(() => { const s = document.querySelector('[data-role="print-scope"]'); s.value = 'class:${k + 1}반'; s.dispatchEvent(new Event('change')); return true; })()`);
      fs.rmSync(pdf, { force: true });
      const clicked = Date.now();
      await clickElement(page, main, '[data-action="print"]');
      const dialog = await dialogTitled('인쇄');
      // Making the sheets ready (page images loaded, marks placed, JPEGs) until the dialog shows.
      const prepared = (Date.now() - clicked) / 1000;
      await sleep(300);
      const began = Date.now();
      await pressIn(dialog, 'Return');
      let peak = 0;
      let slowest = 0;
      let said = '';
      await until('the printout', async () => {
        peak = Math.max(peak, treeRss(started.program.pid));
        const asked = Date.now();
        said = await statusText(page);
        slowest = Math.max(slowest, Date.now() - asked);
        return /저장했습니다|못했습니다/.test(said);
      }, 600000);
      const seconds = (Date.now() - began) / 1000;
      if (!/저장했습니다/.test(said)) throw new Error(said);
      runs.push({ prepared, seconds, mb: fs.statSync(pdf).size / 1e6, peak, slowest });
      await sleep(500);
    }
    figures.push({
      sheets: count,
      prepared: median(runs.map((r) => r.prepared)),
      seconds: median(runs.map((r) => r.seconds)),
      mb: median(runs.map((r) => r.mb)),
      peak_rss_mb: median(runs.map((r) => r.peak)),
      slowest_answer_ms: Math.max(...runs.map((r) => r.slowest)),
    });
  }
  const load = os.loadavg().map((v) => v.toFixed(2)).join(' ');
  for (const f of figures) {
    console.log(`print ${f.sheets} sheets: median ${f.prepared.toFixed(1)} s to make ready + ${f.seconds.toFixed(1)} s to write the PDF, ${f.mb.toFixed(1)} MB, program ${f.peak_rss_mb.toFixed(0)} MB RSS, page answered within ${f.slowest_answer_ms} ms`);
  }
  console.log(`program before printing: ${before.toFixed(0)} MB RSS`);
  console.log(`load average ${load} (runs of ${RUNS}; ${SOURCE_DIR})`);
}));
