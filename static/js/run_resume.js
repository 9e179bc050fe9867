// A grading run that a reload or a crash cut short: its unfinished answers
// are in the saved state; after a restore the teacher is offered to continue
// it, and the results tab keeps a notice until it is continued or dropped.
import * as api from './api.js';
import * as grading from './grading.js';
import { el, clear, dialog, toast } from './ui.js';

async function hasKeys() {
  let config = api.cachedConfig();
  if (!config) {
    try { config = await api.getConfig(); } catch { return true; } // the run itself will say what is wrong
  }
  return (config.api_keys || []).some((k) => String(k || '').trim());
}

export async function continueRun(store) {
  // Answers the server still held are collected first: none is paid for twice.
  await grading.leftoverCollected();
  const left = grading.unfinished(store.state);
  if (!left) return false;
  if (!(await hasKeys())) {
    toast('이어서 채점하려면 "설정" 탭에서 API 키를 등록하세요.', 'error');
    return false;
  }
  document.dispatchEvent(new CustomEvent('quillfen:show-tab', { detail: 'results' }));
  return grading.start(store, left.tasks, { label: left.label, double: left.double });
}

function describe(left) {
  return `"${left.label}"이(가) 끝나지 않았습니다: ${left.total}개 중 ${left.tasks.length}개 답안이 아직 채점되지 않았습니다.`;
}

// Asked once, right after a restore.
export async function offerResume(store) {
  // Results the server kept for the page land first, so the offer counts only what is really left.
  await grading.collectLeftover(store);
  const left = grading.unfinished(store.state);
  if (!left) return;
  const choice = await dialog({
    title: '중단된 채점',
    message: describe(left),
    body: el('p.modal-note', {}, '이어서 채점하면 남은 답안만 채점합니다. 이미 채점된 답안은 그대로입니다.'),
    buttons: [
      { label: '나중에', value: 'later', cancel: true },
      { label: '버리기', value: 'drop' },
      { label: '이어서 채점', value: 'continue', primary: true },
    ],
  });
  if (choice === 'continue') await continueRun(store);
  else if (choice === 'drop') grading.forgetUnfinished(store);
}

// The notice at the top of the results tab.
export function mountResumeBanner(panel, store) {
  const banner = el('div.resume-banner', { id: 'resume-banner', role: 'status', hidden: true });
  panel.prepend(banner);
  const render = () => {
    const left = grading.unfinished(store.state);
    banner.hidden = !left;
    clear(banner);
    if (!left) return;
    banner.append(
      el('span.grow', {}, describe(left)),
      el('button.btn.small.primary', { type: 'button', id: 'btn-resume-run', onclick: () => continueRun(store) }, '이어서 채점'),
      el('button.btn.small', { type: 'button', onclick: () => grading.forgetUnfinished(store) }, '버리기'));
  };
  store.subscribe((_s, reason) => { if (reason === 'restore' || reason === 'run' || reason === 'pages' || reason === 'questions') render(); });
  grading.onChange(render);
  render();
}
