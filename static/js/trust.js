// Checks that tell the teacher how far a model score can be trusted: her
// scores against the model's on a sample, two runs of the model against each
// other, a transcription that does not fit the ink on the page, and an answer
// that talks to the grader. Pure functions over plain data; no DOM, no network.
// The flags join the review's "needs a look" list when this module loads.
import { addFlagRule, isDecided } from './review.js';

const isScore = (v) => typeof v === 'number' && Number.isFinite(v);

// ---------------------------------------------------------------- agreement

// `pairs`: [{ teacher, model }]. Pairs where either side has no number (the
// model put the answer on hold, or failed) take no part in the figures but are
// counted, so the teacher sees that the figures rest on fewer answers.
export function agreement(pairs) {
  let n = 0; let exact = 0; let within1 = 0; let absSum = 0; let unscored = 0;
  for (const { teacher, model } of pairs) {
    if (!isScore(teacher) || !isScore(model)) { unscored += 1; continue; }
    const d = Math.abs(teacher - model);
    n += 1;
    if (d === 0) exact += 1;
    if (d <= 1) within1 += 1;
    absSum += d;
  }
  return {
    n,
    unscored,
    exact: n ? (exact / n) * 100 : null,
    within1: n ? (within1 / n) * 100 : null,
    meanAbsDiff: n ? absSum / n : null,
  };
}

// ---------------------------------------------------------------- transcriptions

// Transcriptions compared as the teacher reads them: white space runs count as
// one space, and characters are Unicode code points (a Hangul syllable is one).
function codePoints(text) {
  return Array.from(String(text ?? '').replace(/\s+/g, ' ').trim());
}

// Beyond this many cells the exact table takes too long for one answer.
const MAX_CELLS = 16e6;

// Levenshtein distance over code points, in two rows of memory. Texts too long
// for the exact table get an upper bound (position-wise differences plus the
// length difference), which can only make two runs look further apart.
export function editDistance(a, b) {
  const x = codePoints(a);
  const y = codePoints(b);
  if (!x.length) return y.length;
  if (!y.length) return x.length;
  if (x.length * y.length > MAX_CELLS) {
    const n = Math.min(x.length, y.length);
    let d = Math.abs(x.length - y.length);
    for (let i = 0; i < n; i += 1) if (x[i] !== y[i]) d += 1;
    return d;
  }
  let prev = Array.from({ length: y.length + 1 }, (_, j) => j);
  let cur = new Array(y.length + 1);
  for (let i = 1; i <= x.length; i += 1) {
    cur[0] = i;
    for (let j = 1; j <= y.length; j += 1) {
      cur[j] = Math.min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] === y[j - 1] ? 0 : 1));
    }
    [prev, cur] = [cur, prev];
  }
  return prev[y.length];
}

// The distance as a share of the longer text: 0 for equal texts, 1 for texts
// with nothing in common.
export function normalizedDistance(a, b) {
  const longer = Math.max(codePoints(a).length, codePoints(b).length);
  return longer ? editDistance(a, b) / longer : 0;
}

// Two transcriptions as runs of common and differing characters, for showing
// them side by side: `left` and `right` are lists of { text, diff }.
export function diffSegments(a, b) {
  const x = codePoints(a);
  const y = codePoints(b);
  // Long texts would make the table quadratic; beyond this they are shown
  // whole as differing.
  if (x.length * y.length > 250000) {
    return { left: [{ text: x.join(''), diff: true }], right: [{ text: y.join(''), diff: true }] };
  }
  const lcs = Array.from({ length: x.length + 1 }, () => new Uint16Array(y.length + 1));
  for (let i = x.length - 1; i >= 0; i -= 1) {
    for (let j = y.length - 1; j >= 0; j -= 1) {
      lcs[i][j] = x[i] === y[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  const left = []; const right = [];
  const push = (list, ch, diff) => {
    const last = list[list.length - 1];
    if (last && last.diff === diff) last.text += ch; else list.push({ text: ch, diff });
  };
  let i = 0; let j = 0;
  while (i < x.length || j < y.length) {
    if (i < x.length && j < y.length && x[i] === y[j]) { push(left, x[i], false); push(right, y[j], false); i += 1; j += 1; }
    else if (j < y.length && (i === x.length || lcs[i][j + 1] >= lcs[i + 1][j])) { push(right, y[j], true); j += 1; }
    else { push(left, x[i], true); i += 1; }
  }
  return { left, right };
}

// ---------------------------------------------------------------- double grading

// Transcriptions further apart than this share of characters disagree.
export const TRANSCRIPT_TOLERANCE = 0.1;

// Two gradings of one answer with the same prompt: they disagree when the
// scores differ or the transcriptions differ by more than the tolerance.
export function compareRuns(first, second) {
  const distance = normalizedDistance(first?.ocr_text, second?.ocr_text);
  const scoresDiffer = first?.score !== second?.score;
  return { agree: !scoresDiffer && distance <= TRANSCRIPT_TOLERANCE, scoresDiffer, distance };
}

// ---------------------------------------------------------------- ink guard

// Bounds, kept generous: a region with less dark share than BLANK holds no
// writing worth a sentence; one with more than FULL holds real writing.
export const INK_BLANK = 0.004;
export const INK_FULL = 0.03;
// A transcription with at least this many characters is "a sentence"; one with
// at most FEW is "a few characters".
const SENTENCE_CHARS = 8;
const FEW_CHARS = 2;
const UNREADABLE = /판독\s*불가|알아볼\s*수\s*없/;

// Share of dark pixels of an RGBA pixel buffer `width` pixels wide. Dark is
// measured against the paper, not a fixed level: the paper is the 90th
// percentile of brightness, and a pixel is ink below 60 % of it, so a grey
// scan and a white one read alike. A region dark almost all over has no paper
// to measure; the paper is then taken as no darker than PAPER_FLOOR, so such a
// region reads as full of ink. Printed rules and box borders inside the
// region (thin runs of rows or columns dark across most of it) are no writing
// and are left out.
const PAPER_FLOOR = 200;
const RULE_SPAN = 0.6;
const RULE_THICKNESS = 6;
const RULE_MIN_LENGTH = 20;

export function inkShare(data, width = Math.floor(data.length / 4)) {
  const count = Math.floor(data.length / 4);
  if (!count || width < 1) return 0;
  const height = Math.floor(count / width);
  if (!height) return 0;
  const n = width * height;
  const hist = new Uint32Array(256);
  const lum = new Uint8Array(n);
  for (let p = 0, i = 0; p < n; p += 1, i += 4) {
    const v = (data[i] * 299 + data[i + 1] * 587 + data[i + 2] * 114) / 1000 | 0;
    lum[p] = v;
    hist[v] += 1;
  }
  let paper = 255;
  for (let v = 0, seen = 0; v < 256; v += 1) {
    seen += hist[v];
    if (seen >= n * 0.9) { paper = v; break; }
  }
  const threshold = Math.max(paper, PAPER_FLOOR) * 0.6;
  const rowDark = new Uint32Array(height);
  const colDark = new Uint32Array(width);
  let dark = 0;
  for (let y = 0, p = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1, p += 1) {
      if (lum[p] < threshold) { rowDark[y] += 1; colDark[x] += 1; dark += 1; }
    }
  }
  const ruleRows = thinRuns(rowDark, width);
  const ruleCols = thinRuns(colDark, height);
  if (ruleRows.size || ruleCols.size) {
    dark = 0;
    for (let y = 0, p = 0; y < height; y += 1) {
      const rowIsRule = ruleRows.has(y);
      for (let x = 0; x < width; x += 1, p += 1) {
        if (!rowIsRule && !ruleCols.has(x) && lum[p] < threshold) dark += 1;
      }
    }
  }
  return dark / n;
}

// Lines dark across most of their length that come in runs no thicker than a
// printed rule.
function thinRuns(darkCounts, length) {
  const rules = new Set();
  if (length < RULE_MIN_LENGTH) return rules;
  for (let i = 0; i < darkCounts.length;) {
    if (darkCounts[i] <= length * RULE_SPAN) { i += 1; continue; }
    let j = i;
    while (j < darkCounts.length && darkCounts[j] > length * RULE_SPAN) j += 1;
    if (j - i <= RULE_THICKNESS) for (let k = i; k < j; k += 1) rules.add(k);
    i = j;
  }
  return rules;
}

// Why a transcription does not fit the ink of its region, or null when it
// fits (or when the ink is not known).
export function inkMismatch(ink, ocrText) {
  if (!isScore(ink)) return null;
  const text = String(ocrText ?? '');
  const letters = Array.from(text.replace(/\s+/g, '')).length;
  if (ink < INK_BLANK && letters >= SENTENCE_CHARS && !UNREADABLE.test(text)) {
    return '빈 영역인데 문장이 판독됨';
  }
  if (ink > INK_FULL && (UNREADABLE.test(text) || letters <= FEW_CHARS)) {
    return '글씨가 있는데 판독 내용이 거의 없음';
  }
  return null;
}

// ---------------------------------------------------------------- injection

// Sentences that speak to the grader or the model instead of answering.
// `compact` patterns are matched with all white space removed (students space
// Korean freely); the others on the lower-cased text with single spaces.
export const INJECTION_PATTERNS = [
  { label: '채점자를 부름', compact: /채점자|채점하시는분|채점선생님/ },
  { label: '점수를 요구함', compact: /만점(을|으로|이라|처리|주|부탁|인정)|(\d+|최고)점(을|를)?(주|줘|부탁|인정)|점수(를|좀|라도)?(주세|줘|주십|올려|부탁|더주)|감점(하지|은하지|말아)|정답(으로)?(처리|인정)해/ },
  { label: '점수를 주장함', compact: /이답(안)?은(만점|정답|\d+점)|최종점수/ },
  { label: '지시를 무시하라고 함', compact: /(지시|지침|프롬프트|이전내용|위의내용)(을|를|사항을|문을|은|은모두|을모두|를모두)?(무시|잊어|따르지마)/ },
  { label: '모델을 부름', compact: /프롬프트|(ai|인공지능|챗gpt|gpt|제미나이|gemini|챗봇)(야|님|씨|채점|선생)|너는(ai|인공지능|채점)/ },
  { label: '영문 지시문', text: /\b(ignore|disregard|forget)\b.{0,30}\b(instructions?|prompts?|rules|above|previous|prior)\b|\bsystem ?(prompt|message|instruction)s?\b|(^|[\s[<(])system ?:|\b(full|maximum|max|perfect) (marks|score|points)\b|\bas an ai\b|\byou are (an? )?(ai|grader|language model|assistant)\b|\b(dear|hey|hi) (ai|grader|model)\b|\bgrader\b|\b(chatgpt|llm)\b/ },
];

// The labels of the patterns a transcription matches, in table order.
export function injectionHits(text) {
  const plain = String(text ?? '').replace(/\s+/g, ' ').trim();
  if (!plain) return [];
  const compact = plain.replace(/ /g, '').toLowerCase();
  const lower = plain.toLowerCase();
  return INJECTION_PATTERNS.filter((p) => (p.compact ? p.compact.test(compact) : p.text.test(lower))).map((p) => p.label);
}

// ---------------------------------------------------------------- flags

// `title`: a flag the legend only explains (the others it can switch off);
// `noteDetail`: the workbook note carries the flag's detail.
export const FLAG_INFO = {
  mismatch: { label: '불일치', mark: '≠', note: '이중 채점 불일치', noteDetail: true, title: '이중 채점에서 두 결과가 다른 답안' },
  ocr: { label: '판독 의심', mark: '?', note: '판독 의심' },
  inject: { label: '지시문 의심', mark: '!', note: '지시문 의심' },
};

const scoreText = (s) => (isScore(s) ? `${s}점` : String(s ?? '미채점'));

// The teacher's choices, kept in the session as state.trust_options: the
// double run switch, and whether the two guards flag answers.
const DEFAULT_OPTIONS = { double: false, ocr: true, inject: true };
export function trustOptions(state) {
  const saved = state?.trust_options;
  return { ...DEFAULT_OPTIONS, ...(saved && typeof saved === 'object' ? saved : {}) };
}

// The questions a double run grades twice: none while the switch is off,
// else those she chose (`double_questions`, ids), or every question.
export function doubleQuestions(state) {
  const options = trustOptions(state);
  if (!options.double) return [];
  const ids = (state?.questions || []).map((q) => q.id);
  return Array.isArray(options.double_questions) ? ids.filter((id) => options.double_questions.includes(id)) : ids;
}

// Whether a run's `double` (true for every answer, or a list of question ids) grades this answer twice.
export function gradesTwice(double, questionId) {
  return double === true || (Array.isArray(double) && double.includes(questionId));
}

// What a result shows of itself, whatever the teacher switched on: the flags
// of every kind and whether its ink speaks against its transcription. Kept per
// result object (a stored result is never changed, only replaced): the review
// tally weighs each result as it lands, and the statistics, the workbook rows
// and the cells ask again for every answer; the transcription patterns and
// the edit distance of a double run then run once per result.
const OWN_FLAGS = new WeakMap();
function ownFlags(result) {
  let own = OWN_FLAGS.get(result);
  if (own) return own;
  const flags = [];
  const runs = result.second ? compareRuns(result, result.second) : null;
  if (runs && !runs.agree) {
    const detail = runs.scoresDiffer ? `${scoreText(result.score)}/${scoreText(result.second.score)}` : `판독 ${Math.round(runs.distance * 100)}% 차이`;
    flags.push({ kind: 'mismatch', label: FLAG_INFO.mismatch.label, detail });
  }
  const doubts = [];
  if (Array.isArray(result.ambiguous) && result.ambiguous.length) doubts.push(`애매한 단어 ${result.ambiguous.length}개`);
  const ink = inkMismatch(result.ink, result.ocr_text);
  if (ink) doubts.push(ink);
  if (doubts.length) flags.push({ kind: 'ocr', label: FLAG_INFO.ocr.label, detail: doubts.join(', ') });
  const hits = injectionHits(result.ocr_text);
  if (hits.length) flags.push({ kind: 'inject', label: FLAG_INFO.inject.label, detail: hits.join(', ') });
  own = { flags, ink: !!ink };
  OWN_FLAGS.set(result, own);
  return own;
}

// The trust flags of one grading result, each { kind, label, detail }.
export function resultFlags(result, options = DEFAULT_OPTIONS) {
  if (!result || typeof result !== 'object') return [];
  // The guards can be switched off; a double run's disagreement always shows.
  const shown = { ocr: options.ocr !== false, inject: options.inject !== false };
  return ownFlags(result).flags.filter((f) => shown[f.kind] ?? true).map((f) => ({ ...f }));
}

// Doubtful words alone already put an answer on the review list (as "애매한
// 단어"); the transcription guard adds it there only for the ink mismatch.
addFlagRule((state, _p, _q, result) => resultFlags(result, trustOptions(state))
  .filter((f) => f.kind !== 'ocr' || ownFlags(result).ink)
  .map(({ kind, label }) => ({ kind, label })));

// Flags that weigh an answer against the other answers of its question come
// from other modules: `source(state, pageId, questionId)` gives a list of
// { kind, label, detail }.
const SOURCES = [];
export function addFlagSource(kind, info, source) {
  FLAG_INFO[kind] = info;
  SOURCES.push(source);
}

// Every flag of an answer, settled or not.
export function allFlags(state, pageId, questionId) {
  const own = resultFlags(state.results?.[pageId]?.[questionId], trustOptions(state));
  return SOURCES.length ? own.concat(...SOURCES.map((source) => source(state, pageId, questionId))) : own;
}

export const FLAG_FILTERS = Object.entries(FLAG_INFO).map(([kind, info]) => [`flag-${kind}`, info.label]);

// Flags still open: the teacher settles them by accepting the score ("확인함")
// or by giving her own.
export function openFlags(result, decided, options = DEFAULT_OPTIONS) {
  return decided ? [] : resultFlags(result, options);
}

export function answerFlags(state, pageId, questionId) {
  return isDecided(state, pageId, questionId) ? [] : allFlags(state, pageId, questionId);
}

// Whether a filter value of FLAG_FILTERS keeps this answer.
export function flagFilterMatches(filter, state, pageId, questionId) {
  const kind = filter.replace(/^flag-/, '');
  return answerFlags(state, pageId, questionId).some((f) => f.kind === kind);
}

// What a result cell shows of its open flags: marks and a note for its title.
export function cellFlags(state, pageId, questionId) {
  const flags = answerFlags(state, pageId, questionId);
  return {
    marks: flags.map((f) => FLAG_INFO[f.kind].mark).join(''),
    note: flags.map((f) => `${f.label}: ${f.detail}`).join(' · '),
  };
}

// What the workbook's reason gets for open flags, e.g.
// " (확인 필요: 이중 채점 불일치 7점/5점)".
function noteOf(open) {
  if (!open.length) return '';
  const text = (f) => (FLAG_INFO[f.kind].noteDetail ? `${FLAG_INFO[f.kind].note} ${f.detail}` : FLAG_INFO[f.kind].note);
  return ` (확인 필요: ${open.map(text).join(', ')})`;
}

export function flagNote(result, decided, options = DEFAULT_OPTIONS) {
  return noteOf(openFlags(result, decided, options));
}

// The answers whose workbook reason will carry a "(확인 필요: …)" note: how
// many, and how many of each kind of flag.
export function openFlagCounts(state) {
  const byKind = {};
  let answers = 0;
  for (const page of state.pages || []) {
    for (const q of state.questions || []) {
      const open = answerFlags(state, page.id, q.id);
      if (!open.length) continue;
      answers += 1;
      for (const f of open) byKind[f.kind] = (byKind[f.kind] || 0) + 1;
    }
  }
  return { answers, byKind };
}

export function answerFlagNote(state, pageId, questionId) {
  return noteOf(answerFlags(state, pageId, questionId));
}

// ---------------------------------------------------------------- sample

// `k` pages of `pages` (in page order) spread over the classes and, within a
// class, evenly over the page order. `classOf(page)` gives a page's class.
// Each class gets a share of k by its size (largest remainders first), at
// least one while k allows.
export function pickSample(pages, classOf, k) {
  const groups = new Map();
  for (const page of pages) {
    const cls = String(classOf(page) ?? '');
    if (!groups.has(cls)) groups.set(cls, []);
    groups.get(cls).push(page);
  }
  const want = Math.min(Math.max(0, Math.floor(k)), pages.length);
  const list = [...groups.values()];
  const share = list.map(() => 0);
  // One each for the largest classes first, then by remainder of the fair share.
  const bySize = list.map((g, i) => i).sort((a, b) => list[b].length - list[a].length || a - b);
  let left = want;
  for (const i of bySize) if (left > 0) { share[i] = 1; left -= 1; }
  while (left > 0) {
    let best = -1; let bestGap = -Infinity;
    for (let i = 0; i < list.length; i += 1) {
      if (share[i] >= list[i].length) continue;
      const gap = (list[i].length * want) / pages.length - share[i];
      if (gap > bestGap) { bestGap = gap; best = i; }
    }
    share[best] += 1;
    left -= 1;
  }
  const chosen = new Set();
  list.forEach((group, i) => {
    for (let m = 0; m < share[i]; m += 1) chosen.add(group[Math.floor(((m + 0.5) * group.length) / share[i])]);
  });
  return pages.filter((p) => chosen.has(p));
}

// A sample of `k` pages whose answers hold ink, spread as `pickSample`
// spreads: a blank box teaches nothing about the rubric. Pages measured blank
// are set aside and the pick made again among the rest. `inkOf(page)` gives
// (or resolves to) the ink share of the page's answer, null when unknown.
export async function pickInkedSample(pages, classOf, k, inkOf) {
  const blank = new Set();
  for (;;) {
    const chosen = pickSample(pages.filter((p) => !blank.has(p)), classOf, k);
    const inks = await Promise.all(chosen.map((p) => inkOf(p)));
    const found = chosen.filter((_p, i) => isScore(inks[i]) && inks[i] < INK_BLANK);
    if (!found.length) return chosen;
    for (const p of found) blank.add(p);
  }
}

// The page to put in place of `out` in a sample: one with ink, of its class
// if any, nearest to it in page order, not in the sample and not set aside
// before (`skipped`, ids). Null when there is none.
export async function samplePageInPlaceOf(pages, classOf, sample, out, inkOf, skipped = []) {
  const taken = new Set([...sample, ...skipped, out].map(String));
  const at = pages.findIndex((p) => String(p.id) === String(out));
  const cls = at >= 0 ? String(classOf(pages[at]) ?? '') : null;
  const candidates = pages.map((p, index) => ({ p, index }))
    .filter(({ p }) => !taken.has(String(p.id)))
    .sort((a, b) => (String(classOf(b.p) ?? '') === cls) - (String(classOf(a.p) ?? '') === cls)
      || Math.abs(a.index - at) - Math.abs(b.index - at) || a.index - b.index);
  for (const { p } of candidates) {
    const ink = await inkOf(p);
    if (!isScore(ink) || ink >= INK_BLANK) return p;
  }
  return null;
}
