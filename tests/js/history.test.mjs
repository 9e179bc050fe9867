import assert from 'node:assert/strict';
import { test } from 'node:test';
import { transaction } from '../../static/js/history.js';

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
