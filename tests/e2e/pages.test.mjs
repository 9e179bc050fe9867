// The answer-region screen and what a large session asks of the front end:
// thumbnails (and the full page where the server made none), crops cut in
// workers exactly as on the page, the name area shown for every student,
// region deletion that can be undone, the statistics tab scrolled
// at the window's size, and a thousand-student session saved, restored and
// printed in batches.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startStack, launch, screenshot, SOURCE_DIR } from './harness.mjs';

const MAKE_SHEETS = path.join(SOURCE_DIR, 'tests/e2e/fixtures/session/make_sheets.py');
const GREYS = [50, 120, 190];

let stack;
let browser;
let page;
let errors;
let files;

const inPage = (fn, arg) => page.evaluate(fn, arg);

async function dragRect(from, to) {
  const box = await page.locator('.overlay').boundingBox();
  await page.mouse.move(box.x + box.width * from[0], box.y + box.height * from[1]);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * to[0], box.y + box.height * to[1], { steps: 6 });
  await page.mouse.up();
}

async function restoreAfterReload() {
  await page.reload();
  await page.getByText('이전 작업을 복원하시겠습니까?').waitFor();
  await page.getByRole('button', { name: '복원', exact: true }).click();
}

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

before(async () => {
  stack = await startStack();
  ({ browser, page, errors } = await launch());
  const pdf = path.join(stack.dir, 'sheets.pdf');
  execFileSync('/usr/bin/python3', [MAKE_SHEETS, pdf, ...GREYS.map(String)]);
  await page.goto(stack.baseUrl + '/');
  await page.click('#btn-add-question');
  await page.fill('#q-name', '광합성');
  await page.click('#tab-crop');
  await page.setInputFiles('#pdf-input', pdf);
  await page.locator('.thumb').nth(2).waitFor();
  await page.locator('.page-img[data-shown]').waitFor();
  files = await inPage(async () => (await import('/static/js/state.js')).store.state.pages.map((p) => p.filename));
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

test('the upload notice and the region labels leave the next button and the printed question free', async () => {
  await dragRect([0.15, 0.23], [0.85, 0.36]);
  const label = await page.locator('.overlay .region .region-label').boundingBox();
  const region = await page.locator('.overlay .region').boundingBox();
  assert.ok(label.y >= region.y - 1 && label.y + label.height <= region.y + region.height + 1, 'the label stays inside its box, off the text above it');
  const button = await page.locator('#btn-preview-crops').boundingBox();
  assert.ok(button, 'the preview button is shown');
  const toasts = await page.locator('.toast').evaluateAll((nodes) => nodes.map((n) => n.getBoundingClientRect().toJSON()));
  assert.ok(toasts.length >= 1, 'the upload notice is still up');
  for (const t of toasts) assert.ok(!overlaps(t, button), 'no notice covers the preview button');
  await screenshot(page, 'pages-01-region-and-notice');
});

// The page image the region editor shows, as a path.
const shownPage = () => page.locator('.page-img[data-shown]').evaluate((canvas) => new URL(canvas.dataset.shown, location.href).pathname);

test('thumbnails come from the server\'s small images, the full page where there is none', async () => {
  const thumbs = path.join(stack.dir, 'static', 'uploads', 'thumbs');
  fs.mkdirSync(thumbs, { recursive: true });
  // A thumbnail for the first page only, in a colour no page has.
  execFileSync('/usr/bin/python3', ['-c',
    'import sys; from PIL import Image; Image.new("RGB", (240, 339), (220, 30, 30)).save(sys.argv[1], quality=90)',
    path.join(thumbs, files[0].replace(/\.png$/, '.jpg'))]);
  for (const name of files.slice(1)) fs.rmSync(path.join(thumbs, name.replace(/\.png$/, '.jpg')), { force: true });
  await restoreAfterReload();
  await page.click('#tab-crop');
  await page.locator('.thumb').nth(2).waitFor();
  // Each one painted at the width the strip shows it, whichever image it came from.
  const shown = await page.locator('.thumb .thumb-image').evaluateAll(async (canvases) => Promise.all(canvases.map(async (canvas) => {
    for (let i = 0; i < 100 && !canvas.dataset.shown; i += 1) {
      await new Promise((r) => setTimeout(r, 50));
    }
    const [r, g, b] = canvas.getContext('2d').getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
    return { src: new URL(canvas.dataset.shown, location.href).pathname, fits: canvas.width === Math.round(canvas.clientWidth * devicePixelRatio), red: r > 180 && g < 80 && b < 80 };
  })));
  assert.deepEqual(shown, [
    { src: `/static/uploads/thumbs/${files[0].replace(/\.png$/, '.jpg')}`, fits: true, red: true },
    { src: `/static/uploads/${files[1]}`, fits: true, red: false },
    { src: `/static/uploads/${files[2]}`, fits: true, red: false },
  ]);
  // The large page is the full image, never the thumbnail.
  assert.equal(await shownPage(), `/static/uploads/${files[0]}`);
  await screenshot(page, 'pages-02-thumbnails');
});

test('choosing another page keeps the strip as it is and moves only the marks', async () => {
  await page.locator('.thumb').evaluateAll((nodes) => nodes.forEach((n, i) => { n.dataset.mark = `kept-${i}`; }));
  await page.locator('.thumb').nth(2).click();
  await page.waitForFunction(() => document.querySelector('.stage-title')?.textContent.startsWith('3쪽'));
  assert.deepEqual(await page.locator('.thumb').evaluateAll((nodes) => nodes.map((n) => [n.dataset.mark, n.classList.contains('current')])),
    [['kept-0', false], ['kept-1', false], ['kept-2', true]]);
  await page.waitForFunction((want) => document.querySelector('.page-img')?.dataset.shown?.endsWith(want), files[2]);
  assert.equal(await shownPage(), `/static/uploads/${files[2]}`);
  assert.equal(await page.locator('.overlay .region').count(), 1, 'the box is drawn on the chosen page too');
  await page.keyboard.press('ArrowUp');
  await page.waitForFunction(() => document.querySelector('.stage-title')?.textContent.startsWith('2쪽'));
  assert.equal(await page.locator('.thumb[data-mark="kept-1"]').getAttribute('aria-current'), 'true');
});

test('answer crops cut in the workers are the main thread\'s crops pixel for pixel', async () => {
  const cases = [
    { region: { x: 0.15, y: 0.23, w: 0.7, h: 0.13 }, offset: null },
    { region: { x: 0.1234, y: 0.4567, w: 0.3333, h: 0.1111 }, offset: { dx: 0.004, dy: -0.008 } },
    // Past the right and bottom edges: clipped alike.
    { region: { x: 0.8, y: 0.9, w: 0.4, h: 0.3 }, offset: { dx: 0.05, dy: 0 } },
    { region: { x: 0.5, y: 0.5, w: 0.0004, h: 0.0004 }, offset: null },
  ];
  const results = await inPage(async ({ cases, files }) => {
    const crop = await import('/static/js/crop.js');
    const pixels = async (source, width, height) => {
      const canvas = new OffscreenCanvas(width, height);
      const ctx = canvas.getContext('2d');
      ctx.drawImage(source, 0, 0);
      return ctx.getImageData(0, 0, width, height).data;
    };
    const out = [];
    for (const [i, c] of cases.entries()) {
      const filename = files[i % files.length];
      const state = { pages: [{ id: 7, filename }], offsets: { 7: c.offset } };
      const blob = await crop.cropAnswer(state, 7, { name: 'q', region: c.region });
      const worker = await createImageBitmap(blob);
      const main = crop.cropToCanvas(await crop.loadPage(filename), c.region, c.offset);
      const a = await pixels(worker, worker.width, worker.height);
      const b = main.getContext('2d').getImageData(0, 0, main.width, main.height).data;
      let differing = a.length === b.length ? 0 : -1;
      if (differing === 0) for (let k = 0; k < a.length; k += 1) if (a[k] !== b[k]) differing += 1;
      const mean = b.reduce((s, v, k) => (k % 4 === 0 ? s + v : s), 0) / (b.length / 4);
      out.push({ type: blob.type, size: [worker.width, worker.height], mainSize: [main.width, main.height], differing, mean: Math.round(mean) });
    }
    return out;
  }, { cases, files });
  for (const [i, r] of results.entries()) {
    assert.equal(r.type, 'image/png', `case ${i}`);
    assert.deepEqual(r.size, r.mainSize, `case ${i}: size`);
    assert.equal(r.differing, 0, `case ${i}: differing bytes`);
  }
  // The first case lies in the first student's grey answer box.
  assert.ok(Math.abs(results[0].mean - GREYS[0]) < 12, `mean grey ${results[0].mean}`);
});

test('a region deleted by a stray key comes back from the notice or with Ctrl+Z', async () => {
  const boxes = page.locator('.overlay .region');
  const states = () => page.locator('.region-q .region-state').allInnerTexts();
  const cases = [
    ['Backspace', () => page.locator('.toast').filter({ hasText: '광합성 영역을 지웠습니다' }).getByRole('button', { name: '되돌리기' }).click()],
    ['Delete', () => page.keyboard.press('Control+z')],
  ];
  for (const [key, undo] of cases) {
    await boxes.first().focus();
    await page.keyboard.press(key);
    assert.equal(await boxes.count(), 0, key);
    assert.deepEqual(await states(), ['미지정'], key);
    await undo();
    await page.waitForFunction(() => document.querySelectorAll('.overlay .region').length === 1);
    assert.deepEqual(await states(), ['지정됨'], key);
  }
  // The box came back where it was.
  const region = await inPage(async () => (await import('/static/js/state.js')).store.state.questions[0].region);
  assert.ok(Math.abs(region.x - 0.15) < 0.01 && Math.abs(region.y - 0.23) < 0.01, JSON.stringify(region));
});

test('the name area marked once is shown large for every page, and zooms on click', async () => {
  await page.getByRole('radio', { name: /이름 칸/ }).click();
  // The "Student N" box at the top of each sheet (40..90 pt of 842, 40..555 of 595).
  await dragRect([0.06, 0.043], [0.94, 0.111]);
  assert.equal(await page.locator('.overlay .region.name-area').count(), 1);
  assert.equal(await page.locator('.overlay .region:not(.name-area)').count(), 1, 'the answer box stays');
  await page.click('button.seg[data-view="students"]');
  const strips = page.locator('.sheet-top img');
  await page.waitForFunction(() => [...document.querySelectorAll('.sheet-top img')].every((img) => img.complete && img.naturalWidth > 0 && img.src.startsWith('blob:')));
  const sizes = await strips.evaluateAll((imgs) => imgs.map((img) => ({ w: img.naturalWidth, h: img.naturalHeight, shownW: img.getBoundingClientRect().width, shownH: img.getBoundingClientRect().height })));
  const region = await inPage(async () => (await import('/static/js/state.js')).store.state.name_region);
  for (const s of sizes) {
    assert.ok(Math.abs((s.w / s.h) / ((region.w * 1190) / (region.h * 1684)) - 1) < 0.02, `the strip is the name area: ${JSON.stringify({ s, region })}`);
    assert.ok(s.shownW >= 460 && s.shownH >= 50, `shown ${s.shownW} × ${s.shownH}`);
  }
  await screenshot(page, 'pages-03-name-areas');
  await page.locator('.sheet-top').nth(1).click();
  const zoomed = page.locator('.modal .name-zoom-img');
  await page.waitForFunction(() => document.querySelector('.modal .name-zoom-img')?.naturalWidth > 0);
  assert.ok(Math.abs(await zoomed.evaluate((img) => img.naturalWidth) - Math.round(region.w * 1190)) <= 1, 'full resolution');
  await screenshot(page, 'pages-04-name-zoom');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.modal').count(), 0);

  // The roster actions keep the rows (and their images) and fill them in.
  await strips.evaluateAll((imgs) => imgs.forEach((img, i) => { img.dataset.mark = String(i); }));
  await page.fill('input[aria-label="소속 이름"]', '2반');
  await page.getByRole('button', { name: '적용', exact: true }).click();
  await page.fill('textarea[aria-label="학생 이름 목록"]', '1\t김하늘\r\n2\t이바다\r\n3\t박구름');
  await page.click('#btn-apply-names');
  assert.deepEqual(await page.locator('input[aria-label$="쪽 이름"]').evaluateAll((inputs) => inputs.map((i) => i.value)), ['김하늘', '이바다', '박구름']);
  assert.equal(await page.locator('input[aria-label="3쪽 소속"]').inputValue(), '2반');
  assert.deepEqual(await strips.evaluateAll((imgs) => imgs.map((img) => img.dataset.mark)), ['0', '1', '2']);
});

// A graded session of `n` students over the uploaded pages, ten questions each.
function bigSession(files, n) {
  const questions = Array.from({ length: 10 }, (_, q) => ({
    id: `q${q + 1}`, name: `${q + 1}번`, max_score: 5, model: `모범 답안 ${q + 1}`, rules: ['핵심어 1개당 1점'],
    region: { x: 0.1, y: 0.05 + q * 0.09, w: 0.8, h: 0.08 },
  }));
  const state = { version: 1, questions, pages: [], students: {}, offsets: {}, results: {}, overrides: {} };
  for (let i = 0; i < n; i += 1) {
    const id = i + 1;
    state.pages.push({ id, filename: files[i % files.length] });
    state.students[id] = { class: `${Math.floor(i / 35) + 1}반`, number: String((i % 35) + 1), name: `학생${id}` };
    state.results[id] = {};
    for (const q of questions) {
      state.results[id][q.id] = { score: (i + Number(q.id.slice(1))) % 6, reason: '핵심 개념을 서술했으나 일부 용어가 부정확함', ocr_text: '빛에너지를 이용하여 이산화탄소와 물로 포도당을 만든다', wrong: ['양분'], ambiguous: [] };
    }
  }
  return state;
}

test('the statistics tab scrolls to its last chart and the print preview at the window\'s size', async () => {
  await inPage(async (state) => { (await import('/static/js/state.js')).store.replace(state, 'restore'); }, bigSession(files, 40));
  await page.click('#tab-stats');
  const panel = page.locator('#panel-stats');
  await page.locator('.qf-st-question').first().waitFor();
  const size = await panel.evaluate((p) => ({ scroll: p.scrollHeight, client: p.clientHeight }));
  assert.ok(size.scroll > size.client * 2, 'the tab is longer than the window');
  const box = await panel.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, 600);
  await page.waitForFunction(() => document.querySelector('#panel-stats').scrollTop > 0);
  // And by keyboard, down to the print preview.
  await page.mouse.click(box.x + 8, box.y + box.height - 8);
  await page.keyboard.press('End');
  await page.waitForFunction(() => {
    const p = document.querySelector('#panel-stats');
    return p.scrollTop + p.clientHeight >= p.scrollHeight - 2;
  });
  const sheet = await page.locator('.qf-st-sheets .qf-sheet').last().boundingBox();
  assert.ok(sheet && sheet.y < 800 && sheet.y + sheet.height > 0, `a preview sheet is on screen: ${JSON.stringify(sheet)}`);
  await screenshot(page, 'pages-05-stats-scrolled');
});

test('a thousand students: an edit just before a reload survives, and printing goes in batches of whole classes', { timeout: 180000 }, async () => {
  const state = bigSession(files, 1000);
  await inPage(async (s) => { (await import('/static/js/state.js')).store.replace(s, 'replace'); }, state);
  await page.waitForFunction(() => document.querySelector('#save-status')?.textContent === '자동 저장됨', null, { timeout: 60000 });
  // A name changed 50 ms before the reload; the request that carries it
  // from the leaving page is cut off on the way (too large to be kept alive).
  await page.click('#tab-crop');
  await page.click('button.seg[data-view="students"]');
  await inPage(() => {
    const send = window.fetch;
    window.fetch = (url, init) => (String(url).includes('/api/autosave') ? Promise.reject(new TypeError('cut off')) : send(url, init));
  });
  const name = page.locator('input[aria-label="1000쪽 이름"]');
  await name.fill('마지막학생');
  await name.press('Tab');
  await page.waitForTimeout(50);
  await restoreAfterReload();
  await page.click('#tab-crop');
  await page.click('button.seg[data-view="students"]');
  assert.equal(await page.locator('input[aria-label="1000쪽 이름"]').inputValue(), '마지막학생');
  await page.click('#tab-stats');
  await page.locator('.qf-st-card').first().waitFor();
  assert.match(await page.locator('.qf-st-summary').innerText(), /1000명[\s\S]*29개[\s\S]*미확정 답안\s*0건/);

  await page.evaluate(() => { window.__printCalls = 0; window.print = () => { window.__printCalls += 1; }; });
  const scope = page.locator('[data-role="print-scope"]');
  // Everyone at once cannot be printed: the menu starts on the first class.
  const firstClass = await scope.locator('optgroup[label="학급"] option').first().getAttribute('value');
  assert.equal(await scope.inputValue(), firstClass);
  assert.equal(await scope.locator('option[value="all"]').evaluate((o) => o.disabled), true);
  await scope.evaluate((s) => { s.value = 'all'; s.dispatchEvent(new Event('change')); });
  await page.click('[data-action="print"]');
  await page.locator('.qf-st-status[data-kind="error"]').waitFor();
  assert.match(await page.locator('.qf-st-status').innerText(), /100장까지입니다[\s\S]*묶음/);
  assert.match(await page.locator('[data-role="print-note"]').innerText(), /학급 묶음/);
  assert.equal(await page.evaluate(() => window.__printCalls), 0);
  // Batches are runs of whole classes, none over 100 sheets.
  const batches = await scope.locator('optgroup[label="학급 묶음 (100명까지)"] option').evaluateAll((os) => os.map((o) => o.textContent));
  assert.ok(batches.length >= 10, `${batches.length} batches`);
  const sizes = batches.map((label) => Number(/\((\d+)명\)$/.exec(label)[1]));
  assert.equal(sizes.reduce((a, b) => a + b, 0), 1000);
  assert.ok(sizes.every((n) => n <= 100), sizes.join(','));
  const last = batches.length - 1;
  await scope.selectOption(`batch:${last}`);
  await page.click('[data-action="print"]');
  await page.waitForFunction(() => window.__printCalls === 1, null, { timeout: 60000 });
  const printed = await page.locator('#qf-print-root .qf-sheet .qf-sheet-who').allInnerTexts();
  assert.equal(printed.length, sizes[last]);
  const classOf = (who) => who.split(' ')[0];
  const [, from, to] = /^\d+묶음: (\S+)(?: ~ (\S+))? \(/.exec(batches[last]);
  assert.equal(classOf(printed[0]), from);
  assert.equal(classOf(printed[printed.length - 1]), to || from);
  await screenshot(page, 'pages-06-print-batches');
  assert.deepEqual(errors, []);
});

test('a long page strip holds images only near its view, and keeps its place when a page is chosen', async () => {
  await inPage(async (s) => { (await import('/static/js/state.js')).store.replace(s, 'restore'); }, bigSession(files, 300));
  await page.click('#tab-crop');
  await page.click('button.seg[data-view="regions"]');
  const thumbs = page.locator('.thumbs .thumb');
  await thumbs.nth(299).waitFor({ state: 'attached' });
  const loaded = (i) => page.waitForFunction((n) => !!document.querySelectorAll('.thumbs .thumb-image')[n].dataset.shown, i);
  // The thumbnails that hold (or are fetching) pixels; the others are empty canvases.
  const held = () => page.locator('.thumbs .thumb-image').evaluateAll((canvases) => canvases.flatMap((canvas, i) => {
    if (!canvas.dataset.wanted && canvas.width * canvas.height > 0) throw new Error(`thumbnail ${i} keeps pixels it let go`);
    return canvas.dataset.wanted ? [i] : [];
  }));
  await loaded(0);
  let near = await held();
  assert.ok(near.length < 60 && !near.includes(299), `top of the strip: ${near}`);

  await page.locator('.thumbs').evaluate((list) => { list.scrollTop = list.scrollHeight; });
  await loaded(299);
  near = await held();
  assert.ok(near.length < 60 && !near.includes(0), `bottom of the strip: ${near}`);

  // Every image held down there has its size before the place is read: one
  // still loading would move the strip's end, and its scroll position with it.
  await page.waitForFunction(() => [...document.querySelectorAll('.thumbs .thumb-image[data-wanted]')].every((canvas) => canvas.dataset.shown));
  // A page chosen down there: same nodes, same scroll position, its image kept.
  await thumbs.evaluateAll((nodes) => nodes.forEach((n, i) => { n.dataset.mark = `strip-${i}`; }));
  const top = await page.locator('.thumbs').evaluate((list) => list.scrollTop);
  await thumbs.nth(297).click();
  await page.waitForFunction(() => document.querySelector('.stage-title')?.textContent.startsWith('298쪽'));
  assert.equal(await page.locator('.thumbs').evaluate((list) => list.scrollTop), top);
  assert.equal(await page.locator('.thumb.current').getAttribute('data-mark'), 'strip-297');
  assert.ok((await held()).includes(297));

  // Back at the top the first pages show again.
  await page.locator('.thumbs').evaluate((list) => { list.scrollTop = 0; });
  await loaded(0);
  assert.ok(!(await held()).includes(299));
  await screenshot(page, 'pages-07-long-strip');
  assert.deepEqual(errors, []);
});
