// The run's pace under the keys' per-minute limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { capacityPerMinute, nextHandout, projectRun, durationText } from '../../static/js/pace.js';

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

test('a run is projected from the limit and the requests in flight', () => {
  const minute = 60000;
  // 36 answers, 2 keys × 15 rpm, fast replies: the limit decides (the last six wait for the first minute to pass).
  const r = projectRun({ count: 36, now: 0, capacity: 30, concurrency: 4, latencyMs: 1000 });
  assert.equal(r.end, minute + 2000);
  assert.equal(r.waitUntil, null);
  // Slow replies: the requests in flight decide.
  assert.equal(projectRun({ count: 8, now: 0, capacity: 600, concurrency: 4, latencyMs: 5000 }).end, 10000);
  // Mid-run: two out, one of them waiting for the limit until 45 s.
  const mid = projectRun({ count: 0, now: 30000, capacity: 2, concurrency: 4, latencyMs: 1000, handouts: [0, 15000, 25000, 45000], inFlight: [25000, 45000] });
  assert.equal(mid.waitUntil, 45000);
  assert.equal(mid.end, 46000);
});

test('durations read naturally', () => {
  assert.deepEqual([400, 42000, 150000, 3900000, 7200000].map(durationText), ['약 1초', '약 42초', '약 3분', '약 1시간 5분', '약 2시간']);
});
