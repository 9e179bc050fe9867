// Pure scoring arithmetic shared by the statistics view, the workbook export
// and the marked answer sheets. Nothing here touches the DOM or the network;
// every function takes the session state (shape in state.js) or rows built
// from it.
import { finalScore } from './state.js';
import { isImpossibleScore } from './outcomes.js';
import { answerFlagNote } from './trust.js';

// Class label for students whose class was never entered. The workbook needs
// one type of class value in every row (a missing class beside a named one
// makes the export fail), so such students get this text.
export const UNASSIGNED_CLASS = '미지정';

export const WORKBOOK_NAME = '서술형_채점결과_통계분석합산.xlsx';

// ---------------------------------------------------------------------------
// Rounding, exactly as the workbook writes its statistics: the exact binary
// value of the double to the nearest multiple of 10^-digits, an exact half to
// the even last digit. `toFixed` already rounds the exact binary value, but
// sends exact halves away from zero; an exact half at `digits` decimals is
// only possible when x·2^(digits+1) is an odd whole number, so that case is
// detected exactly and settled here.
export function roundedText(x, digits) {
  if (!Number.isFinite(x)) return String(x);
  const doubled = x * 2 ** (digits + 1); // exact: a power of two
  if (Number.isInteger(doubled) && Math.abs(doubled) % 2 === 1) {
    // x·10^digits = doubled·5^digits / 2, an odd number of halves.
    const halves = Math.abs(doubled) * 5 ** digits;
    if (Number.isSafeInteger(halves)) {
      const below = (halves - 1) / 2;
      const even = below % 2 === 0 ? below : below + 1;
      return (x < 0 ? '-' : '') + placePoint(even, digits);
    }
  }
  return x.toFixed(digits);
}

function placePoint(whole, digits) {
  if (digits === 0) return String(whole);
  const text = String(whole).padStart(digits + 1, '0');
  return `${text.slice(0, -digits)}.${text.slice(-digits)}`;
}

export function roundHalfEven(x, digits) {
  return Number(roundedText(x, digits)) + 0; // + 0 turns -0 into 0
}

// A number as the workbook's general format shows it (1.1, not 1.10).
export function formatNumber(x) {
  if (typeof x !== 'number' || !Number.isFinite(x)) return '';
  return String(x + 0);
}

// ---------------------------------------------------------------------------
// The workbook's number reading: JSON numbers as they are, true 1, false 0,
// a text in plain decimal notation (white space around allowed) its value,
// anything else 0.
const DECIMAL_TEXT = /^[ \t\n\r\f\v]*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?[ \t\n\r\f\v]*$/;

export function readNumber(value) {
  if (typeof value === 'number') return Number.isFinite(value) ? value : 0;
  if (value === true) return 1;
  if (typeof value === 'string' && DECIMAL_TEXT.test(value)) return Number(value.trim());
  return 0;
}

// Texts in Unicode code point order (what the workbook sorts classes by;
// plain `<` compares UTF-16 units, which differs above U+FFFF).
export function compareCodePoints(a, b) {
  const x = Array.from(a);
  const y = Array.from(b);
  const n = Math.min(x.length, y.length);
  for (let i = 0; i < n; i += 1) {
    const d = x[i].codePointAt(0) - y[i].codePointAt(0);
    if (d !== 0) return d;
  }
  return x.length - y.length;
}

// Student numbers as typed: "3" before "12"; texts after numbers.
function compareStudentNumbers(a, b) {
  const na = /^\s*\d+\s*$/.test(a) ? Number(a) : NaN;
  const nb = /^\s*\d+\s*$/.test(b) ? Number(b) : NaN;
  if (!Number.isNaN(na) && !Number.isNaN(nb)) return na - nb;
  if (!Number.isNaN(na)) return -1;
  if (!Number.isNaN(nb)) return 1;
  return compareCodePoints(a, b);
}

// ---------------------------------------------------------------------------
// Per student records.

// Column names of the questions: the shown name, made unique so that two
// questions never share a workbook column.
export function questionLabels(questions) {
  const seen = new Map();
  return questions.map((q, index) => {
    const base = String(q.name ?? '').trim() || `${index + 1}번`;
    const count = (seen.get(base) || 0) + 1;
    seen.set(base, count);
    return count === 1 ? base : `${base} (${count})`;
  });
}

// Which mark a teacher draws: a circle for full marks, a triangle for partial
// credit, a slash for nothing; no mark while the answer has no score.
export function markFor(score, maxScore) {
  if (typeof score !== 'number') return null;
  const max = readNumber(maxScore);
  if (score <= 0) return 'slash';
  if (score >= max) return 'circle';
  return 'triangle';
}

// What stands in a score cell when there is no number: the model's "보류" or
// "오류", "미확정" for a model score the question cannot give, or nothing for
// an answer never graded.
export const UNDECIDED_LABEL = '미확정';

function pendingLabel(result) {
  if (typeof result?.score === 'number') return UNDECIDED_LABEL;
  return typeof result?.score === 'string' ? result.score : '';
}

// A restored session may predate a field; missing parts read as empty.
const PARTS = ['questions', 'pages', 'students', 'offsets', 'results', 'overrides'];
// The store's session is handed on as it is when it has every part: the
// alike-answer check keeps its work per session object, and a copy would
// regroup every question on each redraw.
function complete(state) {
  if (state && PARTS.every((key) => state[key])) return state;
  return {
    questions: [], pages: [], students: {}, offsets: {}, results: {}, overrides: {}, ...state,
  };
}

// The model's reason; when the teacher changed the score, the reason says so,
// or the sheet would show the model's justification beside another score.
function reasonText(result, score, override, maxScore) {
  const reason = typeof result?.reason === 'string' ? result.reason : '';
  if (typeof override !== 'number' && isImpossibleScore(result?.score, maxScore)) {
    const note = `AI 점수 ${formatNumber(result.score)}점은 배점 ${formatNumber(readNumber(maxScore))}점 범위 밖이라 미확정`;
    return reason ? `${reason} (${note})` : note;
  }
  if (typeof override !== 'number' || override === result?.score) return reason;
  const before = typeof result?.score === 'number' ? `${formatNumber(result.score)}점` : (result?.score || '미채점');
  const note = `교사 수정: ${before} → ${formatNumber(score)}점`;
  return reason ? `${reason} (${note})` : note;
}

// One record per page (student), sorted by class, then student number, then
// page order. Totals add the final scores (the teacher's override wins);
// answers without a score add nothing. `reasons: false` leaves every answer's
// reason empty, for the views that show scores only: the reason weighs each
// answer's flags, most of the work for a whole grade.
export function studentRecords(session, { reasons = true } = {}) {
  const state = complete(session);
  const labels = questionLabels(state.questions);
  const records = state.pages.map((page, order) => {
    const id = String(page.id);
    const info = state.students?.[id] || {};
    const cls = String(info.class ?? '').trim() || UNASSIGNED_CLASS;
    let total = 0;
    let maxTotal = 0;
    const answers = state.questions.map((q, index) => {
      const score = finalScore(state, id, q.id);
      const result = state.results?.[id]?.[q.id];
      if (typeof score === 'number') total += score;
      maxTotal += readNumber(q.max_score);
      return {
        question: q,
        label: labels[index],
        score,
        pending: typeof score === 'number' ? '' : pendingLabel(result),
        overridden: typeof state.overrides?.[id]?.[q.id] === 'number',
        reason: reasons ? reasonText(result, score, state.overrides?.[id]?.[q.id], q.max_score)
          + answerFlagNote(state, id, q.id) : '',
        ocr: typeof result?.ocr_text === 'string' ? result.ocr_text : '',
        mark: markFor(score, q.max_score),
      };
    });
    return {
      pageId: id,
      filename: page.filename,
      order,
      cls,
      number: String(info.number ?? '').trim(),
      name: String(info.name ?? '').trim(),
      total,
      maxTotal,
      answers,
    };
  });
  records.sort((a, b) => compareCodePoints(a.cls, b.cls)
    || compareStudentNumbers(a.number, b.number)
    || a.order - b.order);
  return records;
}

// A student's shown title: "1반 3번 김철수".
export function studentTitle(record) {
  const parts = [record.cls];
  if (record.number) parts.push(/^\d+$/.test(record.number) ? `${record.number}번` : record.number);
  if (record.name) parts.push(record.name);
  return parts.join(' ');
}

// ---------------------------------------------------------------------------
// The rows posted to "/api/export_excel", one per student, keys in column
// order. A student number written in digits goes as a number so the sheet
// does not hold numbers stored as text.
export function exportRows(state) {
  return recordRows(studentRecords(state));
}

// The same rows from records `studentRecords` already made.
export function recordRows(records) {
  return records.map((record) => {
    const row = {
      소속: record.cls,
      번호: /^\d{1,15}$/.test(record.number) ? Number(record.number) : record.number,
      이름: record.name,
      총점: record.total,
    };
    for (const answer of record.answers) {
      row[`${answer.label} 점수`] = typeof answer.score === 'number' ? answer.score : answer.pending;
      row[`${answer.label} 사유`] = answer.reason;
      row[`${answer.label} 판독내용`] = answer.ocr;
    }
    return row;
  });
}

// ---------------------------------------------------------------------------
// The statistics sheet of the workbook, computed from the same rows:
// per class the number of students, highest, lowest and mean total, and per
// question the share of students at the best score reached anywhere.
export function classStatistics(rows) {
  const columns = [];
  const known = new Set();
  for (const row of rows) {
    for (const key of Object.keys(row)) {
      if (!known.has(key)) { known.add(key); columns.push(key); }
    }
  }
  const scoreColumns = columns.filter((c) => c.endsWith(' 점수')).map((column) => {
    let best = -Infinity;
    for (const row of rows) best = Math.max(best, readNumber(row[column]));
    return { column, name: column.split(' 점수').join(''), best: rows.length ? best : 0 };
  });

  const groups = new Map();
  for (const row of rows) {
    const cls = String(row['소속']);
    if (!groups.has(cls)) groups.set(cls, []);
    groups.get(cls).push(row);
  }
  const classes = [...groups.keys()].sort(compareCodePoints).map((cls) => {
    const members = groups.get(cls);
    const totals = members.map((row) => readNumber(row['총점']));
    let sum = 0;
    for (const t of totals) sum += t;
    const rates = scoreColumns.map(({ column, best }) => {
      if (!(best > 0)) return 0;
      const reached = members.filter((row) => readNumber(row[column]) === best).length;
      return roundHalfEven((reached / members.length) * 100, 1);
    });
    return {
      cls,
      count: members.length,
      highest: Math.max(...totals),
      lowest: Math.min(...totals),
      mean: roundHalfEven(sum / members.length, 2),
      rates,
    };
  });
  return { scoreColumns, classes };
}

// Per question: mean of the graded answers, the answers at full marks, what
// is still on hold, and the distribution of scores for a chart. `records`
// are those of `studentRecords` (possibly one class only).
export function questionStatistics(state, records) {
  return (state.questions || []).map((question, index) => {
    const max = readNumber(question.max_score);
    const scores = [];
    let pending = 0;
    let ungraded = 0;
    for (const record of records) {
      const answer = record.answers[index];
      if (typeof answer.score === 'number') scores.push(answer.score);
      else if (answer.pending) pending += 1;
      else ungraded += 1;
    }
    let sum = 0;
    for (const s of scores) sum += s;
    const full = scores.filter((s) => s >= max && max > 0).length;
    return {
      question,
      max,
      graded: scores.length,
      pending,
      ungraded,
      mean: scores.length ? roundHalfEven(sum / scores.length, 2) : null,
      fullCount: full,
      fullRate: records.length ? roundHalfEven((full / records.length) * 100, 1) : 0,
      distribution: scoreDistribution(scores, max),
    };
  });
}

// Bars of the chart: one per whole score from 0 to full marks (scores with a
// fraction count toward the whole score below; scores outside the range get
// bars of their own at the ends).
export function scoreDistribution(scores, max) {
  const top = Math.max(0, Math.floor(max));
  const bins = new Map();
  if (top <= 40) for (let s = 0; s <= top; s += 1) bins.set(s, 0);
  for (const s of scores) {
    const key = Math.floor(s);
    bins.set(key, (bins.get(key) || 0) + 1);
  }
  return [...bins.entries()].sort((a, b) => a[0] - b[0]).map(([score, count]) => ({ score, count }));
}
