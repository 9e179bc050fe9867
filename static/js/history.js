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
      // The state's own top-level members stay, even when emptied.
      if (path.length > 2 && Object.keys(parent).length === 0 && !Array.isArray(parent)) tx.delete(path.slice(0, -1));
    },
  };
  function revert() {
    for (let i = patches.length - 1; i >= 0; i -= 1) {
      const { path, had, old, container } = patches[i];
      let node = root;
      for (let j = 0; j < path.length - 1; j += 1) {
        const key = String(path[j]);
        if (!isObject(node[key])) node[key] = {};
        node = node[key];
      }
      const key = String(path[path.length - 1]);
      if (container && isObject(node[key]) && Object.keys(node[key]).length > 0) continue;
      if (had) node[key] = old; else delete node[key];
    }
  }
  return { tx, revert, get size() { return patches.length; } };
}

// A bounded stack of { label, reason, undo } entries.
export function createHistory(limit = 200) {
  const entries = [];
  return {
    push(entry) {
      entries.push(entry);
      if (entries.length > limit) entries.shift();
    },
    pop: () => entries.pop() || null,
    clear() { entries.length = 0; },
    get size() { return entries.length; },
    get lastLabel() { return entries.length ? entries[entries.length - 1].label : null; },
  };
}
