// The run controls of "채점 결과": starting a run (all, one question, or the
// failed answers again), and the progress line with pause and cancel.
import * as api from './api.js';
import * as grading from './grading.js';
import { resultStatus } from './state.js';
import { createTally } from './review.js';
import { recordRegrade } from './results_actions.js';
import { el, clear, dialog, toast } from './ui.js';
import { isOutdated } from './outcomes.js';
import { durationText, clockText } from './pace.js';
import { doubleOption, confirmDoubleRun } from './trust_view.js';
import { gradesTwice } from './trust.js';

// "36개 답안 · 예상 약 2분 (14:05쯤 끝남) · 분당 최대 30개"; `twice`: how many of
// them are graded twice (이중 채점), each a second request.
function estimateText(count, twice = 0) {
  const e = grading.estimate(count + twice);
  const limit = e.capacity ? ` · 분당 최대 ${e.capacity}개 (키 수 × 키당 분당 요청 수)` : '';
  const double = twice ? ` · 이중 채점 ${twice}개 (요청 ${count + twice}회)` : '';
  return `${count}개 답안 · 예상 ${durationText(e.end - e.now)} (${clockText(e.end)}쯤 끝남)${double}${limit}`;
}

// How many of `tasks` the 이중 채점 switch would grade twice.
const twiceOf = (doubleOpt, tasks) => {
  const chosen = doubleOpt?.choice() ?? false;
  return chosen ? tasks.filter((t) => gradesTwice(chosen, t.questionId)).length : 0;
};

// Whether the settings hold a key; otherwise offers the way to the settings tab.
export async function ensureKeys() {
  let config = api.cachedConfig();
  if (!config) {
    try { config = await api.getConfig(); } catch (error) { toast(error.message, 'error'); return false; }
  }
  if ((config.api_keys || []).some((k) => String(k || '').trim())) return true;
  const go = await dialog({
    title: 'API 키 필요', message: '채점하려면 Gemini API 키가 필요합니다. 설정 탭에서 키를 등록하세요.',
    buttons: [{ label: '닫기', value: false, cancel: true }, { label: '설정으로 이동', value: true, primary: true }],
  });
  if (go) document.dispatchEvent(new CustomEvent('quillfen:show-tab', { detail: 'settings' }));
  return false;
}

function gradable(questions) {
  const missing = questions.filter((q) => !q.region);
  if (missing.length) toast(`답안 영역이 없는 문항은 건너뜁니다: ${missing.map((q) => q.name).join(', ')}`, 'error');
  return questions.filter((q) => q.region);
}

// `showLook` opens the list of answers that need a look.
export function createRunControls(store, controlsHost, progressHost, { showLook = () => {} } = {}) {
  const S = () => store.state;
  let chosenQuestionId = null; // of "이 문항만 채점"
  let doubleOpt = null; // the "이중 채점" switch

  const questionById = (id) => S().questions.find((q) => q.id === id);

  async function startRun(questions, { onlyFailed = false, onlyOutdated = false } = {}) {
    if (grading.isActive()) return;
    if (!S().pages.length) { toast('먼저 "답안 영역" 탭에서 답안지 PDF를 올리세요.', 'error'); return; }
    if (!S().questions.length) { toast('먼저 "채점 기준" 탭에서 문항을 추가하세요.', 'error'); return; }
    const qs = gradable(questions);
    if (!qs.length) return;
    let tasks = [];
    // Page by page, so each page image is decoded once for all its questions.
    for (const page of S().pages) for (const q of qs) tasks.push({ pageId: page.id, questionId: q.id });
    const statusOf = (t) => resultStatus(S().results[t.pageId]?.[t.questionId]);
    let label = questions.length === 1 ? `${questions[0].name} 채점` : '전체 채점';
    if (onlyFailed) {
      tasks = tasks.filter((t) => ['hold', 'failed', 'error'].includes(statusOf(t)));
      if (!tasks.length) { toast('다시 채점할 보류·미판독·오류 답안이 없습니다.'); return; }
      label = '보류·미판독·오류 다시 채점';
    } else if (onlyOutdated) {
      tasks = tasks.filter((t) => isOutdated(S().results[t.pageId]?.[t.questionId], questionById(t.questionId)));
      if (!tasks.length) { toast('이전 채점 기준으로 채점된 답안이 없습니다.'); return; }
      label = '이전 기준 답안 다시 채점';
    } else {
      const graded = tasks.filter((t) => statusOf(t) !== 'none').length;
      if (graded) {
        const restTasks = tasks.filter((t) => statusOf(t) === 'none');
        const rest = restTasks.length;
        const choice = await dialog({
          title: '채점 범위',
          message: `이미 채점된 답안이 ${graded}개 있습니다.`,
          body: el('div', {},
            el('p.modal-note', {}, '교사가 수정한 점수는 다시 채점해도 그대로 유지됩니다. 다시 채점이 실패해도 이전 점수는 남습니다.'),
            el('p.modal-note', { id: 'estimate-all' }, `모두 다시 채점: ${estimateText(tasks.length, twiceOf(doubleOpt, tasks))}`),
            rest ? el('p.modal-note', { id: 'estimate-rest' }, `채점 안 된 답안만: ${estimateText(rest, twiceOf(doubleOpt, restTasks))}`) : null),
          buttons: [
            { label: '취소', value: null, cancel: true },
            { label: '모두 다시 채점', value: 'all' },
            { label: '채점 안 된 답안만', value: 'rest', primary: true },
          ],
        });
        if (!choice) return;
        if (choice === 'rest') tasks = tasks.filter((t) => statusOf(t) === 'none');
        if (!tasks.length) { toast('채점할 답안이 없습니다. 모두 채점되었습니다.'); return; }
      }
    }
    if (!(await ensureKeys())) return;
    // 이중 채점 may be on for some questions only: those answers are sent twice.
    const chosen = doubleOpt?.choice() ?? false;
    const twice = tasks.filter((t) => gradesTwice(chosen, t.questionId)).length;
    const double = twice ? chosen : false;
    if (twice && !(await confirmDoubleRun(tasks.length, twice))) return;
    const regraded = tasks.filter((t) => statusOf(t) !== 'none');
    toast(`${twice ? '이중 채점' : '채점'}을 시작합니다: ${estimateText(tasks.length, twice)}`);
    if (grading.start(store, tasks, { label: twice ? `${label} (이중)` : label, double }) && regraded.length) recordRegrade(store, regraded, `답안 ${regraded.length}개 다시 채점`);
  }

  function countOutdated() {
    let n = 0;
    for (const page of S().pages) for (const q of S().questions) if (isOutdated(S().results[page.id]?.[q.id], q)) n += 1;
    return n;
  }

  function renderControls() {
    clear(controlsHost);
    const running = grading.isActive();
    const qSelect = el('select', { id: 'grade-question', 'aria-label': '채점할 문항', disabled: running, onchange: (e) => { chosenQuestionId = e.target.value; } },
      ...S().questions.map((q) => el('option', { value: q.id, selected: q.id === chosenQuestionId }, q.name)));
    controlsHost.append(
      el('button.btn.primary', { type: 'button', id: 'btn-grade-all', disabled: running, onclick: () => startRun(S().questions) }, '전체 채점'),
      el('div.inline-form', {}, qSelect,
        el('button.btn', { type: 'button', disabled: running || !S().questions.length, onclick: () => {
          const q = S().questions.find((qq) => qq.id === qSelect.value);
          if (q) startRun([q]);
        } }, '이 문항만 채점')),
      el('button.btn', { type: 'button', id: 'btn-grade-failed', disabled: running, onclick: () => startRun(S().questions, { onlyFailed: true }) }, '보류·미판독·오류 다시 채점'));
    // One action for every answer graded under a rubric that has changed since.
    const outdated = countOutdated();
    if (outdated) {
      controlsHost.append(el('button.btn', { type: 'button', id: 'btn-grade-outdated', disabled: running, onclick: () => startRun(S().questions, { onlyOutdated: true }) },
        `이전 기준 답안 다시 채점 (${outdated})`));
    }
    const answers = S().pages.length * S().questions.filter((q) => q.region).length;
    if (!running && answers) {
      const all = [];
      for (const page of S().pages) for (const q of S().questions) if (q.region) all.push({ pageId: page.id, questionId: q.id });
      controlsHost.append(el('span.run-note', { id: 'run-estimate' }, `전체 채점: ${estimateText(answers, twiceOf(doubleOpt, all))}`));
    }
    doubleOpt = doubleOption(store, () => answers);
    doubleOpt.node.querySelector('#opt-double').disabled = running;
    doubleOpt.refresh();
    controlsHost.append(doubleOpt.node);
  }

  // Holds and errors the teacher has not yet given a score, and what needs her look.
  const summary = createTally(store);

  // Built once and changed in place: a button rebuilt under the pointer
  // between press and release would swallow the click.
  const fill = el('div.progress-fill');
  const bar = el('div.progress.grade-progress', { role: 'progressbar', 'aria-valuemin': 0, 'aria-label': '채점 진행' }, fill);
  const stateLabel = el('b');
  const doneText = el('span');
  const holdText = el('span.count-hold', { title: 'AI가 스스로 점수를 정하지 않은 답안' });
  const failedText = el('span.count-failed', { title: '채점 서비스가 응답하지 않아 읽지 못한 답안' });
  const errorText = el('span.count-error');
  const keptText = el('span.count-kept', { title: '실패한 다시 채점은 이전 점수를 바꾸지 않았습니다' });
  const noteText = el('span.run-note');
  const lookText = el('button.count-look.link-button', { type: 'button', id: 'look-count', title: '검토가 필요한 답안만 봅니다', onclick: () => showLook() });
  const text = el('span.progress-text', { id: 'grade-progress-text' },
    stateLabel, doneText, el('span.sep', {}, '·'), holdText, el('span.sep', {}, '·'), failedText, el('span.sep', {}, '·'), errorText, keptText);
  let pauseHandler = () => {};
  const pauseButton = el('button.btn.small', { type: 'button', id: 'btn-pause', onclick: () => pauseHandler() });
  const cancelButton = el('button.btn.small.danger-outline', { type: 'button', id: 'btn-cancel', onclick: () => grading.cancel() }, '취소');
  progressHost.append(bar, text, pauseButton, cancelButton, noteText, el('span.toolbar-spacer'), lookText);

  const setText = (node, value) => { if (node.textContent !== value) node.textContent = value; };

  function renderProgress(st = grading.status()) {
    const counts = summary();
    const running = !!st.total;
    bar.hidden = !running;
    pauseButton.hidden = !st.active;
    cancelButton.hidden = !st.active;
    text.classList.toggle('progress-summary', !running);
    if (running) {
      fill.style.width = `${(st.done / st.total) * 100}%`;
      bar.setAttribute('aria-valuemax', st.total);
      bar.setAttribute('aria-valuenow', st.done);
      setText(stateLabel, st.active ? (st.paused ? '일시정지됨' : '채점 중') : (st.cancelled ? '취소됨' : '완료'));
      setText(doneText, ` ${st.done} / ${st.total}`);
    } else {
      setText(stateLabel, '');
      setText(doneText, `채점 ${counts.graded} / ${counts.total}`);
    }
    // The model's own holds, answers the service never read, and real errors, each apart.
    setText(holdText, `보류 ${counts.hold}`);
    setText(failedText, `미판독 ${counts.failed}`);
    setText(errorText, `오류 ${counts.error}`);
    setText(keptText, running && st.kept ? ` · 이전 결과 유지 ${st.kept}` : '');
    const note = st.active ? runNote(st) : { text: '', waiting: false };
    setText(noteText, note.text);
    noteText.id = note.waiting ? 'run-wait' : 'run-eta';
    noteText.classList.toggle('waiting', note.waiting);
    setText(pauseButton, st.paused ? '계속' : '일시정지');
    pauseHandler = st.paused ? grading.resume : grading.pause;
    const settled = counts.graded > 0 && counts.look === 0;
    // Before any answer is graded there is nothing to have looked at.
    setText(lookText, !counts.graded ? '아직 채점한 답안이 없습니다' : (settled ? '검토 필요 0 · 모두 확인했습니다' : `검토 필요 ${counts.look}`));
    lookText.classList.toggle('settled', settled);
  }

  return { renderControls, renderProgress };
}

// While a run is under way: that it waits for the keys' limit and how long, and when it should end.
function runNote(st) {
  if (st.paused || !st.end) return { text: '', waiting: false };
  const end = `예상 종료 ${clockText(st.end)} (${durationText(st.end - st.now)} 남음)`;
  if (!st.waitUntil) return { text: end, waiting: false };
  const limit = st.capacity ? `분당 ${st.capacity}개` : '분당';
  return {
    text: `키 한도 대기 중 · ${limit} 한도에 닿아 ${durationText(st.waitUntil - st.now)} 뒤 다음 답안 · ${end}`,
    waiting: true,
  };
}
