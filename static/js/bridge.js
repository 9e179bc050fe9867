// The window bridge both pages call, the same object in both windows.
// In the desktop window every call goes through the web channel to the
// program's "AppApi"; in a plain browser the four HTTP twins stand in and the
// rest do nothing. Every method returns a promise that waits for the channel.
//
// Frameless windows: an element marked with the attribute data-titlebar (or
// data-window-drag) moves the window when dragged and maximises or restores
// it on a double-click;
// controls inside it (buttons, links, fields, or anything marked
// data-no-drag) keep working as usual.

async function twin(route, body) {
  const res = await fetch(route, {
    method: 'POST',
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return res.json();
}

// Resolves with the channel's objects, or null where there is no channel.
const channel = new Promise((resolve) => {
  const transport = typeof qt !== 'undefined' && qt.webChannelTransport;
  if (!transport || typeof QWebChannel === 'undefined') {
    resolve(null);
    return;
  }
  // eslint-disable-next-line no-new
  new QWebChannel(transport, (ch) => resolve(ch.objects));
});

// The desktop window's own controls ("QuillfenWindow": system move, printing,
// the outcome of downloads), or null in a plain browser.
export const windowControls = channel.then((objects) => (objects && objects.QuillfenWindow) || null);

async function call(name, args, fallback) {
  const objects = await channel;
  if (!objects || !objects.AppApi) return fallback();
  const result = await objects.AppApi[name](...args);
  return result === null ? undefined : result;
}

export const bridge = {
  // Whether the desktop window's bridge answers (false in a plain browser).
  available: false,
  ready: channel.then((objects) => {
    bridge.available = Boolean(objects && objects.AppApi);
    return bridge.available;
  }),

  async exit_app() {
    const result = await call('exit_app', [], () => { window.close(); });
    if (result && result.error) throw new Error(result.error);
  },
  async minimize() { await call('minimize', [], () => {}); },
  // Pages learn of every toggle, whoever asked for it, through the event
  // "quillfen:maximize-toggled" (detail: the twin's reply, or nothing from the bridge).
  async toggle_maximize() {
    const reply = await call('toggle_maximize', [], () => twin('/api/toggle_maximize'));
    document.dispatchEvent(new CustomEvent('quillfen:maximize-toggled', { detail: reply ?? null }));
    return reply;
  },
  async resize_to(width, height) {
    return call('resize_to', [width, height], () => ({ status: 'ok' }));
  },
  async open_ref_window() {
    return call('open_ref_window', [], () => twin('/api/open_ref_window'));
  },
  async close_ref_window() {
    return call('close_ref_window', [], () => twin('/api/close_ref_window'));
  },
  // Without an address, the program's own web page.
  async open_external_url(url) {
    const given = url === undefined || url === null ? null : url;
    return call('open_external_url', [given], () => twin('/api/open_external_url', given === null ? {} : { url: given }));
  },
};

// The guide "참고 기준": its own window in the desktop program; in a plain
// browser, where the program cannot open a window for the page, a tab.
const GUIDE_URL = '/ref_guide';
const GUIDE_TAB = 'quillfen-guide';

export async function openGuide() {
  if (await bridge.ready) return bridge.open_ref_window();
  const tab = window.open(GUIDE_URL, GUIDE_TAB);
  if (!tab) throw new Error('브라우저가 새 탭을 막았습니다. 주소창에 127.0.0.1:5000/ref_guide 를 열어 보세요.');
  tab.focus();
  return { status: 'opened' };
}

export async function closeGuide() {
  if (await bridge.ready) return bridge.close_ref_window();
  // A tab the program opened closes; one reached by its address cannot, so it goes back to the program.
  window.close();
  await new Promise((resolve) => { setTimeout(resolve, 200); });
  if (!window.closed) window.location.assign('/');
  return { status: 'closed' };
}

// Title bar: a system move on press, maximise or restore on double-click.
const CONTROLS = 'button, a, input, select, textarea, label, [data-no-drag]';

function titlebarOf(event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target || target.closest(CONTROLS)) return null;
  return target.closest('[data-titlebar], [data-window-drag]');
}

// The move starts only once the pressed pointer moves, so a plain click or
// a double-click stays with the page.
const MOVE_THRESHOLD_PX = 3;
let pressed = null;

document.addEventListener('mousedown', (event) => {
  pressed = null;
  if (event.button !== 0 || !titlebarOf(event)) return;
  event.preventDefault();
  pressed = { x: event.screenX, y: event.screenY };
});

document.addEventListener('mousemove', async (event) => {
  if (!pressed) return;
  if (!(event.buttons & 1)) {
    pressed = null;
    return;
  }
  if (Math.abs(event.screenX - pressed.x) < MOVE_THRESHOLD_PX
      && Math.abs(event.screenY - pressed.y) < MOVE_THRESHOLD_PX) return;
  pressed = null;
  const objects = await channel;
  if (objects && objects.QuillfenWindow) objects.QuillfenWindow.start_system_move();
});

document.addEventListener('mouseup', () => { pressed = null; });

document.addEventListener('dblclick', (event) => {
  if (!titlebarOf(event)) return;
  event.preventDefault();
  bridge.toggle_maximize();
});
