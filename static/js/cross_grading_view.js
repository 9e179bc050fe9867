// The "교차 채점" panel: a colleague's exam file taken in beside the
// teacher's grading, the agreement per question, and every differing answer
// side by side for her to settle. Each decision is one step of the undo history.
import { cropImage } from './crop.js';
import { roundHalfEven } from './scoring.js';
import { studentLabel, finalScore } from './state.js';
import { el, clear, toast, confirmDialog } from './ui.js';
import { postExamFile, chooseFile } from './exam_files.js';
import { colleagueRecord, crossFigures, differences, decide, scoreBasis, BASIS_LABEL } from './cross_grading.js';

export const chooseColleagueFile = () => chooseFile();

const pct = (v) => (v === null ? '—' : `${roundHalfEven(v, 1)}%`);
const points = (v) => (v === null ? '—' : `${roundHalfEven(v, 2)}점`);
const scoreText = (v) => (typeof v === 'number' ? `${v}점` : '—');

// Takes a colleague's exam file in (checked whole by the server, kept
// nowhere but in her session's comparison) and opens the panel. Without a
// file, opens the panel on the comparison already there.
export async function openCrossGrading(store, file = null) {
  if (file) {
    let document;
    try {
      document = await postExamFile('/api/exams/colleague', file);
    } catch (error) {
      toast(`동료의 시험 파일을 읽지 못했습니다: ${error.message}`, 'error');
      return false;
    }
    let record;
    try {
      record = colleagueRecord(store.state, document.session, { name: document.name || '동료', examId: document.id || '' });
    } catch (error) {
      toast(error.message, 'error');
      return false;
    }
    if (store.state.cross) {
      const ok = await confirmDialog('이미 비교 중인 동료의 채점이 있습니다. 새 파일로 바꾸시겠습니까? 이미 정한 점수는 그대로 남습니다.', { ok: '바꾸기' });
      if (!ok) return false;
    }
    const { matched, ...cross } = record;
    store.change(`교차 채점: ${cross.colleague.name}`, 'cross', (tx) => tx.set(['cross'], cross));
    toast(`동료의 채점을 가져왔습니다: 문항 ${matched.questions}/${matched.of_questions}개, 답안지 ${matched.pages}/${matched.of_pages}쪽이 맞습니다.`);
  }
  if (!store.state.cross) return false;
  showPanel(store);
  return true;
}

let panel = null;

function showPanel(store) {
  panel?.remove();
  const body = el('div.cross-body');
  const close = () => { panel?.remove(); panel = null; unsubscribe(); document.removeEventListener('keydown', onKey, true); };
  const onKey = (e) => { if (e.key === 'Escape' && !document.querySelector('.modal-backdrop:not(.cross-backdrop)')) { e.preventDefault(); close(); } };
  const render = () => {
    const scroll = body.scrollTop;
    clear(body);
    const s = store.state;
    if (!s.cross) { close(); return; }
    const colleague = s.cross.colleague;
    body.append(el('p.hint', {}, `동료: ${colleague.name} · 가져온 때 ${new Date(colleague.at).toLocaleString('ko-KR')}. 두 교사의 점수는 서로 따로 매긴 점수로 비교합니다 (정한 뒤에도 처음 점수로).`),
      figuresTable(s), el('h3.cross-h', {}, '점수가 다른 답안'));
    const list = differences(s);
    if (!list.length) body.append(el('p.hint', { id: 'cross-none' }, '두 교사의 점수가 다른 답안이 없습니다.'));
    for (const item of list) body.append(differenceCard(store, item));
    body.scrollTop = scroll;
  };
  const unsubscribe = store.subscribe((_s, reason) => { if (reason !== 'transient') render(); });
  panel = el('div.modal-backdrop.cross-backdrop', {},
    el('div.modal.modal-wide.cross-panel', { id: 'cross-panel', role: 'dialog', 'aria-modal': 'true', 'aria-label': '교차 채점' },
      el('div.exam-head', {}, el('h2.modal-title', {}, '교차 채점'),
        el('button.btn.small', { type: 'button', id: 'btn-cross-close', onclick: close }, '닫기')),
      body));
  document.body.append(panel);
  document.addEventListener('keydown', onKey, true);
  render();
}

function figuresTable(state) {
  return el('table.trust-table.cross-table', { id: 'cross-figures', 'aria-label': '교사 간 일치' },
    el('thead', {}, el('tr', {}, ...['문항', '비교한 답안', '정확 일치', '±1점 이내', '평균 차이', '다른 답안', '정함'].map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, ...state.questions.map((q) => {
      const f = crossFigures(state, q.id);
      return el('tr', { dataset: { questionId: q.id } }, el('th', { scope: 'row' }, q.name),
        el('td', { dataset: { fact: 'n' } }, `${f.n}개`),
        el('td', { dataset: { fact: 'exact' } }, pct(f.exact)),
        el('td', { dataset: { fact: 'within1' } }, pct(f.within1)),
        el('td', { dataset: { fact: 'mad' } }, points(f.meanAbsDiff)),
        el('td', { dataset: { fact: 'differing' } }, `${f.differing}개`),
        el('td', { dataset: { fact: 'decided' } }, `${f.decided}/${f.differing}`));
    })));
}

function differenceCard(store, item) {
  const s = store.state;
  const q = s.questions.find((x) => x.id === item.questionId);
  const page = s.pages.find((p) => String(p.id) === String(item.pageId));
  const result = s.results[item.pageId]?.[q.id];
  const colleague = s.cross.colleague;
  const crop = el('div.cross-crop', {}, el('span.hint', {}, '답안 불러오는 중…'));
  if (page && q.region) {
    cropImage(page.filename, q.region, s.offsets[item.pageId], { maxWidth: 520, type: 'image/jpeg', quality: 0.85 })
      .then((blob) => { clear(crop).append(el('img', { src: URL.createObjectURL(blob), alt: '잘린 답안' })); })
      .catch(() => { clear(crop).append(el('span.hint', {}, '답안 이미지를 만들 수 없습니다 (답안지 이미지 없음).')); });
  }
  const theirBasis = colleague.basis?.[item.pageId]?.[q.id] || 'model';
  const side = (title, score, basis, reason, id) => el(`div.cross-side.${id}`, {},
    el('div.section-label', {}, title, ' ', el('b.cross-score', {}, scoreText(score))),
    el('p.hint', {}, BASIS_LABEL[basis]), reason ? el('p.reason', {}, `AI 이유: ${reason}`) : null);
  const decision = item.decision;
  const input = el('input.cross-new', { type: 'number', min: 0, max: q.max_score, step: 'any', 'aria-label': '새 점수', value: decision?.choice === 'new' ? decision.score : '' });
  const note = el('input.cross-note', { type: 'text', placeholder: '메모 (선택)', 'aria-label': '결정 메모', value: decision?.note || '' });
  const label = `${studentLabel(s, item.pageId)} ${q.name}`;
  const settle = (choice) => {
    let score;
    if (choice === 'new') {
      score = Number(input.value);
      if (input.value === '' || !Number.isFinite(score) || score < 0 || score > q.max_score) { toast(`0점부터 ${q.max_score}점 사이의 점수를 넣으세요.`, 'error'); return; }
    }
    store.change(`${label} 교차 채점 결정`, 'override', (tx, state) => decide(state, tx, item.pageId, q.id, choice, { score, note: note.value }));
  };
  return el(`div.cross-card${decision ? '.decided' : ''}`, { dataset: { pageId: item.pageId, questionId: q.id } },
    el('div.cross-title', {}, el('b', {}, label), decision ? el('span.badge.badge-info.cross-decided', {}, `정함: ${scoreText(decision.score)}`) : null),
    el('div.cross-row', {}, crop,
      side('내 점수', item.mine, decision?.basis || scoreBasis(s, item.pageId, q.id), result?.reason, 'cross-mine'),
      side(`${colleague.name} 점수`, item.theirs, theirBasis, colleague.reasons?.[item.pageId]?.[q.id], 'cross-theirs')),
    el('div.cross-model.hint', {}, `AI 점수 ${scoreText(result?.score)} · 지금 반영된 점수 ${scoreText(finalScore(s, item.pageId, q.id))}`),
    el('div.cross-actions', {},
      el('button.btn.small', { type: 'button', dataset: { choice: 'mine' }, onclick: () => settle('mine') }, '내 점수로'),
      el('button.btn.small', { type: 'button', dataset: { choice: 'theirs' }, onclick: () => settle('theirs') }, '동료 점수로'),
      input, el('button.btn.small', { type: 'button', dataset: { choice: 'new' }, onclick: () => settle('new') }, '새 점수로'), note));
}
