// A whole grading session as a teacher works it, in a real browser against
// the real server and the fake model service: settings, rubric, PDF upload,
// regions drawn with the mouse, students, grading with scripted replies,
// review with an override, and a reload that restores everything.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { screenshot, gradingText } from './harness.mjs';
import { MAKE_SHEETS, band, cell, tableText, dragRect, addQuestion, prepareSheets, waitSaved, inBrowser, setRate } from './teacher.mjs';

// Each student's answer boxes are filled with their own grey.
const GREYS = [50, 120, 190];

const Q1 = { name: '광합성', max: '10', model: '빛에너지를 화학에너지로 바꾸는 과정', rules: ['엽록체를 언급하면 2점', '포도당 대신 녹말도 인정'] };
const Q2 = { name: '산소', max: '5', model: '산소가 발생한다', rules: ['기포라고만 쓰면 1점'] };

// Two questions, the three-page PDF uploaded (chosen, or dropped), both regions drawn.
const prepareSession = (page, stack, options = {}) => prepareSheets(page, stack, { questions: [Q1, Q2], greys: GREYS, ...options });

function scriptReplies(fake) {
  return fake.rules([
    { prompt_contains: Q1.model, ...band(GREYS[0]), replies: [{ text: gradingText({ score: 8, reason: '핵심 개념을 정확히 서술함', ocr: '엽록체에서 빛에너지를 화학에너지로 바꾼다', wrong: [], ambiguous: [] }) }] },
    { prompt_contains: Q1.model, ...band(GREYS[1]), replies: [{ text: gradingText({ score: 6, reason: '용어 일부가 부정확함', ocr: '엽녹체에서 빛을 양분으로 바꾼다', wrong: ['양분'], ambiguous: ['엽녹체'] }) }] },
    { prompt_contains: Q1.model, ...band(GREYS[2]), replies: [{ text: gradingText({ score: '보류', reason: '글씨를 알아볼 수 없음', ocr: '???', wrong: [], ambiguous: [] }) }] },
    { prompt_contains: Q2.model, ...band(GREYS[0]), replies: [{ text: gradingText({ score: 5, reason: '정답', ocr: '산소가 발생한다' }) }] },
    // Every attempt fails: the server gives up and the answer is put on hold.
    { prompt_contains: Q2.model, ...band(GREYS[1]), replies: [{ status: 500, error_status: 'INTERNAL', error_message: 'backend failure' }] },
    { prompt_contains: Q2.model, ...band(GREYS[2]), replies: [{ text: gradingText({ score: 1, reason: '기포만 언급함', ocr: '기포가 생긴다' }) }] },
  ]);
}

test('a teacher grades a whole class and finds the session unchanged after a reload', { timeout: 240000 }, () => inBrowser({ config: { api_keys: [], rpm_per_key: 15 } }, async (stack, page) => {
  await scriptReplies(stack.fake);
  const pdf = path.join(stack.dir, '1학년_과학_서술형.pdf');
  execFileSync('/usr/bin/python3', [MAKE_SHEETS, pdf, ...GREYS.map(String)]);

  await page.goto(stack.baseUrl + '/');
  await page.waitForSelector('#tab-criteria[aria-selected="true"]');
  // A fresh folder has nothing to restore.
  assert.equal(await page.locator('.modal').count(), 0);

  // Settings: one key, a rate high enough not to slow the test.
  await page.click('#tab-settings');
  await page.fill('#key-input', 'test-key-abcdef-123456');
  await page.click('#btn-add-key');
  await page.fill('#rpm-input', '600');
  await page.click('#btn-save-settings');
  const record = page.locator('#saved-record');
  await record.waitFor();
  assert.match(await record.innerText(), /1개/);
  assert.match(await record.innerText(), /600회/);
  assert.doesNotMatch(await page.locator('#panel-settings').innerText(), /test-key-abcdef-123456/, 'the key is shown masked');
  const config = JSON.parse(fs.readFileSync(path.join(stack.dir, 'config.json'), 'utf8'));
  assert.deepEqual(config.api_keys, ['test-key-abcdef-123456']);
  assert.equal(config.rpm_per_key, 600);
  await screenshot(page, 'session-01-settings');

  // Rubric: two questions with rules.
  await page.click('#tab-criteria');
  await addQuestion(page, Q1);
  await addQuestion(page, Q2);
  assert.deepEqual(await page.locator('.q-item .q-name').allInnerTexts(), [Q1.name, Q2.name]);
  await screenshot(page, 'session-02-rubric');

  // Upload the three-page PDF.
  await page.click('#tab-crop');
  await page.setInputFiles('#pdf-input', pdf);
  await page.locator('.thumb').nth(2).waitFor();
  assert.equal(await page.locator('.thumb').count(), 3);
  await page.locator('.page-img[data-shown]').waitFor();
  await screenshot(page, 'session-03-uploaded');

  // Two regions drawn with the mouse, inside each grey answer box.
  await dragRect(page, [0.15, 0.23], [0.85, 0.36]);
  await dragRect(page, [0.15, 0.53], [0.85, 0.66]);
  assert.equal(await page.locator('.overlay .region').count(), 2);
  assert.deepEqual(await page.locator('.region-q .region-state').allInnerTexts(), ['지정됨', '지정됨']);
  await screenshot(page, 'session-04-regions');

  await page.click('button.seg[data-view="preview"]');
  await page.locator('.crop-canvas').nth(2).waitFor();
  await screenshot(page, 'session-05-preview');

  // Students: one class for all pages, numbers in order, names pasted.
  await page.click('button.seg[data-view="students"]');
  await page.fill('input[aria-label="소속 이름"]', '1반');
  await page.getByRole('button', { name: '적용', exact: true }).click();
  await page.getByRole('button', { name: '번호 매기기', exact: true }).click();
  await page.fill('textarea[aria-label="학생 이름 목록"]', '김하늘\n이바다\n박구름');
  await page.click('#btn-apply-names');
  assert.equal(await page.locator('input[aria-label="3쪽 이름"]').inputValue(), '박구름');
  assert.equal(await page.locator('input[aria-label="3쪽 번호"]').inputValue(), '3');
  await screenshot(page, 'session-06-students');

  // Grade everything.
  await page.click('#tab-results');
  await page.click('#btn-grade-all');
  await page.waitForFunction(() => /완료 6 \/ 6/.test(document.querySelector('#grade-progress-text')?.textContent || ''), null, { timeout: 60000 });
  const progress = await page.locator('#grade-progress-text').innerText();
  // The model's own hold and the answer the service never read are counted apart.
  assert.match(progress, /보류 1·미판독 1·오류 0/);
  assert.deepEqual(await tableText(page), [
    '1 1반 1번 김하늘 8 5 13',
    '2 1반 2번 이바다 6 미판독 6',
    '3 1반 3번 박구름 보류 1 1',
  ]);
  await screenshot(page, 'session-07-graded');
  assert.equal((await stack.fake.requests()).length >= 6, true);

  // Review: the doubtful and the wrong word are marked apart.
  await cell(page, 1, 0).click();
  await page.locator('#detail-ocr mark.doubt').waitFor();
  assert.equal(await page.locator('#detail-ocr mark.doubt').innerText(), '엽녹체');
  assert.equal(await page.locator('#detail-ocr mark.wrong').innerText(), '양분');
  assert.equal(await page.locator('#detail-reason').innerText(), '용어 일부가 부정확함');
  await page.locator('.detail-crop canvas').waitFor();
  await screenshot(page, 'session-08-detail');

  // The failed answer says why; the teacher gives it a score by keyboard.
  const focused = () => page.evaluate(() => document.activeElement.getAttribute('aria-label'));
  await page.keyboard.press('ArrowUp');
  assert.match(await page.locator('#detail-title').innerText(), /김하늘 · 광합성/);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('j');
  assert.match(await focused(), /^1반 2번 이바다 산소: /, 'the keyboard follows the selection');
  assert.match(await page.locator('#detail-title').innerText(), /이바다 · 산소/);
  assert.match(await page.locator('#detail-not-read').innerText(), /답안을 읽지 못했습니다/);
  await page.fill('#override-input', '3');
  await page.keyboard.press('Enter');
  const overridden = cell(page, 1, 1);
  await page.waitForFunction(() => document.querySelectorAll('.results-table button.cell.overridden').length === 1);
  assert.equal(await overridden.innerText(), '3');
  assert.match(await overridden.getAttribute('title'), /교사 수정 3점 \(AI: 보류\)/);
  assert.equal((await tableText(page))[1], '2 1반 2번 이바다 6 3 9');

  // Only the answers that still need a look: the one just scored is settled.
  await page.selectOption('#result-filter', 'look');
  assert.equal(await page.locator('.results-table button.cell:not(.dim)').count(), 2);
  await screenshot(page, 'session-09-review-filter');
  await page.selectOption('#result-filter', 'all');

  // Reload: the session comes back exactly as it was.
  await waitSaved(page);
  const before = await tableText(page);
  await page.reload();
  await page.getByText('이전 작업을 복원하시겠습니까?').waitFor();
  await screenshot(page, 'session-10-restore-question');
  await page.getByRole('button', { name: '복원', exact: true }).click();
  await page.click('#tab-results');
  assert.deepEqual(await tableText(page), before);
  assert.equal(await page.locator('.results-table button.cell.overridden').innerText(), '3');
  await page.click('#tab-criteria');
  assert.deepEqual(await page.locator('.q-item .q-name').allInnerTexts(), [Q1.name, Q2.name]);
  await page.locator('.q-item .q-select').first().click();
  assert.equal(await page.locator('#q-model').inputValue(), Q1.model);
  assert.deepEqual(await page.locator('.rule-input').evaluateAll((xs) => xs.map((x) => x.value)), Q1.rules);
  await page.click('#tab-crop');
  assert.equal(await page.locator('.overlay .region').count(), 2);
  await screenshot(page, 'session-11-restored');
}));

test('starting afresh keeps the stored session as an exam and clears it, and closing asks first', { timeout: 60000 }, () => inBrowser({}, async (stack, page) => {
  const stored = { version: 1, questions: [{ id: 'q1', name: '1번', max_score: 10, model: '답', rules: [], region: null }], pages: [], students: {}, offsets: {}, results: {}, overrides: {} };
  const res = await fetch(`${stack.baseUrl}/api/autosave`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(stored) });
  assert.equal((await res.json()).status, 'success');

  await page.goto(stack.baseUrl + '/');
  await page.getByText('이전 작업을 복원하시겠습니까?').waitFor();
  await page.getByRole('button', { name: '새로 시작', exact: true }).click();
  // Nothing is lost: the earlier work is kept in the exam library first.
  await page.locator('.toast').getByText('시험 목록에 "', { exact: false }).waitFor();
  await page.getByText('아직 문항이 없습니다.', { exact: false }).waitFor();
  assert.deepEqual(await (await fetch(`${stack.baseUrl}/api/get_autosave`)).json(), {});
  assert.equal((await (await fetch(`${stack.baseUrl}/api/exams`)).json()).exams[0].questions, 1);

  // The window's close button and the desktop shell both go through openExitModal.
  await page.click('#btn-close');
  await page.getByText('종료하시겠습니까?').waitFor();
  await screenshot(page, 'session-12-exit-question');
  await page.getByRole('button', { name: '취소', exact: true }).click();
  assert.equal(await page.locator('.modal').count(), 0);
  await page.evaluate(() => { window.openExitModal(); });
  await page.getByText('종료하시겠습니까?').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.modal').count(), 0);
}));

test('a rubric exported to a file comes back whole when imported next term', { timeout: 60000 }, () => inBrowser({}, async (stack, page) => {
  await page.goto(stack.baseUrl + '/');
  await addQuestion(page, Q1);
  await addQuestion(page, Q2);
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: '기준 내보내기' }).click()]);
  // A plain browser does not say where the download went: the teacher is told so, not that it was saved.
  await page.locator('.toast').getByText('"채점기준.json" 파일을 브라우저의 다운로드로 보냈습니다.', { exact: false }).waitFor();
  const file = path.join(stack.dir, 'rubric.json');
  await download.saveAs(file);
  const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.deepEqual(saved.questions.map((q) => [q.name, q.max_score, q.model, q.rules]),
    [[Q1.name, 10, Q1.model, Q1.rules], [Q2.name, 5, Q2.model, Q2.rules]]);

  // Next term: the questions are gone, the file brings them back.
  for (let i = 0; i < 2; i += 1) {
    await page.getByRole('button', { name: '문항 삭제' }).click();
    await page.locator('.modal').getByRole('button', { name: '삭제', exact: true }).click();
  }
  assert.equal(await page.locator('.q-item').count(), 0);
  await page.setInputFiles('#panel-criteria input[type="file"]', file);
  await page.locator('.q-item').nth(1).waitFor();
  assert.deepEqual(await page.locator('.q-item .q-name').allInnerTexts(), [Q1.name, Q2.name]);
  await page.locator('.q-item .q-select').nth(1).click();
  assert.equal(await page.locator('#q-max').inputValue(), '5');
  assert.equal(await page.locator('#q-model').inputValue(), Q2.model);
  assert.deepEqual(await page.locator('.rule-input').evaluateAll((xs) => xs.map((x) => x.value)), Q2.rules);

  // A file that is not a rubric is refused with a message; nothing changes.
  const bad = path.join(stack.dir, 'not-a-rubric.json');
  fs.writeFileSync(bad, '{"hello": 1}');
  await page.setInputFiles('#panel-criteria input[type="file"]', bad);
  await page.getByText('채점 기준을 불러오지 못했습니다: 파일에 문항이 없습니다.').waitFor();
  assert.equal(await page.locator('.q-item').count(), 2);
  await screenshot(page, 'session-13-rubric-import');
}));

test('a reload in the middle of grading loses no paid result and offers to continue with what was never sent', { timeout: 90000 }, () => inBrowser({ config: { rpm_per_key: 5 } }, async (stack, page) => {
  // Five a minute and slow replies: five answers are at the model when the
  // page reloads, the sixth waits for the key's next minute.
  await stack.fake.defaultReply({ text: gradingText({ score: 4 }), delay_ms: 2500 });
  await prepareSession(page, stack, { drop: true });

  await page.click('#tab-results');
  await page.click('#btn-grade-all');
  for (let i = 0; i < 200 && (await stack.fake.requests()).length < 5; i += 1) await page.waitForTimeout(25);
  await waitSaved(page);
  await page.reload();
  await page.getByRole('button', { name: '복원', exact: true }).click();
  // The five answered at the model land after the reload; the one never sent is offered.
  await page.locator('.modal').getByText('6개 중 1개 답안이 아직 채점되지 않았습니다.', { exact: false }).waitFor();
  await screenshot(page, 'session-15-continue-run');
  await page.getByRole('button', { name: '나중에' }).click();
  assert.equal((await stack.fake.requests()).length, 5, 'nothing more left for the model');
  await page.click('#tab-results');
  const scores = async () => (await page.locator('.results-table tbody button.cell').allInnerTexts()).map((t) => t.trim());
  assert.deepEqual((await scores()).filter((t) => t === '4').length, 5, (await scores()).join(' '));
  assert.match(await page.locator('#resume-banner').innerText(), /6개 중 1개/);
  await setRate(page, 600);
  await stack.fake.defaultReply({ text: gradingText({ score: 4 }) });
  await page.click('#btn-resume-run');
  await page.waitForFunction(() => /완료 1 \/ 1/.test(document.querySelector('#grade-progress-text')?.textContent || ''), null, { timeout: 30000 });
  assert.deepEqual(await tableText(page), ['1 학생 미지정 4 4 8', '2 학생 미지정 4 4 8', '3 학생 미지정 4 4 8']);
  assert.equal(await page.locator('#resume-banner').isVisible(), false);
  assert.equal((await stack.fake.requests()).length, 6, 'each answer paid for once');

  // Finished: a later reload offers nothing.
  await waitSaved(page);
  await page.reload();
  await page.getByRole('button', { name: '복원', exact: true }).click();
  await page.click('#tab-results');
  assert.equal(await page.locator('.modal').count(), 0);
  assert.equal(await page.locator('#resume-banner').isVisible(), false);
}));

test('pause and cancel send nothing more, and what the model answered stays', { timeout: 90000 }, () => inBrowser({ config: { rpm_per_key: 2 } }, async (stack, page) => {
  await stack.fake.defaultReply({ text: gradingText({ score: 4 }), delay_ms: 1200 });
  await prepareSession(page, stack);

  // Two a minute: two answers reach the model, four wait at the server for the key.
  await page.click('#tab-results');
  await page.click('#btn-grade-all');
  for (let i = 0; i < 100 && (await stack.fake.requests()).length < 2; i += 1) await page.waitForTimeout(50);
  await page.click('#btn-pause');
  await page.waitForFunction(() => /일시정지됨 2 \/ 6/.test(document.querySelector('#grade-progress-text')?.textContent || ''));
  // The server hands them back unsent as soon as it next looks at them (within the key pool's wait step).
  await page.waitForFunction(() => document.querySelectorAll('.results-table button.cell.queued').length === 4, null, { timeout: 10000 });
  assert.deepEqual(await page.locator('.results-table button.cell.queued').allInnerTexts(), ['대기', '대기', '대기', '대기'], 'the four held back wait in the page');
  assert.equal(await page.locator('.results-table button.cell.pending').count(), 0);
  await screenshot(page, 'session-14-paused');

  // Going on puts them back at the server, where they wait for the key again; a cancel ends that at once.
  await page.click('#btn-pause');
  await page.waitForFunction(() => /채점 중 2 \/ 6/.test(document.querySelector('#grade-progress-text')?.textContent || ''));
  await page.waitForTimeout(300);
  await page.click('#btn-cancel');
  await page.waitForFunction(() => /취소됨 2 \/ 6/.test(document.querySelector('#grade-progress-text')?.textContent || ''), null, { timeout: 2000 });
  assert.equal(await page.locator('.results-table button.cell.pending, .results-table button.cell.queued').count(), 0);
  await page.waitForTimeout(1500);
  assert.equal((await stack.fake.requests()).length, 2, 'a cancelled answer sends nothing more');
  // The two the model answered, whichever got the key, stay; the other four were never graded.
  const scores = (await page.locator('.results-table tbody button.cell').allInnerTexts()).map((t) => t.trim());
  assert.deepEqual([scores.filter((t) => t === '4').length, scores.filter((t) => t === '–').length], [2, 4], scores.join(' '));
  assert.equal(await page.locator('#btn-grade-all').isEnabled(), true);

  // The rest, at a rate that never waits.
  await setRate(page, 600);
  await page.click('#btn-grade-all');
  await page.getByRole('button', { name: '채점 안 된 답안만' }).click();
  await page.waitForFunction(() => /완료 4 \/ 4/.test(document.querySelector('#grade-progress-text')?.textContent || ''));
  assert.deepEqual(await tableText(page), ['1 학생 미지정 4 4 8', '2 학생 미지정 4 4 8', '3 학생 미지정 4 4 8']);
  assert.equal((await stack.fake.requests()).length, 6);
}));

test('the transcription marks wrong and doubtful words and never reads the reply as markup', { timeout: 60000 }, () => inBrowser({}, async (stack, page) => {
  await page.goto(stack.baseUrl + '/');
  const cases = [
    // [ocr, wrong, ambiguous, expected spans as kind:text]
    ['산소가 나오고 산소가 쓰인다', ['산소'], [], ['wrong-maybe:산소', ':가 나오고 ', 'wrong-maybe:산소', ':가 쓰인다']],
    ['엽록체에서', ['엽록'], ['록체'], ['wrong:엽록', 'doubt:체', ':에서']],
    ['빈 목록', [], [], [':빈 목록']],
    ['단어 없음', ['', null, '없는말'], [42], [':단어 없음']],
    ['<img src=x onerror=alert(1)> 답', ['답'], [], [':<img src=x onerror=alert(1)> ', 'wrong:답']],
  ];
  const rendered = await page.evaluate(async (table) => {
    const { highlightTranscript } = await import('/static/js/highlight.js');
    return table.map(([ocr, wrong, ambiguous]) => {
      const p = document.createElement('p');
      p.append(highlightTranscript(ocr, wrong, ambiguous));
      return { spans: [...p.childNodes].map((n) => `${n.nodeType === 3 ? '' : n.className}:${n.textContent}`), images: p.querySelectorAll('img').length };
    });
  }, cases);
  rendered.forEach((r, i) => {
    assert.deepEqual(r.spans, cases[i][3], `case ${i}`);
    assert.equal(r.images, 0);
  });
}));
