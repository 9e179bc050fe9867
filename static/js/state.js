// The one store of the teacher's session. Every module reads `store.state`
// and changes it only through `store.update`, which notifies subscribers
// (and, through them, the autosave).
//
// Shape of the state (plain JSON, so it autosaves as it is):
// {
//   version: 1,
//   questions: [              // in the teacher's order
//     { id: 'q1',              // stable id, never reused
//       name: '1번',           // shown name; workbook columns are "{name} 점수" etc.
//       max_score: 10,         // full marks (number)
//       model: '모범 답안',     // model answer, may hold line feeds
//       rules: ['규칙 1'],     // scoring rules and accepted answers, one per item
//       region: { x: 0.1, y: 0.2, w: 0.5, h: 0.1 } | null }  // relative to the page (0..1)
//   ],
//   pages: [ { id: 1, filename: 'student_ab12cd34_0.png' } ],   // the upload's reply, in page order
//   students: { '<page id>': { class: '1반', number: '1', name: '김철수' } },
//   offsets: { '<page id>': { dx: 0, dy: 0 } },                 // per-page nudge, relative units
//   results: { '<page id>': { '<question id>': GradeResult } }, // {score, reason, ocr_text, wrong, ambiguous}
//   overrides: { '<page id>': { '<question id>': number } },    // the teacher's score, wins over the model's
// }

export function emptyState() {
  return { version: 1, questions: [], pages: [], students: {}, offsets: {}, results: {}, overrides: {} };
}

function createStore(initial) {
  let state = initial;
  const listeners = new Set();
  return {
    get state() { return state; },
    // `mutate` changes the state in place; listeners learn what changed.
    update(mutate, reason = '') {
      mutate(state);
      for (const listener of listeners) listener(state, reason);
    },
    replace(next, reason = 'replace') {
      state = next;
      for (const listener of listeners) listener(state, reason);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const store = createStore(emptyState());

// The score that counts: the teacher's override, else the model's whole-number
// score; "보류", "오류" and ungraded answers count as no score (null).
export function finalScore(state, pageId, questionId) {
  const override = state.overrides[pageId]?.[questionId];
  if (typeof override === 'number') return override;
  const score = state.results[pageId]?.[questionId]?.score;
  return typeof score === 'number' ? score : null;
}
