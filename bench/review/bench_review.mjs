// What the review adds to every result of a 10,000-answer run, in node:
// storing a result with its history, the run record's bookkeeping (against
// rebuilding the list per result), marking a transcript, and the rubric
// fingerprint. Each figure is the median of several rounds, in one run.
import { recordResult, rubricKey, isOutdated } from '../../static/js/outcomes.js';
import { transcriptSpans } from '../../static/js/highlight.js';

const PAGES = 1000;
const QUESTIONS = 10;
const ROUNDS = 7;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
function time(fn) {
  const runs = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    const t0 = performance.now();
    fn();
    runs.push(performance.now() - t0);
  }
  return median(runs);
}

const keys = [];
for (let p = 1; p <= PAGES; p += 1) for (let q = 0; q < QUESTIONS; q += 1) keys.push(`${p}|q${q}`);
const questions = Array.from({ length: QUESTIONS }, (_, i) => ({ id: `q${i}`, max_score: 10, model: '빛에너지를 화학에너지로 바꾸는 과정', rules: ['엽록체 2점', '녹말 인정'] }));
const result = (score) => ({ score, reason: '채점함', ocr_text: '엽록체에서 빛에너지를 화학에너지로 바꾼다 산소가 나온다', wrong: ['산소'], ambiguous: ['엽록체'] });

function session() {
  return { pages: Array.from({ length: PAGES }, (_, i) => ({ id: i + 1, filename: `student_00000000_${i}.png` })), results: {}, earlier: {} };
}

const store = time(() => {
  const s = session();
  // A first run, then a re-grade in which every request fails: 20,000 results.
  for (const k of keys) { const [p, q] = k.split('|'); recordResult(s, p, q, result(4)); }
  for (const k of keys) { const [p, q] = k.split('|'); recordResult(s, p, q, { score: '보류', reason: '지속적 통신 지연 또는 판독 불가 (수동 채점 요망)', ocr_text: '통신 지연', wrong: [], ambiguous: [] }); }
});
const bySplice = time(() => {
  const tasks = [...keys];
  for (const k of keys) { const at = tasks.indexOf(k); if (at >= 0) tasks.splice(at, 1); }
});
const byFilter = time(() => {
  let tasks = [...keys];
  for (const k of keys) tasks = tasks.filter((t) => t !== k);
});
const spans = time(() => { for (let i = 0; i < keys.length; i += 1) transcriptSpans(result(4).ocr_text, ['산소'], ['엽록체']); });
const marker = time(() => {
  for (const q of questions) { const key = rubricKey(q); for (let p = 0; p < PAGES; p += 1) isOutdated({ rubric_key: key }, q); }
});

const line = (label, ms) => console.log(`${label.padEnd(58)} ${ms.toFixed(1).padStart(8)} ms  (${((ms * 1000) / keys.length).toFixed(2)} µs per answer)`);
console.log(`review modules, ${keys.length} answers, median of ${ROUNDS}`);
line('store 2 results per answer, a failure kept apart', store);
line('run record: drop each finished answer (indexOf + splice)', bySplice);
line('run record: rebuild the list per answer (filter)', byFilter);
console.log(`${'  ratio filter / splice'.padEnd(58)} ${(byFilter / bySplice).toFixed(1).padStart(8)} ×`);
line('mark one transcript', spans);
line('rubric fingerprint and outdated test (one per question)', marker);

// A re-grade of every answer as the teacher meets it: the undo that trades
// 10,000 new results with the earlier ones and the redo that trades them
// back, the view of changed scores and the "검토 필요" count over them.
const { createStore, emptyState } = await import('../../static/js/state.js');
const { recordRegrade } = await import('../../static/js/results_actions.js');
const { viewRows } = await import('../../static/js/results_filter.js');
const { lookCount } = await import('../../static/js/review.js');

function regraded() {
  const s = { ...emptyState(), ...session(), questions };
  for (const k of keys) { const [p, q] = k.split('|'); recordResult(s, p, q, { ...result(4), graded_at: 1 }); }
  for (const [i, k] of keys.entries()) { const [p, q] = k.split('|'); if (i % 3 === 0) { s.confirmed[p] ||= {}; s.confirmed[p][q] = 4; } }
  const st = createStore(s);
  recordRegrade(st, keys.map((k) => { const [pageId, questionId] = k.split('|'); return { pageId, questionId }; }), '다시 채점');
  for (const [i, k] of keys.entries()) { const [p, q] = k.split('|'); recordResult(st.state, p, q, { ...result(i % 7 ? 4 : 5), graded_at: 2 }); }
  return st;
}
const st = regraded();
const undoRedo = time(() => { st.undo(); st.redo(); });
const changedView = time(() => viewRows(st.state, { filter: 'changed' }));
const looks = time(() => lookCount(st.state));
console.log(`re-grade of ${keys.length} answers (1 in 7 scores changed, 1 in 3 confirmed before), median of ${ROUNDS}`);
line('undo and redo of the re-grade (results traded both ways)', undoRedo);
line('rows of the view "점수가 바뀐 답안"', changedView);
line('"검토 필요" count with the changed-after-confirmed rule', looks);
console.log(`${'  rows in the changed view'.padEnd(58)} ${String(viewRows(st.state, { filter: 'changed' }).length).padStart(8)}`);
