// Small DOM helpers shared by the tabs: element building, toasts and modal
// dialogs, and saving files. Everything the teacher reads is Korean, so
// callers pass the text.
import { windowControls } from './bridge.js';

// el('button.primary', {onclick, type: 'button'}, '저장')
export function el(selector, props = {}, ...children) {
  const [tag, ...classes] = selector.split('.');
  const node = document.createElement(tag || 'div');
  if (classes.length) node.className = classes.join(' ');
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key === 'style' && typeof value === 'object') {
      for (const [name, v] of Object.entries(value)) {
        if (name.startsWith('--')) node.style.setProperty(name, v); else node.style[name] = v;
      }
    }
    else if (key === 'text') node.textContent = value;
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

let toastHost = null;
// A short message at the bottom right; errors stay longer and are announced.
export function toast(message, kind = 'info', ms = kind === 'error' ? 7000 : 3000) {
  if (!toastHost) {
    toastHost = el('div.toast-host', { 'aria-live': 'polite' });
    document.body.append(toastHost);
  }
  const item = el(`div.toast.toast-${kind}`, { role: kind === 'error' ? 'alert' : 'status' }, message);
  const close = () => item.remove();
  item.append(el('button.toast-close', { type: 'button', 'aria-label': '닫기', onclick: close }, '×'));
  toastHost.append(item);
  setTimeout(close, ms);
  return item;
}

// A modal dialog; resolves with the value of the chosen button (Escape gives
// the button marked `cancel`, or null).
export function dialog({ title = '', message = '', body = null, wide = false, buttons = [{ label: '확인', value: true, primary: true }] }) {
  return new Promise((resolve) => {
    const previous = document.activeElement;
    const backdrop = el('div.modal-backdrop');
    const box = el(`div.modal${wide ? '.modal-wide' : ''}`, { role: 'dialog', 'aria-modal': 'true', 'aria-label': title || message });
    if (title) box.append(el('h2.modal-title', {}, title));
    if (message) box.append(el('p.modal-message', {}, message));
    if (body) box.append(body);
    const row = el('div.modal-buttons');
    const finish = (value) => {
      backdrop.remove();
      document.removeEventListener('keydown', onKey, true);
      if (previous && previous.focus) previous.focus();
      resolve(value);
    };
    for (const b of buttons) {
      row.append(el(`button.btn${b.primary ? '.primary' : ''}${b.danger ? '.danger' : ''}`, { type: 'button', onclick: () => finish(b.value) }, b.label));
    }
    box.append(row);
    backdrop.append(box);
    document.body.append(backdrop);
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        const cancel = buttons.find((b) => b.cancel);
        finish(cancel ? cancel.value : null);
      } else if (event.key === 'Tab') {
        // Keep focus inside the dialog.
        const focusables = [...box.querySelectorAll('button, input, textarea, select')];
        const first = focusables[0];
        const last = focusables[focusables.length - 1];
        if (event.shiftKey && document.activeElement === first) { event.preventDefault(); last.focus(); }
        else if (!event.shiftKey && document.activeElement === last) { event.preventDefault(); first.focus(); }
      }
    };
    document.addEventListener('keydown', onKey, true);
    const primary = row.querySelector('.primary') || row.querySelector('button');
    (box.querySelector('input, textarea') || primary).focus();
  });
}

export function confirmDialog(message, { ok = '확인', cancel = '취소', danger = false, title = '' } = {}) {
  return dialog({
    title, message,
    buttons: [{ label: cancel, value: false, cancel: true }, { label: ok, value: true, primary: !danger, danger }],
  });
}

// Runs `fn` at most once per animation frame, however often it is asked.
export function frameThrottle(fn) {
  let pending = false;
  return () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; fn(); });
  };
}

// Downloads the desktop window is saving, by their blob address.
const saveWaiters = new Map();
let saveListener = null;

function desktopSaver() {
  if (!saveListener) {
    saveListener = windowControls.then((controls) => {
      if (!controls || !controls.download_finished) return null;
      controls.download_finished.connect((url, outcome) => {
        const done = saveWaiters.get(url);
        if (done) { saveWaiters.delete(url); done(outcome); }
      });
      return controls;
    });
  }
  return saveListener;
}

function clickDownload(url, filename) {
  const a = el('a', { href: url, download: filename, style: { display: 'none' } });
  document.body.append(a);
  a.click();
  a.remove();
}

const baseName = (path) => String(path).split(/[\\/]/).pop();

// Saves a blob as a file and resolves with what became of it:
//   {status: 'saved', filename, path}  the file is written (desktop window)
//   {status: 'cancelled', filename}    she closed the save dialog
//   {status: 'error', filename, message}  it could not be written, and why
//   {status: 'handed', filename}       a plain browser took the download;
//                                      whether and where it lands is its own
// In the desktop window the window asks where to save and answers once the
// file is on disk.
export async function saveBlob(blob, filename) {
  const url = URL.createObjectURL(blob);
  const saver = await desktopSaver();
  if (!saver) {
    clickDownload(url, filename);
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    return { status: 'handed', filename };
  }
  const outcome = await new Promise((resolve) => {
    saveWaiters.set(url, resolve);
    clickDownload(url, filename);
  });
  URL.revokeObjectURL(url);
  return { ...outcome, filename: outcome.path ? baseName(outcome.path) : filename };
}

// The older name; resolves like saveBlob.
export const downloadBlob = saveBlob;

// What the teacher reads after a save; `saved` words the success.
export function saveOutcomeText(outcome, saved) {
  switch (outcome.status) {
    case 'saved': return `${saved} (${outcome.path})`;
    case 'cancelled': return '저장을 취소했습니다.';
    case 'handed': return `"${outcome.filename}" 파일을 브라우저의 다운로드로 보냈습니다. 저장되었는지는 브라우저의 다운로드 목록에서 확인하세요.`;
    default: return `저장하지 못했습니다: ${outcome.message || '알 수 없는 문제입니다.'}`;
  }
}

// The toast kind that fits a save's outcome.
export const outcomeKind = (outcome) => (outcome.status === 'error' ? 'error' : 'info');

// A key shown to the teacher: the start and end only.
export function maskKey(key) {
  const text = String(key || '');
  if (text.length <= 10) return '•'.repeat(Math.max(4, text.length));
  return `${text.slice(0, 4)}••••••${text.slice(-4)}`;
}
