// How much of the keys' quota a grading run uses at a real model's latency:
// the fake model service answers every request after a fixed delay, K keys
// at 60 requests per minute, the real front end in Debian's chromium grading
// a whole exam. Arrivals are counted at the fake, per key and per minute.
// Prints, per keys × latency, the requests that arrived in the run's second
// minute (the first one starts with every key's whole minute free) against
// the keys × rpm allowed, and the most any key received in a rolling minute.
//   BENCH_KEYS="1 2 6 10"  BENCH_LATENCIES="1 3 10"  (seconds)
// Runs of one latency go side by side, each with its own server, fake and browser.
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { startStack, launch, gradingText, SOURCE_DIR } from '../../tests/e2e/harness.mjs';

const KEYS = (process.env.BENCH_KEYS || '1 2 6 10').split(/\s+/).filter(Boolean).map(Number);
const LATENCIES = (process.env.BENCH_LATENCIES || '1 3 10').split(/\s+/).filter(Boolean).map(Number);
const RPM = 60;
const QUESTIONS = 10;
const MAKE_SHEETS = path.join(SOURCE_DIR, 'tests/e2e/fixtures/session/make_sheets.py');

function questions() {
  const boxes = [[170, 330], [420, 580]];
  return Array.from({ length: QUESTIONS }, (_, i) => {
    const [top, bottom] = boxes[Math.floor(i / 5)];
    const h = (bottom - top) / 5;
    return {
      id: `q${i + 1}`, name: `${i + 1}번`, max_score: 5, model: `모범 답안 ${i + 1}`, rules: ['핵심어 1개당 1점'],
      region: { x: 62 / 595, y: (top + (i % 5) * h + 1) / 842, w: 471 / 595, h: (h - 2) / 842 },
    };
  });
}

async function oneRun(keys, latency) {
  // Two minutes at the full rate and some to spare: the run never runs dry.
  const pages = Math.ceil((keys * RPM * 2.4) / QUESTIONS);
  const stack = await startStack({ config: { api_keys: Array.from({ length: keys }, (_, i) => `rate-key-${i}`), rpm_per_key: RPM } });
  const { browser, page, errors } = await launch();
  try {
    const pdf = path.join(stack.dir, 'exam.pdf');
    execFileSync('/usr/bin/python3', [MAKE_SHEETS, pdf, ...Array.from({ length: pages }, (_, i) => String([50, 120, 190][i % 3]))]);
    await stack.fake.defaultReply({ text: gradingText({ score: 3, reason: '핵심 개념을 서술함', ocr: '엽록체에서 빛에너지를 이용해 포도당을 만든다' }), delay_ms: latency * 1000 });
    await page.goto(stack.baseUrl + '/');
    await page.waitForSelector('#tab-criteria[aria-selected="true"]');
    await page.evaluate(async (qs) => {
      const { store } = await import('/static/js/state.js');
      store.update((s) => { s.questions = qs; }, 'questions');
    }, questions());
    await page.click('#tab-crop');
    await page.setInputFiles('#pdf-input', pdf);
    await page.locator('.thumb').nth(pages - 1).waitFor({ state: 'attached', timeout: 300000 });
    await page.click('#tab-results');
    await stack.fake.reset();
    await stack.fake.defaultReply({ text: gradingText({ score: 3, reason: '핵심 개념을 서술함', ocr: '엽록체에서 빛에너지를 이용해 포도당을 만든다' }), delay_ms: latency * 1000 });
    await page.click('#btn-grade-all');
    // The first arrival starts the clock; the second minute is the steady state.
    let first = null;
    for (let i = 0; i < 600 && first === null; i += 1) {
      const records = await stack.fake.requests();
      if (records.length) first = Math.min(...records.map((r) => r.time));
      else await page.waitForTimeout(100);
    }
    const waitUntil = (first + 120.5) * 1000;
    while (Date.now() < waitUntil) await page.waitForTimeout(500);
    const records = await stack.fake.requests();
    await page.click('#btn-cancel');
    const times = records.map((r) => r.time);
    const inMinute = (from) => times.filter((t) => t >= first + from && t < first + from + 60).length;
    const arrivals = await (await fetch(`${stack.fake.url}/_control/arrivals?window=60`)).json();
    const perKeyMax = Math.max(...Object.values(arrivals).map((a) => a.max_in_window));
    const allowed = keys * RPM;
    return {
      keys, latency, allowed, first: inMinute(0), second: inMinute(60), perKeyMax, errors: errors.length,
    };
  } finally {
    await browser.close();
    await stack.stop();
  }
}

async function main() {
  const started = Date.now();
  console.log(`grading rate: ${RPM} rpm per key, fixed model latency; load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  console.log('keys latency  allowed/min  1st minute  2nd minute  2nd/allowed  most per key in a rolling minute');
  const rows = [];
  for (const latency of LATENCIES) {
    const wave = await Promise.all(KEYS.map((k) => oneRun(k, latency)));
    for (const r of wave) {
      rows.push(r);
      console.log(`${String(r.keys).padStart(4)} ${String(r.latency).padStart(5)} s ${String(r.allowed).padStart(10)}  ${String(r.first).padStart(10)}  ${String(r.second).padStart(10)}  ${(100 * r.second / r.allowed).toFixed(1).padStart(10)} %  ${r.perKeyMax} (limit ${RPM})${r.errors ? `  page errors ${r.errors}` : ''}`);
    }
  }
  const worst = Math.min(...rows.map((r) => r.second / r.allowed));
  console.log(`worst 2nd-minute share: ${(100 * worst).toFixed(1)} % · most per key in any minute: ${Math.max(...rows.map((r) => r.perKeyMax))} · ${((Date.now() - started) / 60000).toFixed(1)} min · load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
}

main().catch((error) => { console.error(error); process.exit(1); });
