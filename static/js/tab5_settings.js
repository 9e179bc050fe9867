// "설정": the Gemini API keys (shown masked), the model from the stored list
// plus the teacher's own entries, and the requests per minute per key.
import * as api from './api.js';
import { el, clear, toast, maskKey, confirmDialog } from './ui.js';

const DEFAULT_MODEL = 'gemini-3.5-flash-lite';

let root;
let draft = null;     // the form's values, saved only on "설정 저장"
let savedNote = null; // the last saved record, as the server answered it

function fromConfig(config) {
  const models = Array.isArray(config.custom_models) ? config.custom_models.map(String) : [];
  const current = String(config.model_name || config.current_model || DEFAULT_MODEL);
  if (!models.includes(current)) models.push(current);
  if (!models.length) models.push(DEFAULT_MODEL);
  return {
    api_keys: Array.isArray(config.api_keys) ? config.api_keys.map(String) : [],
    model: current,
    custom_models: models,
    rpm_per_key: Number(config.rpm_per_key) || 15,
  };
}

async function load() {
  try {
    draft = fromConfig(await api.getConfig());
  } catch (error) {
    draft = fromConfig({});
    toast(`설정을 읽지 못했습니다: ${error.message}`, 'error');
  }
  render();
}

// Every change is saved a moment after it is made, so nothing typed is lost
// to a reload or to leaving the program; "설정 저장" saves at once.
const SAVE_DELAY_MS = 600;
let saveTimer = null;
let saving = null;
let dirty = false;
let failed = false;

function payload() {
  return {
    model_name: draft.model,
    api_keys: draft.api_keys,
    custom_models: draft.custom_models,
    rpm_per_key: draft.rpm_per_key,
  };
}

function setSaveStatus(text, kind = '') {
  const node = root?.querySelector('#settings-save-status');
  if (!node) return;
  node.textContent = text;
  node.className = `save-note${kind ? ` save-note-${kind}` : ''}`;
}

function changed() {
  dirty = true;
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => save(), SAVE_DELAY_MS);
  setSaveStatus('저장 대기…');
}

function readRpm() {
  const input = root.querySelector('#rpm-input');
  const rpm = Math.trunc(Number(input ? input.value : draft.rpm_per_key));
  return Number.isFinite(rpm) && rpm >= 1 ? rpm : null;
}

async function save({ now = false } = {}) {
  clearTimeout(saveTimer);
  saveTimer = null;
  const rpm = readRpm();
  if (rpm === null) {
    setSaveStatus('키당 분당 요청 수가 올바르지 않아 저장하지 않았습니다.', 'error');
    if (now) toast('키당 분당 요청 수는 1 이상의 정수로 입력하세요.', 'error');
    return;
  }
  draft.rpm_per_key = rpm;
  // One save at a time; a change made meanwhile is saved right after.
  while (saving) await saving;
  dirty = false;
  setSaveStatus('저장 중…');
  const button = root.querySelector('#btn-save-settings');
  if (button) button.disabled = true;
  saving = api.setModelAndKeys(payload()).then((record) => {
    savedNote = record;
    failed = false;
    setSaveStatus(dirty ? '저장 대기…' : '저장됨', dirty ? '' : 'ok');
    renderSaved();
    if (now) toast('설정을 저장했습니다.');
  }).catch((error) => {
    dirty = true;
    failed = true;
    setSaveStatus(`저장하지 못했습니다: ${error.message}`, 'error');
    toast(error.message, 'error');
  }).finally(() => {
    saving = null;
    const b = root.querySelector('#btn-save-settings');
    if (b) b.disabled = false;
  });
  await saving;
}

// Leaving with a change not yet written: send it on a request that outlives the page.
function onLeave() {
  if (!draft || !(dirty || saveTimer)) return;
  clearTimeout(saveTimer);
  saveTimer = null;
  const rpm = readRpm();
  if (rpm !== null) draft.rpm_per_key = rpm;
  api.setModelAndKeysOnLeave(payload());
}

function addKey(input) {
  const keys = input.value.split(/[\s,]+/).map((k) => k.trim()).filter(Boolean);
  if (!keys.length) { toast('추가할 API 키를 입력하세요.', 'error'); return; }
  const dup = keys.filter((k) => draft.api_keys.includes(k));
  draft.api_keys.push(...keys.filter((k) => !draft.api_keys.includes(k)));
  if (dup.length) toast('이미 등록된 키는 건너뛰었습니다.');
  input.value = '';
  render();
  changed();
  root.querySelector('#key-input')?.focus();
}

async function removeKey(index) {
  const ok = await confirmDialog(`키 ${maskKey(draft.api_keys[index])}를 목록에서 뺄까요?`, { ok: '빼기', danger: true });
  if (!ok) return;
  draft.api_keys.splice(index, 1);
  render();
  changed();
}

function addModel(input) {
  const name = input.value.trim();
  if (!name) return;
  if (!/^[A-Za-z0-9._\-/]+$/.test(name)) { toast('모델 이름에는 영문, 숫자, ".", "-", "_"만 쓸 수 있습니다.', 'error'); return; }
  if (!draft.custom_models.includes(name)) draft.custom_models.push(name);
  draft.model = name;
  input.value = '';
  render();
  changed();
}

function removeModel(name) {
  draft.custom_models = draft.custom_models.filter((m) => m !== name);
  if (!draft.custom_models.length) draft.custom_models.push(DEFAULT_MODEL);
  if (draft.model === name) draft.model = draft.custom_models[0];
  render();
  changed();
}

function render() {
  clear(root);
  if (!draft) { root.append(el('p.hint', {}, '설정을 읽는 중…')); return; }
  const keyInput = el('input', {
    id: 'key-input', type: 'password', autocomplete: 'off', spellcheck: false, placeholder: 'AIza…로 시작하는 키를 붙여 넣으세요',
    'aria-label': '추가할 API 키', onkeydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); addKey(keyInput); } },
  });
  const modelInput = el('input', {
    id: 'model-input', type: 'text', placeholder: '예: gemini-3.5-flash', 'aria-label': '추가할 모델 이름',
    onkeydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); addModel(modelInput); } },
  });
  const keys = draft.api_keys.length
    ? el('ul.key-list', { id: 'key-list' }, ...draft.api_keys.map((k, i) => el('li', {},
      el('span.mono', {}, maskKey(k)),
      el('button.icon-btn', { type: 'button', 'aria-label': `키 ${i + 1} 삭제`, title: '삭제', onclick: () => removeKey(i) }, '✕'))))
    : el('p.empty-note', { id: 'key-list' }, '등록된 키가 없습니다.');
  const keyCount = draft.api_keys.length;

  root.append(el('div.settings-layout', {},
    el('section.card', {},
      el('h2', {}, 'Gemini API 키'),
      el('p.hint', {}, '키는 이 컴퓨터의 설정 파일에만 저장되며 화면에는 앞뒤 네 글자만 보입니다.'),
      keys,
      el('div.inline-form', {}, keyInput, el('button.btn', { type: 'button', id: 'btn-add-key', onclick: () => addKey(keyInput) }, '키 추가')),
      el('div.callout', {},
        el('b', {}, '처리량 늘리기: '),
        '요청 한도는 Google Cloud 프로젝트마다 정해집니다. 서로 다른 프로젝트에서 만든 키를 여러 개 등록하면 그만큼 동시에 더 많이 채점할 수 있습니다. 같은 프로젝트의 키끼리는 한도를 나눠 씁니다.')),
    el('section.card', {},
      el('h2', {}, '모델과 속도'),
      el('label.field', {}, el('span.label', {}, '채점 모델'),
        el('select', { id: 'model-select', onchange: (e) => { draft.model = e.target.value; changed(); } },
          ...draft.custom_models.map((m) => el('option', { value: m, selected: m === draft.model }, m)))),
      el('div.inline-form', {}, modelInput, el('button.btn.small', { type: 'button', onclick: () => addModel(modelInput) }, '모델 추가'),
        draft.custom_models.length > 1 ? el('button.btn.small', { type: 'button', onclick: () => removeModel(draft.model) }, '선택한 모델 빼기') : null),
      el('label.field.field-narrow', {}, el('span.label', {}, '키당 분당 요청 수'),
        el('input', { id: 'rpm-input', type: 'number', min: 1, step: 1, value: String(draft.rpm_per_key),
          oninput: (e) => {
            const v = Math.trunc(Number(e.target.value));
            if (v >= 1) { draft.rpm_per_key = v; root.querySelector('#rate-note').textContent = rateNote(draft.api_keys.length, v); }
            changed();
          } })),
      el('p.hint', { id: 'rate-note' }, rateNote(keyCount, draft.rpm_per_key)),
      el('div.panel-foot', {},
        el('span.save-note', { id: 'settings-save-status', role: 'status', 'aria-live': 'polite' }, '바꾼 설정은 바로 저장됩니다.'),
        el('button.btn.primary', { type: 'button', id: 'btn-save-settings', onclick: () => save({ now: true }) }, '설정 저장'))),
    el('div', { id: 'saved-record-host' })));
  renderSaved();
}

function renderSaved() {
  const host = root.querySelector('#saved-record-host');
  if (!host) return;
  clear(host);
  if (savedNote) host.append(el('section.card.saved-record', { id: 'saved-record' },
      el('h2', {}, '저장된 설정'),
      el('dl', {},
        el('dt', {}, '모델'), el('dd', {}, String(savedNote.current_model ?? '')),
        el('dt', {}, 'API 키'), el('dd', {}, `${(savedNote.api_keys || []).length}개 ${(savedNote.api_keys || []).map(maskKey).join(', ')}`),
        el('dt', {}, '키당 분당 요청'), el('dd', {}, `${savedNote.rpm_per_key}회`),
        el('dt', {}, '모델 목록'), el('dd', {}, (savedNote.custom_models || []).join(', ')))));
}

function rateNote(keys, rpm) {
  if (!keys) return '키를 등록하면 분당 처리량이 여기에 표시됩니다.';
  return `키 ${keys}개 × 분당 ${rpm}회 = 분당 최대 ${keys * rpm}개 답안`;
}

export function mount(container) {
  root = el('div.settings-root');
  container.append(root);
  render();
  load();
  window.addEventListener('pagehide', onLeave);
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden' && (dirty || saveTimer)) save(); });
  // What cannot be saved on the way out: a key typed but not added, a save that failed.
  window.addEventListener('beforeunload', (event) => {
    const typedKey = root.querySelector('#key-input')?.value.trim();
    if (!typedKey && !failed) return;
    event.preventDefault();
    event.returnValue = '';
  });
}
