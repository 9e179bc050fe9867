// How fast a grading run can go: the keys' per-minute limit (keys × rpm
// hand-outs in any 60 seconds, as the server's key pool allows) and the
// requests kept in flight. Pure arithmetic on times in milliseconds, so the
// run's display and its tests share one model.

export const WINDOW_MS = 60000;

// Requests per minute that the settings allow: keys × rpm per key.
export function capacityPerMinute(config) {
  const keys = (config?.api_keys || []).filter((k) => String(k ?? '').trim()).length;
  const rpm = Math.trunc(Number(config?.rpm_per_key));
  return keys > 0 && rpm > 0 ? keys * rpm : 0;
}

// The earliest time a request sent at `sentAt` is handed a key, given the
// hand-out times of the requests before it (in order): at most `capacity`
// hand-outs fall within any window.
export function nextHandout(handouts, sentAt, capacity, windowMs = WINDOW_MS) {
  if (!(capacity > 0) || handouts.length < capacity) return sentAt;
  return Math.max(sentAt, handouts[handouts.length - capacity] + windowMs);
}

// Projects a run: `count` answers still to send from `now`, with `inFlight`
// requests already out (their projected hand-outs in `handouts`, the whole
// run's in order), `concurrency` requests at a time, each taking `latencyMs`
// once it has its key. Returns when the last answer should be back and,
// when a request out now waits for the limit, until when.
export function projectRun({ count, now, capacity, concurrency, latencyMs, handouts = [], inFlight = [] }) {
  const times = [...handouts];
  // When each slot of the concurrency limit frees up.
  const slots = inFlight.map((h) => Math.max(now, h) + latencyMs).sort((a, b) => a - b);
  while (slots.length < concurrency) slots.unshift(now);
  slots.sort((a, b) => a - b);
  let end = slots.length ? Math.max(now, ...inFlight.map((h) => Math.max(now, h) + latencyMs)) : now;
  for (let i = 0; i < count; i += 1) {
    const free = slots.shift();
    const handout = nextHandout(times, free, capacity);
    times.push(handout);
    const done = handout + latencyMs;
    slots.push(done);
    slots.sort((a, b) => a - b);
    end = Math.max(end, done);
  }
  const waiting = inFlight.filter((h) => h > now);
  return { end, waitUntil: waiting.length ? Math.min(...waiting) : null };
}

// "약 40초", "약 3분", "약 1시간 5분"
export function durationText(ms) {
  const seconds = Math.max(1, Math.round(ms / 1000));
  if (seconds < 60) return `약 ${seconds}초`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `약 ${minutes}분`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest ? `약 ${hours}시간 ${rest}분` : `약 ${hours}시간`;
}

// "14:05" in the local time of the teacher's computer.
export function clockText(time) {
  const d = new Date(time);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}
