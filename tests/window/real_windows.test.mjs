// The packaged program's real windows under the X display, driven from
// outside as a user would: the window manager's view of the windows, the
// HTTP twins, a close request, and the bridge called from the page itself
// (through the web engine's remote debugging protocol).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = process.env.QUILLFEN_SOURCE_DIR || path.resolve(here, '../..');
const BUILD_DIR = process.env.QUILLFEN_BUILD_DIR || path.join(SOURCE_DIR, 'build');
const ARTIFACTS_DIR = path.join(BUILD_DIR, 'test-artifacts', 'window');
const SERVER = 'http://127.0.0.1:5000';
const MAIN_TITLE = '서술형 채점 프로그램';
const REF_TITLE = '참고 기준';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, probe, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(100);
  }
}

function run(command, args) {
  try {
    return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';
  }
}

// X window ids of the visible windows with exactly this title.
function windowsTitled(title) {
  const escaped = title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return run('xdotool', ['search', '--onlyvisible', '--name', `^${escaped}$`]).split('\n').filter(Boolean);
}

function geometry(id) {
  const info = run('xwininfo', ['-id', id]);
  return { width: Number(info.match(/Width: (\d+)/)[1]), height: Number(info.match(/Height: (\d+)/)[1]) };
}

function property(id, name) {
  return run('xprop', ['-id', id, name]);
}

// Frameless: no decorations asked for, and the window manager drew none.
function assertFrameless(id) {
  const hints = property(id, '_MOTIF_WM_HINTS').match(/= (.*)/)[1].split(',').map((v) => Number(v.trim()));
  assert.ok(hints[0] & 0x2, 'decorations hint set');
  assert.equal(hints[2], 0, 'no decorations');
  const extents = property(id, '_NET_FRAME_EXTENTS');
  if (extents.includes('=')) assert.match(extents, /= 0, 0, 0, 0/);
}

function isMaximized(id) {
  const state = property(id, '_NET_WM_STATE');
  return state.includes('_NET_WM_STATE_MAXIMIZED_VERT') && state.includes('_NET_WM_STATE_MAXIMIZED_HORZ');
}

async function twin(route, method = 'POST') {
  const res = await fetch(SERVER + route, { method, body: method === 'POST' ? '' : undefined });
  assert.equal(res.status, 200);
  return res.json();
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function portIsFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// One page of the program, reached through the remote debugging protocol.
class PageSession {
  static async open(debugPort, url) {
    const target = await until(`a page at ${url}`, async () => {
      const targets = await (await fetch(`http://127.0.0.1:${debugPort}/json`)).json();
      return targets.find((t) => t.type === 'page' && t.url === url);
    });
    const socket = new WebSocket(target.webSocketDebuggerUrl);
    await new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = () => reject(new Error('debugger connection failed'));
    });
    return new PageSession(socket);
  }

  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    socket.onmessage = (message) => {
      const reply = JSON.parse(message.data);
      const waiting = this.pending.get(reply.id);
      if (waiting) {
        this.pending.delete(reply.id);
        waiting(reply);
      }
    };
  }

  // Evaluates an expression in the page, awaiting a promise it yields.
  async evaluate(expression) {
    const id = this.nextId++;
    const reply = await new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.socket.send(JSON.stringify({
        id, method: 'Runtime.evaluate', params: { expression, awaitPromise: true, returnByValue: true },
      }));
    });
    if (reply.error) throw new Error(reply.error.message);
    if (reply.result.exceptionDetails) throw new Error(JSON.stringify(reply.result.exceptionDetails));
    return reply.result.result.value;
  }

  // Sends without waiting: the page may be gone before it could answer.
  fire(expression) {
    this.socket.send(JSON.stringify({ id: this.nextId++, method: 'Runtime.evaluate', params: { expression } }));
  }

  close() { this.socket.close(); }
}

const BRIDGE = "import('/static/js/bridge.js').then(async ({ bridge }) => { await bridge.ready; return bridge; })";

test('the packaged program shows frameless windows that the page and the twins control', {
  skip: process.env.DISPLAY ? false : 'needs an X display (scripts/with-display.sh)',
  timeout: 180000,
}, async () => {
  await until('port 5000 to be free', () => portIsFree(5000), 60000);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-gui-'));
  const elsewhere = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-gui-cwd-'));
  fs.copyFileSync(path.join(BUILD_DIR, 'dist/quillfen/quillfen'), path.join(dir, 'quillfen'));
  fs.chmodSync(path.join(dir, 'quillfen'), 0o755);
  // A home of its own, so the save dialog starts in a known Downloads folder.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-gui-home-'));
  fs.mkdirSync(path.join(home, 'Downloads'));
  const debugPort = await freePort();
  const program = spawn(path.join(dir, 'quillfen'), [], {
    cwd: elsewhere,
    stdio: ['ignore', 'ignore', 'pipe'],
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    },
  });
  let log = '';
  program.stderr.on('data', (chunk) => { log += chunk; });
  const exited = new Promise((resolve) => program.on('exit', (code, signal) => resolve({ code, signal })));
  const sessions = [];
  try {
    // The main window: title, no frame, its minimum size.
    const [main] = await until('the main window', () => windowsTitled(MAIN_TITLE).length === 1 && windowsTitled(MAIN_TITLE));
    assert.match(property(main, '_NET_WM_NAME'), new RegExp(`"${MAIN_TITLE}"`));
    assertFrameless(main);
    assert.deepEqual(geometry(main), { width: 1270, height: 800 });
    const page = await PageSession.open(debugPort, `${SERVER}/`);
    sessions.push(page);
    await until('the page and its channel', () => page.evaluate("document.readyState === 'complete' && typeof qt === 'object'"));

    // Maximise and restore through the twin.
    assert.deepEqual(await twin('/api/toggle_maximize'), { status: 'ok', maximized: true });
    await until('a maximised window', () => isMaximized(main));
    assert.deepEqual(await twin('/api/toggle_maximize', 'GET'), { status: 'ok', maximized: false });
    await until('a restored window', () => !isMaximized(main) && geometry(main).width === 1270);

    // The reference window: opened once, then only brought up; closed.
    assert.deepEqual(await twin('/api/open_ref_window'), { status: 'opened' });
    const [ref] = await until('the reference window', () => windowsTitled(REF_TITLE).length === 1 && windowsTitled(REF_TITLE));
    assertFrameless(ref);
    assert.deepEqual(geometry(ref), { width: 620, height: 700 });
    assert.deepEqual(await twin('/api/open_ref_window', 'GET'), { status: 'focused' });
    await sleep(300);
    assert.equal(windowsTitled(REF_TITLE).length, 1);
    // The reference page reaches the same bridge.
    const refPage = await PageSession.open(debugPort, `${SERVER}/ref_guide`);
    sessions.push(refPage);
    assert.equal(await refPage.evaluate(`${BRIDGE}.then((b) => b.available)`), true);
    assert.deepEqual(await twin('/api/close_ref_window'), { status: 'closed' });
    await until('the reference window to go', () => windowsTitled(REF_TITLE).length === 0);
    assert.deepEqual(await twin('/api/close_ref_window', 'GET'), { status: 'closed' });

    // The bridge from the main page: results come back as promises.
    assert.equal(await page.evaluate(`${BRIDGE}.then((b) => b.available)`), true);
    assert.deepEqual(await page.evaluate(`${BRIDGE}.then((b) => b.resize_to(1400.6, '900'))`), { status: 'ok' });
    await until('the resized window', () => geometry(main).width === 1400 && geometry(main).height === 900);
    const refused = await page.evaluate(`${BRIDGE}.then((b) => b.resize_to('넓게', 900))`);
    assert.equal(refused.status, 'error');
    assert.deepEqual(await page.evaluate(`${BRIDGE}.then((b) => b.resize_to(640, 480))`), { status: 'ok' });
    await until('the minimum size', () => geometry(main).width === 1270 && geometry(main).height === 800);

    // The workbook download asks where to save, starting in Downloads with
    // the name it came with; accepting the dialog saves it there.
    const workbookName = '서술형_채점결과_통계분석합산.xlsx';
    await page.evaluate(`(() => {
      const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob(['workbook bytes']));
      link.download = '${workbookName}';
      document.body.appendChild(link);
      link.click();
      link.remove();
      return true;
    })()`);
    const [saveDialog] = await until('the save dialog', () => windowsTitled('다른 이름으로 저장').length === 1 && windowsTitled('다른 이름으로 저장'));
    run('xdotool', ['windowactivate', '--sync', saveDialog, 'key', 'Return']);
    const saved = path.join(home, 'Downloads', workbookName);
    await until('the saved workbook', () => fs.existsSync(saved) && fs.readFileSync(saved, 'utf8') === 'workbook bytes');

    // window.print() opens the print dialog (which can also save a PDF).
    page.fire('window.print()');
    const [printDialog] = await until('the print dialog', () => windowsTitled('인쇄').length === 1 && windowsTitled('인쇄'));
    run('xdotool', ['windowactivate', '--sync', printDialog, 'key', 'Escape']);
    await until('the print dialog to close', () => windowsTitled('인쇄').length === 0);

    // A close request from the window manager: the window stays, and the
    // page's openExitModal is asked (counted around whatever the page does).
    // First without the function: nothing else happens.
    await page.evaluate('window.__pageOwnExitModal = window.openExitModal; window.openExitModal = undefined; true');
    run('wmctrl', ['-i', '-c', main]);
    await sleep(500);
    assert.equal(windowsTitled(MAIN_TITLE).length, 1, 'the main window stays open');
    await page.evaluate(`(() => {
      window.__exitModalRuns = 0;
      const pageOwn = window.__pageOwnExitModal;
      window.openExitModal = function (...args) {
        window.__exitModalRuns += 1;
        if (typeof pageOwn === 'function') return pageOwn.apply(this, args);
      };
      return true;
    })()`);
    run('wmctrl', ['-i', '-c', main]);
    await until('openExitModal to run', () => page.evaluate('window.__exitModalRuns === 1'));
    assert.equal(windowsTitled(MAIN_TITLE).length, 1, 'the main window stays open');
    fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
    run('import', ['-window', 'root', path.join(ARTIFACTS_DIR, 'close-confirmation.png')]);

    // The page confirms: exit_app ends the program.
    page.fire(`${BRIDGE}.then((b) => b.exit_app())`);
    const end = await Promise.race([exited, sleep(20000).then(() => null)]);
    assert.ok(end, 'the program ended after exit_app');
    assert.equal(end.code, 0);
    assert.deepEqual(fs.readdirSync(dir).sort(), ['config.json', 'quillfen', 'static']);
  } catch (error) {
    error.message += `\n--- program log ---\n${log}`;
    throw error;
  } finally {
    for (const session of sessions) session.close();
    if (program.exitCode === null && program.signalCode === null) {
      program.kill('SIGKILL');
      await exited;
    }
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(elsewhere, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
});
