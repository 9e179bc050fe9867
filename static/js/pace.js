// How fast a grading run can go: the keys' per-minute limit (keys × rpm
// hand-outs in any 60 seconds, as the server's key pool allows) and the
// time of one reply. Pure arithmetic on times in milliseconds, so the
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

// The one projection of a run's end, used before a run (its offer and
// toast) and during it (the progress bar), so that all of them agree.
// `requests`: model requests not yet handed a key (an answer graded twice
// counts twice); those handed one are back within `latencyMs`; `recent`:
// hand-outs in the last minute; `latencyMs`: the
// measured time of one reply; `pace`: requests per minute measured during
// the run, null until it has been measured. Constant work, whatever the run's size.
export function projectRun({ requests, now, capacity, latencyMs, recent = 0, pace = null }) {
  if (!(requests > 0)) return { end: recent > 0 ? now + latencyMs : now };
  if (!(capacity > 0)) return { end: now + requests * latencyMs };
  if (pace > 0) {
    // Measured: the run's own rate decides, never above what the keys allow.
    const perMs = Math.min(pace, capacity) / WINDOW_MS;
    return { end: now + latencyMs + requests / perMs };
  }
  // Hand-outs left in this minute go at once; the rest at the keys' rate.
  const free = Math.max(0, capacity - recent);
  const later = Math.max(0, requests - free);
  return { end: now + latencyMs + (later * WINDOW_MS) / capacity };
}

// Requests per minute measured from the `count` completions of the last
// minute, the oldest at `oldest`; null while too few have come back to tell.
export function measuredPace(count, oldest, now, { minCount = 10, minSpanMs = 10000 } = {}) {
  if (count < minCount) return null;
  const span = Math.min(WINDOW_MS, now - oldest);
  if (span < minSpanMs) return null;
  return (count * WINDOW_MS) / span;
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
