// The browser end-to-end harness: a fake model service, the real local
// server in a fresh folder, and Debian's chromium driven by playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.QUILLFEN_SOURCE_DIR || path.resolve(here, '../..');
export const BUILD_DIR = process.env.QUILLFEN_BUILD_DIR || path.join(SOURCE_DIR, 'build');
export const ARTIFACTS_DIR = path.join(BUILD_DIR, 'test-artifacts', 'e2e');

// Starts a program that prints "PORT <n>" once it serves; resolves with the port.
function startWithPort(command, args, name) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`${name} did not start: ${err}`)), 15000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/PORT (\d+)/);
      if (match) {
        clearTimeout(timer);
        resolve({ child, port: Number(match[1]), log: () => err });
      }
    });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.on('exit', (code) => { clearTimeout(timer); if (!out.includes('PORT')) reject(new Error(`${name} exited ${code}: ${err}`)); });
  });
}

// The fake model service's control API.
export class FakeGemini {
  constructor(port) { this.url = `http://127.0.0.1:${port}`; }
  async #post(route, body) {
    const res = await fetch(this.url + route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    if (!res.ok) throw new Error(`${route}: ${res.status}`);
  }
  rules(rules) { return this.#post('/_control/rules', rules); }
  defaultReply(reply) { return this.#post('/_control/default', reply); }
  reset() { return this.#post('/_control/reset', {}); }
  async requests() { return (await fetch(this.url + '/_control/requests')).json(); }
}

// A grading reply the way the model writes it.
export function gradingText({ score, reason = '채점 완료', ocr = '학생 답안', wrong = [], ambiguous = [] }) {
  return JSON.stringify({ ocr_text: ocr, 평가분석: reason, 오답단어: wrong, 애매한단어: ambiguous, 최종점수: score });
}

// The fake model service alone, on a free port: { child, port, log }.
export function startFakeGemini() {
  return startWithPort(path.join(BUILD_DIR, 'tests/fake_gemini/fake_gemini'), ['--port', '0'], 'fake_gemini');
}

// Starts fake model service + server. `config` is merged into config.json.
export async function startStack({ config = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-e2e-'));
  const fake = await startFakeGemini();
  const record = {
    api_keys: ['test-key-1'],
    current_model: 'gemini-3.5-flash-lite',
    rpm_per_key: 600,
    custom_models: ['gemini-3.5-flash-lite'],
    api_base_url: `http://127.0.0.1:${fake.port}`,
    ...config,
  };
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(record, null, 2));
  let server;
  try {
    server = await startWithPort(path.join(BUILD_DIR, 'tests/support/quillfen_test_server'), ['--base-dir', dir, '--port', '0'], 'quillfen_test_server');
  } catch (error) {
    fake.child.kill('SIGTERM');
    throw error;
  }
  return {
    dir,
    baseUrl: `http://127.0.0.1:${server.port}`,
    fake: new FakeGemini(fake.port),
    serverLog: server.log,
    async stop() {
      server.child.kill('SIGTERM');
      fake.child.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

function findChromium() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try { return execFileSync('which', [name]).toString().trim(); } catch { /* next */ }
  }
  throw new Error('chromium not found on PATH');
}

// A browser page at the window's size; downloads are accepted.
export async function launch({ width = 1270, height = 800 } = {}) {
  const browser = await chromium.launch({
    executablePath: findChromium(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--lang=ko-KR'],
  });
  const context = await browser.newContext({ viewport: { width, height }, acceptDownloads: true, locale: 'ko-KR' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  return { browser, context, page, errors };
}

// Saves a screenshot under build/test-artifacts/e2e/<name>.png.
export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
  const file = path.join(ARTIFACTS_DIR, `${name}.png`);
  await page.screenshot({ path: file, fullPage: false });
  return file;
}

// A path for a test artifact under build/test-artifacts/e2e/.
export function artifactPath(name) {
  fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
  return path.join(ARTIFACTS_DIR, name);
}
