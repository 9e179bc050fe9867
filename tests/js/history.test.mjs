import assert from 'node:assert/strict';
import { test } from 'node:test';
import { transaction, createHistory } from '../../static/js/history.js';

const state = () => ({
  results: { 1: { q1: { score: 3 } } },
  overrides: { 1: { q1: 2 }, 2: { q1: 5 } },
});

test('removing members empties containers below the top level, and revert restores exactly', () => {
  const cases = [
    { path: ['results', '1', 'q1'], after: { results: {}, overrides: state().overrides } },
    { path: ['overrides', '2', 'q1'], after: { results: state().results, overrides: { 1: { q1: 2 } } } },
    { path: ['results', '9', 'q1'], after: state() },
  ];
  for (const { path, after } of cases) {
    const root = state();
    const { tx, revert } = transaction(root);
    tx.delete(path);
    assert.deepEqual(root, after, path.join('/'));
    revert();
    assert.deepEqual(root, state(), `revert ${path.join('/')}`);
  }
});

test('a set through a missing container creates it and revert takes it away again', () => {
  const root = state();
  const { tx, revert } = transaction(root);
  tx.set(['confirmed', '3', 'q1'], true);
  assert.deepEqual(root.confirmed, { 3: { q1: true } });
  revert();
  assert.deepEqual(root, state());
});

test('the step a revert answers makes the change again, and its own answer takes it back', () => {
  const cases = [
    ['a new member under new containers', (tx) => tx.set(['confirmed', '3', 'q1'], 4)],
    ['the last member of a container deleted', (tx) => tx.delete(['overrides', '2', 'q1'])],
    ['an overwrite and a delete', (tx) => { tx.set(['results', '1', 'q1'], { score: 9 }); tx.delete(['overrides', '1', 'q1']); }],
  ];
  for (const [name, change] of cases) {
    const root = state();
    const { tx, revert } = transaction(root);
    change(tx);
    const after = structuredClone(root);
    const redo = revert();
    assert.deepEqual(root, state(), `${name}: undone`);
    const undo = redo();
    assert.deepEqual(root, after, `${name}: redone`);
    undo();
    assert.deepEqual(root, state(), `${name}: undone again`);
  }
});

test('undo and redo never drop what arrived in a container meanwhile', () => {
  const root = state();
  const { tx, revert } = transaction(root);
  tx.delete(['overrides', '2', 'q1']);
  const redo = revert();
  root.overrides[2].q2 = 7; // her score on another question of the page, not an undo step
  const undo = redo();
  assert.deepEqual(root.overrides[2], { q2: 7 });
  undo();
  assert.deepEqual(root.overrides[2], { q1: 5, q2: 7 });
});

test('an entry that cannot be redone ends the redo stack', () => {
  const history = createHistory();
  const log = [];
  const a = () => { log.push('undo a'); return () => { log.push('redo a'); return a; }; };
  history.push({ label: 'a', undo: a });
  history.push({ label: 'b', undo: () => { log.push('undo b'); } });
  history.undo({});
  assert.equal(history.redoLabel, null);
  history.undo({});
  assert.equal(history.redoLabel, 'a');
  assert.equal(history.redo({}).label, 'a');
  assert.deepEqual(log, ['undo b', 'undo a', 'redo a']);
  assert.equal(history.lastLabel, 'a');
});
