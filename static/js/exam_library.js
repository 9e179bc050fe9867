// "시험 목록": every exam a named document that the server keeps. The open
// exam's id and name travel in the session (`state.exam`), so the autosave
// stays its working copy; the library's document is written from it before
// another exam opens, when the list opens and when the program closes.
import { request } from './api.js';
import * as autosave from './autosave.js';
import * as grading from './grading.js';
import { emptyState, normalizeState, hasWork } from './state.js';
import { lookCount } from './review.js';
import { el, clear, dialog, toast, confirmDialog } from './ui.js';
import { exportExam, chooseExamFile, importExamFile } from './exam_files.js';
import { chooseColleagueFile, openCrossGrading } from './cross_grading_view.js';

export const examApi = {
  list: () => request('/api/exams'),
  open: (id) => request(`/api/exams/${id}`),
  create: (name, session, review) => request('/api/exams', { method: 'POST', json: { name, session, review } }),
  save: (id, session, review) => request(`/api/exams/${id}`, { method: 'POST', json: { session, review } }),
  rename: (id, name) => request(`/api/exams/${id}/rename`, { method: 'POST', json: { name } }),
  duplicate: (id, name) => request(`/api/exams/${id}/duplicate`, { method: 'POST', json: { name } }),
  remove: (id) => request(`/api/exams/${id}/delete`, { method: 'POST' }),
  restore: (id) => request(`/api/exams/${id}/restore`, { method: 'POST' }),
};

const dateText = (ms) => new Date(ms).toLocaleString('ko-KR', { year: 'numeric', month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
export const unnamedExam = () => `이름 없는 시험 (${new Date().toLocaleDateString('ko-KR')})`;

// The session as stored: the "검토 필요" count is reckoned by the review's own rules.
function reviewCount(session) {
  try { return lookCount(session); } catch { return null; }
}

// Writes `session` as exam `exam` (its id, or a new exam when it has none or
// the library no longer knows it); answers the exam's summary.
export async function keepSession(session) {
  const id = session.exam?.id;
  if (id) {
    try { return await examApi.save(id, session, reviewCount(session)); } catch (error) {
      if (!/찾을 수 없습니다/.test(error.message)) throw error;
    }
  }
  return examApi.create(session.exam?.name || unnamedExam(), session, reviewCount(session));
}

// Writes the open exam into the library; a session without work and without
// an exam is nothing to keep. Answers the summary, or null.
export async function saveOpen(store) {
  const s = store.state;
  if (!s.exam?.id && !hasWork(s)) return null;
  const summary = await keepSession(s);
  if (s.exam?.id !== summary.id || s.exam?.name !== summary.name) {
    store.update((st) => { st.exam = { id: summary.id, name: summary.name }; }, 'exam');
  }
  return summary;
}

// "새로 시작" at the restore question: the earlier work becomes an exam.
export async function keepEarlierWork(saved) {
  const summary = await keepSession(normalizeState(saved));
  toast(`이전 작업을 시험 목록에 "${summary.name}"(으)로 보관했습니다.`);
  return summary;
}

async function leaveOpenExam(store) {
  if (grading.isActive()) throw new Error('채점 중에는 다른 시험을 열 수 없습니다. 채점이 끝나거나 취소한 뒤에 여세요.');
  await autosave.flush();
  await saveOpen(store);
}

// Opens exam `id` in place of the open one, which is written first.
export async function switchTo(store, id) {
  await leaveOpenExam(store);
  return loadExam(store, id);
}

// Puts exam `id` as the library holds it in the store, over what is there.
async function loadExam(store, id) {
  const reply = await examApi.open(id);
  const next = normalizeState(reply.session);
  next.exam = { id: reply.exam.id, name: reply.exam.name };
  store.replace(next, 'restore');
  await autosave.flush();
  if (reply.missing_pages.length) askForPdf(reply.missing_pages.length, next.pages.length);
  return reply;
}

// The upload folder lost the page images (cleaned by hand): the same PDF gives
// the same page names again, and the results are kept.
function askForPdf(missing, pages) {
  dialog({
    title: '답안지 이미지가 없습니다',
    message: `이 시험의 답안지 이미지 ${pages}쪽 중 ${missing}쪽을 찾을 수 없습니다.`,
    body: el('p.modal-note', { id: 'missing-pages-note' }, '"답안 영역"에서 이 시험의 PDF를 다시 올려 주세요. 같은 PDF이면 채점 결과가 그대로 다시 연결됩니다.'),
    buttons: [{ label: 'PDF 다시 올리기', value: true, primary: true }],
  }).then(() => document.dispatchEvent(new CustomEvent('quillfen:show-tab', { detail: 'crop' })));
}

async function askName(title, value) {
  const input = el('input.exam-name-input', { type: 'text', id: 'exam-name-input', value, maxLength: 100 });
  // Without preventDefault the key would go on to press the button that takes the focus back.
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); input.closest('.modal').querySelector('.primary').click(); } });
  const ok = await dialog({ title, body: el('label.exam-name-label', {}, '시험 이름', input), buttons: [{ label: '취소', value: false, cancel: true }, { label: '확인', value: true, primary: true }] });
  return ok ? input.value.trim() || value : null;
}

export async function newExam(store) {
  const name = await askName('새 시험', unnamedExam());
  if (!name) return;
  await leaveOpenExam(store);
  const session = emptyState();
  const summary = await examApi.create(name, session, 0);
  session.exam = { id: summary.id, name: summary.name };
  store.replace(session, 'restore');
  await autosave.flush();
}

// ---------------------------------------------------------------- the list

let panel = null;

export function openLibrary(store) {
  if (panel) return;
  const search = el('input.exam-search', { type: 'search', id: 'exam-search', placeholder: '이름으로 찾기', 'aria-label': '시험 이름으로 찾기' });
  const body = el('div.exam-body', {}, el('p.hint', {}, '불러오는 중…'));
  const close = () => { panel?.remove(); panel = null; document.removeEventListener('keydown', onKey, true); };
  const onKey = (e) => { if (e.key === 'Escape' && !document.querySelector('.modal-backdrop:not(.exam-backdrop)')) { e.preventDefault(); close(); } };
  let listing = null;
  const act = (fn) => async () => {
    try { await fn(); } catch (error) { toast(error.message, 'error'); }
    await refresh();
  };
  const render = () => {
    clear(body);
    if (!listing) return;
    const query = search.value.trim().toLowerCase();
    const openId = store.state.exam?.id;
    const rows = listing.exams.filter((e) => !query || e.name.toLowerCase().includes(query));
    const count = (v) => (typeof v === 'number' ? String(v) : '—');
    body.append(el('table.exam-table', { id: 'exam-table' },
      el('thead', {}, el('tr', {}, ...['이름', '쪽', '문항', '채점', '확인', '검토 필요', '마지막 변경', ''].map((h) => el('th', { scope: 'col' }, h)))),
      el('tbody', {}, ...rows.map((e) => el(`tr${e.id === openId ? '.exam-open' : ''}`, { dataset: { examId: e.id } },
        el('th.exam-name', { scope: 'row' }, e.name, e.id === openId ? el('span.badge.badge-info', {}, '열린 시험') : null),
        el('td', { dataset: { fact: 'pages' } }, count(e.pages)),
        el('td', { dataset: { fact: 'questions' } }, count(e.questions)),
        el('td', { dataset: { fact: 'graded' } }, count(e.graded)),
        el('td', { dataset: { fact: 'confirmed' } }, count(e.confirmed)),
        el('td', { dataset: { fact: 'review' } }, count(e.review)),
        el('td.exam-time', {}, dateText(e.updated_at)),
        el('td.exam-actions', {},
          e.id === openId ? null : el('button.btn.small.primary', { type: 'button', dataset: { action: 'open' }, onclick: act(async () => { await switchTo(store, e.id); close(); }) }, '열기'),
          el('button.btn.small', { type: 'button', dataset: { action: 'rename' }, onclick: act(async () => {
            const name = await askName('이름 바꾸기', e.name);
            if (!name) return;
            const renamed = await examApi.rename(e.id, name);
            if (e.id === openId) store.update((s) => { s.exam = { id: renamed.id, name: renamed.name }; }, 'exam');
          }) }, '이름 바꾸기'),
          el('button.btn.small', { type: 'button', dataset: { action: 'duplicate' }, title: '채점 기준과 답안 영역만 옮긴 새 시험 (재시험, 다음 해)', onclick: act(async () => {
            const name = await askName('복제', `${e.name} (복제)`);
            if (name) await examApi.duplicate(e.id, name);
          }) }, '복제'),
          el('button.btn.small', { type: 'button', dataset: { action: 'export' }, onclick: act(async () => {
            if (e.id === openId) await saveOpen(store);
            await exportExam(e);
          }) }, '내보내기'),
          e.id === openId ? null : el('button.btn.small.danger', { type: 'button', dataset: { action: 'delete' }, onclick: act(async () => {
            const ok = await confirmDialog(`"${e.name}"을(를) 지우시겠습니까? 지운 시험은 휴지통에 30일 동안 남아 있어 되살릴 수 있습니다.`, { ok: '지우기', danger: true, title: '시험 지우기' });
            if (ok) await examApi.remove(e.id);
          }) }, '지우기')))))));
    if (!rows.length) body.append(el('p.hint', { id: 'exam-none' }, query ? '이름이 맞는 시험이 없습니다.' : '아직 보관된 시험이 없습니다.'));
    if (listing.bin.length) {
      body.append(el('details.exam-bin', { id: 'exam-bin' }, el('summary', {}, `휴지통 (${listing.bin.length})`),
        el('table.exam-table', {}, el('tbody', {}, ...listing.bin.map((e) => el('tr', { dataset: { examId: e.id } },
          el('th.exam-name', { scope: 'row' }, e.name),
          el('td.exam-time', {}, `지운 날 ${dateText(e.deleted_at)}`),
          el('td.exam-time', {}, `${dateText(e.purge_at)}에 완전히 지워짐`),
          el('td.exam-actions', {}, el('button.btn.small', { type: 'button', dataset: { action: 'restore' }, onclick: act(() => examApi.restore(e.id)) }, '되살리기'))))))));
    }
  };
  const refresh = async () => {
    try { listing = await examApi.list(); } catch (error) { toast(`시험 목록을 읽지 못했습니다: ${error.message}`, 'error'); }
    if (panel) render();
  };
  search.addEventListener('input', render);
  const toolbar = el('div.exam-toolbar', {}, search,
    el('button.btn.primary', { type: 'button', id: 'btn-exam-new', onclick: act(async () => { await newExam(store); close(); }) }, '새 시험'),
    el('button.btn', { type: 'button', id: 'btn-exam-import', onclick: act(async () => {
      const file = await chooseExamFile();
      const summary = file ? await importExamFile(file) : null;
      // The open exam replaced by a newer copy: the copy is what is open now
      // (what was open was written before the list opened, and went to the bin).
      if (summary && summary.id === store.state.exam?.id) await loadExam(store, summary.id);
    }) }, '시험 파일 가져오기'),
    el('button.btn', { type: 'button', id: 'btn-cross-import', title: '같은 시험을 채점한 동료 교사의 시험 파일과 비교합니다', onclick: act(async () => {
      const file = await chooseColleagueFile();
      if (!file) return;
      if (await openCrossGrading(store, file)) close();
    }) }, '교차 채점…'),
    store.state.cross ? el('button.btn', { type: 'button', id: 'btn-cross-open', onclick: () => { close(); openCrossGrading(store); } }, '교차 채점 결과') : null);
  panel = el('div.modal-backdrop.exam-backdrop', {},
    el('div.modal.modal-wide.exam-library', { id: 'exam-library', role: 'dialog', 'aria-modal': 'true', 'aria-label': '시험 목록' },
      el('div.exam-head', {}, el('h2.modal-title', {}, '시험 목록'),
        el('button.btn.small', { type: 'button', id: 'btn-exam-close', 'aria-label': '닫기', onclick: close }, '닫기')),
      toolbar, body));
  document.body.append(panel);
  document.addEventListener('keydown', onKey, true);
  search.focus();
  // The open exam first, so the list shows its figures as they are now.
  saveOpen(store).catch((error) => toast(`열린 시험을 저장하지 못했습니다: ${error.message}`, 'error')).finally(refresh);
}

// The title bar's button: the open exam's name, and the way to the list.
export function mountExamButton(store) {
  const button = el('button.win-btn.win-text.exam-button', { type: 'button', id: 'btn-exams', title: '시험 목록을 엽니다', onclick: () => openLibrary(store) });
  const show = () => { button.textContent = `시험 목록 · ${store.state.exam?.name || '새 작업'}`; };
  show();
  store.subscribe((_s, reason) => { if (reason === 'restore' || reason === 'exam') show(); });
  document.querySelector('.window-buttons')?.prepend(button);
}
