// Answer groups ("답안 묶음"): the answers of one question whose transcriptions
// read the same or nearly the same, and the check that alike answers got
// alike scores ("일관성 의심"). Pure: reads the session state, touches no page
// and asks the model nothing.
//
// Transcriptions are compared as code points after NFC (a syllable typed as
// separate jamo equals the precomposed one), with white space and punctuation
// removed and Latin letters lower-cased. Two answers are alike when their edit
// distance is at most `threshold` of the longer one. Groups form around
// leaders: the most frequent texts first, each later text joining the nearest
// leader within the threshold, so every member is near its representative
// (no chains of small steps from one answer to a quite different one).
// Candidates come from an index by length and character pairs, never from
// all pairs.
import { finalScore, studentLabel } from './state.js';
import { hasTranscript } from './outcomes.js';
import { addFlagRule, isDecided, canAccept } from './review.js';
import { addFlagSource } from './trust.js';

export const DEFAULT_THRESHOLD = 0.2;
export const THRESHOLD_RANGE = { min: 0, max: 0.4, step: 0.05 };

// Two answers a few characters apart whose scores differ by more than this
// are flagged even when they fall into different groups.
export const SCORE_GAP = 1;
// "A few characters": up to 3, and one per six characters of the longer
// text, so short answers that differ in a letter or a digit ("ㄱ"/"ㄴ",
// "x=10"/"x=1") are different answers, not alike ones.
const MAX_FEW = 3;
const CHARS_PER_FEW = 6;
export function fewChars(longer) { return Math.min(MAX_FEW, Math.floor(longer / CHARS_PER_FEW)); }

const CONSISTENCY = { kind: 'consistency', label: '일관성 의심', mark: '≈', note: '일관성 의심' };
export const CONSISTENCY_FILTER = [`flag-${CONSISTENCY.kind}`, CONSISTENCY.label];
// Partners named in a reason; the rest are counted.
const NAMED = 3;

export function normalizeAnswer(text) {
  return String(text ?? '').normalize('NFC').toLowerCase().replace(/[\s\p{P}]/gu, '');
}

export function groupOptions(state) {
  const saved = state?.group_options;
  const t = Number(saved?.threshold);
  return { threshold: Number.isFinite(t) ? Math.min(THRESHOLD_RANGE.max, Math.max(THRESHOLD_RANGE.min, t)) : DEFAULT_THRESHOLD };
}

// The largest distance allowed between texts whose longer one has `longer` code points.
const allowed = (threshold, longer) => Math.floor(threshold * longer + 1e-9);

// Levenshtein distance of two code point arrays, or `limit + 1` once it is
// sure to exceed `limit` (only the band of width 2·limit+1 is filled).
// Two rows, reused between calls: the grouping asks for many short distances.
let rowA = new Int32Array(64);
let rowB = new Int32Array(64);

export function boundedDistance(a, b, limit) {
  if (Math.abs(a.length - b.length) > limit) return limit + 1;
  if (!a.length || !b.length) return Math.max(a.length, b.length);
  const big = limit + 1;
  if (rowA.length <= b.length + 1) { rowA = new Int32Array(2 * (b.length + 2)); rowB = new Int32Array(2 * (b.length + 2)); }
  let prev = rowA;
  let cur = rowB;
  for (let j = 0; j <= b.length; j += 1) prev[j] = j <= limit ? j : big;
  for (let i = 1; i <= a.length; i += 1) {
    const from = Math.max(1, i - limit);
    const to = Math.min(b.length, i + limit);
    // Cells outside the band count as too far.
    cur[from - 1] = from === 1 ? (i <= limit ? i : big) : big;
    if (to < b.length) cur[to + 1] = big;
    let best = big;
    const ai = a[i - 1];
    for (let j = from; j <= to; j += 1) {
      let v = prev[j - 1] + (ai === b[j - 1] ? 0 : 1);
      const up = prev[j] + 1;
      const left = cur[j - 1] + 1;
      if (up < v) v = up;
      if (left < v) v = left;
      if (v > big) v = big;
      cur[j] = v;
      if (v < best) best = v;
    }
    if (best > limit) return big;
    const t = prev; prev = cur; cur = t;
  }
  return Math.min(prev[b.length], big);
}

// Adjacent pairs of code points with their counts, flat: pair, count, pair,
// count… (the index walks them for every text of every regrouping; a Map's
// entries made an array each).
function pairCounts(chars) {
  const counts = new Map();
  for (let i = 0; i + 1 < chars.length; i += 1) {
    const g = chars[i] + chars[i + 1];
    counts.set(g, (counts.get(g) || 0) + 1);
  }
  const flat = [];
  counts.forEach((c, g) => { flat.push(g, c); });
  return flat;
}

// An index of texts by length and by character pair. `near(text, limitOf)`
// answers the indexed texts that may lie within `limitOf(longer)` edits of
// it, as one flat list of (text, limit) pairs that the next call reuses (a
// regrouping asks this of every text): one edit spoils at most two pairs, so
// a text within d edits shares at least longer − 1 − 2d pairs (counted with
// repeats); lengths whose bound is not above 0 are scanned whole.
function createIndex(texts) {
  const byLength = new Map();
  const postings = new Map();
  const shared = new Int32Array(texts.length);
  const touched = [];
  const out = [];
  return {
    add(id) {
      const t = texts[id];
      if (!byLength.has(t.chars.length)) byLength.set(t.chars.length, []);
      byLength.get(t.chars.length).push(id);
      const pairs = t.pairs;
      for (let p = 0; p < pairs.length; p += 2) {
        let list = postings.get(pairs[p]);
        if (!list) { list = []; postings.set(pairs[p], list); }
        list.push(id, pairs[p + 1]);
      }
    },
    near(id, limitOf, maxRatio) {
      const t = texts[id];
      const n = t.chars.length;
      out.length = 0;
      const pairs = t.pairs;
      for (let p = 0; p < pairs.length; p += 2) {
        const c = pairs[p + 1];
        const list = postings.get(pairs[p]);
        if (!list) continue;
        for (let k = 0; k < list.length; k += 2) {
          const other = list[k];
          if (shared[other] === 0) touched.push(other);
          shared[other] += Math.min(c, list[k + 1]);
        }
      }
      const lo = Math.floor(n * (1 - maxRatio)) - 1;
      const hi = Math.ceil(n / Math.max(1e-9, 1 - maxRatio)) + 1;
      byLength.forEach((ids, m) => {
        if (m < lo || m > hi) return;
        const longer = Math.max(n, m);
        const limit = limitOf(longer);
        if (Math.abs(n - m) > limit) return;
        const need = longer - 1 - 2 * limit;
        for (const other of ids) if (need <= 0 || shared[other] >= need) out.push(other, limit);
      });
      for (const other of touched) shared[other] = 0;
      touched.length = 0;
      return out;
    },
  };
}

// `answers`: [{ key, text }]. Answers [{ groups, close }]:
// groups [{ blank, text (the representative's), keys: [...] }], largest first,
// the blank group last; close: pairs [i, j] of indexes into `texts` (distinct
// normalised texts) in different groups that lie within a few characters of
// each other; `groupOfText` the group each text fell into. `known`: the
// `texts` of an earlier grouping, whose normalised forms are taken as they
// are rather than worked out again (a run regroups a question many times).
export function groupAnswers(answers, { threshold = DEFAULT_THRESHOLD, known = [] } = {}) {
  const prepared = new Map();
  for (const t of known) prepared.set(t.raw, t);
  const byText = new Map();
  const texts = [];
  const blanks = [];
  for (const { key, text } of answers) {
    const seen = prepared.get(text);
    const norm = seen ? seen.norm : normalizeAnswer(text);
    if (!norm) { blanks.push(key); continue; }
    let id = byText.get(norm);
    if (id === undefined) {
      id = texts.length;
      byText.set(norm, id);
      const chars = seen ? seen.chars : Array.from(norm);
      texts.push({ norm, chars, pairs: seen ? seen.pairs : pairCounts(chars), keys: [], raw: text });
    }
    texts[id].keys.push(key);
  }
  // Leaders: the most common texts first; ties in the order the answers came.
  const order = texts.map((_, i) => i).sort((a, b) => texts[b].keys.length - texts[a].keys.length || a - b);
  const leaders = createIndex(texts);
  const groupOf = new Int32Array(texts.length).fill(-1);
  const groups = [];
  const limitGroup = (longer) => allowed(threshold, longer);
  for (const id of order) {
    let best = -1; let bestDistance = Infinity;
    const candidates = leaders.near(id, limitGroup, threshold);
    for (let k = 0; k < candidates.length; k += 2) {
      const other = candidates[k];
      const limit = candidates[k + 1];
      // Only a leader as near as the best so far can still win.
      const d = boundedDistance(texts[id].chars, texts[other].chars, Math.min(limit, bestDistance));
      if (d <= limit && (d < bestDistance || (d === bestDistance && groupOf[other] < groupOf[best]))) { best = other; bestDistance = d; }
    }
    if (best >= 0) {
      groupOf[id] = groupOf[best];
      groups[groupOf[id]].texts.push(id);
    } else {
      groupOf[id] = groups.length;
      groups.push({ leader: id, texts: [id] });
      leaders.add(id);
    }
  }
  // Texts a few characters apart that fell into different groups (within a
  // group the scores are compared anyway).
  const all = createIndex(texts);
  const close = [];
  for (let id = 0; id < texts.length; id += 1) {
    const candidates = all.near(id, fewChars, 1 / CHARS_PER_FEW);
    for (let k = 0; k < candidates.length; k += 2) {
      const other = candidates[k];
      const limit = candidates[k + 1];
      if (limit > 0 && groupOf[id] !== groupOf[other] && boundedDistance(texts[id].chars, texts[other].chars, limit) <= limit) close.push([other, id]);
    }
    all.add(id);
  }
  // Members in the order the answers came (page order); the representative
  // is the first answer of the leading text.
  const position = new Map(answers.map((a, i) => [a.key, i]));
  const out = groups.map((g, index) => ({
    index,
    blank: false,
    text: texts[g.leader].raw,
    rep: texts[g.leader].keys[0],
    keys: g.texts.flatMap((t) => texts[t].keys).sort((a, b) => position.get(a) - position.get(b)),
    texts: g.texts,
  }));
  out.sort((a, b) => b.keys.length - a.keys.length || a.index - b.index);
  if (blanks.length) out.push({ index: groups.length, blank: true, text: '', rep: blanks[0], keys: blanks, texts: [] });
  return { groups: out, close, texts, groupOfText: groupOf };
}

// ---------------------------------------------------------------- one question

// The answers of a question that have a transcription, in page order.
const answerText = (result) => String(result.ocr_text ?? '');
function answersOf(state, questionId) {
  const list = [];
  for (const page of state.pages || []) {
    const result = state.results?.[page.id]?.[questionId];
    if (hasTranscript(result)) list.push({ key: String(page.id), text: answerText(result) });
  }
  return list;
}

// Whether the question's answers are still exactly `answers`, walked in
// place: a run asks this of every question many times, and a list (or one
// string of all the texts) made only to compare was most of its garbage.
function sameAnswers(state, questionId, answers) {
  let i = 0;
  for (const page of state.pages || []) {
    const result = state.results?.[page.id]?.[questionId];
    if (!hasTranscript(result)) continue;
    const a = answers[i];
    if (!a || a.key !== String(page.id) || a.text !== answerText(result)) return false;
    i += 1;
  }
  return i === answers.length;
}

// Every question's grouping, kept until its transcriptions or the threshold
// change: a score change redoes only the cheap scoring part.
const groupingCache = new WeakMap(); // state → Map(questionId → { threshold, answers, grouping })
const checkCache = new WeakMap(); // state → Map(questionId → { epoch, check })
let epoch = 0;
const questionEpochs = new Map();
// Questions whose new results the watcher below will check shortly: until
// then their last check stands, so a run's results do not regroup a whole
// question each, and the announcement redraws every flag that moved.
const catchingUp = new Set();

// The session changed: `questionIds`, when given, are the only questions
// whose answers did. The store's subscription calls this.
export function forgetGroups(questionIds) {
  if (!questionIds) { epoch += 1; questionEpochs.clear(); catchingUp.clear(); return; }
  for (const id of questionIds) questionEpochs.set(id, (questionEpochs.get(id) || 0) + 1);
}

function groupingOf(state, questionId, threshold) {
  let byQuestion = groupingCache.get(state);
  if (!byQuestion) { byQuestion = new Map(); groupingCache.set(state, byQuestion); }
  const hit = byQuestion.get(questionId);
  if (hit && hit.threshold === threshold && sameAnswers(state, questionId, hit.answers)) return hit.grouping;
  const answers = answersOf(state, questionId);
  const grouping = groupAnswers(answers, { threshold, known: hit?.grouping.texts });
  byQuestion.set(questionId, { threshold, answers, grouping });
  return grouping;
}

// The groups of one question with their members' scores, and the answers
// whose alike answers got other scores:
// { groups: [{ blank, text, rep, members: [{ pageId, score }], scores: Map(score → count), consistent }],
//   flagged: Map(pageId → { others: [{ pageId, score }] (a few), total }) }
export function questionCheck(state, questionId) {
  const stamp = `${epoch}:${questionEpochs.get(questionId) || 0}`;
  let byQuestion = checkCache.get(state);
  if (!byQuestion) { byQuestion = new Map(); checkCache.set(state, byQuestion); }
  const hit = byQuestion.get(questionId);
  if (hit && (hit.stamp === stamp || catchingUp.has(questionId))) return hit.check;
  const check = scoreGroups(state, questionId, groupingOf(state, questionId, groupOptions(state).threshold));
  byQuestion.set(questionId, { stamp, check });
  return check;
}

// Members by score, in page order: Map(score → [pageId]); unscored left out.
function byScore(keys, score) {
  const buckets = new Map();
  for (const pageId of keys) {
    const s = score(pageId);
    if (s === null) continue;
    if (!buckets.has(s)) buckets.set(s, []);
    buckets.get(s).push(pageId);
  }
  return buckets;
}

function scoreGroups(state, questionId, grouping) {
  const scoreOf = new Map();
  const score = (pageId) => {
    if (!scoreOf.has(pageId)) scoreOf.set(pageId, finalScore(state, pageId, questionId));
    return scoreOf.get(pageId);
  };
  const flagged = new Map();
  // Names a few partners of `pageId` from `buckets` (the first of each score
  // first) and counts the rest.
  const note = (pageId, buckets) => {
    let f = flagged.get(pageId);
    if (!f) { f = { others: [], total: 0 }; flagged.set(pageId, f); }
    const lists = [...buckets];
    for (const [, list] of lists) f.total += list.length;
    for (let round = 0; f.others.length < NAMED; round += 1) {
      let any = false;
      for (const [s, list] of lists) {
        if (round >= list.length || f.others.length >= NAMED) continue;
        any = true;
        f.others.push({ pageId: list[round], score: s });
      }
      if (!any) break;
    }
  };
  const groups = grouping.groups.map((g) => {
    const buckets = byScore(g.keys, score);
    let scored = 0;
    for (const list of buckets.values()) scored += list.length;
    const consistent = buckets.size <= 1;
    if (!consistent) {
      // Every scored member is flagged, naming members with another score.
      for (const [s, list] of buckets) {
        const others = new Map([...buckets].filter(([t]) => t !== s));
        for (const pageId of list) note(pageId, others);
      }
    }
    const scores = new Map([...buckets].map(([s, list]) => [s, list.length]));
    return { blank: g.blank, text: g.text, rep: g.rep, members: g.keys.map((pageId) => ({ pageId, score: score(pageId) })), scores, consistent, scored };
  });
  // Texts a few characters apart in different groups, scored far apart.
  const bucketsOfText = new Map();
  const textBuckets = (t) => {
    if (!bucketsOfText.has(t)) bucketsOfText.set(t, byScore(grouping.texts[t].keys, score));
    return bucketsOfText.get(t);
  };
  for (const [a, b] of grouping.close) {
    if (grouping.groupOfText[a] === grouping.groupOfText[b]) continue;
    const A = textBuckets(a);
    const B = textBuckets(b);
    for (const [sa, listA] of A) {
      const far = new Map([...B].filter(([sb]) => Math.abs(sa - sb) > SCORE_GAP));
      if (far.size) for (const pageId of listA) note(pageId, far);
    }
    for (const [sb, listB] of B) {
      const far = new Map([...A].filter(([sa]) => Math.abs(sa - sb) > SCORE_GAP));
      if (far.size) for (const pageId of listB) note(pageId, far);
    }
  }
  return { groups, flagged };
}

// Keeps the checks in step with the store. A new result changes the flags
// of other answers too (those alike with it): after a change that named its
// answers, the answers whose flag came or went or changed its reason are
// announced as changed results, so views that redraw only the named answers
// and counts kept per answer follow. `later(fn, reason)` runs fn after the
// change: at once for the teacher's own changes, and for a run's results a
// moment later, so the results of that moment are checked together.
export const RESULTS_CHECKED_AFTER_MS = 400;
const afterChange = (fn, reason) => setTimeout(fn, reason === 'result' ? RESULTS_CHECKED_AFTER_MS : 0);
export function watchGroups(store, later = afterChange) {
  let announcing = false;
  let waiting = null; // question id → its check as last worked out
  const signature = (f) => (f ? `${f.total}|${f.others.map((o) => `${o.pageId}:${o.score}`).join(',')}` : '');
  const announce = () => {
    const pending = waiting;
    if (!pending) return;
    waiting = null;
    catchingUp.clear();
    const state = store.state;
    const changed = [];
    for (const [questionId, before] of pending) {
      if (!(state.questions || []).some((q) => q.id === questionId)) continue;
      const after = questionCheck(state, questionId).flagged;
      const old = before?.flagged || new Map();
      for (const pageId of new Set([...old.keys(), ...after.keys()])) {
        if (signature(old.get(pageId)) !== signature(after.get(pageId))) changed.push({ pageId, questionId });
      }
    }
    if (!changed.length) return;
    announcing = true;
    try { store.update(() => {}, 'result', changed); } finally { announcing = false; }
  };
  return store.subscribe((state, reason, cells) => {
    if (announcing) return;
    if (!Array.isArray(cells)) { forgetGroups(); return; }
    const questionIds = new Set(cells.map((c) => c.questionId));
    // Only a run's results wait; the teacher's own change is checked anew at once.
    for (const id of questionIds) if (reason === 'result') catchingUp.add(id); else catchingUp.delete(id);
    if (!waiting) { waiting = new Map(); later(announce, reason); } else if (reason !== 'result') later(announce, reason);
    for (const id of questionIds) {
      if (!waiting.has(id)) waiting.set(id, checkCache.get(state)?.get(id)?.check || null);
    }
    forgetGroups(questionIds);
  });
}

// Per question: how many groups hold two or more scored answers, and how
// many of those scored them all alike; and how many answers are flagged.
export function consistencySummary(state, questionId) {
  const { groups, flagged } = questionCheck(state, questionId);
  const scoredGroups = groups.filter((g) => g.scored >= 2);
  return {
    groups: groups.length,
    compared: scoredGroups.length,
    consistent: scoredGroups.filter((g) => g.consistent).length,
    flagged: flagged.size,
    open: [...flagged.keys()].filter((pageId) => !isDecided(state, pageId, questionId)).length,
  };
}

const scoreText = (s) => (typeof s === 'number' ? `${s}점` : '점수 없음');

// The reason of an answer's flag: the alike answers and their scores, or null.
export function consistencyDetail(state, pageId, questionId) {
  const f = questionCheck(state, questionId).flagged.get(String(pageId));
  if (!f) return null;
  const named = f.others.map((o) => `${studentLabel(state, o.pageId)} ${scoreText(o.score)}`).join(', ');
  const more = f.total - f.others.length;
  return `비슷한 답안의 점수가 다름: ${named}${more > 0 ? ` 외 ${more}명` : ''}`;
}

// Whether the teacher still has to look at this answer's inconsistency.
export function consistencyFlag(state, pageId, questionId) {
  if (isDecided(state, pageId, questionId)) return null;
  const detail = consistencyDetail(state, pageId, questionId);
  return detail ? { kind: CONSISTENCY.kind, label: CONSISTENCY.label, detail } : null;
}

// ---------------------------------------------------------------- grading a group

// One score for the chosen members, one step of the undo history. Where it is
// the model's own score the member counts as accepted ("확인함"), elsewhere
// it is the teacher's score; both settle the answer. Answers how many changed.
export function scoreMembers(store, question, pageIds, score) {
  const s = store.state;
  let changed = 0;
  store.change(`${question.name}: 답안 묶음 ${pageIds.length}명 ${score}점`, 'override', (tx) => {
    for (const pageId of pageIds) {
      const before = tx.get(['overrides', pageId, question.id]);
      const model = s.results[pageId]?.[question.id]?.score;
      if (canAccept(s, pageId, question.id, question) && model === score) {
        if (before === undefined && isDecided(s, pageId, question.id)) continue;
        tx.delete(['overrides', pageId, question.id]);
        tx.set(['confirmed', pageId, question.id], score);
      } else {
        if (before === score) continue;
        tx.set(['overrides', pageId, question.id], score);
      }
      changed += 1;
    }
  });
  return changed;
}

// The model's own score accepted for each chosen member that has one, in one
// undo step; a teacher's score on it gives way. `skipped`: members without a
// score to accept (on hold, beyond full marks).
export function acceptMembers(store, question, pageIds) {
  const s = store.state;
  let accepted = 0;
  let skipped = 0;
  store.change(`${question.name}: 답안 묶음 ${pageIds.length}명 AI 점수 확인`, 'override', (tx) => {
    for (const pageId of pageIds) {
      if (!canAccept(s, pageId, question.id, question)) { skipped += 1; continue; }
      tx.delete(['overrides', pageId, question.id]);
      tx.set(['confirmed', pageId, question.id], s.results[pageId][question.id].score);
      accepted += 1;
    }
  });
  return { accepted, skipped };
}

// Its mark, legend, filter and workbook note come with the other flags';
// it joins the review list like them.
addFlagSource(CONSISTENCY.kind, {
  label: CONSISTENCY.label, mark: CONSISTENCY.mark, note: CONSISTENCY.note, noteDetail: true,
  title: '비슷한 답안끼리 점수가 다른 답안',
}, (state, pageId, questionId) => {
  const detail = consistencyDetail(state, pageId, questionId);
  return detail ? [{ kind: CONSISTENCY.kind, label: CONSISTENCY.label, detail }] : [];
});
addFlagRule((state, pageId, q) => (questionCheck(state, q.id).flagged.has(String(pageId)) ? { kind: CONSISTENCY.kind, label: CONSISTENCY.label } : null));
