// Answer groups at 1,000 students per question, in node: grouping one
// question's transcriptions (against comparing every pair of distinct
// texts), the whole check with scores, and the review's look count over
// 1,000 students × 10 questions with the consistency rule on. The answers are
// like a class's: a few common readings of the model answer with spelling
// slips and spacing, some different sentences, some one-word answers, blanks.
// Each figure is the median of several rounds, in one run.
import { groupAnswers, boundedDistance, normalizeAnswer, questionCheck, forgetGroups } from '../../static/js/answer_groups.js';
import { lookCount } from '../../static/js/review.js';

const STUDENTS = 1000;
const QUESTIONS = 10;
const ROUNDS = 7;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
function time(fn, rounds = ROUNDS) {
  const runs = [];
  for (let i = 0; i < rounds; i += 1) {
    const t0 = performance.now();
    fn();
    runs.push(performance.now() - t0);
  }
  return median(runs);
}

// A seeded generator, so every run groups the same answers.
function rng(seed) {
  let x = seed >>> 0;
  return () => { x = (x * 1664525 + 1013904223) >>> 0; return x / 2 ** 32; };
}
const WORDS = '사람 마음 시간 세상 문제 생각 사회 자연 역사 문화 언어 경험 관계 의미 가치 환경 과학 기술 발전 변화 영향 원인 결과 근거 주장 물질 에너지 생태계 기후 온도 지구 태양 빛 소리 힘'.split(' ');
const PARTICLES = ['은', '는', '이', '가', '을', '를', '의', '에서', '으로', '와'];
const VERBS = ['나타낸다', '보여준다', '설명한다', '의미한다', '알 수 있다', '중요하다', '달라진다'];
const HANGUL = () => String.fromCharCode(0xac00 + Math.floor(next() * 11172));
let next = rng(21);

function sentence(words) {
  const out = [];
  for (let i = 0; i < words; i += 1) out.push(WORDS[Math.floor(next() * WORDS.length)] + PARTICLES[Math.floor(next() * PARTICLES.length)]);
  return `${out.join(' ')} ${VERBS[Math.floor(next() * VERBS.length)]}`;
}
// A student's copy of a reading: a slip or two, spacing and a full stop at will.
function variant(text) {
  const chars = Array.from(text);
  const slips = Math.floor(next() * 3);
  for (let k = 0; k < slips; k += 1) chars[Math.floor(next() * chars.length)] = HANGUL();
  let out = chars.join('');
  if (next() < 0.3) out = out.replace(/ /g, (m) => (next() < 0.3 ? '' : m));
  if (next() < 0.5) out += '.';
  return out;
}

function answers(question) {
  next = rng(1000 + question);
  const readings = Array.from({ length: 6 }, () => sentence(6 + Math.floor(next() * 6)));
  const list = [];
  for (let s = 0; s < STUDENTS; s += 1) {
    const r = next();
    let text;
    if (r < 0.6) text = variant(readings[Math.floor(next() * next() * readings.length)]);
    else if (r < 0.85) text = sentence(4 + Math.floor(next() * 10));
    else if (r < 0.95) text = WORDS[Math.floor(next() * WORDS.length)];
    else text = '';
    list.push({ key: String(s + 1), text });
  }
  return list;
}

const perQuestion = Array.from({ length: QUESTIONS }, (_, q) => answers(q));
const threshold = 0.2;

const grouped = perQuestion.map((list) => groupAnswers(list, { threshold }));
const groupMs = time(() => { for (const list of perQuestion) groupAnswers(list, { threshold }); }) / QUESTIONS;
const worstMs = Math.max(...perQuestion.map((list) => time(() => groupAnswers(list, { threshold }), 3)));

// Every pair of distinct texts, compared once, as the index saves.
function allPairs(list) {
  const distinct = [...new Set(list.map((a) => normalizeAnswer(a.text)).filter(Boolean))].map((t) => Array.from(t));
  let alike = 0;
  for (let i = 0; i < distinct.length; i += 1) {
    for (let j = 0; j < i; j += 1) {
      const longer = Math.max(distinct[i].length, distinct[j].length);
      const limit = Math.floor(threshold * longer + 1e-9);
      if (boundedDistance(distinct[i], distinct[j], limit) <= limit) alike += 1;
    }
  }
  return alike;
}
const pairsMs = time(() => allPairs(perQuestion[0]), 3);
const oneMs = time(() => groupAnswers(perQuestion[0], { threshold }));

// The session: each student's score follows the reading, with some slips.
function session() {
  const s = { version: 1, questions: [], pages: [], students: {}, results: {}, overrides: {}, confirmed: {}, offsets: {}, earlier: {} };
  for (let q = 0; q < QUESTIONS; q += 1) s.questions.push({ id: `q${q}`, name: `${q + 1}번`, max_score: 10, model: '', rules: [], region: null });
  next = rng(7);
  for (let p = 1; p <= STUDENTS; p += 1) {
    s.pages.push({ id: p, filename: `student_00000000_${p - 1}.png` });
    s.students[p] = { class: `${1 + (p % 10)}반`, number: String(p), name: `학생${p}` };
    s.results[p] = {};
    for (let q = 0; q < QUESTIONS; q += 1) {
      const text = perQuestion[q][p - 1].text;
      const score = text ? Math.min(10, Math.floor(Array.from(text).length / 4) + (next() < 0.1 ? 2 : 0)) : 0;
      s.results[p][`q${q}`] = { score, reason: '', ocr_text: text, wrong: [], ambiguous: [] };
    }
  }
  return s;
}
const state = session();
const checkMs = time(() => { forgetGroups(); for (const q of state.questions) { state.results[1][q.id] = { ...state.results[1][q.id], ocr_text: `${state.results[1][q.id].ocr_text}가` }; questionCheck(state, q.id); } }) / QUESTIONS;
const rescoreMs = time(() => { forgetGroups(); for (const q of state.questions) questionCheck(state, q.id); }) / QUESTIONS;
const lookMs = time(() => lookCount(state));

const groups = grouped.map((g) => g.groups.length);
const flagged = state.questions.map((q) => questionCheck(state, q.id).flagged.size);
const load = (await import('node:os')).loadavg().map((x) => x.toFixed(2)).join(' ');
const line = (label, ms) => console.log(`${label.padEnd(62)} ${ms.toFixed(1).padStart(8)} ms`);
console.log(`answer groups, ${STUDENTS} answers per question × ${QUESTIONS} questions, threshold ${threshold}, median of ${ROUNDS} (load ${load})`);
console.log(`  groups per question: ${groups.join(' ')}; flagged answers: ${flagged.join(' ')}`);
line('group one question (mean of the ten)', groupMs);
line('group one question (slowest of the ten)', worstMs);
line('group question 1 through the index', oneMs);
line('question 1: every pair of distinct texts compared', pairsMs);
console.log(`${'  ratio every pair / index'.padEnd(62)} ${(pairsMs / oneMs).toFixed(1).padStart(8)} ×`);
line('check one question after a new transcription (regroup + scores)', checkMs);
line('check one question after a score change (scores only)', rescoreMs);
line('look count, 10,000 answers, checks kept', lookMs);
