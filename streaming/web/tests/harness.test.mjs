// Proves the browser-test support works on this machine: chromium and its
// H.264 decoder, the fake server and the wire recorder (worker sockets too),
// x264-made streams, and a private Xvfb running the real kavro. Nothing here
// skips: a missing browser or X server is a failure.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import {
  buildDir, h264Preflight, launchBrowser, pixelAt, recordWire, startKavro, startXvfb,
  waitUntil, xsetroot,
} from './support/harness.mjs';
import { makeAccessUnits, parseVideoHeader, rgbToYuv, videoMessage } from './support/h264.mjs';
import { startFakeServer } from './support/fake_server.mjs';

const run = promisify(execFile);
const hello = { t: 'hello', w: 1280, h: 720, stripes: [[0, 720]], os: 'linux', readOnly: false };

// Feeds a buffer to a command's stdin; resolves with its exit code and output.
function pipeTo(cmd, args, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stdout, stderr }));
    child.stdin.end(input);
  });
}

const near = (got, want, tol, what) =>
  assert.ok(got.every((v, i) => Math.abs(v - want[i]) <= tol), `${what}: got [${got}], want about [${want}]`);

describe('browser and fake server', () => {
  let browser;
  let fake;
  let page;

  before(async () => {
    browser = await launchBrowser();
    fake = await startFakeServer({ title: 'Smoke <Title>', hello });
  });
  after(async () => {
    await browser?.close();
    await fake?.stop();
  });

  // A fresh page per test; /blank is a 404 on the fake server's origin, so the
  // page is a secure context (loopback) and runs no client script of its own.
  const blankPage = async (t) => {
    page = await browser.newPage();
    t.after(() => page.close());
    await page.goto(fake.url + 'blank');
    return page;
  };

  test('chromium decodes H.264 (preflight)', async (t) => {
    await blankPage(t);
    assert.equal(await h264Preflight(page), true,
      'VideoDecoder does not support avc1.42E01F in this chromium: every browser video test would fail');
  });

  test('serves the real client files with the title filled in', async (t) => {
    const index = await fetch(fake.url);
    assert.equal(index.status, 200);
    assert.match(index.headers.get('content-type'), /^text\/html/);
    const html = await index.text();
    assert.match(html, /<title>Smoke <Title><\/title>/);
    assert.doesNotMatch(html, /\{\{title\}\}/);
    assert.equal(await (await fetch(fake.url + 'index.html')).text(), html);

    for (const name of ['client.js', 'worker.js']) {
      // Served as the build joins them from their parts, the very files it
      // embeds. The client may be rebuilt while tests run: the body is the file
      // as it was just before or just after the request.
      const file = `${buildDir}/streaming/web/${name}`;
      const before = readFileSync(file, 'utf8');
      const r = await fetch(fake.url + name);
      assert.equal(r.status, 200, name);
      assert.match(r.headers.get('content-type'), /^text\/javascript/, name);
      const body = await r.text();
      assert.ok(body === before || body === readFileSync(file, 'utf8'), `${name} is served as it is on disk`);
    }
    assert.equal((await fetch(fake.url + 'favicon.ico')).status, 204);
    assert.equal((await fetch(fake.url + 'nope.js')).status, 404);

    page = await browser.newPage();
    t.after(() => page.close());
    await page.goto(fake.url);
    assert.equal(await page.title(), 'Smoke <Title>');
  });

  test('page and worker sockets reach the fake server and the wire recorder', async (t) => {
    await blankPage(t);
    const wire = recordWire(page);
    t.after(() => wire.stop());

    // A socket opened by the page itself.
    const got = await page.evaluate(() => new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://${location.host}/ws?probe=page`);
      ws.binaryType = 'arraybuffer';
      window.probe = ws;
      ws.onerror = () => reject(new Error('socket error'));
      ws.onmessage = (e) => resolve(e.data);
      ws.onopen = () => ws.send('hello-test');
    }));
    assert.deepEqual(JSON.parse(got), hello);
    await fake.waitForCommand(null, 'hello-test');
    const conn = fake.connections.find((c) => c.url === '/ws?probe=page');
    assert.ok(conn, 'the server saw the page socket');
    await wire.waitFor((w) => w.sentTexts().includes('hello-test'), 5000, 'the page frame on the wire');
    assert.match(wire.sockets[0].url, /\/ws\?probe=page$/);
    assert.deepEqual(JSON.parse(wire.receivedTexts(0)[0]), hello);

    // Binary frames, both ways through the recorder.
    const msg = videoMessage({ key: true, seq: 7, cts: 1234, stripe: 1, stripes: 2, parts: 2, top: 360, au: Buffer.from([0, 0, 0, 1, 9, 16]) });
    conn.sendBinary(msg);
    const [bin] = await wire.waitFor((w) => w.receivedBinaries(0).length && w.receivedBinaries(0), 5000, 'a binary frame');
    assert.deepEqual(Buffer.from(bin), msg);

    // Sockets opened inside dedicated workers, from a Blob URL and a data URL.
    const workerSource = `onmessage = (e) => {
      const ws = new WebSocket(e.data.url);
      ws.onopen = () => ws.send(e.data.text);
    };`;
    for (const kind of ['blob', 'data']) {
      const text = `hello-worker-${kind}`;
      await page.evaluate(({ src, kind, text }) => {
        const url = kind === 'blob'
          ? URL.createObjectURL(new Blob([src], { type: 'text/javascript' }))
          : 'data:text/javascript,' + encodeURIComponent(src);
        const w = new Worker(url);
        (window.workers ||= []).push(w);
        w.postMessage({ url: `ws://${location.host}/ws?probe=${kind}`, text });
      }, { src: workerSource, kind, text });
      await fake.waitForCommand(null, text);
      await wire.waitFor((w) => w.sentTexts().includes(text), 5000, `the ${kind} worker's frame on the wire`);
      assert.ok(wire.sockets.some((s) => s.url.endsWith(`probe=${kind}`)), `${kind} worker socket recorded`);
    }

    conn.close();
    await wire.waitFor((w) => w.sockets[0].closed, 5000, 'the close on the wire');
    await waitUntil(() => conn.closed, 5000, 'the server side close');
  });

  test('x264 access units decode in the browser to the asked colours', async (t) => {
    await blankPage(t);
    const aus = await makeAccessUnits({ width: 320, height: 240, frames: ['red', 'blue'], keyint: 30 });
    assert.deepEqual(aus.map((a) => a.key), [true, false]);
    await page.setContent('<body style="margin:0"><canvas id="c" width="320" height="240"></canvas></body>');

    // Decodes one access unit and draws it; resolves once it is on the canvas.
    const show = (au, key) => page.evaluate(({ bytes, key }) => new Promise((resolve) => {
      window.drawn = resolve;
      window.decoder ||= new VideoDecoder({
        output: (frame) => {
          document.getElementById('c').getContext('2d').drawImage(frame, 0, 0);
          frame.close();
          window.drawn(null);
        },
        error: (e) => window.drawn(String(e)),
      });
      if (window.decoder.state === 'unconfigured') window.decoder.configure({ codec: 'avc1.42E01F', optimizeForLatency: true });
      window.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: 0, data: new Uint8Array(bytes) }));
    }), { bytes: [...au.data], key });

    assert.equal(await show(aus[0], true), null);
    near(await pixelAt(page, 160, 120), [255, 0, 0], 12, 'red frame');
    assert.equal(await show(aus[1], false), null);
    near(await pixelAt(page, 10, 230), [0, 0, 255], 12, 'blue frame');
  });
});

describe('H.264 made by x264', () => {
  test('makes clean streams with key frames where asked', async () => {
    const cases = [
      { opts: { keyint: 3 }, keys: [0, 3, 6] },
      { opts: { keyFrames: [0, 4] }, keys: [0, 4] },
      { opts: {}, keys: [0] },
    ];
    const frames = ['red', 'red', 'green', 'green', [81, 90, 240], '#00ff00', 'white', 'black'];
    for (const { opts, keys } of cases) {
      const aus = await makeAccessUnits({ width: 640, height: 360, frames, ...opts });
      assert.equal(aus.length, frames.length);
      assert.deepEqual(aus.flatMap((a, i) => (a.key ? [i] : [])), keys, JSON.stringify(opts));
      const stream = Buffer.concat(aus.map((a) => a.data));

      const check = await pipeTo('ffmpeg', ['-v', 'error', '-xerror', '-f', 'h264', '-i', '-', '-f', 'null', '-'], stream);
      assert.equal(check.code, 0, check.stderr);
      assert.equal(check.stderr, '');
      // ffprobe's own view of which frames are key frames.
      const probe = await pipeTo('ffprobe', ['-v', 'error', '-f', 'h264', '-show_entries', 'frame=key_frame', '-of', 'json', '-'], stream);
      const probed = JSON.parse(probe.stdout).frames;
      assert.equal(probed.length, frames.length);
      assert.deepEqual(probed.flatMap((f, i) => (f.key_frame ? [i] : [])), keys, `ffprobe: ${JSON.stringify(opts)}`);
    }
  });

  test('bad input is a clear error', async () => {
    await assert.rejects(makeAccessUnits({ width: 33, height: 20, frames: ['red'] }), /even/);
    await assert.rejects(makeAccessUnits({ width: 32, height: 20, frames: ['mauve'] }), /not a frame colour/);
  });

  test('BT.601 limited range and the video header round trip', () => {
    assert.deepEqual(rgbToYuv(0, 0, 0), [16, 128, 128]);
    assert.deepEqual(rgbToYuv(255, 255, 255), [235, 128, 128]);
    assert.deepEqual(rgbToYuv(255, 0, 0), [81, 90, 240]);

    const au = Buffer.from([0, 0, 0, 1, 9, 16, 0, 0, 1, 65]);
    const msg = videoMessage({ key: false, refine: true, seq: 0xfffffffe, cts: 987654, stripe: 3, stripes: 4, parts: 5, top: 1080, au });
    assert.deepEqual([...msg.subarray(0, 16)],
      [1, 2, 0xff, 0xff, 0xff, 0xfe, 0x00, 0x0f, 0x12, 0x06, 3, 4, 5, 0, 0x04, 0x38]);
    const h = parseVideoHeader(msg);
    assert.deepEqual({ ...h, au: [...h.au] },
      { kind: 1, key: false, refine: true, seq: 0xfffffffe, cts: 987654, stripe: 3, stripes: 4, parts: 5, top: 1080, au: [...au] });
    assert.throws(() => parseVideoHeader(Buffer.alloc(15)), /too short/);
  });
});

describe('Xvfb and kavro', () => {
  test('two Xvfb servers get their own displays; xsetroot paints the root', async (t) => {
    const [a, b] = await Promise.all([startXvfb(), startXvfb({ width: 640, height: 480 })]);
    t.after(() => Promise.all([a.stop(), b.stop()]));
    assert.notEqual(a.display, b.display);
    assert.notEqual(a.pid, b.pid);

    await xsetroot(b.display, 'red');
    const { stdout } = await run('import', ['-display', b.display, '-window', 'root', '-crop', '1x1+5+5', '-depth', '8', 'txt:-']);
    assert.match(stdout, /\(255,0,0\)/);
    const info = await run('xdpyinfo', ['-display', b.display]);
    assert.match(info.stdout, /dimensions:\s+640x480 pixels/);
  });

  test('kavro serves on a private display and stops on SIGTERM', async (t) => {
    const x = await startXvfb();
    t.after(() => x.stop());
    const kavro = await startKavro({ display: x.display });
    t.after(() => kavro.stop());

    assert.ok(kavro.port > 0);
    assert.equal(kavro.url, `http://127.0.0.1:${kavro.port}/?token=${kavro.token}`);
    assert.ok(kavro.logs.some((l) => l.includes(`listening on http://127.0.0.1:${kavro.port}`)));
    const health = await fetch(`${kavro.origin}/healthz`);
    assert.equal(health.status, 200);
    assert.equal((await health.text()).trim(), 'ok');
    assert.equal((await fetch(kavro.url)).status, 200);
    await kavro.waitForLog(/listening on/, 100);

    const { code, signal } = await kavro.stop();
    assert.ok(code === 0 || signal === 'SIGTERM', `kavro exited with ${code ?? signal}\n${kavro.logs.join('\n')}`);
  });

  test('a missing kavro binary and a stuck wait fail clearly', async () => {
    const saved = process.env.KAVRO_BIN;
    process.env.KAVRO_BIN = `${buildDir}/no-such-kavro`;
    try {
      await assert.rejects(startKavro({}), /cannot run .*no-such-kavro/);
    } finally {
      if (saved === undefined) delete process.env.KAVRO_BIN; else process.env.KAVRO_BIN = saved;
    }
    await assert.rejects(waitUntil(() => false, 120, 'Godot'), { message: 'timed out waiting for Godot' });
  });
});
