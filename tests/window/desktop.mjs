// The packaged program under the X display, seen and driven from outside as
// a user would: its windows through the window manager, real pointer and keys
// through xdotool, its page through the web engine's remote debugging protocol.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeGemini, FakeGemini } from '../e2e/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.QUILLFEN_SOURCE_DIR || path.resolve(here, '../..');
export const BUILD_DIR = process.env.QUILLFEN_BUILD_DIR || path.join(SOURCE_DIR, 'build');
export const ARTIFACTS_DIR = path.join(BUILD_DIR, 'test-artifacts', 'window');
export const SERVER = 'http://127.0.0.1:5000';
export const MAIN_TITLE = '서술형 채점 프로그램';
export const REF_TITLE = '참고 기준';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(what, probe, timeoutMs = 20000) {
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

export function run(command, args) {
  try {
    return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';
  }
}

// X window ids of the visible windows with exactly this title.
export function windowsTitled(title) {
  const escaped = title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return run('xdotool', ['search', '--onlyvisible', '--name', `^${escaped}$`]).split('\n').filter(Boolean);
}

export function geometry(id) {
  const info = run('xwininfo', ['-id', id]);
  return { width: Number(info.match(/Width: (\d+)/)[1]), height: Number(info.match(/Height: (\d+)/)[1]) };
}

export function position(id) {
  const info = run('xwininfo', ['-id', id]);
  return { x: Number(info.match(/Absolute upper-left X: +(-?\d+)/)[1]), y: Number(info.match(/Absolute upper-left Y: +(-?\d+)/)[1]) };
}

// A left-button drag with the real pointer, in small steps as a hand would.
export async function drag(from, to) {
  run('xdotool', ['mousemove', String(from.x), String(from.y)]);
  await sleep(150);
  run('xdotool', ['mousedown', '1']);
  await sleep(150);
  for (let step = 1; step <= 10; step += 1) {
    const x = Math.round(from.x + ((to.x - from.x) * step) / 10);
    const y = Math.round(from.y + ((to.y - from.y) * step) / 10);
    run('xdotool', ['mousemove', String(x), String(y)]);
    await sleep(30);
  }
  await sleep(150);
  run('xdotool', ['mouseup', '1']);
  await sleep(300);
}

export function property(id, name) {
  return run('xprop', ['-id', id, name]);
}

// Frameless: no decorations asked for, and the window manager drew none.
export function assertFrameless(id) {
  const hints = property(id, '_MOTIF_WM_HINTS').match(/= (.*)/)[1].split(',').map((v) => Number(v.trim()));
  assert.ok(hints[0] & 0x2, 'decorations hint set');
  assert.equal(hints[2], 0, 'no decorations');
  const extents = property(id, '_NET_FRAME_EXTENTS');
  if (extents.includes('=')) assert.match(extents, /= 0, 0, 0, 0/);
}

export function isMaximized(id) {
  const state = property(id, '_NET_WM_STATE');
  return state.includes('_NET_WM_STATE_MAXIMIZED_VERT') && state.includes('_NET_WM_STATE_MAXIMIZED_HORZ');
}

// Mean grey level of what the window shows, 0 (black) to 1 (white).
export function brightness(id) {
  const value = run('bash', ['-c', `import -window ${id} png:- | convert png:- -colorspace gray -format '%[fx:mean]' info:`]);
  return Number(value) || 0;
}

// A real left click, with the X pointer, in the middle of a page element.
export async function clickElement(page, windowId, selector) {
  const rect = await page.evaluate(`JSON.stringify(document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect())`);
  const { x, y, width, height } = JSON.parse(rect);
  const origin = position(windowId);
  run('xdotool', ['mousemove', String(Math.round(origin.x + x + width / 2)), String(Math.round(origin.y + y + height / 2))]);
  await sleep(150);
  run('xdotool', ['click', '1']);
}

// Whether the page answers within a time a user would still call responsive.
export async function answersPromptly(page) {
  return (await Promise.race([page.evaluate('1 + 1'), sleep(3000).then(() => 'no answer')])) === 2;
}

export async function twin(route, method = 'POST') {
  const res = await fetch(SERVER + route, { method, body: method === 'POST' ? '' : undefined });
  assert.equal(res.status, 200);
  return res.json();
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function portIsFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// One page of the program, reached through the remote debugging protocol.
export class PageSession {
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

// Starts the packaged program copied into `dir`, with its page reachable
// through the remote debugging protocol. The machine may be shared and the
// port fixed: when someone else holds it, wait and start again.
export async function startPackaged(dir, elsewhere, home, debugPort) {
  let program;
  let exited;
  let log = '';
  for (let attempt = 1; ; attempt += 1) {
    await until('port 5000 to be free', () => portIsFree(5000), 120000);
    log = '';
    program = spawn(path.join(dir, 'quillfen'), [], {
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
    program.stderr.on('data', (chunk) => { log += chunk; });
    exited = new Promise((resolve) => program.on('exit', (code, signal) => resolve({ code, signal })));
    const served = await until('the server or its failure', async () => {
      if (log.includes('서버를 시작할 수 없습니다')) return 'taken';
      const res = await fetch(`${SERVER}/api/close_ref_window`);
      return (await res.json()).status === 'closed' && 'served';
    });
    if (served === 'served') return { program, exited, debugPort, log: () => log };
    program.kill('SIGKILL');
    await exited;
    if (attempt === 6) throw new Error(`port 5000 stayed taken:\n${log}`);
    // A port can stay unavailable for a while after its last holder ended.
    await sleep(15000);
  }
}

// Real key presses into the window, after making it the active one.
export function pressKeys(windowId, ...keys) {
  run('xdotool', ['windowactivate', '--sync', windowId, 'key', '--delay', '60', ...keys]);
}

// Real wheel clicks (button 5 down, 4 up) with the pointer over a page element.
export async function wheel(page, windowId, selector, clicks, down = true) {
  const rect = JSON.parse(await page.evaluate(`JSON.stringify(document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect())`));
  const origin = position(windowId);
  run('xdotool', ['mousemove', String(Math.round(origin.x + rect.x + rect.width / 2)), String(Math.round(origin.y + rect.y + rect.height / 2))]);
  run('xdotool', ['click', '--repeat', String(clicks), '--delay', '40', down ? '5' : '4']);
}

// What the window shows, saved under the artifacts folder; returns the file.
export function windowShot(windowId, name) {
  fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
  const file = path.join(ARTIFACTS_DIR, `${name}.png`);
  run('import', ['-window', windowId, file]);
  return file;
}

// The packaged program copied into a fresh folder, started from another one
// with a home of its own, and pointed at a fresh fake model service.
// Resolves with { dir, home, started, fake, stop }.
export async function startPackagedWithFake(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `${prefix}-`));
  const elsewhere = fs.mkdtempSync(path.join(os.tmpdir(), `${prefix}-cwd-`));
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `${prefix}-home-`));
  fs.copyFileSync(path.join(BUILD_DIR, 'dist/quillfen/quillfen'), path.join(dir, 'quillfen'));
  fs.chmodSync(path.join(dir, 'quillfen'), 0o755);
  const fakeProcess = await startFakeGemini();
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({
    api_keys: ['test-key-1'], current_model: 'gemini-3.5-flash-lite', rpm_per_key: 600,
    custom_models: ['gemini-3.5-flash-lite'], api_base_url: `http://127.0.0.1:${fakeProcess.port}`,
  }));
  let started;
  try {
    started = await startPackaged(dir, elsewhere, home, await freePort());
  } catch (error) {
    fakeProcess.child.kill('SIGTERM');
    throw error;
  }
  return {
    dir, home, started, fake: new FakeGemini(fakeProcess.port),
    async stop() {
      started.program.kill('SIGKILL');
      await started.exited;
      fakeProcess.child.kill('SIGTERM');
      for (const folder of [dir, elsewhere, home]) fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

// Runs `body` against the packaged program and a fresh fake model service.
// The page it opens through `open` is closed, the program's log is added to
// a failure, and everything is stopped, however the body ends.
export async function withPackagedWithFake(prefix, body) {
  const stack = await startPackagedWithFake(prefix);
  let page;
  const open = async (url) => { page = await PageSession.open(stack.started.debugPort, url); return page; };
  try {
    return await body({ ...stack, open });
  } catch (error) {
    error.message += `\n--- program log ---\n${stack.started.log()}`;
    throw error;
  } finally {
    page?.close();
    await stack.stop();
  }
}

// Stores `session` as the autosave, reloads the page and restores it with the
// real pointer; script errors from then on collect in window.__errors.
export async function restoreSession(page, windowId, session) {
  const text = (selector) => page.evaluate(`document.querySelector(${JSON.stringify(selector)})?.innerText ?? ''`);
  await fetch(`${SERVER}/api/autosave`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(session) });
  await page.evaluate('location.reload(), true');
  await until('the restore question', async () => /이전 작업을 복원하시겠습니까/.test(await text('.modal')));
  await page.evaluate(`(() => {
    window.__errors = [];
    window.addEventListener('error', (e) => window.__errors.push(String(e.message)));
    window.addEventListener('unhandledrejection', (e) => window.__errors.push(String(e.reason)));
    return true;
  })()`);
  await clickElement(page, windowId, '.modal button.primary');
  await until('the restored session', async () => !(await text('.modal')));
}

// A sheet PDF with one page per grey, uploaded as the page does; resolves with its pages.
export async function uploadSheets(dir, greys) {
  const pdf = path.join(dir, 'sheets.pdf');
  execFileSync('/usr/bin/python3', [path.join(SOURCE_DIR, 'tests/e2e/fixtures/session/make_sheets.py'), pdf, ...greys.map(String)]);
  const form = new FormData();
  form.append('file', new Blob([fs.readFileSync(pdf)], { type: 'application/pdf' }), 'sheets.pdf');
  const res = await fetch(`${SERVER}/api/upload_pdf`, { method: 'POST', body: form });
  assert.equal(res.status, 200);
  return (await res.json()).files;
}
