// The undo history: each entry is one teacher action, kept as the inverse of
// what it changed (paths and old values), never as a copy of the state.

const isObject = (v) => v !== null && typeof v === 'object';
const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

// Changes to `root` addressed by paths (['overrides', pageId, questionId]).
// Containers a path needs are created on the way and removed again on revert
// when nothing else has moved into them.
export function transaction(root) {
  const patches = [];
  const parentOf = (path, create) => {
    let node = root;
    for (let i = 0; i < path.length - 1; i += 1) {
      const key = String(path[i]);
      if (!isObject(node[key])) {
        if (!create) return null;
        patches.push({ path: path.slice(0, i + 1), had: own(node, key), old: node[key], container: true });
        node[key] = {};
      }
      node = node[key];
    }
    return node;
  };
  const tx = {
    get(path) {
      const parent = parentOf(path, false);
      return parent ? parent[String(path[path.length - 1])] : undefined;
    },
    set(path, value) {
      const parent = parentOf(path, true);
      const key = String(path[path.length - 1]);
      if (own(parent, key) && parent[key] === value) return;
      patches.push({ path, had: own(parent, key), old: parent[key] });
      parent[key] = value;
    },
    // Removes the member, and its container when that is left empty.
    delete(path) {
      const parent = parentOf(path, false);
      const key = String(path[path.length - 1]);
      if (!parent || !own(parent, key)) return;
      patches.push({ path, had: true, old: parent[key] });
      delete parent[key];
      // Emptied containers go too; the state's own top-level members stay.
      for (let up = path.slice(0, -1); up.length > 1; up = up.slice(0, -1)) {
        const holder = parentOf(up, false);
        const emptied = holder[String(up[up.length - 1])];
        if (!isObject(emptied) || Array.isArray(emptied) || Object.keys(emptied).length) break;
        patches.push({ path: up, had: true, old: emptied, container: true });
        delete holder[String(up[up.length - 1])];
      }
    },
  };
  // Takes the changes back; answers the step that makes them again.
  const revert = () => step(root, patches);
  return { tx, revert, get size() { return patches.length; } };
}

// Sets every path of `patches` back to its recorded value, newest first,
// and answers the patches that undo that. A container is only taken away
// while empty and only brought back where none stands, so whatever moved into
// it meanwhile (a result that arrived) is never lost.
function swap(root, patches) {
  const inverse = [];
  for (let i = patches.length - 1; i >= 0; i -= 1) {
    const { path, had, old, container } = patches[i];
    let node = root;
    for (let j = 0; j < path.length - 1; j += 1) {
      const key = String(path[j]);
      if (!isObject(node[key])) node[key] = {};
      node = node[key];
    }
    const key = String(path[path.length - 1]);
    const current = node[key];
    if (container && (isObject(old) ? isObject(current) : isObject(current) && Object.keys(current).length > 0)) continue;
    inverse.push({ path, had: own(node, key), old: current, container });
    if (had) node[key] = old; else delete node[key];
  }
  return inverse;
}

// One direction of a step: applying it answers the step back.
function step(root, patches) {
  const inverse = swap(root, patches);
  return () => step(root, inverse);
}

// The undo and redo stacks of { label, reason, undo } entries. `undo(state)`
// takes an action back and may answer the function that makes it again
// (which in turn answers the one that takes it back); an entry without one
// cannot be redone, and neither can anything before it. A new action empties
// the redo stack.
export function createHistory(limit = 200) {
  const done = [];
  const undone = [];
  const apply = (entry, state) => {
    const back = entry.undo(state);
    return typeof back === 'function' ? { ...entry, undo: back } : null;
  };
  return {
    push(entry) {
      done.push(entry);
      if (done.length > limit) done.shift();
      undone.length = 0;
    },
    // Takes back the newest action; answers its entry, or null when there is none.
    undo(state) {
      const entry = done.pop();
      if (!entry) return null;
      const again = apply(entry, state);
      if (again) undone.push(again); else undone.length = 0;
      return entry;
    },
    // Makes the newest undone action again; answers its entry, or null.
    redo(state) {
      const entry = undone.pop();
      if (!entry) return null;
      const back = apply(entry, state);
      if (back) { done.push(back); if (done.length > limit) done.shift(); }
      return entry;
    },
    clear() { done.length = 0; undone.length = 0; },
    get size() { return done.length; },
    get lastLabel() { return done.length ? done[done.length - 1].label : null; },
    get redoLabel() { return undone.length ? undone[undone.length - 1].label : null; },
  };
}
