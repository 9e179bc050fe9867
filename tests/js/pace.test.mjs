// The run's pace under the keys' per-minute limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { capacityPerMinute, measuredPace, nextHandout, projectRun, durationText } from '../../static/js/pace.js';

test('the limit is keys × rpm, blank keys not counted', () => {
  const cases = [
    [{ api_keys: ['a', 'b'], rpm_per_key: 15 }, 30],
    [{ api_keys: ['a', ' ', ''], rpm_per_key: 15 }, 15],
    [{ api_keys: [], rpm_per_key: 15 }, 0],
    [{ api_keys: ['a'], rpm_per_key: 0 }, 0],
    [null, 0],
  ];
  for (const [config, expected] of cases) assert.equal(capacityPerMinute(config), expected, JSON.stringify(config));
});

test('a request beyond the limit waits for the oldest hand-out of the window to age out', () => {
  assert.equal(nextHandout([0, 1000], 2000, 3), 2000);
  assert.equal(nextHandout([0, 1000, 1500], 2000, 3), 60000);
  assert.equal(nextHandout([0, 1000, 1500], 70000, 3), 70000);
});

test('one projection serves the offer, the start and the bar', () => {
  const minute = 60000;
  const cases = [
    // [what, arguments, expected end]
    ['within the minute\'s hand-outs: one reply time', { requests: 20, now: 0, capacity: 30, latencyMs: 3000 }, 3000],
    ['beyond them: the rest at the keys\' rate', { requests: 90, now: 0, capacity: 30, latencyMs: 3000 }, 3000 + 2 * minute],
    ['the minute\'s hand-outs already used', { requests: 30, now: 0, capacity: 30, latencyMs: 3000, recent: 30 }, 3000 + minute],
    ['a measured pace below the limit decides', { requests: 60, now: 0, capacity: 120, latencyMs: 3000, pace: 60 }, 3000 + minute],
    ['a measured pace never beats the limit', { requests: 60, now: 0, capacity: 30, latencyMs: 3000, pace: 600 }, 3000 + 2 * minute],
    ['nothing left and nothing out', { requests: 0, now: 500, capacity: 30, latencyMs: 3000 }, 500],
  ];
  for (const [what, args, end] of cases) assert.equal(projectRun(args).end, end, what);
  // A run just started agrees with its offer: the answers handed out now move
  // from `requests` to `recent` without moving the end.
  const offer = projectRun({ requests: 100, now: 0, capacity: 60, latencyMs: 2000 });
  const started = projectRun({ requests: 90, now: 0, capacity: 60, latencyMs: 2000, recent: 10 });
  assert.equal(started.end, offer.end);
});

test('the pace is measured only once enough replies came back over enough time', () => {
  assert.equal(measuredPace(5, 0, 30000), null);
  assert.equal(measuredPace(20, 25000, 30000), null);
  assert.equal(measuredPace(30, 0, 30000), 60);
  // Older than a minute never counts: the window is the last minute.
  assert.equal(measuredPace(120, -90000, 0), 120);
});

test('durations read naturally', () => {
  assert.deepEqual([400, 42000, 150000, 3900000, 7200000].map(durationText), ['약 1초', '약 42초', '약 3분', '약 1시간 5분', '약 2시간']);
});
