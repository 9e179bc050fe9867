// "채점 기준": the questions in order, each with full marks, model answer and
// the teacher's scoring rules; the rubric travels as a JSON file between terms.
import { newQuestion, removeQuestion } from './state.js';
import { el, clear, confirmDialog, toast, saveBlob, saveOutcomeText, outcomeKind } from './ui.js';
import { openCalibration, calibrationLabel } from './calibration.js';

const RUBRIC_FORMAT = 'quillfen-rubric';
const RUBRIC_FILE = '채점기준.json';

let store;
let listEl;
let editorEl;
let selectedId = null;

function questions() { return store.state.questions; }
function selected() { return questions().find((q) => q.id === selectedId) || null; }

function nextName() {
  const used = new Set(questions().map((q) => q.name));
  for (let n = questions().length + 1; ; n += 1) if (!used.has(`${n}번`)) return `${n}번`;
}

function addQuestion() {
  const q = newQuestion(nextName());
  store.update((s) => { s.questions.push(q); }, 'questions');
  selectedId = q.id;
  render();
  editorEl.querySelector('#q-name')?.focus();
}

async function deleteQuestion(q) {
  const graded = Object.values(store.state.results).filter((r) => r[q.id]).length;
  const ok = await confirmDialog(
    graded ? `${q.name}을(를) 삭제하면 채점 결과 ${graded}건도 함께 지워집니다. 삭제하시겠습니까?` : `${q.name}을(를) 삭제하시겠습니까?`,
    { ok: '삭제', danger: true });
  if (!ok) return;
  const index = questions().indexOf(q);
  store.change(`${q.name} 삭제`, 'questions', (tx, s) => removeQuestion(s, q.id, tx));
  selectedId = questions()[Math.min(index, questions().length - 1)]?.id || null;
  render();
}

function move(q, delta) {
  const list = questions();
  const i = list.indexOf(q);
  const j = i + delta;
  if (j < 0 || j >= list.length) return;
  store.update((s) => { [s.questions[i], s.questions[j]] = [s.questions[j], s.questions[i]]; }, 'questions');
  render();
  listEl.querySelector(`[data-qid="${q.id}"] .q-${delta < 0 ? 'up' : 'down'}`)?.focus();
}

function edit(mutate) {
  const q = selected();
  if (!q) return;
  store.update(() => mutate(q), 'questions');
  renderList();
}

function renderList() {
  clear(listEl);
  if (!questions().length) {
    listEl.append(el('p.empty-note', {}, '아직 문항이 없습니다. "문항 추가"를 눌러 시작하세요.'));
    return;
  }
  const ol = el('ol.q-items', { 'aria-label': '문항 목록' });
  questions().forEach((q, i) => {
    const incomplete = !String(q.model).trim() && !q.rules.length;
    ol.append(el(`li.q-item${q.id === selectedId ? '.selected' : ''}`, { dataset: { qid: q.id } },
      el('button.q-select', {
        type: 'button', 'aria-current': q.id === selectedId ? 'true' : 'false',
        onclick: () => { selectedId = q.id; render(); },
      },
      el('span.q-name', {}, q.name || '(이름 없음)'),
      el('span.q-meta', {}, `${q.max_score}점${q.region ? '' : ' · 영역 없음'}${incomplete ? ' · 기준 없음' : ''}`)),
      el('button.icon-btn.q-up', { type: 'button', 'aria-label': `${q.name} 위로`, title: '위로', disabled: i === 0, onclick: () => move(q, -1) }, '▲'),
      el('button.icon-btn.q-down', { type: 'button', 'aria-label': `${q.name} 아래로`, title: '아래로', disabled: i === questions().length - 1, onclick: () => move(q, 1) }, '▼')));
  });
  listEl.append(ol);
}

function ruleRow(q, index) {
  const input = el('textarea.rule-input', {
    rows: 1, 'aria-label': `채점 기준 ${index + 1}`, value: q.rules[index],
    placeholder: '예: "광합성" 대신 "탄소 동화 작용"도 정답으로 인정',
    oninput: (e) => { edit((qq) => { qq.rules[index] = e.target.value; }); autoGrow(e.target); },
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); addRule(index + 1); }
    if (e.key === 'Backspace' && !input.value && q.rules.length > 0) { e.preventDefault(); removeRule(index, true); }
  });
  // A pasted list becomes one item per line.
  input.addEventListener('paste', (e) => {
    const text = e.clipboardData.getData('text');
    const lines = text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
    if (lines.length < 2) return;
    e.preventDefault();
    edit((qq) => { qq.rules.splice(index, qq.rules[index] ? 0 : 1, ...lines); });
    renderEditor();
  });
  return el('li.rule-row', {},
    el('span.rule-no', {}, `${index + 1}.`), input,
    el('button.icon-btn', { type: 'button', 'aria-label': `채점 기준 ${index + 1} 삭제`, title: '삭제', onclick: () => removeRule(index) }, '✕'));
}

function autoGrow(area) {
  area.style.height = 'auto';
  area.style.height = `${area.scrollHeight + 2}px`;
}

function addRule(at) {
  edit((q) => { q.rules.splice(at, 0, ''); });
  renderEditor();
  editorEl.querySelectorAll('.rule-input')[at]?.focus();
}

function removeRule(index, focusPrevious = false) {
  edit((q) => { q.rules.splice(index, 1); });
  renderEditor();
  const inputs = editorEl.querySelectorAll('.rule-input');
  const target = inputs[focusPrevious ? Math.max(0, index - 1) : Math.min(index, inputs.length - 1)];
  (target || editorEl.querySelector('#btn-add-rule'))?.focus();
}

function renderEditor() {
  clear(editorEl);
  const q = selected();
  if (!q) {
    editorEl.append(el('div.empty-state', {},
      el('h3', {}, '문항별 채점 기준'),
      el('p', {}, '문항마다 배점, 모범 답안, 선생님의 채점 기준과 인정 답안을 적습니다. 채점 기준은 모범 답안보다 우선하여 적용됩니다.'),
      el('button.btn.primary', { type: 'button', onclick: addQuestion }, '+ 문항 추가')));
    return;
  }
  const rules = el('ol.rule-list', { id: 'rule-list' });
  q.rules.forEach((_, i) => rules.append(ruleRow(q, i)));
  editorEl.append(
    el('div.field-row', {},
      el('label.field', {}, el('span.label', {}, '문항 이름'),
        el('input', { id: 'q-name', type: 'text', value: q.name, maxLength: 40, oninput: (e) => edit((qq) => { qq.name = e.target.value; }) })),
      el('label.field.field-narrow', {}, el('span.label', {}, '배점'),
        el('input', {
          id: 'q-max', type: 'number', min: 0, step: 0.5, value: String(q.max_score),
          oninput: (e) => { const v = Number(e.target.value); if (e.target.value !== '' && Number.isFinite(v) && v >= 0) edit((qq) => { qq.max_score = v; }); },
        })),
      el('button.btn', { type: 'button', id: 'btn-calibrate', title: '표본 답안을 먼저 채점하고 AI 점수와 비교합니다', onclick: () => openCalibration(store, q.id) }, calibrationLabel(store.state, q.id)),
      el('button.btn.danger-outline', { type: 'button', onclick: () => deleteQuestion(q) }, '문항 삭제')),
    el('label.field', {}, el('span.label', {}, '모범 답안'),
      el('textarea', { id: 'q-model', rows: 5, value: q.model, placeholder: '모범 답안을 적습니다. 여러 줄로 적어도 됩니다.', oninput: (e) => edit((qq) => { qq.model = e.target.value; }) })),
    el('div.field', {},
      el('span.label', { id: 'rules-label' }, '채점 기준 및 인정 답안'),
      el('p.hint', {}, '한 줄에 하나씩 적습니다. Enter로 다음 항목, 여러 줄을 붙여 넣으면 항목으로 나뉩니다. 부분 점수 기준도 여기에 적으세요.'),
      rules,
      el('button.btn.small', { id: 'btn-add-rule', type: 'button', onclick: () => addRule(q.rules.length) }, '+ 기준 추가')));
  for (const area of rules.querySelectorAll('textarea')) requestAnimationFrame(() => autoGrow(area));
}

function render() {
  if (!selected()) selectedId = questions()[0]?.id || null;
  renderList();
  renderEditor();
}

async function exportRubric() {
  if (!questions().length) { toast('내보낼 문항이 없습니다.', 'error'); return; }
  const doc = {
    format: RUBRIC_FORMAT,
    version: 1,
    questions: questions().map(({ name, max_score, model, rules, region }) => ({ name, max_score, model, rules, region })),
  };
  const outcome = await saveBlob(new Blob([JSON.stringify(doc, null, 2)], { type: 'application/json' }), RUBRIC_FILE);
  // Said only once the file is written; the download itself may go unseen.
  toast(saveOutcomeText(outcome, `채점 기준 ${doc.questions.length}문항을 "${outcome.filename}" 파일로 내보냈습니다. 다음 학기에 "기준 불러오기"로 다시 쓸 수 있습니다.`), outcomeKind(outcome));
}

// Reads a rubric file; throws a Korean message when it is not one.
export function parseRubricFile(text) {
  let doc;
  try { doc = JSON.parse(text); } catch { throw new Error('JSON 형식이 아닌 파일입니다.'); }
  const list = Array.isArray(doc) ? doc : doc?.questions;
  if (!Array.isArray(list) || !list.length) throw new Error('파일에 문항이 없습니다.');
  return list.map((item, i) => {
    if (!item || typeof item !== 'object') throw new Error(`${i + 1}번째 문항을 읽을 수 없습니다.`);
    const q = newQuestion(String(item.name ?? `${i + 1}번`));
    const max = Number(item.max_score);
    q.max_score = Number.isFinite(max) && max >= 0 ? max : 10;
    q.model = String(item.model ?? '');
    q.rules = Array.isArray(item.rules) ? item.rules.map(String) : (item.rules ? String(item.rules).split(/\r?\n/) : []);
    const r = item.region;
    q.region = r && [r.x, r.y, r.w, r.h].every((v) => Number.isFinite(v) && v >= 0 && v <= 1) ? { x: r.x, y: r.y, w: r.w, h: r.h } : null;
    return q;
  });
}

async function importRubric(file) {
  let imported;
  try { imported = parseRubricFile(await file.text()); } catch (error) {
    toast(`채점 기준을 불러오지 못했습니다: ${error.message}`, 'error');
    return;
  }
  if (questions().length) {
    const ok = await confirmDialog(`현재 문항 ${questions().length}개를 불러온 ${imported.length}개 문항으로 바꿉니다. 현재 문항의 채점 결과는 지워집니다. 계속하시겠습니까?`, { ok: '바꾸기', danger: true });
    if (!ok) return;
  }
  store.change(`채점 기준 불러오기 (${imported.length}문항)`, 'questions', (tx, s) => {
    for (const q of [...s.questions]) removeQuestion(s, q.id, tx);
    tx.set(['questions'], imported);
  });
  selectedId = imported[0].id;
  render();
  toast(`문항 ${imported.length}개를 불러왔습니다.`);
}

export function mount(container, theStore) {
  store = theStore;
  const fileInput = el('input', { type: 'file', accept: '.json,application/json', hidden: true,
    onchange: (e) => { const f = e.target.files[0]; e.target.value = ''; if (f) importRubric(f); } });
  listEl = el('div.q-list-body');
  editorEl = el('div.q-editor', { 'aria-label': '문항 편집' });
  container.append(el('div.criteria-layout', {},
    el('aside.side-panel', {},
      el('div.panel-head', {}, el('h2', {}, '문항'),
        el('button.btn.primary.small', { type: 'button', id: 'btn-add-question', onclick: addQuestion }, '+ 문항 추가')),
      listEl,
      el('div.panel-foot', {},
        el('button.btn.small', { type: 'button', onclick: () => fileInput.click() }, '기준 불러오기'),
        el('button.btn.small', { type: 'button', onclick: exportRubric }, '기준 내보내기'),
        fileInput)),
    editorEl));
  store.subscribe((_s, reason) => {
    if (reason === 'restore') { selectedId = null; render(); }
    const check = editorEl.querySelector('#btn-calibrate');
    if (check && selectedId && (reason === 'calibration' || reason === 'result')) check.textContent = calibrationLabel(store.state, selectedId);
  });
  // Ctrl+Z may bring back a deleted question or the rubric before an import (and redo take it away).
  const onStep = () => {
    if (!questions().some((q) => q.id === selectedId)) selectedId = questions()[0]?.id || null;
    render();
  };
  document.addEventListener('quillfen:undone', onStep);
  document.addEventListener('quillfen:redone', onStep);
  render();
}
