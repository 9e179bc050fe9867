// "시험 파일": one zip holding an exam document, its page images and a
// manifest of their digests, to keep an exam outside the program, move it to
// another computer or hand it to a colleague. The server checks a file whole
// before it takes anything from it, and says in Korean why it refused one.
import { ApiError } from './api.js';
import { el, dialog, toast, saveBlob, saveOutcomeText, outcomeKind } from './ui.js';

// Posts a chosen file as it is; answers the reply's JSON, or throws with the
// server's reason. `conflict` in the error tells an exam already in the library.
export async function postExamFile(path, file) {
  let res;
  try {
    res = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/zip' }, body: file });
  } catch {
    throw new ApiError('프로그램의 서버에 연결할 수 없습니다. 프로그램이 실행 중인지 확인하세요.');
  }
  let body = null;
  try { body = await res.json(); } catch { body = null; }
  if (!res.ok) {
    const error = new ApiError(body?.error || (res.status === 413 ? '시험 파일이 너무 큽니다.' : `요청이 실패했습니다 (${res.status}).`));
    error.conflict = !!body?.conflict;
    throw error;
  }
  return body;
}

// A file name that every system accepts, from the exam's name.
export function examFileName(name) {
  const safe = String(name || '시험').replace(/[\\/:*?"<>|\u0000-\u001f]+/g, ' ').replace(/\s+/g, ' ').trim().slice(0, 80);
  return `${safe || '시험'}.zip`;
}

export async function exportExam(summary) {
  let res;
  try { res = await fetch(`/api/exams/${summary.id}/export`); } catch {
    throw new ApiError('프로그램의 서버에 연결할 수 없습니다.');
  }
  if (!res.ok) {
    let detail = '';
    try { detail = (await res.json()).error || ''; } catch { /* not JSON */ }
    throw new ApiError(`시험 파일을 만들지 못했습니다: ${detail || `서버 응답 ${res.status}`}`);
  }
  const missing = Number(res.headers.get('X-Missing-Pages')) || 0;
  const outcome = await saveBlob(await res.blob(), examFileName(summary.name));
  // Said only once the file is written (or the browser has taken it).
  const text = saveOutcomeText(outcome, `시험 파일 "${outcome.filename}"을(를) 저장했습니다.`);
  const written = outcome.status === 'saved' || outcome.status === 'handed';
  toast(written && missing ? `${text} 답안지 이미지 ${missing}쪽은 없어서 넣지 못했습니다.` : text,
    written && missing ? 'error' : outcomeKind(outcome));
}

// Resolves with the chosen file, or null when the choice was dismissed.
export function chooseFile(accept = '.zip,application/zip') {
  return new Promise((resolve) => {
    const input = el('input', { type: 'file', accept, hidden: true, id: 'exam-file-input' });
    input.addEventListener('change', () => { resolve(input.files[0] || null); input.remove(); });
    input.addEventListener('cancel', () => { resolve(null); input.remove(); });
    document.body.append(input);
    input.click();
  });
}
export const chooseExamFile = () => chooseFile();

// Imports as a new exam; an exam already in the library asks first whether
// the file is a newer copy of it (the version there goes to the bin) or a new exam.
export async function importExamFile(file) {
  const refusal = (error) => dialog({
    title: '시험 파일을 가져오지 못했습니다',
    message: error.message,
    body: el('p.modal-note', { id: 'exam-import-refused' }, '시험 목록과 답안지 이미지는 바뀌지 않았습니다.'),
  });
  try {
    const summary = await postExamFile('/api/exams/import', file);
    toast(`"${summary.name}"을(를) 시험 목록에 가져왔습니다.`);
    return summary;
  } catch (error) {
    if (!error.conflict) { await refusal(error); return null; }
    const mode = await dialog({
      title: '이미 있는 시험',
      message: error.message,
      body: el('p.modal-note', {}, '새 사본으로 바꾸면 지금 목록에 있는 판은 휴지통에 30일 동안 남습니다.'),
      buttons: [{ label: '취소', value: null, cancel: true }, { label: '새 시험으로 가져오기', value: 'new' }, { label: '새 사본으로 바꾸기', value: 'replace', primary: true }],
    });
    if (!mode) return null;
    try {
      const summary = await postExamFile(`/api/exams/import?mode=${mode}`, file);
      toast(`"${summary.name}"을(를) 시험 목록에 가져왔습니다.`);
      return summary;
    } catch (again) { await refusal(again); return null; }
  }
}
