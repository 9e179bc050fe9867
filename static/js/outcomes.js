// What a grading result means for the review, the earlier results of every
// answer, and the rubric each result was graded under. Pure functions over
// the session state (shape in state.js); nothing here touches the DOM.

// The server's own results for an answer the model never read. They carry
// the score "보류" like the model's own holds, but there is no transcript:
// "통신 지연" in ocr_text is the server's note, not the student's writing.
const NOT_READ = new Map([
  ['지속적 통신 지연 또는 판독 불가 (수동 채점 요망)', '채점 서비스가 응답하지 않아 답안을 읽지 못했습니다.'],
  ['API 키가 설정되지 않았습니다.', 'API 키가 없어 채점을 요청하지 못했습니다.'],
  ['이미지 로드 및 전처리 실패', '서버가 답안 이미지를 열지 못해 채점하지 못했습니다.'],
  ['AI 판독 서식 불일치 (수동 검토 요망)', 'AI의 응답 형식이 맞지 않아 답안을 읽지 못했습니다.'],
]);

// 'none' (not graded), 'ok' (a whole-number score), 'hold' (the model itself
// asked for a teacher's look), 'failed' (the answer was not read) or 'error'
// (the request itself was faulty, or the program failed).
export function resultKind(result) {
  if (!result || typeof result !== 'object') return 'none';
  if (typeof result.score === 'number') return 'ok';
  if (result.score === '오류') return 'error';
  if (result.score === '보류') return NOT_READ.has(result.reason) ? 'failed' : 'hold';
  return 'error';
}

// The teacher's words for a result that was not read.
export function failureText(result) {
  return NOT_READ.get(result?.reason) || String(result?.reason || '답안을 읽지 못했습니다.');
}

// Whether the model's reading can be shown as what the student wrote.
export function hasTranscript(result) {
  const kind = resultKind(result);
  return kind === 'ok' || kind === 'hold';
}

// A usable result is the model's own judgement of the answer; a failure
// never replaces one.
export function isUsable(result) {
  return hasTranscript(result);
}

// A model score the question cannot give (above full marks, below 0) is no
// decision: it counts as undecided until the teacher sets a score.
export function isImpossibleScore(score, maxScore) {
  if (typeof score !== 'number') return false;
  const max = Number(maxScore);
  return score < 0 || (Number.isFinite(max) && score > max);
}

// ---------------------------------------------------------------------------
// The rubric marker: a short fingerprint of exactly what the model was sent
// for a question (full marks, model answer, rules). A result remembers it; a
// result whose fingerprint differs from the question's present one was
// graded under an earlier rubric.

export function rubricOf(question) {
  return {
    max_score: question.max_score,
    model: question.model,
    rules: (question.rules || []).filter((r) => String(r).trim()),
  };
}

// Asked for every answer on each count of the review list: remembered per
// question until its rubric changes (questions are edited in place).
const rubricKeys = new WeakMap();

export function rubricKey(question) {
  const seen = rubricKeys.get(question);
  const rules = question.rules || [];
  if (seen && seen.max_score === question.max_score && seen.model === question.model
    && seen.rules.length === rules.length && seen.rules.every((r, i) => r === rules[i])) return seen.key;
  const key = hashRubric(question);
  rubricKeys.set(question, { max_score: question.max_score, model: question.model, rules: [...rules], key });
  return key;
}

function hashRubric(question) {
  const text = JSON.stringify(rubricOf(question));
  // FNV-1a over UTF-16 units: enough to tell two rubrics apart, and short.
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i += 1) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(16).padStart(8, '0');
}

// Results from before the marker existed have none and are not judged.
export function isOutdated(result, question) {
  return !!result && !!question && typeof result.rubric_key === 'string' && result.rubric_key !== rubricKey(question);
}

// ---------------------------------------------------------------------------
// Earlier results of one answer, newest last, in `state.earlier`. Each
// remembers the page image it was graded from, so a new PDF in the same
// page slots does not show another student's past.

export const HISTORY_LIMIT = 10;

function pageFile(state, pageId) {
  return state.pages?.find((p) => String(p.id) === String(pageId))?.filename ?? null;
}

function pushHistory(state, pageId, questionId, entry) {
  if (!state.earlier) state.earlier = {};
  if (!state.earlier[pageId]) state.earlier[pageId] = {};
  const list = state.earlier[pageId][questionId] || [];
  list.push(entry);
  // Bounded: the oldest failures go first, then the oldest results.
  while (list.length > HISTORY_LIMIT) {
    const failed = list.findIndex((r) => !isUsable(r));
    list.splice(failed >= 0 ? failed : 0, 1);
  }
  state.earlier[pageId][questionId] = list;
}

// Stores a new result for one answer. A usable result becomes current and
// the one before it joins the history; a failure joins the history and
// leaves a usable current result in place. Returns 'current' or 'kept'.
export function recordResult(state, pageId, questionId, result) {
  const stamped = { ...result, page: pageFile(state, pageId) };
  if (!state.results[pageId]) state.results[pageId] = {};
  const current = state.results[pageId][questionId];
  if (!isUsable(stamped) && isUsable(current)) {
    pushHistory(state, pageId, questionId, stamped);
    return 'kept';
  }
  if (current) pushHistory(state, pageId, questionId, current);
  state.results[pageId][questionId] = stamped;
  return 'current';
}

// The earlier results of one answer, newest first, each with its place in the history.
export function earlierResults(state, pageId, questionId) {
  const list = state.earlier?.[pageId]?.[questionId] || [];
  const file = pageFile(state, pageId);
  const out = [];
  for (let i = list.length - 1; i >= 0; i -= 1) {
    const entry = list[i];
    if (entry.page == null || entry.page === file) out.push({ index: i, result: entry });
  }
  return out;
}

// Makes an earlier result current again; the present one takes its place in the history.
export function restoreEarlier(state, pageId, questionId, index) {
  const list = state.earlier?.[pageId]?.[questionId];
  if (!list || !list[index]) return false;
  const [chosen] = list.splice(index, 1);
  const current = state.results[pageId]?.[questionId];
  if (!state.results[pageId]) state.results[pageId] = {};
  state.results[pageId][questionId] = chosen;
  if (current) list.push(current);
  return true;
}
