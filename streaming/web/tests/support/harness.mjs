// Support for the browser tests: a private Xvfb, the real kavro server,
// Debian's chromium through playwright-core, a WebSocket wire recorder and
// screenshot pixels. Every child is killed by PID when it is stopped and
// again when this process exits, so a failing test leaves nothing behind.

import { spawn, execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { accessSync, constants as fsc, writeFileSync } from 'node:fs';
import { delimiter, join } from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { PNG } from 'pngjs';

export const repoRoot = fileURLToPath(new URL('../../../../', import.meta.url)).replace(/\/$/, '');
export const buildDir = process.env.KAVRO_BUILD_DIR || join(repoRoot, 'build');

// ---- child process bookkeeping ------------------------------------------

const children = new Set();

function killAll() {
  for (const child of children) {
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  children.clear();
}
// 'exit' handlers must be synchronous: a SIGKILL by PID is.
process.on('exit', killAll);
// A signal's default action skips 'exit' handlers, so kill the children here
// too; then die of the signal unless another handler (playwright's) exits.
for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.once(sig, () => {
    killAll();
    if (process.listenerCount(sig) === 0) process.kill(process.pid, sig);
  });
}

// Browsers launched here, closed by the safety net below.
const browsers = new Set();

// A safety net for tests that forget to stop something: after the file's
// last test, close what is left. Without it a live child or browser keeps
// the event loop, and so the test runner, waiting forever.
after(async () => {
  await Promise.all([...browsers].map((b) => b.close().catch(() => {})));
  await Promise.all([...children].map((c) => terminate(c, 2000)));
});

export function track(child) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  child.once('error', () => { if (child.pid === undefined) children.delete(child); });
  return child;
}

// Resolves with {code, signal} once the child has exited (at once if it has).
function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

// SIGTERM, then SIGKILL if it has not gone within graceMs.
export async function terminate(child, graceMs = 5000) {
  // A child that never started (no such program) has no PID and may never emit 'exit'.
  if (child.pid === undefined) return { code: null, signal: null };
  if (child.exitCode !== null || child.signalCode !== null) return exited(child);
  try { process.kill(child.pid, 'SIGTERM'); } catch { /* gone */ }
  const timer = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ } }, graceMs);
  try { return await exited(child); } finally { clearTimeout(timer); }
}

// The environment for children: never an inherited display or sound server.
export function cleanEnv(extra = {}) {
  const env = { ...process.env };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'XAUTHORITY', 'PULSE_SERVER']) delete env[name];
  return { ...env, ...extra };
}

export function run(file, args, { env = cleanEnv(), timeout = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env, timeout }, (err, stdout, stderr) => {
      if (err) {
        err.message = `${file} ${args.join(' ')} failed: ${err.message.trim()}${stderr ? `\n${stderr}` : ''}`;
        reject(err);
      } else {
        resolve({ stdout, stderr });
      }
    });
  });
}

// ---- waiting ------------------------------------------------------------

export async function waitUntil(fn, ms = 5000, what = 'a condition') {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() >= deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Stops the page's clock a second ahead of the page's own time, so from then
// on its timers run only when the test moves the clock. A busy machine can
// take longer than that second between reading the time and pausing (the
// page's clock runs on meanwhile, and pausing in its past is refused), so a
// refused pause is tried again from the page's new time.
export async function freezeClock(page) {
  await page.clock.install();
  for (let tries = 1; ; tries++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 1000);
      return;
    } catch (e) {
      if (tries >= 10 || !/to the past/.test(String(e?.message))) throw e;
    }
  }
}

// One real click on the toolbar button `selector`, the toolbar shown first by
// `show` (a pointer move near its corner). The toolbar hides a while after
// the pointer was last there, which a loaded machine can take between two
// steps, so a click that finds it hidden is tried again. Clicks that reach the
// button are counted in the page: a try that timed out after its click got
// through is not repeated, since a second click would toggle straight back.
export async function clickToolbarButton(page, selector, show, ms = 15000) {
  const clicks = () => page.evaluate((sel) => window.toolbarClicks?.[sel] ?? 0, selector);
  await page.evaluate((sel) => {
    window.toolbarClicks ??= {};
    if (sel in window.toolbarClicks) return;
    window.toolbarClicks[sel] = 0;
    document.querySelector(sel).addEventListener('click', () => { window.toolbarClicks[sel] += 1; }, true);
  }, selector);
  const before = await clicks();
  let tries = 0;
  return waitUntil(async () => {
    if ((await clicks()) > before) return true;
    await show(tries++);
    await page.click(selector, { timeout: 2000 }).catch(() => {});
    return (await clicks()) > before;
  }, ms, `a click on ${selector}`);
}

// ---- Xvfb -----------------------------------------------------------------

export async function startXvfb({ width = 1280, height = 720 } = {}) {
  // fd 3 is where -displayfd writes the display number it picked.
  let child;
  try {
    child = track(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-noreset', '-nolisten', 'tcp'],
      { env: cleanEnv(), stdio: ['ignore', 'ignore', 'pipe', 'pipe'] }));
  } catch (err) {
    throw new Error(`cannot start Xvfb: ${err.message}`);
  }
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const stop = () => terminate(child);

  try {
    const number = await new Promise((resolve, reject) => {
      let out = '';
      // Xvfb tries each display number in turn; beside many others on a busy
      // machine that takes a while.
      const timer = setTimeout(() => reject(new Error('no display number within 30 s')), 30000);
      child.once('error', (err) => { clearTimeout(timer); reject(err); });
      child.once('exit', (code, sig) => { clearTimeout(timer); reject(new Error(`exited early (${code ?? sig})`)); });
      child.stdio[3].on('data', (d) => {
        out += d;
        const m = /^(\d+)\n/.exec(out);
        if (m) { clearTimeout(timer); resolve(m[1]); }
      });
    });
    const display = ':' + number;
    // -displayfd is written once the server listens; xdpyinfo proves a client gets in.
    await waitUntil(async () => {
      try { await run('xdpyinfo', ['-display', display], { timeout: 2000 }); return true; } catch { return false; }
    }, 10000, `Xvfb ${display} to accept clients`);
    return { display, pid: child.pid, stop };
  } catch (err) {
    await stop();
    throw new Error(`cannot start Xvfb: ${err.message}${stderr ? `\n${stderr.trim()}` : ''}`);
  }
}

export async function xsetroot(display, colour) {
  await run('xsetroot', ['-display', display, '-solid', colour]);
}

// ---- the probe window ------------------------------------------------------

// x_probe (built with the tests): a window at (x, y) of w x h root pixels on
// `display` that has the keyboard focus and reports the keys and buttons
// reaching it; with `echo` it draws each typed character large in its top
// left corner. Resolves once it is mapped.
export async function startProbe(display, { x = 0, y = 0, w = 1280, h = 720, echo = false } = {}) {
  const bin = join(buildDir, 'streaming', 'tests', 'x_probe');
  const args = [...(echo ? ['--echo'] : []), String(x), String(y), String(w), String(h)];
  const child = track(spawn(bin, args, { env: cleanEnv({ DISPLAY: display }), stdio: ['pipe', 'pipe', 'pipe'] }));
  const events = [];
  let stderr = '';
  let rest = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    rest += d;
    let i;
    while ((i = rest.indexOf('\n')) >= 0) {
      events.push(JSON.parse(rest.slice(0, i)));
      rest = rest.slice(i + 1);
    }
  });
  const probe = {
    events,
    // The events from index `from` on once `pred` holds for them.
    waitFor: (pred, ms = 10000, what = 'probe events', from = 0) =>
      waitUntil(() => pred(events.slice(from)) && events.slice(from), ms, what),
    // The text typed from event index `from` on.
    text: (from = 0) => events.slice(from).filter((e) => e.t === 'key' && e.press).map((e) => e.text).join(''),
    buttons: (from = 0) => events.slice(from).filter((e) => e.t === 'button'),
    // The keycodes and buttons the X server holds down now.
    async state() {
      const from = events.length;
      child.stdin.write('state\n');
      const got = await probe.waitFor((es) => es.some((e) => e.t === 'state'), 10000, 'the probe state', from);
      return got.find((e) => e.t === 'state');
    },
    stop: () => terminate(child),
  };
  try {
    await probe.waitFor((es) => es.some((e) => e.t === 'ready'), 10000, 'the probe window');
  } catch (err) {
    await probe.stop();
    throw new Error(`cannot start x_probe: ${err.message}${stderr ? `\n${stderr.trim()}` : ''}`);
  }
  return probe;
}

// ---- kavro ---------------------------------------------------------------

export async function startKavro({ display, args = [], env = {}, timeoutMs = 15000 } = {}) {
  const bin = process.env.KAVRO_BIN || join(buildDir, 'kavro');
  const token = env.QORL_PASSWORD ?? randomBytes(12).toString('hex');
  const childEnv = cleanEnv({ ...env, QORL_PASSWORD: token, ...(display ? { DISPLAY: display } : {}) });
  const child = track(spawn(bin, ['qorl', '--port', '0', ...args], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] }));

  const logs = [];
  const stdout = [];
  const watchers = new Set();
  const lines = (stream, into, notify) => {
    let rest = '';
    stream.setEncoding('utf8');
    stream.on('data', (d) => {
      rest += d;
      let i;
      while ((i = rest.indexOf('\n')) >= 0) {
        const line = rest.slice(0, i);
        rest = rest.slice(i + 1);
        into.push(line);
        if (notify) for (const w of [...watchers]) w(line);
      }
    });
  };
  lines(child.stderr, logs, true);
  lines(child.stdout, stdout, false);

  const waitForLog = (regex, ms = 5000) => {
    for (const line of logs) {
      const m = regex.exec(line);
      if (m) return Promise.resolve(m);
    }
    return new Promise((resolve, reject) => {
      const done = (fn, v) => { clearTimeout(timer); watchers.delete(watch); child.off('exit', onExit); fn(v); };
      const watch = (line) => { const m = regex.exec(line); if (m) done(resolve, m); };
      const onExit = (code, sig) => done(reject, new Error(`kavro exited (${code ?? sig}) before logging ${regex}\n${logs.join('\n')}`));
      const timer = setTimeout(() => done(reject, new Error(`timed out waiting for kavro to log ${regex}\n${logs.join('\n')}`)), ms);
      watchers.add(watch);
      if (child.exitCode !== null || child.signalCode !== null) onExit(child.exitCode, child.signalCode);
      else child.once('exit', onExit);
    });
  };
  const stop = () => terminate(child);

  const spawned = new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', (err) => reject(new Error(`cannot run ${bin}: ${err.message} (set KAVRO_BIN or KAVRO_BUILD_DIR)`)));
  });
  try {
    await spawned;
    const m = await waitForLog(/listening on http:\/\/127\.0\.0\.1:(\d+)/, timeoutMs);
    const port = Number(m[1]);
    const origin = `http://127.0.0.1:${port}`;
    return { url: `${origin}/?token=${encodeURIComponent(token)}`, origin, port, token, pid: child.pid, logs, stdout, waitForLog, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

// ---- chromium ------------------------------------------------------------

function chromiumPath() {
  if (process.env.CHROMIUM_BIN) return process.env.CHROMIUM_BIN;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    const p = join(dir || '.', 'chromium');
    try { accessSync(p, fsc.X_OK); return p; } catch { /* next */ }
  }
  return '/usr/bin/chromium';
}

export async function launchBrowser({ args = [] } = {}) {
  const executablePath = chromiumPath();
  const flags = ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', ...args];
  // Chromium's sandbox refuses to run as root.
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  try {
    const browser = await chromium.launch({ executablePath, args: flags, env: cleanEnv(), timeout: 30000 });
    browsers.add(browser);
    browser.on('disconnected', () => browsers.delete(browser));
    return browser;
  } catch (err) {
    throw new Error(`cannot launch chromium at ${executablePath}: ${err.message}`);
  }
}

// An init script for pages whose tests check the exact commands on the
// wire: the page sees no WebCodecs audio decoder, so it never hands the
// worker a player and audio stays switched off ("au,0"). A page with
// playback switches it on ("au,1") at a moment of its own, before or after
// the socket opens.
export const NO_PLAYBACK = 'delete window.AudioDecoder;';

export async function h264Preflight(page) {
  return page.evaluate(async () => {
    if (typeof VideoDecoder === 'undefined') return false;
    const r = await VideoDecoder.isConfigSupported({ codec: 'avc1.42E01F' });
    return r.supported === true;
  });
}

// ---- the wire ------------------------------------------------------------

// Records every WebSocket of the page, the ones its workers open included.
export function recordWire(page) {
  const t0 = Date.now();
  const sockets = [];
  const waiters = new Set();
  const changed = () => { for (const w of [...waiters]) w(); };

  const onSocket = (ws) => {
    const rec = { url: ws.url(), frames: [], closed: false };
    sockets.push(rec);
    const frame = (dir) => ({ payload }) => {
      const f = { dir, t: Date.now() - t0 };
      if (typeof payload === 'string') f.text = payload; else f.binary = payload;
      rec.frames.push(f);
      changed();
    };
    ws.on('framesent', frame('sent'));
    ws.on('framereceived', frame('received'));
    ws.on('close', () => { rec.closed = true; changed(); });
    changed();
  };
  page.on('websocket', onSocket);

  const pick = (i) => (i === undefined ? sockets : [sockets[i]].filter(Boolean));
  const wire = {
    sockets,
    sentTexts: (i) => pick(i).flatMap((s) => s.frames.filter((f) => f.dir === 'sent' && f.text !== undefined).map((f) => f.text)),
    receivedTexts: (i) => pick(i).flatMap((s) => s.frames.filter((f) => f.dir === 'received' && f.text !== undefined).map((f) => f.text)),
    receivedBinaries: (i) => pick(i).flatMap((s) => s.frames.filter((f) => f.dir === 'received' && f.binary).map((f) => f.binary)),
    // Resolves with the predicate's first truthy value; checked on every frame.
    waitFor(predicate, ms = 5000, what = 'a wire condition') {
      return new Promise((resolve, reject) => {
        const check = () => {
          let v;
          try { v = predicate(wire); } catch (err) { finish(); reject(err); return; }
          if (v) { finish(); resolve(v); }
        };
        const finish = () => { clearTimeout(timer); waiters.delete(check); };
        const timer = setTimeout(() => { finish(); reject(new Error('timed out waiting for ' + what)); }, ms);
        waiters.add(check);
        check();
      });
    },
    stop: () => page.off('websocket', onSocket),
  };
  return wire;
}

// ---- pixels --------------------------------------------------------------

// A PNG screenshot, decoded; pixel(x, y) takes CSS coordinates.
export async function screenshotPng(page, path) {
  const buffer = await page.screenshot({ type: 'png' });
  if (path) writeFileSync(path, buffer);
  const png = PNG.sync.read(buffer);
  const scale = await page.evaluate(() => window.devicePixelRatio || 1);
  const pixel = (x, y) => {
    const px = Math.min(png.width - 1, Math.floor(x * scale));
    const py = Math.min(png.height - 1, Math.floor(y * scale));
    const i = (py * png.width + px) * 4;
    return [png.data[i], png.data[i + 1], png.data[i + 2]];
  };
  return { buffer, width: png.width, height: png.height, scale, data: png.data, pixel };
}

export async function pixelAt(page, x, y, path) {
  return (await screenshotPng(page, path)).pixel(x, y);
}
