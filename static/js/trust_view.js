// What the trust checks show in the results and statistics tabs: the flag
// marks and their legend, the flag filters, the two gradings of a double run
// side by side, the double-run option with its cost, and per question the
// last sample check and the run-to-run agreement.
import * as grading from './grading.js';
import { durationText } from './pace.js';
import { roundHalfEven } from './scoring.js';
import { el, dialog } from './ui.js';
import { FLAG_INFO, allFlags, answerFlags, diffSegments, trustOptions, openFlagCounts, doubleQuestions } from './trust.js';
import { crossFigures } from './cross_grading.js';

function setOption(store, name, value) {
  store.update((s) => { s.trust_options = { ...trustOptions(s), [name]: value }; }, 'trust-options');
}

// The marks with their meaning; the two guards can be switched off here.
export function flagLegend(store) {
  const item = (kind) => {
    const info = FLAG_INFO[kind];
    const mark = el('span.flag-mark', { 'aria-hidden': 'true' }, info.mark);
    if (info.title) return el('span.flag-legend-item', { title: info.title, dataset: { kind } }, mark, ` ${info.label}`);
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
  const all = allFlags(state, pageId, q.id);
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
  const e = grading.estimate(requests);
  const time = e.capacity ? durationText(e.end - e.now) : '시간 알 수 없음 (키 없음)';
  return `요청 ${requests}회 · ${time}${e.capacity ? ` (분당 최대 ${e.capacity}회)` : ''}`;
}

// The "이중 채점" switch and the questions it covers, kept in the session;
// `choice()` reads them at the start of a run: false, true (every question)
// or the ids of the questions chosen.
export function doubleOption(store, countAnswers) {
  const S = () => store.state;
  const hint = el('span.hint', { id: 'double-cost' });
  const box = el('input', { type: 'checkbox', id: 'opt-double', checked: trustOptions(S()).double });
  const pick = el('button.btn.small', { type: 'button', id: 'btn-double-questions', title: '두 번 채점할 문항을 고릅니다', onclick: () => chooseQuestions() });
  const chosen = () => doubleQuestions(S());
  const refresh = () => {
    const ids = chosen();
    const all = ids.length === S().questions.length;
    pick.hidden = !box.checked || S().questions.length < 2;
    pick.textContent = all ? '문항: 모두' : `문항: ${S().questions.filter((q) => ids.includes(q.id)).map((q) => q.name).join(', ')}`;
    const n = countAnswers();
    const twice = S().pages.length * S().questions.filter((q) => q.region && ids.includes(q.id)).length;
    hint.textContent = box.checked && n ? `전체 채점 시 ${costText(n + Math.min(twice, n), 1)} — 두 번 채점하는 답안 ${Math.min(twice, n)}개` : '';
  };
  async function chooseQuestions() {
    const ids = chosen();
    const boxes = S().questions.map((q) => el('input', { type: 'checkbox', id: `double-q-${q.id}`, checked: ids.includes(q.id), dataset: { q: q.id } }));
    const ok = await dialog({
      title: '이중 채점할 문항',
      message: '고른 문항의 답안만 두 번 채점합니다. 나머지는 한 번 채점합니다.',
      body: el('div.double-questions', {}, ...S().questions.map((q, i) => el('label.inline', {}, boxes[i], ` ${q.name} (${q.max_score}점)`))),
      buttons: [{ label: '취소', value: false, cancel: true }, { label: '적용', value: true, primary: true }],
    });
    if (!ok) return;
    const picked = boxes.filter((b) => b.checked).map((b) => b.dataset.q);
    if (!picked.length) { box.checked = false; setOption(store, 'double', false); }
    setOption(store, 'double_questions', picked.length && picked.length < S().questions.length ? picked : null);
    refresh();
  }
  box.addEventListener('change', () => { setOption(store, 'double', box.checked); refresh(); });
  const label = el('label.inline.double-option', { title: '답안을 두 번 채점해 점수나 판독이 다르면 "불일치"로 표시합니다' }, box, ' 이중 채점');
  return {
    node: el('span.double-host', {}, label, pick, hint),
    isOn: () => box.checked,
    choice: () => {
      if (!box.checked) return false;
      const ids = chosen();
      return ids.length === S().questions.length ? true : ids;
    },
    refresh,
  };
}

// Asks before a double run, showing what it costs beside a single run;
// `twice` of the `answers` are graded twice.
export function confirmDoubleRun(answers, twice = answers) {
  return dialog({
    title: '이중 채점',
    message: twice === answers ? `답안 ${answers}개를 두 번씩 채점합니다.` : `답안 ${answers}개 가운데 ${twice}개를 두 번 채점합니다.`,
    body: el('div', {},
      el('p.modal-note', { id: 'double-cost-dialog' }, `이중 채점: ${costText(answers + twice, 1)}`),
      el('p.modal-note', {}, `한 번 채점: ${costText(answers, 1)}`),
      el('p.modal-note', {}, '두 결과의 점수가 다르거나 판독 내용이 10% 넘게 다르면 "불일치"로 표시합니다.')),
    buttons: [{ label: '취소', value: false, cancel: true }, { label: '이중 채점 시작', value: true, primary: true }],
  });
}

// Before the workbook is saved: answers whose flags she has not settled go
// into it with a note in their reason; she hears so first. Resolves true to
// export, false to stop (and "검토하러 가기" opens the results tab).
export async function confirmOpenFlags(state) {
  const { answers, byKind } = openFlagCounts(state);
  if (!answers) return true;
  const kinds = Object.keys(FLAG_INFO).filter((k) => byKind[k]).map((k) => `${FLAG_INFO[k].label} ${byKind[k]}개`).join(', ');
  const choice = await dialog({
    title: '확인하지 않은 표시',
    message: `확인하지 않은 표시가 남은 답안이 ${answers}개 있습니다 (${kinds}).`,
    body: el('p.modal-note', { id: 'export-flags-note' },
      '이 답안들은 엑셀의 채점 이유 끝에 "(확인 필요: …)" 메모가 붙어 저장됩니다. "확인함"을 누르거나 교사 점수를 주면 메모가 빠집니다.'),
    buttons: [
      { label: '취소', value: 'cancel', cancel: true },
      { label: '검토하러 가기', value: 'review' },
      { label: '메모와 함께 내보내기', value: 'export', primary: true },
    ],
  });
  if (choice === 'review') document.dispatchEvent(new CustomEvent('quillfen:show-tab', { detail: 'results' }));
  return choice === 'export';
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
    const cross = crossFigures(state, q.id);
    return el('tr', { dataset: { questionId: q.id } },
      el('th', { scope: 'row' }, q.name),
      el('td', { dataset: { fact: 'rounds' } }, record?.rounds?.length ? `${record.rounds.length}회` : '점검 안 함'),
      el('td', { dataset: { fact: 'exact' } }, fig ? pct(fig.exact) : '—'),
      el('td', { dataset: { fact: 'within1' } }, fig ? pct(fig.within1) : '—'),
      el('td', { dataset: { fact: 'mad' } }, fig ? num(fig.meanAbsDiff) : '—'),
      el('td', { dataset: { fact: 'sample' } }, fig ? `${fig.n}개` : '—'),
      el('td', { dataset: { fact: 'runs' } }, runs.runs ? `${pct(runs.rate)} (${runs.agreed}/${runs.runs})` : '—'),
      cross ? [
        el('td', { dataset: { fact: 'cross-exact' } }, pct(cross.exact)),
        el('td', { dataset: { fact: 'cross-within1' } }, pct(cross.within1)),
        el('td', { dataset: { fact: 'cross-mad' } }, num(cross.meanAbsDiff)),
        el('td', { dataset: { fact: 'cross-n' } }, `${cross.n}개`)] : null);
  });
  // A colleague's grading compared (교차 채점): teacher against teacher beside model against teacher.
  const crossHeads = state.cross ? ['교사 간 정확 일치', '교사 간 ±1점', '교사 간 평균 차이', '교사 간 비교'] : [];
  return el('table.trust-table', { 'aria-label': '채점 신뢰도' },
    el('thead', {}, el('tr', {}, ...['문항', '기준 점검', '정확 일치', '±1점 이내', '평균 차이', '표본', '이중 채점 일치율', ...crossHeads].map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, ...rows));
}

export function trustStatsSection(state) {
  return el('section.qf-st-section.trust-stats', { id: 'trust-stats' },
    el('h3', {}, '채점 신뢰도'),
    el('p.qf-st-hint', {}, '기준 점검: 교사가 먼저 채점한 표본과 AI 점수의 마지막 점검 결과. 이중 채점: 같은 답안을 두 번 채점했을 때 결과가 같았던 비율.'),
    trustTable(state));
}
