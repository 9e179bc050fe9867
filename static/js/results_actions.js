// The teacher's changes to results, in one place so the table, the detail
// pane and the keyboard change them the same way.
export function setOverride(store, pageId, questionId, value) {
  store.update((s) => {
    if (value === null) {
      if (s.overrides[pageId]) delete s.overrides[pageId][questionId];
      if (s.overrides[pageId] && !Object.keys(s.overrides[pageId]).length) delete s.overrides[pageId];
    } else {
      if (!s.overrides[pageId]) s.overrides[pageId] = {};
      s.overrides[pageId][questionId] = value;
    }
  }, 'override');
}
