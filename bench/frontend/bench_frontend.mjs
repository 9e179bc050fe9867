// The front end at the scale of a whole grade: a PDF of BENCH_PAGES scanned
// sheets (1,000 by default) with ten questions each, graded against the fake
// model service (ten keys at a rate that never waits), in Debian's chromium.
// The fake answers like a model would (BENCH_FAKE=realistic, the default):
// after 0–45 ms, with reasons of 40–160 characters and transcripts of 60–300,
// some of several lines; BENCH_FAKE=fast answers at once with one short text.
// Prints each figure as the median of BENCH_RUNS runs:
//   answers graded per second, latencies of interactions during a run and
//   after it, renderer memory (the web content's, without the renderer of
//   chromium's own window UI) after scrolling the page strip and during a
//   run, autosave size, count and cost, restore time, statistics and print
//   view opening times.
// Interactions are timed twice: from the driver's input to the frame after the
// one that first shows its outcome (what the teacher feels, whatever work the
// page does after the event), and as the browser's own Event Timing duration
// (input to the next frame; no entry means under 16 ms).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startStack, launch, gradingText, SOURCE_DIR } from '../../tests/e2e/harness.mjs';

const PAGES = Number(process.env.BENCH_PAGES || 1000);
const RUNS = Math.max(1, Number(process.env.BENCH_RUNS || 3));
const QUESTIONS = 10;
const FAKE = process.env.BENCH_FAKE || 'realistic';
const MAKE_SHEETS = path.join(SOURCE_DIR, 'tests/e2e/fixtures/session/make_sheets.py');
// BENCH_PROFILE=DIR: traces of the statistics tab's opening and the print
// view after each run land there (with JS samples; DevTools' Performance
// panel opens them).
const PROFILE_DIR = process.env.BENCH_PROFILE || '';

const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!s.length) return NaN;
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const p95 = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * 0.95))] : NaN;
};
const fmt = (x, digits = 0) => (Number.isFinite(x) ? x.toFixed(digits) : '-');

// ---- memory of this benchmark's chromium renderers (PSS, MiB)
function descendants(root) {
  const parent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (pid) => { for (const [child, ppid] of parent) if (ppid === pid) { out.push(child); walk(child); } };
  walk(root);
  return out;
}
function pssMiB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) / 1024 : 0;
  } catch { return 0; }
}
// `renderer`: the renderers of web content. Chromium's own window draws its
// toolbar popups in a renderer of its own (`--top-chrome-webui`, ~75 MiB)
// that the program's window does not have: it is counted apart, in `ui`.
function chromiumMemory() {
  let renderer = 0;
  let ui = 0;
  let all = 0;
  for (const pid of descendants(process.pid)) {
    let cmd = '';
    try { cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch { continue; }
    if (!/chrom/.test(cmd)) continue;
    const pss = pssMiB(pid);
    all += pss;
    if (!cmd.includes('--type=renderer') || cmd.includes('--extension-process')) continue;
    if (cmd.includes('--top-chrome-webui')) ui += pss; else renderer += pss;
  }
  return { renderer, ui, all };
}

// ---- in-page helpers, installed before any script of the page runs
function installProbes() {
  window.__qfEvents = [];
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__qfEvents.push({ name: e.name, start: e.startTime, duration: e.duration, id: e.interactionId || 0 });
    }).observe({ type: 'event', buffered: true, durationThreshold: 16 });
  } catch { /* no Event Timing: every latency reads as under 16 ms */ }
  window.__qfLong = [];
  try {
    new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__qfLong.push([e.startTime, e.duration]); }).observe({ type: 'longtask' });
  } catch { /* no long-task timing */ }
  // Watches for an input's outcome from before the input is sent: every frame
  // asks whether the page shows it, and the frame after the first that does is
  // when it was painted (wall-clock ms, to compare with the driver's clock).
  window.__qfWatch = (kind, arg) => {
    const detail = () => document.querySelector('.detail-panel')?.textContent || '';
    const before = detail();
    let mutated = false;
    const observer = new MutationObserver(() => { mutated = true; });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const shown = {
      tab: () => document.getElementById(`panel-${arg}`)?.hidden === false,
      detail: () => detail() !== before,
      value: () => (document.activeElement?.value || '').includes(arg),
      mutation: () => mutated,
      sheets: () => (document.querySelector('.qf-st-sheets .qf-sheet-who')?.textContent || '').startsWith(`${arg} `),
    }[kind];
    window.__qfPainted = new Promise((resolve) => {
      const frame = () => {
        if (!shown()) { requestAnimationFrame(frame); return; }
        observer.disconnect();
        requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now()));
      };
      requestAnimationFrame(frame);
    });
  };
  performance.setResourceTimingBufferSize(100000);
  window.__qfPrints = 0;
  window.print = () => { window.__qfPrints += 1; };
}

// The page's wall clock minus the driver's, from the quickest of a few round trips.
async function clockOffset(page) {
  let best = { rtt: Infinity, offset: 0 };
  for (let i = 0; i < 9; i += 1) {
    const sent = performance.timeOrigin + performance.now();
    const there = await page.evaluate(() => performance.timeOrigin + performance.now());
    const back = performance.timeOrigin + performance.now();
    if (back - sent < best.rtt) best = { rtt: back - sent, offset: there - (sent + back) / 2 };
  }
  return best.offset;
}
let offset = 0;

// One real input, a click on a locator or a key press: { paint } from the
// input to the frame after its outcome is shown (see __qfWatch), { event } the
// longest Event Timing entry it caused, or 16 ms when the browser saw nothing
// that long. A click is aimed first, so the driver's own checks stay out of it.
async function interaction(page, target, kind = 'mutation', arg = '') {
  let act = target;
  if (typeof target !== 'function') {
    await target.scrollIntoViewIfNeeded();
    const box = await target.boundingBox();
    act = () => page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  }
  const since = await page.evaluate(([k, a]) => { window.__qfWatch(k, a); return performance.now(); }, [kind, arg]);
  const sent = performance.timeOrigin + performance.now();
  await act();
  const painted = await page.evaluate(() => window.__qfPainted);
  // Let Event Timing report the frame after the input.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
  const events = await page.evaluate((t) => window.__qfEvents.filter((e) => e.start >= t), since);
  return { paint: painted - offset - sent, event: events.length ? Math.max(...events.map((e) => e.duration)) : 16 };
}

// Replies like a model's, from a fixed seed: each one a different delay, reason and transcript.
function realisticReplies(count = 300) {
  let seed = 20270102;
  const random = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  const words = ['엽록체에서', '빛에너지를', '이용하여', '물과', '이산화탄소로', '포도당을', '만든다', '산소가', '발생하고', '잎의', '기공을', '통해', '광합성은', '화학에너지로', '저장된다', '엽녹체', '양분을', '흡수한다'];
  const phrase = (min, max, lines) => {
    const length = min + Math.floor(random() * (max - min + 1));
    let out = '';
    while (out.length < length) {
      const sep = !out ? '' : lines && random() < 0.12 ? '\n' : ' ';
      out += sep + words[Math.floor(random() * words.length)];
    }
    return out.slice(0, length).trim();
  };
  return Array.from({ length: count }, () => {
    const ocr = phrase(60, 300, random() < 0.3);
    const reason = `핵심 개념을 ${phrase(40 - 8, 160 - 8, false)}로 서술함`;
    const present = words.filter((w) => ocr.includes(w));
    return {
      delay_ms: Math.floor(random() * 46),
      text: gradingText({ score: Math.floor(random() * 6), reason, ocr, wrong: present.slice(0, Math.floor(random() * 3)), ambiguous: ocr.includes('엽녹체') ? ['엽녹체'] : [] }),
    };
  });
}

const progressText = (page) => page.evaluate(() => document.querySelector('#grade-progress-text')?.textContent || '');

function questionsFor() {
  // Five slices of each of the sheet's two answer boxes.
  const boxes = [[170, 330], [420, 580]];
  return Array.from({ length: QUESTIONS }, (_, i) => {
    const [top, bottom] = boxes[Math.floor(i / 5)];
    const h = (bottom - top) / 5;
    return {
      id: `q${i + 1}`, name: `${i + 1}번`, max_score: 5, model: `모범 답안 ${i + 1}: 빛에너지를 화학에너지로 바꾼다`,
      rules: ['핵심어 1개당 1점', '맞춤법은 감점하지 않음'],
      region: { x: 62 / 595, y: (top + (i % 5) * h + 1) / 842, w: 471 / 595, h: (h - 2) / 842 },
    };
  });
}

async function main() {
  const greys = Array.from({ length: PAGES }, (_, i) => String([50, 120, 190][i % 3]));
  const stack = await startStack({
    config: { api_keys: Array.from({ length: 10 }, (_, i) => `bench-key-${i}`), rpm_per_key: 1000000 },
  });
  const { browser, page, errors } = await launch();
  const figures = {
    answersPerSecond: [], longTaskShare: [], requestMs: [], runPaint: [], runPaintP95: [], runLatency: [], runLatencyP95: [], tabSwitch: [], openAnswer: [], keyStep: [], keystroke: [],
    thumbClick: [], stripMemory: [], runPeakRenderer: [], runPeakUi: [], runPeakChromium: [], autosaveCount: [], autosaveMB: [],
    autosaveSerialize: [], autosaveRoundTrip: [], autosaveSize: [], restore: [], restoreClick: [], statsOpen: [], statsOpenEvent: [], printView: [], printViewEvent: [], printClass: [], statsDuringRun: [],
  };
  try {
    const pdf = path.join(stack.dir, 'exam.pdf');
    execFileSync('/usr/bin/python3', [MAKE_SHEETS, pdf, ...greys]);
    await stack.fake.defaultReply({ text: gradingText({ score: 3, reason: '핵심 개념을 서술했으나 용어 일부가 부정확함', ocr: '엽록체에서 빛에너지를 이용해 포도당을 만든다', wrong: ['양분'], ambiguous: ['엽녹체'] }) });
    if (FAKE === 'realistic') await stack.fake.rules([{ cycle: true, replies: realisticReplies() }]);
    await page.addInitScript(installProbes);
    await page.goto(stack.baseUrl + '/');
    await page.waitForSelector('#tab-criteria[aria-selected="true"]');
    offset = await clockOffset(page);
    await page.evaluate(async (questions) => {
      const { store } = await import('/static/js/state.js');
      store.update((s) => { s.questions = questions; }, 'questions');
    }, questionsFor());
    await page.click('#tab-crop');
    const uploadStart = Date.now();
    await page.setInputFiles('#pdf-input', pdf);
    await page.locator('.thumb').nth(PAGES - 1).waitFor({ state: 'attached', timeout: 600000 });
    console.log(`intake of ${PAGES} pages through the page: ${((Date.now() - uploadStart) / 1000).toFixed(1)} s`);
    // A grade of classes of 35, numbered and named.
    await page.evaluate(async () => {
      const { store } = await import('/static/js/state.js');
      store.update((s) => {
        s.pages.forEach((p, i) => { s.students[p.id] = { class: `${Math.floor(i / 35) + 1}반`, number: String((i % 35) + 1), name: `학생${i + 1}` }; });
      }, 'students');
    });

    // The page strip scrolled from the first page to the last.
    const strip = page.locator('.thumbs');
    // Each screenful waits until its thumbnails are painted (`data-shown`).
    // Only the thumbnails' own boxes are measured: measuring what is inside an
    // off-screen one would lay out all thousand of them at every step.
    await page.evaluate(async () => {
      const list = document.querySelector('.thumbs');
      for (let top = 0; top < list.scrollHeight; top += list.clientHeight) {
        list.scrollTop = top;
        await new Promise((r) => setTimeout(r, 30));
        const shown = [...list.querySelectorAll('.thumb')].filter((thumb) => {
          const b = thumb.getBoundingClientRect();
          return b.bottom > 0 && b.top < innerHeight;
        }).map((thumb) => thumb.querySelector('.thumb-image'));
        const t0 = performance.now();
        while (shown.some((image) => !image.dataset.shown) && performance.now() - t0 < 5000) {
          await new Promise((r) => requestAnimationFrame(r));
        }
      }
    });
    await page.waitForTimeout(1000);
    figures.stripMemory.push(chromiumMemory().renderer);
    for (let i = 0; i < 5; i += 1) {
      figures.thumbClick.push((await interaction(page, strip.locator('.thumb').nth(PAGES - 2 - i * 3))).event);
    }

    for (let run = 0; run < RUNS; run += 1) {
      const profiler = PROFILE_DIR ? await page.context().newCDPSession(page) : null;
      const profiled = async (name, measure) => {
        if (!profiler) return measure();
        const events = [];
        const collect = (e) => events.push(...e.value);
        profiler.on('Tracing.dataCollected', collect);
        const done = new Promise((resolve) => profiler.once('Tracing.tracingComplete', resolve));
        await profiler.send('Tracing.start', {
          transferMode: 'ReportEvents',
          traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame', 'blink.user_timing', 'v8.execute', 'disabled-by-default-v8.cpu_profiler', 'loading', 'latencyInfo'] },
        });
        const value = await measure();
        await profiler.send('Tracing.end');
        await done;
        profiler.off('Tracing.dataCollected', collect);
        fs.mkdirSync(PROFILE_DIR, { recursive: true });
        fs.writeFileSync(path.join(PROFILE_DIR, `${name}-${run + 1}.json`), JSON.stringify({ traceEvents: events }));
        return value;
      };
      await page.evaluate(async () => {
        const { store } = await import('/static/js/state.js');
        store.update((s) => { s.results = {}; s.overrides = {}; }, 'restore');
      });
      await page.click('#tab-results');
      const before = await page.evaluate(async () => (await import('/static/js/autosave.js')).stats());
      const total = PAGES * QUESTIONS;
      const started = Date.now();
      const pageStart = await page.evaluate(() => { performance.clearResourceTimings(); return performance.now(); });
      await page.click('#btn-grade-all');
      await page.waitForFunction(() => /채점 중/.test(document.querySelector('#grade-progress-text')?.textContent || ''));
      let peakRenderer = 0;
      let peakUi = 0;
      let peakAll = 0;
      const sampler = setInterval(() => {
        const m = chromiumMemory();
        peakRenderer = Math.max(peakRenderer, m.renderer);
        peakUi = Math.max(peakUi, m.ui);
        peakAll = Math.max(peakAll, m.all);
      }, 1000);
      // Interactions while the run goes on.
      const during = [];
      const duringPaint = [];
      const note = (list, t) => { list.push(t.event); during.push(t.event); duringPaint.push(t.paint); };
      await page.waitForTimeout(3000);
      for (const tab of ['crop', 'criteria', 'stats', 'results']) {
        const act = () => interaction(page, page.locator(`#tab-${tab}`), 'tab', tab);
        const timed = await (tab === 'stats' ? profiled('stats-during-run', act) : act());
        note(figures.tabSwitch, timed);
        if (tab === 'stats') figures.statsDuringRun.push(timed.paint);
      }
      const cells = page.locator('.results-table button.cell');
      if (await cells.count()) {
        note(figures.openAnswer, await interaction(page, cells.nth(3), 'detail'));
        for (let i = 0; i < 5; i += 1) {
          note(figures.keyStep, await interaction(page, () => page.keyboard.press('ArrowDown'), 'detail'));
        }
      }
      await page.click('#tab-criteria');
      const editor = page.locator('#q-model');
      if (await editor.count()) {
        await editor.click();
        for (const ch of '광합성') {
          note(figures.keystroke, await interaction(page, () => page.keyboard.type(ch), 'value', ch));
        }
      }
      await page.click('#tab-results');
      await page.waitForFunction((n) => new RegExp(`완료 ${n} / ${n}`).test(document.querySelector('#grade-progress-text')?.textContent || ''), total, { timeout: 3600000, polling: 200 });
      const seconds = (Date.now() - started) / 1000;
      clearInterval(sampler);
      figures.answersPerSecond.push(total / seconds);
      const where = await page.evaluate((t0) => {
        const t1 = performance.now();
        const long = window.__qfLong.filter(([t]) => t >= t0).reduce((sum, [, d]) => sum + d, 0);
        const requests = performance.getEntriesByType('resource').filter((e) => /\/api\/grade_(cropped|queue)$/.test(e.name)).map((e) => e.duration);
        return { longShare: (100 * long) / (t1 - t0), requests };
      }, pageStart);
      figures.longTaskShare.push(where.longShare);
      figures.requestMs.push(median(where.requests));
      figures.runLatency.push(median(during));
      figures.runLatencyP95.push(p95(during));
      figures.runPaint.push(median(duringPaint));
      figures.runPaintP95.push(p95(duringPaint));
      figures.runPeakRenderer.push(peakRenderer);
      figures.runPeakUi.push(peakUi);
      figures.runPeakChromium.push(peakAll);
      await page.waitForFunction(() => document.querySelector('#save-status')?.textContent === '자동 저장됨', null, { timeout: 120000 });
      const after = await page.evaluate(async () => (await import('/static/js/autosave.js')).stats());
      const saves = after.saves - before.saves;
      figures.autosaveCount.push(saves / (seconds / 60));
      figures.autosaveMB.push((after.bytes - before.bytes) / 1e6);
      figures.autosaveSerialize.push(median(after.serializeMs.slice(before.serializeMs.length)));
      figures.autosaveRoundTrip.push(median(after.roundTripMs.slice(before.roundTripMs.length)));
      figures.autosaveSize.push(await page.evaluate(async () => JSON.stringify((await import('/static/js/state.js')).store.state).length / 1e6));
      console.log(`run ${run + 1}: ${total} answers in ${seconds.toFixed(1)} s (${(total / seconds).toFixed(1)}/s), ${saves} autosaves`);

      // Statistics and the print view of one class, after the run.
      await page.click('#tab-crop');
      const statsOpen = await profiled('stats-open', () => interaction(page, page.locator('#tab-stats'), 'tab', 'stats'));
      figures.statsOpen.push(statsOpen.paint);
      figures.statsOpenEvent.push(statsOpen.event);
      // The next class chosen in the print menu by its arrow key, to the frame
      // after the one that shows that class's first sheet.
      const scopeMenu = page.locator('[data-role="print-scope"]');
      const nextClass = await scopeMenu.evaluate((select) => {
        const option = select.options[select.selectedIndex + 1];
        return option?.value.startsWith('class:') ? option.value.slice(6) : null;
      });
      if (nextClass) {
        await scopeMenu.focus();
        const printView = await profiled('print-view', () => interaction(page, () => page.keyboard.press('ArrowDown'), 'sheets', nextClass));
        figures.printView.push(printView.paint);
        figures.printViewEvent.push(printView.event);
      }
      profiler?.detach();
      figures.printClass.push(await page.evaluate(async () => {
        const before = window.__qfPrints;
        const t0 = performance.now();
        document.querySelector('[data-action="print"]').click();
        while (window.__qfPrints === before) {
          if (performance.now() - t0 > 120000) return NaN;
          await new Promise((r) => setTimeout(r, 20));
        }
        return performance.now() - t0;
      }));

      // A reload restores the whole session.
      const t0 = Date.now();
      await page.reload();
      await page.getByText('이전 작업을 복원하시겠습니까?').waitFor({ timeout: 60000 });
      const asked = Date.now() - t0;
      offset = await clockOffset(page);
      const click = (await interaction(page, page.getByRole('button', { name: '복원', exact: true }))).paint;
      figures.restore.push(asked + click);
      figures.restoreClick.push(click);
      await page.click('#tab-results');
    }
  } finally {
    await browser.close();
    await stack.stop();
  }
  const row = (label, xs, unit, digits = 0) => console.log(`${label.padEnd(52)} ${fmt(median(xs), digits).padStart(9)} ${unit}   (runs: ${xs.map((x) => fmt(x, digits)).join(', ')})`);
  console.log(`\nfront end, ${PAGES} students × ${QUESTIONS} questions, ${FAKE} fake, medians of ${RUNS} run(s); load ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
  row('grading throughput', figures.answersPerSecond, 'answers/s', 1);
  row('main thread in long tasks during a run', figures.longTaskShare, '%', 1);
  row('one grading request or answer batch, browser to reply', figures.requestMs, 'ms');
  row('input to painted outcome during a run, median', figures.runPaint, 'ms');
  row('input to painted outcome during a run, p95', figures.runPaintP95, 'ms');
  row('Event Timing during a run, median', figures.runLatency, 'ms');
  row('Event Timing during a run, p95', figures.runLatencyP95, 'ms');
  row('  tab switch during a run (Event Timing)', figures.tabSwitch, 'ms');
  row('  statistics tab during a run (input to paint)', figures.statsDuringRun, 'ms');
  row('  open an answer during a run', figures.openAnswer, 'ms');
  row('  keyboard step during a run', figures.keyStep, 'ms');
  row('  rubric keystroke during a run', figures.keystroke, 'ms');
  row('page strip: choose a page', figures.thumbClick, 'ms');
  row('renderer memory after scrolling the page strip', figures.stripMemory, 'MiB');
  row('renderer memory, peak during a run', figures.runPeakRenderer, 'MiB');
  row("  left out: chromium's own window UI, peak", figures.runPeakUi, 'MiB');
  row('chromium memory, peak during a run', figures.runPeakChromium, 'MiB');
  row('autosave: saves per minute during a run', figures.autosaveCount, '/min', 1);
  row('autosave: posted during a run', figures.autosaveMB, 'MB', 1);
  row('autosave: session size', figures.autosaveSize, 'MB', 2);
  row('autosave: serialising on the main thread', figures.autosaveSerialize, 'ms', 1);
  row('autosave: one save, round trip', figures.autosaveRoundTrip, 'ms');
  row('restore after a reload (reload to painted)', figures.restore, 'ms');
  row('  of which the restore click to the next frame', figures.restoreClick, 'ms');
  row('statistics tab opens (input to paint)', figures.statsOpen, 'ms');
  row('  (Event Timing)', figures.statsOpenEvent, 'ms');
  row('print view of the next class (input to paint)', figures.printView, 'ms');
  row('  (Event Timing)', figures.printViewEvent, 'ms');
  row('print of one class until the print dialog', figures.printClass, 'ms');
  if (errors.length) console.log('page errors:', errors);
}

main().catch((error) => { console.error(error); process.exit(1); });
