// bridge.js in a plain browser, where there is no web channel: the four
// HTTP twins stand in, the rest answer without doing anything, and a
// double-click on the page's title bar still toggles maximise.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, BUILD_DIR } from '../e2e/harness.mjs';

function startServer(dir) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(BUILD_DIR, 'tests/support/quillfen_test_server'), ['--base-dir', dir, '--port', '0'],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let log = '';
    child.stderr.on('data', (chunk) => { log += chunk; });
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/PORT (\d+)/);
      if (match) resolve({ child, port: Number(match[1]), log: () => log });
    });
    child.on('exit', (code) => reject(new Error(`test server exited ${code}: ${log}`)));
  });
}

test('bridge.js falls back to the HTTP twins in a plain browser', { timeout: 120000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-bridge-'));
  const server = await startServer(dir);
  const { browser, page, errors } = await launch();
  try {
    await page.goto(`http://127.0.0.1:${server.port}/`);
    const results = await page.evaluate(async () => {
      const { bridge } = await import('/static/js/bridge.js');
      const out = { ready: await bridge.ready, available: bridge.available };
      out.toggle1 = await bridge.toggle_maximize();
      out.toggle2 = await bridge.toggle_maximize();
      out.open1 = await bridge.open_ref_window();
      out.open2 = await bridge.open_ref_window();
      out.close = await bridge.close_ref_window();
      out.resize = await bridge.resize_to(640, 480);
      out.minimize = await bridge.minimize();
      out.refused = await bridge.open_external_url('javascript:alert(1)');
      out.opened = await bridge.open_external_url('https://example.org/guide');
      out.default = await bridge.open_external_url();
      return out;
    });
    const { refused, ...rest } = results;
    assert.equal(refused.status, 'error');
    assert.match(refused.message, /javascript:alert\(1\)/);
    assert.deepEqual(rest, {
      ready: false,
      available: false,
      toggle1: { status: 'ok', maximized: true },
      toggle2: { status: 'ok', maximized: false },
      open1: { status: 'opened' },
      open2: { status: 'focused' },
      close: { status: 'closed' },
      resize: { status: 'ok' },
      minimize: undefined,
      opened: { status: 'ok' },
      default: { status: 'ok' },
    });

    // A title bar: a double-click toggles maximise; a button inside it does not.
    await page.evaluate(() => {
      document.body.insertAdjacentHTML('afterbegin',
        '<div data-titlebar id="bar" style="height:40px;background:#ddd"><button id="inside">x</button></div>');
    });
    const toggled = page.waitForResponse((res) => res.url().endsWith('/api/toggle_maximize'));
    await page.dblclick('#bar', { position: { x: 300, y: 20 } });
    assert.deepEqual(await (await toggled).json(), { status: 'ok', maximized: true });
    // The main page's own maximise button follows every toggle, a title-bar double-click included.
    await page.waitForFunction(() => document.getElementById('btn-max').getAttribute('aria-label') === '이전 크기로',
      null, { timeout: 5000 });
    let extra = false;
    page.on('request', (req) => { if (req.url().endsWith('/api/toggle_maximize')) extra = true; });
    await page.dblclick('#inside');
    await page.waitForTimeout(300);
    assert.equal(extra, false);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    server.child.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
