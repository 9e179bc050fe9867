// The main page: window chrome, the tab bar, the restore question at start,
// the autosave and the close confirmation.
import { bridge, openGuide } from './bridge.js';
import * as api from './api.js';
import * as autosave from './autosave.js';
import * as grading from './grading.js';
import { store, emptyState, normalizeState, hasWork } from './state.js';
import { el, dialog, toast } from './ui.js';
import { offerResume, mountResumeBanner } from './run_resume.js';
import { watchGroups } from './answer_groups.js';
import { workCounts } from './review.js';
import { mountExamButton, keepEarlierWork, saveOpen } from './exam_library.js';

const TABS = [
  { id: 'criteria', label: '채점 기준', module: './tab1_criteria.js' },
  { id: 'crop', label: '답안 영역', module: './tab2_crop.js' },
  { id: 'results', label: '채점 결과', module: './tab3_results.js' },
  { id: 'groups', label: '답안 묶음', module: './answer_groups_view.js' },
  { id: 'stats', label: '통계·출력', module: './tab4_stats.js' },
  { id: 'settings', label: '설정', module: './tab5_settings.js' },
];

function setupChrome() {
  const ref = document.getElementById('btn-ref');
  const min = document.getElementById('btn-min');
  const max = document.getElementById('btn-max');
  const close = document.getElementById('btn-close');
  const guard = (fn) => async () => {
    try { await fn(); } catch (error) { toast(`창을 제어하지 못했습니다: ${error.message || error}`, 'error'); }
  };
  ref.addEventListener('click', guard(() => openGuide()));
  max.addEventListener('click', guard(() => bridge.toggle_maximize()));
  // The icon tells which way the next press goes. The twin reports the flag;
  // the desktop bridge reports nothing, and its flag flips with every toggle.
  let maximized = false;
  document.addEventListener('quillfen:maximize-toggled', (event) => {
    const reply = event.detail;
    maximized = reply && typeof reply.maximized === 'boolean' ? reply.maximized : !maximized;
    max.textContent = maximized ? '❐' : '□';
    max.setAttribute('aria-label', maximized ? '이전 크기로' : '최대화');
    max.title = max.getAttribute('aria-label');
  });
  min.addEventListener('click', guard(() => bridge.minimize()));
  close.addEventListener('click', () => window.openExitModal());
  // A plain browser tab can be neither minimised nor resized by the page.
  min.hidden = true;
  Promise.resolve(bridge.ready).then((ok) => { min.hidden = !(ok ?? bridge.available); }).catch(() => {});

  const status = document.getElementById('save-status');
  let last = '';
  autosave.onStatus((state, detail) => {
    status.className = `save-status save-${state}`;
    status.textContent = {
      pending: '저장 대기', saving: '저장 중…', saved: '자동 저장됨', error: '자동 저장 실패',
    }[state] || '';
    // Once per failure streak, not once per attempt.
    if (state === 'error' && last !== 'error') toast(`${detail} 디스크 공간과 프로그램 폴더의 쓰기 권한을 확인하세요.`, 'error');
    if (state !== 'pending' && state !== 'saving') last = state;
  });
}

let exitOpen = false;
// Called by the desktop window when the teacher tries to close it.
window.openExitModal = async function openExitModal() {
  if (exitOpen) return;
  exitOpen = true;
  try {
    const ok = await dialog({
      title: '프로그램 종료',
      message: '종료하시겠습니까?',
      body: el('p.modal-note', {}, grading.isActive()
        ? '진행 중인 채점은 멈춥니다. 지금까지 채점된 답안은 저장되어 다음 실행 때 복원할 수 있습니다.'
        : '작업 내용은 자동 저장되어 다음 실행 때 복원할 수 있습니다.'),
      buttons: [{ label: '취소', value: false, cancel: true }, { label: '종료', value: true, primary: true }],
    });
    if (!ok) return;
    grading.cancel();
    try { await autosave.flush(); } catch { /* closing anyway; the last save stands */ }
    try { await saveOpen(store); } catch { /* the autosave holds it for the next start */ }
    await bridge.exit_app();
  } finally {
    exitOpen = false;
  }
};

function buildTabs() {
  const bar = document.getElementById('tabbar');
  const panels = document.getElementById('panels');
  const buttons = [];
  const show = (index, focus = false) => {
    buttons.forEach((b, i) => {
      const on = i === index;
      b.setAttribute('aria-selected', String(on));
      b.tabIndex = on ? 0 : -1;
      document.getElementById(`panel-${TABS[i].id}`).hidden = !on;
    });
    if (focus) buttons[index].focus();
    document.dispatchEvent(new CustomEvent('quillfen:tab', { detail: TABS[index].id }));
  };
  TABS.forEach((tab, index) => {
    const button = el('button.tab', {
      type: 'button', role: 'tab', id: `tab-${tab.id}`, 'aria-controls': `panel-${tab.id}`,
      onclick: () => show(index),
    }, el('span.tab-step', { 'aria-hidden': 'true' }, String(index + 1)), el('span.tab-label', {}, tab.label));
    button.addEventListener('keydown', (event) => {
      const delta = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
      if (delta) { event.preventDefault(); show((index + delta + TABS.length) % TABS.length, true); }
    });
    buttons.push(button);
    bar.append(button);
    panels.append(el('section.panel', { id: `panel-${tab.id}`, role: 'tabpanel', 'aria-labelledby': `tab-${tab.id}`, hidden: true }));
  });
  // Other modules switch tabs by id (e.g. "채점하러 가기").
  document.addEventListener('quillfen:show-tab', (e) => {
    const index = TABS.findIndex((t) => t.id === e.detail);
    if (index >= 0) show(index);
  });
  show(0);
}

async function mountTabs() {
  for (const tab of TABS) {
    const panel = document.getElementById(`panel-${tab.id}`);
    try {
      const mod = await import(tab.module);
      if (typeof mod.mount === 'function') mod.mount(panel, store);
      else panel.append(el('p.placeholder', {}, '준비 중입니다.'));
    } catch (error) {
      console.error(error);
      panel.append(el('p.placeholder', {}, `이 화면을 불러오지 못했습니다: ${error.message}`));
    }
  }
}

async function offerRestore() {
  let saved = null;
  try { saved = await api.getAutosave(); } catch (error) {
    toast(`이전 작업을 읽지 못했습니다: ${error.message}`, 'error');
    return;
  }
  if (!hasWork(saved)) {
    // An exam just begun is still the open exam, with nothing to ask about.
    if (saved?.exam?.id) store.replace(normalizeState(saved), 'restore');
    return;
  }
  const work = workCounts(saved);
  const choice = await dialog({
    title: '이전 작업',
    message: '이전 작업을 복원하시겠습니까?',
    body: el('div', {},
      el('p.modal-note', { id: 'restore-summary' }, `저장된 작업: ${saved.exam?.name ? `"${saved.exam.name}" · ` : ''}문항 ${work.questions}개, 답안지 ${work.pages}쪽`
        + ` · 채점 결과 ${work.graded}개, 교사 점수 ${work.scores}개, 확인 ${work.confirmations}개`),
      el('p.modal-note', {}, '"새로 시작"을 누르면 이 작업은 시험 목록에 보관됩니다.')),
    buttons: [{ label: '새로 시작', value: 'new', cancel: false }, { label: '복원', value: 'restore', primary: true }],
  });
  if (choice === 'restore') {
    store.replace(normalizeState(saved), 'restore');
  } else if (choice === 'new') {
    // The earlier work is kept as an exam of the library before anything is cleared.
    try {
      await keepEarlierWork(saved);
    } catch (error) {
      toast(`이전 작업을 시험 목록에 보관하지 못해 그대로 열었습니다: ${error.message}`, 'error');
      store.replace(normalizeState(saved), 'restore');
      return;
    }
    try { await api.clearAutosave(); } catch (error) { toast(error.message, 'error'); }
    store.replace(emptyState(), 'restore');
  } else {
    // Escape: keep the stored session untouched but do not write over it.
    store.replace(normalizeState(saved), 'restore');
  }
}

async function start() {
  // Before any tab listens: the answer groups' checks must be current when they redraw.
  watchGroups(store);
  setupChrome();
  buildTabs();
  await mountTabs();
  mountResumeBanner(document.getElementById('panel-results'), store);
  mountExamButton(store);
  await autosave.recover();
  await offerRestore();
  autosave.start(store);
  await offerResume(store);
}

start();
