// The client of the local server's JSON API. Every failure becomes an
// `ApiError` whose message is Korean and fit to show the teacher as it is.

export class ApiError extends Error {}

function describe(status, body) {
  const detail = body && (body.error || body.message);
  if (detail) return String(detail);
  if (status === 413) return '파일이 너무 큽니다.';
  if (status === 403) return '요청이 거부되었습니다.';
  if (status >= 500) return `서버 오류가 발생했습니다 (${status}).`;
  return `요청이 실패했습니다 (${status}).`;
}

export async function request(path, { method = 'GET', json, text, form, signal } = {}) {
  const init = { method, signal };
  if (text !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = text;
  } else if (json !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(json);
  } else if (form) {
    init.body = form;
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    throw new ApiError('프로그램의 서버에 연결할 수 없습니다. 프로그램이 실행 중인지 확인하세요.');
  }
  let body = null;
  try { body = await res.json(); } catch { body = null; }
  if (!res.ok) {
    const error = new ApiError(describe(res.status, body));
    error.status = res.status;
    throw error;
  }
  return body;
}

// The settings record as last read or saved; the grading pool sizes itself from it.
let lastConfig = null;
export function cachedConfig() { return lastConfig; }

export async function getConfig() {
  lastConfig = await request('/api/get_config');
  return lastConfig;
}

export async function setModelAndKeys(settings) {
  let reply;
  try {
    reply = await request('/api/set_model_and_keys', { method: 'POST', json: settings });
  } catch (error) {
    throw new ApiError(`설정을 저장하지 못했습니다: ${error.message}`);
  }
  if (!reply || reply.status !== 'success') throw new ApiError(`설정을 저장하지 못했습니다: ${reply?.message || '알 수 없는 오류'}`);
  lastConfig = reply.config;
  return reply.config;
}

// Fire and forget, from a page that is going away with a settings change not yet saved.
export function setModelAndKeysOnLeave(settings) {
  fetch('/api/set_model_and_keys', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(settings), keepalive: true,
  }).catch(() => {});
}

export function getAutosave() { return request('/api/get_autosave'); }

// `document` is the session, or its JSON text when the caller made it already.
export async function autosave(document) {
  const body = typeof document === 'string' ? { text: document } : { json: document };
  const reply = await request('/api/autosave', { method: 'POST', ...body });
  if (!reply || reply.status !== 'success') throw new ApiError('작업 내용을 자동 저장하지 못했습니다.');
}

// What changed since the last save, as JSON text ({set, cells}); a server
// with nothing stored to change answers 409 and wants the whole session.
export async function autosaveChanges(text) {
  const reply = await request('/api/autosave_changes', { method: 'POST', text });
  if (!reply || reply.status !== 'success') throw new ApiError('작업 내용을 자동 저장하지 못했습니다.');
}

// Fire and forget, from a page that is going away. Answers whether the
// browser promises to deliver it (a keep-alive request, at most 64 KiB);
// a larger body is sent too, but may be cut off with the page.
export function autosaveOnLeave(document) {
  const body = typeof document === 'string' ? document : JSON.stringify(document);
  const keepalive = new Blob([body]).size < 60000;
  fetch('/api/autosave', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body, keepalive }).catch(() => {});
  return keepalive;
}

export function clearAutosave() { return request('/api/clear_autosave', { method: 'POST' }); }

export function newUploadId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// Uploads a PDF; `onProgress({phase, done, total})` reports the bytes sent and
// then the pages rendered (total 0 while the server cannot tell).
export function uploadPdf(file, onProgress = () => {}) {
  const uploadId = newUploadId();
  const form = new FormData();
  form.append('upload_id', uploadId);
  form.append('file', file, file.name);
  let polling = null;
  let finished = false;
  const poll = async () => {
    if (finished) return;
    try {
      const res = await fetch(`/api/upload_progress?upload_id=${uploadId}`);
      if (res.ok) {
        const p = await res.json();
        if (!finished) onProgress({ phase: 'render', done: Number(p.done) || 0, total: Number(p.total) || 0 });
      }
    } catch { /* progress is a nicety; the upload's own reply decides */ }
    if (!finished) polling = setTimeout(poll, 400);
  };
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/upload_pdf');
    xhr.responseType = 'json';
    xhr.upload.onprogress = (e) => onProgress({ phase: 'send', done: e.loaded, total: e.lengthComputable ? e.total : 0 });
    xhr.upload.onload = () => { onProgress({ phase: 'render', done: 0, total: 0 }); poll(); };
    xhr.onerror = () => { finished = true; clearTimeout(polling); reject(new ApiError('PDF를 올리지 못했습니다: 서버에 연결할 수 없습니다.')); };
    xhr.onload = () => {
      finished = true;
      clearTimeout(polling);
      const body = xhr.response;
      if (xhr.status === 200 && body && Array.isArray(body.files)) resolve(body.files);
      else reject(new ApiError(`PDF를 처리하지 못했습니다: ${describe(xhr.status, body)}`));
    };
    xhr.send(form);
  });
}

// One answer image with its rubric; always resolves with a GradeResult-shaped
// object so that a transport failure is recorded like any other failed answer.
export async function gradeCropped(imageBlob, rubric, signal) {
  const form = new FormData();
  form.append('file', imageBlob, 'answer.png');
  form.append('rubric', JSON.stringify(rubric));
  try {
    return gradeResultOf(await request('/api/grade_cropped', { method: 'POST', form, signal }));
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    return failure(error.message);
  }
}

// A GradeResult as the server sent it, in the shape the session keeps.
export function gradeResultOf(reply) {
  if (!reply || typeof reply !== 'object' || !('score' in reply)) return failure('서버의 응답을 읽을 수 없습니다.');
  return {
    score: reply.score,
    reason: String(reply.reason ?? ''),
    ocr_text: String(reply.ocr_text ?? ''),
    wrong: Array.isArray(reply.wrong) ? reply.wrong : [],
    ambiguous: Array.isArray(reply.ambiguous) ? reply.ambiguous : [],
  };
}

// A run held on the server: answers go in batches of
// {id, image, rubric, double}; the results come back on `followRun`.
export async function submitAnswers(run, answers) {
  const form = new FormData();
  form.append('run', run);
  for (const a of answers) {
    form.append('meta', JSON.stringify({ id: a.id, rubric: JSON.stringify(a.rubric), double: !!a.double }));
    form.append('file', a.image, 'answer.png');
  }
  return request('/api/grade_queue', { method: 'POST', form });
}

export function controlRun(run, action) {
  return request('/api/grade_queue_control', { method: 'POST', json: { run, action } });
}

// One long poll for the run's results after `after`: calls `onLine` with
// each result line and resolves with {outstanding, known}, or null when the
// server could not be reached. It answers as soon as there is something new.
export async function followRun(run, after, onLine, { untilIdle = false, signal } = {}) {
  const query = `run=${encodeURIComponent(run)}&after=${after}${untilIdle ? '&until_idle=1' : ''}`;
  let reply;
  try {
    const res = await fetch(`/api/grade_queue_events?${query}`, { signal, cache: 'no-store' });
    if (res.status === 404) return { outstanding: 0, known: false };
    if (!res.ok) return null;
    reply = await res.json();
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    return null;
  }
  for (const line of Array.isArray(reply?.events) ? reply.events : []) onLine(line);
  return { outstanding: Number(reply?.outstanding) || 0, known: reply?.known !== false };
}

// The result of an answer that could not be graded at all (no reply, no
// image): the one place that spells the error score.
export function errorResult(reason) {
  return { score: '오류', reason, ocr_text: '', wrong: [], ambiguous: [] };
}
const failure = errorResult;

// An answer whose image could not be cut from its page. The cropping errors
// already say so; others get the same opening.
const IMAGE_FAILURE = '답안 이미지를 만들지 못했습니다';
export const imageErrorResult = (error) => {
  const message = String(error?.message ?? error);
  return errorResult(message.startsWith(IMAGE_FAILURE) ? message : `${IMAGE_FAILURE}: ${message}`);
};

// Posts the workbook rows; resolves with the file and the reply's
// Content-Disposition, or fails with a Korean message for the teacher.
export async function exportExcel(rows) {
  let res;
  try {
    res = await fetch('/api/export_excel', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(rows) });
  } catch (error) {
    throw new ApiError(`서버에 연결하지 못했습니다. 프로그램이 실행 중인지 확인하세요. (${error.message || error})`);
  }
  if (!res.ok) {
    let detail = '';
    try { detail = (await res.json()).error || ''; } catch { /* not JSON */ }
    throw new ApiError(`엑셀 파일을 만들지 못했습니다: ${detail || `서버 응답 ${res.status}`}`);
  }
  try {
    return { blob: await res.blob(), disposition: res.headers.get('Content-Disposition') };
  } catch (error) {
    throw new ApiError(`엑셀 파일을 받는 중 연결이 끊겼습니다. (${error.message || error})`);
  }
}
