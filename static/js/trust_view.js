// What the trust checks show in the results and statistics tabs: the flag
// marks and their legend, the flag filters, the two gradings of a double run
// side by side, the double-run option with its cost, and per question the
// last sample check and the run-to-run agreement.
import * as grading from './grading.js';
import { durationText } from './pace.js';
import { roundHalfEven } from './scoring.js';
import { el, dialog } from './ui.js';
import { FLAG_INFO, resultFlags, answerFlags, diffSegments, trustOptions } from './trust.js';

function setOption(store, name, value) {
  store.update((s) => { s.trust_options = { ...trustOptions(s), [name]: value }; }, 'trust-options');
}

// The marks with their meaning; the two guards can be switched off here.
export function flagLegend(store) {
  const item = (kind) => {
    const info = FLAG_INFO[kind];
    const mark = el('span.flag-mark', { 'aria-hidden': 'true' }, info.mark);
    if (kind === 'mismatch') return el('span.flag-legend-item', { title: '이중 채점에서 두 결과가 다른 답안' }, mark, ` ${info.label}`);
    const box = el('input', { type: 'checkbox', id: `opt-flag-${kind}`, checked: trustOptions(store.state)[kind] });
    box.addEventListener('change', () => setOption(store, kind, box.checked));
    store.subscribe((_s, reason) => { if (reason === 'restore') box.checked = trustOptions(store.state)[kind]; });
    return el('label.flag-legend-item', { title: `${info.label} 표시 켜기/끄기` }, box, mark, ` ${info.label}`);
  };
  return el('div.flag-legend', { id: 'flag-legend', 'aria-label': '표시 설명' }, ...Object.keys(FLAG_INFO).map(item));
}

function diffLine(segments, id) {
  return el('p.transcript.run-transcript', { id }, ...segments.map((s) => (s.diff ? el('mark.run-diff', {}, s.text) : s.text)));
}

const scoreText = (s) => (typeof s === 'number' ? `${s}점` : String(s ?? '—'));

// The detail pane's part: every trust flag with its reason (settled ones
// shown as such) and both gradings of a double run side by side.
export function flagDetail(state, pageId, q) {
  const result = state.results[pageId]?.[q.id];
  if (!result) return null;
  const all = resultFlags(result, trustOptions(state));
  const open = new Set(answerFlags(state, pageId, q.id).map((f) => f.kind));
  const parts = [];
  if (all.length) {
    parts.push(el('ul.flag-list', { id: 'detail-trust-flags' },
      ...all.map((f) => el(`li.flag-item.flag-${f.kind}${open.has(f.kind) ? '' : '.settled'}`, { dataset: { kind: f.kind } },
        el('span.flag-mark', { 'aria-hidden': 'true' }, FLAG_INFO[f.kind].mark), el('b', {}, f.label), ` ${f.detail}`,
        open.has(f.kind) ? null : el('span.hint', {}, ' (확인됨)')))));
  }
  if (result.second) {
    const { left, right } = diffSegments(result.ocr_text, result.second.ocr_text);
    parts.push(el('div.run-compare', { id: 'detail-runs' },
      el('div.run-col', {}, el('div.section-label', {}, '1차 채점 ', el('b.run-score', {}, scoreText(result.score))),
        diffLine(left, 'detail-run1-ocr'), el('p.reason', {}, result.reason || '—')),
      el('div.run-col', {}, el('div.section-label', {}, '2차 채점 ', el('b.run-score', {}, scoreText(result.second.score))),
        diffLine(right, 'detail-run2-ocr'), el('p.reason', {}, result.second.reason || '—'))));
  }
  if (!parts.length) return null;
  return el('div.detail-section.trust-section', {}, el('div.section-label', {}, '신뢰도 점검'), ...parts);
}

// ---------------------------------------------------------------- double runs

// A run of `answers` answers each sent `times` times: its requests and the
// time the run's own estimate gives at the current keys and rate.
export function costText(answers, times) {
  const requests = answers * times;
  const e = grading.estimate(answers, { double: times === 2 });
  const time = e.capacity ? durationText(e.end - e.now) : '시간 알 수 없음 (키 없음)';
  return `요청 ${requests}회 · ${time}${e.capacity ? ` (분당 최대 ${e.capacity}회)` : ''}`;
}

// The "이중 채점" switch, kept in the session; `isOn()` reads it at the start of a run.
export function doubleOption(store, countAnswers) {
  const hint = el('span.hint', { id: 'double-cost' });
  const box = el('input', { type: 'checkbox', id: 'opt-double', checked: trustOptions(store.state).double });
  const refresh = () => {
    const n = countAnswers();
    hint.textContent = box.checked ? `전체 채점 시 ${costText(n, 2)} — 한 번 채점의 두 배` : '';
  };
  box.addEventListener('change', () => { setOption(store, 'double', box.checked); refresh(); });
  const label = el('label.inline.double-option', { title: '모든 답안을 두 번 채점해 점수나 판독이 다르면 "불일치"로 표시합니다' }, box, ' 이중 채점');
  return { node: el('span.double-host', {}, label, hint), isOn: () => box.checked, refresh };
}

// Asks before a double run, showing what it costs beside a single run.
export function confirmDoubleRun(answers) {
  return dialog({
    title: '이중 채점',
    message: `답안 ${answers}개를 두 번씩 채점합니다.`,
    body: el('div', {},
      el('p.modal-note', { id: 'double-cost-dialog' }, `이중 채점: ${costText(answers, 2)}`),
      el('p.modal-note', {}, `한 번 채점: ${costText(answers, 1)}`),
      el('p.modal-note', {}, '두 결과의 점수가 다르거나 판독 내용이 10% 넘게 다르면 "불일치"로 표시합니다.')),
    buttons: [{ label: '취소', value: false, cancel: true }, { label: '이중 채점 시작', value: true, primary: true }],
  });
}

// ---------------------------------------------------------------- statistics

// Per question: how often the two gradings of a double run agreed.
export function runAgreement(state, questionId) {
  let runs = 0; let agreed = 0;
  for (const page of state.pages || []) {
    const result = state.results?.[page.id]?.[questionId];
    if (!result?.second) continue;
    runs += 1;
    if (result.runs_agree) agreed += 1;
  }
  return { runs, agreed, rate: runs ? (agreed / runs) * 100 : null };
}

const pct = (v) => (v === null ? '—' : `${roundHalfEven(v, 1)}%`);
const num = (v) => (v === null ? '—' : `${roundHalfEven(v, 2)}점`);

// The table the statistics tab and the check's printout show.
export function trustTable(state) {
  const rows = (state.questions || []).map((q) => {
    const record = state.calibration?.[q.id];
    const last = record?.rounds?.[record.rounds.length - 1];
    const fig = last?.figures;
    const runs = runAgreement(state, q.id);
    return el('tr', { dataset: { questionId: q.id } },
      el('th', { scope: 'row' }, q.name),
      el('td', { dataset: { fact: 'rounds' } }, record?.rounds?.length ? `${record.rounds.length}회` : '점검 안 함'),
      el('td', { dataset: { fact: 'exact' } }, fig ? pct(fig.exact) : '—'),
      el('td', { dataset: { fact: 'within1' } }, fig ? pct(fig.within1) : '—'),
      el('td', { dataset: { fact: 'mad' } }, fig ? num(fig.meanAbsDiff) : '—'),
      el('td', { dataset: { fact: 'sample' } }, fig ? `${fig.n}개` : '—'),
      el('td', { dataset: { fact: 'runs' } }, runs.runs ? `${pct(runs.rate)} (${runs.agreed}/${runs.runs})` : '—'));
  });
  return el('table.trust-table', { 'aria-label': '채점 신뢰도' },
    el('thead', {}, el('tr', {}, ...['문항', '기준 점검', '정확 일치', '±1점 이내', '평균 차이', '표본', '이중 채점 일치율'].map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, ...rows));
}

export function trustStatsSection(state) {
  return el('section.qf-st-section.trust-stats', { id: 'trust-stats' },
    el('h3', {}, '채점 신뢰도'),
    el('p.qf-st-hint', {}, '기준 점검: 교사가 먼저 채점한 표본과 AI 점수의 마지막 점검 결과. 이중 채점: 같은 답안을 두 번 채점했을 때 결과가 같았던 비율.'),
    trustTable(state));
}
