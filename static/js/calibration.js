// "기준 점검": before grading everything, the teacher scores a small sample of
// one question herself, seeing only the crops; the model then grades the same
// sample and the two are compared. She may sharpen the rubric and check again;
// every round is kept. Her sample scores become her confirmed scores.
//
// Kept in the session as state.calibration[questionId]:
//   { k, sample: [pageId], teacher: { pageId: score }, skipped: [pageId swapped out],
//     rounds: [{ at, rubric: {max_score, model, rules}, results: { pageId: {score, reason, ocr_text} }, figures }] }
import { imageErrorResult } from './api.js';
import { cropAnswer, cropCanvas } from './crop.js';
import { roundHalfEven } from './scoring.js';
import { el, clear, toast, confirmDialog } from './ui.js';
import { agreement, pickInkedSample, samplePageInPlaceOf } from './trust.js';
import { gradeAnswer, measureInk } from './trust_grade.js';
import { recordResult, rubricOf, rubricKey } from './outcomes.js';
import { printCheck as printCheckOf, printOutcomeText } from './export_print.js';

export const DEFAULT_SAMPLE = 6;
const IN_FLIGHT = 3;

let store;
let panel = null;
let questionId = null;
let running = false;
let picking = false; // measuring the ink of candidate answers

const S = () => store.state;
const question = () => S().questions.find((q) => q.id === questionId);
const record = () => S().calibration?.[questionId];
const classOf = (page) => String(S().students[page.id]?.class ?? '').trim() || '미지정';

// The ink share of a page's answer to the open question, measured once per crop.
const inks = new Map();
function inkOf(page) {
  const q = question();
  if (!q?.region) return null;
  const key = JSON.stringify([q.id, page.filename, q.region, S().offsets[page.id] || null]);
  if (!inks.has(key)) inks.set(key, cropAnswer(S(), page.id, q).then(measureInk).catch(() => null));
  return inks.get(key);
}

// The sample comes from answers with ink: a blank box teaches nothing about the rubric.
async function newSample(k) {
  const qid = questionId;
  picking = true;
  render();
  try {
    const pages = await pickInkedSample(S().pages, classOf, k, inkOf);
    if (!S().questions.some((q) => q.id === qid)) return;
    store.update((s) => {
      if (!s.calibration) s.calibration = {};
      s.calibration[qid] = { k, sample: pages.map((p) => String(p.id)), teacher: {}, rounds: [], skipped: [] };
    }, 'calibration');
  } finally {
    picking = false;
  }
  render();
  panel?.querySelector('.calib-score')?.focus();
}

// Before the first round she may put another answer in place of one she
// finds no use for; the one set aside does not come back.
async function swapOne(pageId) {
  const qid = questionId;
  const rec = record();
  if (!rec || rec.rounds.length || picking || running) return;
  picking = true;
  render();
  let page = null;
  try {
    page = await samplePageInPlaceOf(S().pages, classOf, rec.sample, pageId, inkOf, rec.skipped || []);
    if (page && record() === rec) {
      store.update((s) => {
        const r = s.calibration[qid];
        const at = r.sample.indexOf(String(pageId));
        if (at < 0) return;
        r.sample[at] = String(page.id);
        delete r.teacher[pageId];
        r.skipped = [...(r.skipped || []), String(pageId)];
      }, 'calibration');
    }
  } finally {
    picking = false;
  }
  if (!page) toast('표본에 넣을 다른 답안이 없습니다. 글씨가 있는 답안을 모두 쓰고 있습니다.', 'error');
  render();
}

const pct = (v) => (v === null ? '—' : `${roundHalfEven(v, 1)}%`);
const pts = (v) => (v === null ? '—' : `${roundHalfEven(v, 2)}점`);
const scoreText = (s) => (typeof s === 'number' ? `${s}점` : String(s ?? '—'));

function crop(pageId, width) {
  const box = el('div.calib-crop', {}, el('span.spinner', { 'aria-hidden': 'true' }));
  const q = question();
  const page = S().pages.find((p) => String(p.id) === String(pageId));
  if (!page || !q?.region) { clear(box).append(el('span.hint', {}, '답안 영역이 없습니다.')); return box; }
  cropCanvas(page.filename, q.region, S().offsets[pageId], width).then((canvas) => {
    canvas.className = 'crop-canvas';
    clear(box).append(canvas);
  }).catch((error) => clear(box).append(el('span.error-text', {}, error.message)));
  return box;
}

function setTeacher(pageId, value) {
  store.update((s) => {
    const rec = s.calibration[questionId];
    if (value === null) delete rec.teacher[pageId]; else rec.teacher[pageId] = value;
    // Once a round has run, her sample scores are her scores in the results:
    // a later change follows there at once.
    if (rec.rounds.length && value !== null) {
      if (!s.overrides[pageId]) s.overrides[pageId] = {};
      s.overrides[pageId][questionId] = value;
    }
  }, record().rounds.length ? 'override' : 'calibration');
}

function allScored() {
  const rec = record();
  return !!rec && rec.sample.length > 0 && rec.sample.every((id) => typeof rec.teacher[id] === 'number');
}

// A score typed but not yet entered (no Enter, no leaving the field) counts:
// the button is ready as soon as the last score is typed.
function typedScore(input, q) {
  const text = input.value.trim();
  const v = Number(text);
  return text !== '' && Number.isFinite(v) && v >= 0 && v <= Number(q.max_score) ? v : null;
}

function readyToRun() {
  const rec = record();
  const q = question();
  if (!rec || !q || !rec.sample.length) return false;
  const typed = new Map([...(panel?.querySelectorAll('.calib-score') || [])].map((input) => [input.dataset.page, typedScore(input, q)]));
  return rec.sample.every((id) => (typed.has(id) ? typed.get(id) !== null : typeof rec.teacher[id] === 'number'));
}

// Enters every typed score that is not stored yet.
function enterTyped() {
  const rec = record();
  for (const input of panel?.querySelectorAll('.calib-score') || []) {
    const v = input.value.trim();
    if (v !== '' && Number(v) !== rec?.teacher[input.dataset.page]) input.dispatchEvent(new Event('change'));
  }
}

// ---------------------------------------------------------------- a round

async function gradeSample() {
  const q = question();
  const rec = record();
  if (running || picking || !q || !rec) return;
  enterTyped();
  if (!allScored()) { toast('표본의 모든 답안에 선생님 점수를 먼저 입력하세요.', 'error'); return; }
  running = true;
  render();
  const rubric = rubricOf(q);
  const stamp = rubricKey(q);
  const results = {};
  const queue = [...rec.sample];
  let done = 0;
  const progress = () => { const p = panel?.querySelector('#calib-progress'); if (p) p.textContent = `AI 채점 중 ${done} / ${rec.sample.length}`; };
  progress();
  const worker = async () => {
    while (queue.length) {
      const pageId = queue.shift();
      try {
        const image = await cropAnswer(S(), pageId, q);
        results[pageId] = await gradeAnswer(image, rubric);
      } catch (error) {
        results[pageId] = imageErrorResult(error);
      }
      done += 1;
      progress();
    }
  };
  try {
    await Promise.all(Array.from({ length: Math.min(IN_FLIGHT, queue.length) }, worker));
  } finally {
    running = false;
  }
  if (!S().questions.some((qq) => qq.id === q.id) || record() !== rec) { render(); return; }
  const figures = agreement(rec.sample.map((id) => ({ teacher: rec.teacher[id], model: results[id]?.score })));
  store.update((s) => {
    const r = s.calibration[questionId];
    r.rounds.push({
      at: new Date().toISOString(),
      rubric,
      results: Object.fromEntries(rec.sample.map((id) => [id, { score: results[id].score, reason: results[id].reason, ocr_text: results[id].ocr_text }])),
      figures,
    });
    // The model's grading counts as this answer's result, and her score as
    // her confirmed score over it.
    for (const id of rec.sample) {
      recordResult(s, id, questionId, { ...results[id], rubric_key: stamp, graded_at: Date.now() });
      if (!s.overrides[id]) s.overrides[id] = {};
      s.overrides[id][questionId] = rec.teacher[id];
    }
  }, 'result');
  render();
}

// ---------------------------------------------------------------- view

function sampleGrid(rec, q) {
  const locked = running || picking;
  return el('ol.calib-sample', { id: 'calib-sample' }, ...rec.sample.map((pageId, i) => {
    const value = rec.teacher[pageId];
    const input = el('input.calib-score', {
      type: 'number', min: 0, max: q.max_score, step: 0.5, disabled: locked,
      value: typeof value === 'number' ? String(value) : '', placeholder: '점수',
      'aria-label': `표본 ${i + 1} 선생님 점수 (0–${q.max_score}점)`, dataset: { page: pageId },
    });
    input.addEventListener('change', () => {
      if (input.value.trim() === '') { setTeacher(pageId, null); refreshRunButton(); return; }
      const v = Number(input.value);
      if (!Number.isFinite(v) || v < 0 || v > Number(q.max_score)) {
        toast(`점수는 0부터 ${q.max_score}까지 입력하세요.`, 'error');
        input.value = typeof rec.teacher[pageId] === 'number' ? String(rec.teacher[pageId]) : '';
        return;
      }
      setTeacher(pageId, v);
      refreshRunButton();
    });
    input.addEventListener('input', refreshRunButton);
    input.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      input.dispatchEvent(new Event('change'));
      panel.querySelectorAll('.calib-score')[i + 1]?.focus();
    });
    // Only the crop: no name, no model score, so her judgement stays her own.
    return el('li.calib-item', { dataset: { page: pageId } },
      el('div.calib-item-head', {}, el('span', {}, `표본 ${i + 1}`), input, el('span.hint', {}, `/ ${q.max_score}점`),
        rec.rounds.length ? null : el('button.btn.small.calib-swap', {
          type: 'button', disabled: locked, title: '이 답안 대신 다른 답안을 표본에 넣습니다', onclick: () => swapOne(pageId),
        }, '다른 답안으로')),
      crop(pageId, 520));
  }));
}

function refreshRunButton() {
  const b = panel?.querySelector('#btn-calib-run');
  if (b) b.disabled = running || picking || !readyToRun();
}

function figuresBlock(fig) {
  const fact = (key, label, text) => el('div.calib-fact', { dataset: { fact: key } }, el('dt', {}, label), el('dd', {}, text));
  return el('dl.calib-figures', { id: 'calib-figures' },
    fact('exact', '정확 일치', pct(fig.exact)),
    fact('within1', '±1점 이내', pct(fig.within1)),
    fact('mad', '평균 차이', pts(fig.meanAbsDiff)),
    fact('n', '비교한 답안', `${fig.n}개${fig.unscored ? ` (AI 점수 없음 ${fig.unscored}개)` : ''}`));
}

function roundsTable(rec) {
  return el('table.grid-table.calib-rounds', { id: 'calib-rounds', 'aria-label': '점검 회차' },
    el('thead', {}, el('tr', {}, ...['회차', '시각', '정확 일치', '±1점 이내', '평균 차이', '채점 기준 수'].map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, ...rec.rounds.map((r, i) => el('tr', {},
      el('td', {}, `${i + 1}회`), el('td', {}, new Date(r.at).toLocaleString('ko-KR')),
      el('td', {}, pct(r.figures.exact)), el('td', {}, pct(r.figures.within1)), el('td', {}, pts(r.figures.meanAbsDiff)),
      el('td', {}, `${r.rubric.rules.length}개`)))));
}

function disagreements(rec, round, withCrops) {
  const items = rec.sample.filter((id) => round.results[id]?.score !== rec.teacher[id]);
  if (!items.length) return el('p.calib-all-agree', { id: 'calib-disagreements' }, '모든 표본에서 선생님 점수와 AI 점수가 같습니다.');
  return el('ul.calib-disagreements', { id: 'calib-disagreements' }, ...items.map((id) => {
    const r = round.results[id];
    return el('li.calib-diff', { dataset: { page: id } },
      withCrops ? crop(id, 360) : null,
      el('div.calib-diff-body', {},
        el('div.calib-diff-scores', {},
          el('span', {}, '선생님 ', el('b.calib-teacher', {}, scoreText(rec.teacher[id]))),
          el('span', {}, 'AI ', el('b.calib-model', {}, scoreText(r.score)))),
        el('p.reason', {}, r.reason || '—'),
        el('p.transcript', {}, r.ocr_text || '(판독 내용 없음)')));
  }));
}

function rubricEditor(q) {
  const model = el('textarea', { id: 'calib-model', rows: 3, value: q.model, 'aria-label': '모범 답안' });
  const rules = el('textarea', { id: 'calib-rules', rows: 4, value: q.rules.join('\n'), 'aria-label': '채점 기준 및 인정 답안 (한 줄에 하나)' });
  model.addEventListener('input', () => store.update(() => { q.model = model.value; }, 'questions'));
  rules.addEventListener('input', () => store.update(() => { q.rules = rules.value.split(/\r?\n/); }, 'questions'));
  rules.addEventListener('change', () => store.update(() => { q.rules = rules.value.split(/\r?\n/).map((r) => r.trim()).filter(Boolean); }, 'questions'));
  return el('div.calib-rubric', {},
    el('label.field', {}, el('span.label', {}, '모범 답안'), model),
    el('label.field', {}, el('span.label', {}, '채점 기준 및 인정 답안 (한 줄에 하나)'), rules));
}

function render() {
  if (!panel) return;
  const body = panel.querySelector('.calib-body');
  const scroll = body.scrollTop;
  clear(body);
  const q = question();
  if (!q) { close(); return; }
  panel.querySelector('.calib-title').textContent = `기준 점검 · ${q.name}`;
  const rec = record();
  if (!rec) {
    body.append(el('p.hint', { id: 'calib-picking' }, picking ? '글씨가 있는 답안에서 표본을 고르는 중입니다…' : '표본이 없습니다.'));
    return;
  }
  const last = rec.rounds[rec.rounds.length - 1];
  const kInput = el('input', { id: 'calib-k', type: 'number', min: 1, max: 50, step: 1, value: String(rec?.k || DEFAULT_SAMPLE), disabled: running, 'aria-label': '표본 수' });
  const repick = async () => {
    const k = Math.max(1, Math.min(50, Math.floor(Number(kInput.value) || DEFAULT_SAMPLE)));
    if (rec?.rounds.length && !(await confirmDialog('새 표본을 뽑으면 지금까지의 점검 회차가 지워집니다. 계속하시겠습니까?', { ok: '새 표본', danger: true }))) return;
    await newSample(k);
  };
  body.append(
    el('p.hint', {}, '표본 답안을 선생님이 먼저 채점합니다. 채점하는 동안 AI 점수는 보이지 않습니다. 선생님 점수는 이 답안들의 확정 점수가 됩니다.'),
    el('div.inline-form.calib-setup', {}, el('label.inline', {}, '표본 수 ', kInput),
      el('button.btn.small', { type: 'button', id: 'btn-calib-pick', disabled: running || picking, onclick: repick }, '표본 다시 뽑기'),
      el('span.hint', { id: 'calib-pick-note' }, picking ? '글씨가 있는 답안을 찾는 중…' : '글씨가 있는 답안 가운데 학급과 쪽 순서에 고르게 뽑습니다.')),
    sampleGrid(rec, q),
    el('div.inline-form.calib-actions', {},
      el('button.btn.primary', { type: 'button', id: 'btn-calib-run', disabled: running || picking || !readyToRun(), onclick: gradeSample },
        rec.rounds.length ? '고친 기준으로 다시 점검' : 'AI 채점 시작'),
      el('span.hint', { id: 'calib-progress', 'aria-live': 'polite' }, running ? 'AI 채점 중…' : '')));
  if (last) {
    body.append(
      el('h3.calib-h', {}, `${rec.rounds.length}회차 결과`),
      figuresBlock(last.figures),
      el('h3.calib-h', {}, '점수가 다른 답안'),
      disagreements(rec, last, true),
      el('h3.calib-h', {}, '채점 기준 고치기'),
      el('p.hint', {}, '기준을 고친 뒤 "고친 기준으로 다시 점검"을 누르면 같은 표본으로 새 회차를 채점합니다.'),
      rubricEditor(q),
      el('h3.calib-h', {}, '점검 회차'),
      roundsTable(rec));
  }
  body.scrollTop = scroll;
}

// ---------------------------------------------------------------- printout

async function printCheck() {
  const button = panel?.querySelector('#btn-calib-print');
  if (button) button.disabled = true;
  try {
    const outcome = await printCheckOf(S(), questionId);
    toast(outcome.status === 'error' && !outcome.path ? outcome.message : printOutcomeText(outcome, '점검 결과'), outcome.status === 'error' ? 'error' : 'info');
  } finally {
    if (button) button.disabled = false;
  }
}

// ---------------------------------------------------------------- open / close

function close() {
  panel?.remove();
  panel = null;
  document.removeEventListener('keydown', onKey, true);
}

function onKey(e) {
  if (e.key === 'Escape' && panel && !document.querySelector('.modal-backdrop')) { e.preventDefault(); close(); }
}

export function openCalibration(theStore, qid) {
  store = theStore;
  const q = theStore.state.questions.find((qq) => qq.id === qid);
  if (!q) return;
  if (!q.region) { toast(`${q.name}의 답안 영역을 먼저 지정하세요.`, 'error'); return; }
  if (!theStore.state.pages.length) { toast('먼저 "답안 영역" 탭에서 답안지 PDF를 올리세요.', 'error'); return; }
  close();
  questionId = qid;
  panel = el('div.calib-backdrop', {},
    el('div.calib-panel', { id: 'calibration-panel', role: 'dialog', 'aria-modal': 'true', 'aria-label': '기준 점검' },
      el('div.calib-head', {}, el('h2.calib-title'),
        el('button.btn.small', { type: 'button', id: 'btn-calib-print', onclick: printCheck }, '점검 결과 인쇄'),
        el('button.btn.small', { type: 'button', id: 'btn-calib-close', onclick: close }, '닫기')),
      el('div.calib-body')));
  document.body.append(panel);
  document.addEventListener('keydown', onKey, true);
  if (!record() || !record().sample.length) newSample(DEFAULT_SAMPLE);
  else {
    render();
    panel.querySelector('.calib-score')?.focus();
  }
}

export function calibrationLabel(state, qid) {
  const rec = state.calibration?.[qid];
  const last = rec?.rounds?.[rec.rounds.length - 1];
  return last ? `기준 점검 (${rec.rounds.length}회 · 일치 ${pct(last.figures.exact)})` : '기준 점검';
}

