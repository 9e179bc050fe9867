// Small DOM helpers shared by the tabs: element building, toasts and modal
// dialogs. Everything the teacher reads is Korean, so callers pass the text.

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

// Hands a blob to the browser as a download. In the desktop window the
// window layer receives it through its download handling, which reads the
// blob after the click returns: the address stays valid a minute.
export function downloadBlob(blob, filename) {
  const url = URL.createObjectURL(blob);
  const a = el('a', { href: url, download: filename, style: { display: 'none' } });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// A key shown to the teacher: the start and end only.
export function maskKey(key) {
  const text = String(key || '');
  if (text.length <= 10) return '•'.repeat(Math.max(4, text.length));
  return `${text.slice(0, 4)}••••••${text.slice(-4)}`;
}
