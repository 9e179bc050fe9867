// The review of one answer: its crop (zoomable, or the whole page beside
// it), the transcript with the flagged words or why there is none, the
// model's reason and score, the teacher's own score, and earlier results.
import * as grading from './grading.js';
import { resultStatus, isOverridden, studentLabel } from './state.js';
import { el, clear, toast } from './ui.js';
import { cropCanvas } from './crop.js';
import { highlightTranscript, unplacedWrongWords } from './highlight.js';
import { resultKind, isOutdated, restoreEarlier } from './outcomes.js';
import { cropViewer, pageView, notReadBox, historyList } from './answer_view.js';
import { outOfRange, reviewFlags, isConfirmed, canAccept, needsLook } from './review.js';
import { setOverride, confirm, unconfirm, recordRegrade, recordRestore } from './results_actions.js';
import { ensureKeys } from './results_run.js';
import { flagDetail } from './trust_view.js';

export function createDetail(view, detailHost) {
  const S = () => view.store.state;
  let detailToken = 0;
  let renderedResult;
  let lastCrop = { key: null, viewer: null };
  let showPage = false; // the student's whole page beside the transcript

  async function regradeOne(pageId, q) {
    if (!q.region) { toast('이 문항의 답안 영역이 없습니다.', 'error'); return; }
    if (!(await ensureKeys())) return;
    const task = { pageId, questionId: q.id };
    if (grading.start(view.store, [task], { label: '한 답안 다시 채점' }) && S().results[pageId]?.[q.id]) {
      recordRegrade(view.store, [task], `${studentLabel(S(), pageId)} ${q.name} 다시 채점`);
    }
  }

  function render() {
    clear(detailHost);
    detailHost.classList.remove('with-page');
    detailHost.parentElement?.classList.remove('page-open');
    const state = S();
    const selected = view.selected;
    const q = selected && state.questions.find((qq) => qq.id === selected.questionId);
    const page = selected && state.pages.find((p) => String(p.id) === String(selected.pageId));
    if (!q || !page) {
      detailHost.append(el('div.empty-state.small', {}, el('h3', {}, '답안 보기'),
        el('p', {}, '표에서 답안을 고르면 잘린 답안, 판독 내용, 채점 이유가 여기에 나옵니다.'),
        el('p.hint', {}, '화살표: 표 안에서 이동 · 숫자: 점수 입력 · Space: AI 점수 확인 · Enter: 점수 칸 · J / K: 다음 / 이전 답안 · N: 다음 검토 필요 · Ctrl+Z: 되돌리기 · Ctrl+Shift+Z / Ctrl+Y: 다시 실행')));
      return;
    }
    const result = state.results[page.id]?.[q.id];
    const st = resultStatus(result);
    const cells = view.visibleCells();
    const index = cells.findIndex((c) => String(c.pageId) === String(page.id) && c.questionId === q.id);
    const cropHost = el('div.detail-crop-host', {}, el('div.detail-crop', {}, el('span.spinner', { 'aria-hidden': 'true' })));
    const token = ++detailToken;
    renderedResult = result;
    // The same crop is kept across redraws, so the picture does not blink while grading runs.
    const cropKey = JSON.stringify([page.filename, q.region, state.offsets[page.id] || null]);
    const showViewer = (viewer) => clear(cropHost).append(viewer.box, viewer.tools);
    if (!q.region) clear(cropHost).append(el('div.detail-crop', {}, el('span.hint', {}, '답안 영역이 없습니다.')));
    else if (lastCrop.key === cropKey) showViewer(lastCrop.viewer);
    else {
      cropCanvas(page.filename, q.region, state.offsets[page.id]).then((canvas) => {
        if (token !== detailToken) return;
        const viewer = cropViewer(canvas);
        lastCrop = { key: cropKey, viewer };
        showViewer(viewer);
      }).catch((error) => { if (token === detailToken) clear(cropHost).append(el('span.error-text', {}, error.message)); });
    }
    const kind = resultKind(result);
    const regrade = () => regradeOne(page.id, q);

    const overridden = isOverridden(state, page.id, q.id);
    const input = el('input', {
      id: 'override-input', type: 'number', min: 0, max: q.max_score, step: 0.5,
      value: overridden ? String(state.overrides[page.id][q.id]) : '', placeholder: st === 'ok' ? String(result.score) : '점수',
      'aria-label': `교사 점수 (0–${q.max_score}점)`,
    });
    const apply = () => {
      if (input.value.trim() === '') { setOverride(view.store, page.id, q.id, null); return true; }
      const v = Number(input.value);
      if (!Number.isFinite(v) || v < 0 || v > Number(q.max_score)) {
        toast(`점수는 0부터 ${q.max_score}까지 입력하세요.`, 'error');
        input.focus();
        return false;
      }
      setOverride(view.store, page.id, q.id, v);
      return true;
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        if (apply()) { view.step(1); focusScoreInput(); }
      } else if (e.key === 'Escape') {
        e.preventDefault();
        view.focusTable();
      }
    });

    const confirmed = isConfirmed(state, page.id, q.id);
    const flags = reviewFlags(state, page.id, q.id, q);
    const lookNote = flags.length ? el(`p.review-flags${needsLook(state, page.id, q.id, q) ? '' : '.settled'}`, { id: 'detail-flags' },
      needsLook(state, page.id, q.id, q) ? '검토 필요: ' : '검토함: ', flags.map((f) => f.label).join(', ')) : null;
    const confirmRow = el('div.confirm-row', {},
      confirmed
        ? [el('span.badge.badge-confirmed', { id: 'detail-confirmed-badge' }, '✓ 확인함'),
          el('button.btn.small', { type: 'button', onclick: () => unconfirm(view.store, page.id, q.id) }, '확인 취소')]
        : el('button.btn.small', {
          type: 'button', id: 'btn-confirm', disabled: overridden || !canAccept(state, page.id, q.id, q), title: 'AI 점수를 그대로 받아들입니다 (Space)',
          onclick: () => { const before = view.visibleCells(); if (confirm(view.store, page.id, q.id)) view.advance(page.id, q.id, before); },
        }, 'AI 점수 확인 (Space)'));
    const scoreText = st === 'ok' ? `${result.score}점` : (st === 'none' ? '채점 전' : (st === 'failed' ? '미판독' : result.score));
    const unplaced = result && kind !== 'failed' ? unplacedWrongWords(result.ocr_text, result.wrong).filter((w) => w.count > 1) : [];
    const transcriptSection = kind === 'failed'
      ? el('div.detail-section', {}, el('div.section-label', {}, '판독 내용'), notReadBox(result, regrade, grading.isActive()))
      : el('div.detail-section', {},
        el('div.section-label', {}, '판독 내용',
          el('span.legend', {}, el('mark.wrong', {}, '틀린 단어'), ' ', el('mark.wrong-maybe', { dataset: { count: 'N' } }, '되풀이된 말'), ' ', el('mark.doubt', {}, '애매한 단어'))),
        el('p.transcript', { id: 'detail-ocr' }, result ? highlightTranscript(result.ocr_text, result.wrong, result.ambiguous) : '—'),
        unplaced.length ? el('p.hint', { id: 'detail-unplaced' },
          unplaced.map((w) => `"${w.word}"이(가) ${w.count}번 나와 AI가 어느 것을 틀렸다고 했는지 알 수 없습니다.`).join(' ')) : null,
        result && (result.wrong?.length || result.ambiguous?.length) ? el('div.word-chips', {},
          ...(result.wrong || []).map((w) => {
            const many = unplaced.find((u) => u.word === String(w).trim());
            return el(`span.chip.${many ? 'wrong-maybe' : 'wrong'}`, { title: many ? `틀린 단어일 수 있음 (${many.count}곳)` : '틀린 단어' }, many ? `${w} ×${many.count}` : String(w));
          }),
          ...(result.ambiguous || []).map((w) => el('span.chip.doubt', { title: '애매한 단어' }, String(w)))) : null);
    const outdated = isOutdated(result, q);
    const undecided = outOfRange(result, q) && !overridden;
    const history = historyList(state, page.id, q, (index) => {
      const replaced = state.results[page.id]?.[q.id];
      const chosen = state.earlier?.[page.id]?.[q.id]?.[index];
      view.store.update((s) => { restoreEarlier(s, page.id, q.id, index); }, 'result');
      recordRestore(view.store, page.id, q.id, replaced, chosen);
      render();
    });
    const pageButton = el('button.btn.small', { type: 'button', id: 'btn-page-view', 'aria-pressed': String(showPage),
      onclick: () => { showPage = !showPage; render(); } }, showPage ? '쪽 전체 닫기' : '쪽 전체 보기');
    // Parts that do not apply are null; the page's own append would print them.
    detailHost.append(...[
      el('div.detail-head', {},
        el('div', {}, el('h3', { id: 'detail-title' }, `${studentLabel(state, page.id)} · ${q.name}`),
          el('span.hint', {}, `${page.id}쪽 · 배점 ${q.max_score}점${index >= 0 ? ` · ${index + 1} / ${cells.length}` : ''}`)),
        el('div.detail-nav', {},
          el('button.btn.small', { type: 'button', 'aria-label': '이전 답안 (K)', title: '이전 답안 (K)', onclick: () => view.step(-1) }, '◀ 이전'),
          el('button.btn.small', { type: 'button', 'aria-label': '다음 답안 (J)', title: '다음 답안 (J)', onclick: () => view.step(1) }, '다음 ▶'))),
      lookNote,
      cropHost,
      q.region ? el('div.crop-tools', {}, el('span.hint', {}, '학생의 답안지 전체에서 이 영역 보기'), pageButton) : null,
      outdated ? el('p.outdated-note', { id: 'detail-outdated' },
        el('span', {}, '이 결과는 이전 채점 기준으로 채점되었습니다. 문항의 배점·모범 답안·채점 기준이 그 뒤에 바뀌었습니다.'),
        el('button.btn.small', { type: 'button', disabled: grading.isActive(), onclick: regrade }, '새 기준으로 다시 채점')) : null,
      undecided ? el('p.undecided-note', { id: 'detail-undecided' },
        `AI 점수 ${result.score}점은 배점 ${q.max_score}점 범위 밖이라 미확정입니다. 합계·통계·엑셀·인쇄에 넣지 않으니 교사 점수를 입력하세요.`) : null,
      transcriptSection,
      flagDetail(state, page.id, q),
      el('div.detail-section', {},
        el('div.section-label', {}, st === 'ok' || st === 'none' ? '채점 이유' : (st === 'failed' ? '서버가 남긴 사유' : '보류·오류 사유')),
        el('p.reason', { id: 'detail-reason' }, result?.reason || '—')),
      el('div.detail-section.score-box', {},
        el('div.score-ai', {}, el('span.section-label', {}, 'AI 점수'), el(`span.score-value.st-${st}`, { id: 'detail-ai-score' }, scoreText),
          outOfRange(result, q) ? el('span.error-text', {}, `배점(${q.max_score}점) 범위 밖`) : null),
        el('div.score-teacher', {},
          el('label.section-label', { for: 'override-input' }, '교사 점수'),
          el('div.inline-form', {}, input,
            el('button.btn.small.primary', { type: 'button', id: 'btn-override', onclick: () => { if (apply()) render(); } }, '적용'),
            overridden ? el('button.btn.small', { type: 'button', onclick: () => { setOverride(view.store, page.id, q.id, null); render(); } }, 'AI 점수로 되돌리기') : null),
          overridden ? el('span.badge.badge-override', { id: 'detail-override-badge' }, `교사 수정: ${state.overrides[page.id][q.id]}점`) : null)),
      confirmRow,
      history,
      el('div.detail-foot', {},
        el('button.btn.small', { type: 'button', id: 'btn-regrade-one', disabled: grading.isActive(), onclick: regrade }, '이 답안 다시 채점')),
    ].filter(Boolean));
    if (showPage && q.region) {
      detailHost.classList.add('with-page');
      detailHost.parentElement?.classList.add('page-open');
      detailHost.append(pageView(page.filename, q.region, state.offsets[page.id]));
    }
  }

  function focusScoreInput() { detailHost.querySelector('#override-input')?.focus(); }

  return {
    render,
    focusScoreInput,
    // Whether the open answer's result is no longer the one shown.
    isStale: () => {
      const sel = view.selected;
      return (sel && S().results[sel.pageId]?.[sel.questionId]) !== renderedResult;
    },
    hasFocus: () => detailHost.contains(document.activeElement),
  };
}
