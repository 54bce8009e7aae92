// The web client (index.html, client.js, worker.js) in chromium against the
// scriptable fake server: what it sends, what it shows, how it lays the
// desktop out and how it recovers. Nothing here skips: a missing browser or
// H.264 decoder is a failure.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { freezeClock, h264Preflight, launchBrowser, pixelAt, waitUntil } from './support/harness.mjs';
import { colours, makeAccessUnits, nalUnits, videoMessage } from './support/h264.mjs';
import { SETTLE, WAIT, helloOf, openViewer } from './support/viewer.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

// ---- helpers ---------------------------------------------------------------

// x264 runs once per distinct stream.
const streams = new Map();
function aus(width, height, frames) {
  const key = JSON.stringify([width, height, frames]);
  if (!streams.has(key)) streams.set(key, makeAccessUnits({ width, height, frames }));
  return streams.get(key);
}

// The page on a fresh fake server, with the helpers these tests share.
async function open(t, opts) {
  const base = await openViewer(browser, t, opts);
  const { page, conn } = base;
  const s = Object.assign(base, {
    acks: (c = conn) => c.commands.filter((x) => x.startsWith('a,')),
    video: (au, seq, o = {}) => conn.sendBinary(videoMessage({ key: au.key, seq, au: au.data, ...o })),
    statusShows: (text) => page.waitForFunction((x) => {
      const st = document.getElementById('status');
      return !st.hidden && st.textContent.includes(x);
    }, text, { timeout: WAIT }),
    rect: () => page.evaluate(() => {
      const r = document.getElementById('surface').getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    }),
    async waitSize([width, height], what) {
      let r;
      await waitUntil(async () => {
        r = await s.rect();
        return Math.abs(r.width - width) < 0.05 && Math.abs(r.height - height) < 0.05;
      }, WAIT, what).catch(() => assert.fail(`${what}: surface ${r.width}x${r.height}, want ${width}x${height}`));
      return r;
    },
    // Waits until the pixel at (fx, fy) of the surface (fractions of its size)
    // shows `colour`, within 16 per channel.
    async waitColour(colour, fx = 0.5, fy = 0.5, ms = WAIT) {
      const want = colours[colour];
      const r = await s.rect();
      let got;
      try {
        await waitUntil(async () => {
          got = await pixelAt(page, r.x + r.width * fx, r.y + r.height * fy);
          return got.every((v, i) => Math.abs(v - want[i]) <= 16);
        }, ms, colour);
      } catch {
        assert.fail(`surface at (${fx}, ${fy}) shows [${got}], not ${colour} [${want}]`);
      }
    },
    setHidden: (hidden) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden),
  });
  return s;
}

const isHidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);
const head = (cmd) => cmd.split(',')[0];

// ---- tests -----------------------------------------------------------------

test('chromium decodes H.264 (preflight)', async (t) => {
  const { page } = await open(t);
  assert.equal(await h264Preflight(page), true,
    'VideoDecoder does not support avc1.42E01F in this chromium: every video test below would fail');
});

describe('the wire at start', () => {
  test('v,1 then au,0 first; pings answered; only switches, acks and pongs before a hello', async (t) => {
    const s = await open(t, { query: '?token=s3cret', width: 1000, height: 700 });
    const { conn } = s;
    assert.equal(conn.url, '/ws?token=s3cret', 'the page query reaches the socket');
    await s.cmd('au,0');
    assert.deepEqual(conn.commands.slice(0, 2), ['v,1', 'au,0']);
    await s.pingPong(123456);

    // Hiding the tab before a hello: the worker's switch flows, the page's "r" does not.
    await s.setHidden(true);
    await s.cmd('v,0', { from: 2 });
    await s.setHidden(false);
    await s.cmd('v,1', { from: 2 });
    await s.page.setViewportSize({ width: 900, height: 650 });
    await sleep(SETTLE);
    assert.deepEqual(conn.commands, ['v,1', 'au,0', 'po,123456', 'v,0', 'v,1']);

    const from = await s.hello(helloOf(1280, 720, { resize: { scale: 1 } }));
    assert.equal(await s.cmd(/^sz,/, { from }), 'sz,900,650');
    assert.ok(conn.commands.slice(0, from).every((c) => ['a', 'v', 'au', 'kf', 'po'].includes(head(c))),
      `before the hello: ${conn.commands.slice(0, from)}`);
  });
});

describe('frames', { concurrency: true }, () => {
  for (const query of ['', '?present=canvas']) {
    test(`every frame is acknowledged once, in order, and shown (${query || 'default'})`, async (t) => {
      const s = await open(t, { hello: helloOf(320, 240), query });
      await s.cmd('au,0');
      // Default: no GPU here, so the page paints a canvas of its own; with
      // present=canvas the worker draws into #screen.
      assert.deepEqual(await s.page.evaluate(() => ({
        frames: document.querySelectorAll('#surface canvas.frames').length,
        screenHidden: document.getElementById('screen').hidden,
        videos: document.querySelectorAll('#surface video').length,
      })), query ? { frames: 0, screenHidden: false, videos: 0 } : { frames: 1, screenHidden: true, videos: 0 });

      const a = await aus(320, 240, ['red', 'blue', 'green', 'yellow', 'white', 'blue']);
      s.video(a[0], 1);
      await s.cmd('a,1');
      await s.waitColour('red');
      for (let i = 1; i < a.length; i++) s.video(a[i], i + 1);
      await s.cmd('a,6');
      await s.waitColour('blue');
      assert.deepEqual(s.acks(), ['a,1', 'a,2', 'a,3', 'a,4', 'a,5', 'a,6']);
      assert.equal(s.count('kf'), 0, 'a clean stream asks for no keyframe');
    });

    test(`two stripes, each its own stream, show both halves (${query || 'default'})`, async (t) => {
      const s = await open(t, { hello: helloOf(320, 240, { stripes: [[0, 120], [120, 120]] }), query });
      const colours = [['red', 'green'], ['blue', 'yellow']]; // per stripe
      const [top, bottom] = await Promise.all(colours.map((c) => aus(320, 120, c)));
      for (const i of [0, 1]) {
        s.video(top[i], i + 1, { stripe: 0, stripes: 2, parts: 2, top: 0 });
        s.video(bottom[i], i + 1, { stripe: 1, stripes: 2, parts: 2, top: 120 });
        await s.cmd(`a,${i + 1}`);
        await s.waitColour(colours[0][i], 0.5, 0.25);
        await s.waitColour(colours[1][i], 0.5, 0.75);
      }
      assert.deepEqual(s.acks(), ['a,1', 'a,2']);
    });
  }
});

test('"close" shows Reconnecting… and reconnects about 1 s later with v,1 and au,0', async (t) => {
  const s = await open(t, { hello: helloOf(320, 240), query: '?token=abc' });
  await s.cmd('au,0');
  let closedAt = 0;
  s.conn.ws.once('close', () => { closedAt = Date.now(); });
  s.conn.sendJson({ t: 'close' });
  await s.statusShows('Reconnecting…');
  assert.equal(await s.page.textContent('#status'), 'Reconnecting…');
  const second = await s.fake.waitForConnection(2, WAIT);
  const gap = Date.now() - closedAt;
  assert.ok(closedAt > 0 && gap >= 800, `reconnected ${gap} ms after the close`);
  assert.equal(second.url, '/ws?token=abc');
  await s.cmd('au,0', { c: second });
  await sleep(SETTLE);
  assert.deepEqual(second.commands.slice(0, 2), ['v,1', 'au,0']);
  assert.equal(s.count(/^v,/), 1, 'one "v," on the first socket');
  assert.equal(s.count(/^v,/, second), 1, 'one "v," on the second socket');
  assert.equal(s.fake.connections.length, 2);
  // The new hello brings the stream back.
  await s.streaming();
  const a = await aus(320, 240, ['red', 'blue']);
  second.sendBinary(videoMessage({ key: true, seq: 1, au: a[0].data }));
  await s.cmd('a,1', { c: second });
  await s.waitColour('red');
});

test('a new hello re-lays out the surface and the next keyframe draws', async (t) => {
  const s = await open(t, { hello: helloOf(320, 240), width: 500, height: 400 });
  const steps = [
    { hello: helloOf(320, 240), size: [500, 375], paint: [[await aus(320, 240, ['red', 'blue']), 'red', 0]] },
    { hello: helloOf(640, 360), size: [640 * 281 / 360, 281], paint: [[await aus(640, 360, ['blue']), 'blue', 0]] },
    // Stripe edges at 0, 184 (g = 8, k = 45): the height rounds down to 270.
    {
      hello: helloOf(640, 360, { stripes: [[0, 184], [184, 176]] }),
      size: [480, 270],
      paint: [[await aus(640, 184, ['green']), 'green', 0], [await aus(640, 176, ['yellow']), 'yellow', 184]],
    },
  ];
  let seq = 0;
  for (const [n, step] of steps.entries()) {
    if (n > 0) await s.hello(step.hello);
    if (n === 1) {
      // Decoding starts afresh: the old stream's next delta is dropped and a keyframe asked for.
      s.video(steps[0].paint[0][0][1], ++seq);
      await s.cmd(`a,${seq}`);
      await s.cmd('kf');
    }
    await s.waitSize(step.size, `hello ${n + 1}`);
    seq += 1;
    const parts = step.paint.length;
    step.paint.forEach(([a, , top], stripe) => s.video(a[0], seq, { stripe, stripes: parts, parts, top }));
    await s.cmd(`a,${seq}`);
    for (const [i, [, colour]] of step.paint.entries()) await s.waitColour(colour, 0.5, (i + 0.5) / parts);
  }
  assert.deepEqual(s.acks(), ['a,1', 'a,2', 'a,3', 'a,4']);
  assert.equal(s.count('kf'), 1);
});

describe('layout', { concurrency: true }, () => {
  const stripes3 = [[0, 368], [368, 176], [544, 176]];
  const cases = [
    { name: 'stripes at 0, 368, 544 at device ratio 2', vp: [800, 600], dpr: 2, w: 1280, h: 720, stripes: stripes3, size: [800, 450] },
    { name: 'a window too small still gets k = 45 device px', vp: [40, 30], dpr: 1, w: 1280, h: 720, stripes: stripes3, size: [80, 45] },
    { name: 'one stripe fitted to the width', vp: [640, 480], dpr: 1, w: 1280, h: 720, stripes: [[0, 720]], size: [640, 360] },
    { name: 'stripe edges round the height down', vp: [500, 400], dpr: 1, w: 640, h: 360, stripes: [[0, 184], [184, 176]], size: [480, 270] },
    { name: 'a small desktop grows to the window', vp: [640, 480], dpr: 1, w: 320, h: 200, stripes: [[0, 200]], size: [640, 400] },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const s = await open(t, { hello: helloOf(c.w, c.h, { stripes: c.stripes }), width: c.vp[0], height: c.vp[1], dpr: c.dpr });
      await s.streaming();
      const r = await s.waitSize(c.size, c.name);
      // Centred in the window.
      assert.ok(Math.abs(r.x - (c.vp[0] - r.width) / 2) < 0.5 && Math.abs(r.y - (c.vp[1] - r.height) / 2) < 0.5,
        `surface at ${r.x},${r.y}`);
    });
  }
});

describe('resize requests', () => {
  test('one sz per size, 250 ms after the last window change', async (t) => {
    const s = await open(t, { hello: helloOf(1280, 720, { resize: { scale: 1 } }), width: 1000, height: 700 });
    assert.equal(await s.cmd(/^sz,/), 'sz,1000,700');
    // The page's timers run on a clock of the test's, so a busy machine cannot stretch the debounce.
    await freezeClock(s.page);
    await s.page.evaluate(() => {
      window.resizes = 0;
      window.addEventListener('resize', () => { window.resizes += 1; });
    });
    const resize = async (width, height) => {
      const n = await s.page.evaluate(() => window.resizes);
      await s.page.setViewportSize({ width, height });
      await s.page.waitForFunction((k) => window.resizes > k, n, { timeout: WAIT });
    };
    const sizes = async () => {
      await s.pingPong(Date.now()); // anything the page sent has arrived
      return s.conn.commands.filter((c) => c.startsWith('sz,'));
    };
    await resize(900, 600);
    await s.page.clock.runFor(200);
    await resize(800, 500);
    await s.page.clock.runFor(200);
    assert.deepEqual(await sizes(), ['sz,1000,700'], 'the second change restarts the wait');
    await s.page.clock.runFor(100);
    await s.cmd('sz,800,500');
    // Away and back within the wait: the size last sent is not sent again.
    await resize(700, 400);
    await resize(800, 500);
    await s.page.clock.runFor(1000);
    assert.deepEqual(await sizes(), ['sz,1000,700', 'sz,800,500']);
  });

  test('a hello without "resize" never sends sz', async (t) => {
    const s = await open(t, { hello: helloOf(1280, 720), width: 1000, height: 700 });
    await s.cmd('au,0');
    await s.page.setViewportSize({ width: 700, height: 500 });
    await sleep(SETTLE);
    assert.equal(s.count(/^sz,/), 0, String(s.conn.commands));
  });

  test('?scale=2 replaces the server scale', async (t) => {
    const s = await open(t, { hello: helloOf(1280, 720, { resize: { scale: 1.5 } }), query: '?scale=2', width: 1000, height: 700 });
    assert.equal(await s.cmd(/^sz,/), 'sz,2000,1400');
  });
});

describe('visibility and read-only', () => {
  const displays = { selected: 1, available: [{ id: 1, name: 'Main' }, { id: 2, name: 'Side' }] };
  for (const readOnly of [true, false]) {
    test(readOnly ? 'read-only: no sz, no picker, hiding sends v,0 only' : 'hiding sends r then v,0; showing v,1', async (t) => {
      const s = await open(t, { hello: helloOf(320, 240, { readOnly, resize: { scale: 1 }, displays }) });
      await s.streaming();
      await s.cmd('au,0');
      if (!readOnly) await s.cmd('sz,640,480');
      assert.equal(await isHidden(s.page, 'display-picker'), readOnly);
      assert.equal(await s.page.evaluate(() => document.getElementById('tools').classList.contains('read-only')), readOnly);

      let from = s.conn.commands.length;
      await s.setHidden(true);
      await s.cmd('v,0', { from });
      await sleep(SETTLE);
      assert.deepEqual(s.conn.commands.slice(from), readOnly ? ['v,0'] : ['r', 'v,0']);

      // Acknowledgements and pongs flow whatever the switches.
      const a = await aus(320, 240, ['red']);
      s.video(a[0], 1);
      await s.cmd('a,1');
      await s.pingPong(77);

      from = s.conn.commands.length;
      await s.setHidden(false);
      await s.cmd('v,1', { from });
      await sleep(SETTLE);
      assert.deepEqual(s.conn.commands.slice(from), ['v,1']);
      if (readOnly) assert.equal(s.count(/^(sz|r$)/), 0, String(s.conn.commands));
    });
  }
});

describe('display picker', () => {
  const two = { selected: 1, available: [{ id: 1, name: 'Main' }, { id: 2, name: 'Side' }] };
  const openMenu = async (page) => {
    await page.mouse.move(620, 10); // near the top right corner: the toolbar shows
    await page.click('#display-btn');
    await page.waitForSelector('#display-menu:not([hidden])', { timeout: WAIT });
  };

  test('switching sends r then ds,N and disables the button until the next hello', async (t) => {
    const s = await open(t, { hello: helloOf(320, 240, { displays: two }) });
    const { page } = s;
    await page.waitForSelector('#display-picker:not([hidden])', { timeout: WAIT });
    assert.equal(await page.textContent('#display-label'), 'Main');
    assert.equal(await isHidden(page, 'display-menu'), true);
    await openMenu(page);
    assert.deepEqual(await page.$$eval('#display-menu li', (els) => els.map((e) => [e.textContent, e.getAttribute('aria-selected')])),
      [['Main', 'true'], ['Side', 'false']]);

    let from = s.conn.commands.length;
    await page.click('#display-menu li >> text=Side');
    await s.cmd('ds,2', { from });
    assert.deepEqual(s.conn.commands.slice(from), ['r', 'ds,2']);
    assert.equal(await isHidden(page, 'display-menu'), true);
    assert.equal(await page.isDisabled('#display-btn'), true);

    // The server refused: a new hello re-enables it; choosing the current display sends nothing.
    await s.hello(helloOf(320, 240, { displays: two }));
    assert.equal(await page.isDisabled('#display-btn'), false);
    from = s.conn.commands.length;
    await openMenu(page);
    await page.click('#display-menu li >> text=Main');
    await sleep(SETTLE);
    assert.deepEqual(s.conn.commands.slice(from), []);
    assert.equal(await isHidden(page, 'display-menu'), true);
  });

  const hiddenCases = [
    ['one display', { selected: 1, available: [{ id: 1, name: 'Main' }] }],
    ['no displays', undefined],
  ];
  for (const [name, displays] of hiddenCases) {
    test(`${name}: the picker stays hidden`, async (t) => {
      const s = await open(t, { hello: helloOf(320, 240, { displays }) });
      await s.streaming();
      assert.equal(await isHidden(s.page, 'display-picker'), true);
    });
  }
});

describe('decoder recovery', { concurrency: true }, () => {
  // Chromium reports a garbled slice through the decoder's error callback;
  // bytes with no slice at all make decode() throw.
  const corrupt = {
    'garbage slice after a valid SPS and PPS': (key) => {
      const idr = nalUnits(key).find((n) => n.type === 5);
      return Buffer.concat([key.subarray(0, idr.start + 5), Buffer.alloc(600, 0xa5)]);
    },
    'bytes without any slice': () => Buffer.alloc(200, 0x37),
  };
  for (const [name, make] of Object.entries(corrupt)) {
    test(`${name}: warning, kf, and the next keyframe draws`, async (t) => {
      const s = await open(t, { hello: helloOf(320, 240) });
      const [red, blue] = await Promise.all([aus(320, 240, ['red']), aus(320, 240, ['blue'])]);
      s.video(red[0], 1);
      await s.cmd('a,1');
      await s.waitColour('red');
      assert.equal(s.count('kf'), 0);

      s.conn.sendBinary(videoMessage({ key: true, seq: 2, au: make(red[0].data) }));
      await s.cmd('kf');
      await waitUntil(() => s.logs.some((l) => /^\[qorl\] .*(decoder error|decode threw)/.test(l)), WAIT, 'the [qorl] warning')
        .catch(() => assert.fail(`console: ${JSON.stringify(s.logs)}`));
      s.video(blue[0], 3);
      await s.cmd('a,3');
      await s.waitColour('blue');
      assert.equal(s.count('kf'), 1);
    });
  }
});

test('repeated decoder errors space the kf requests out until a picture decodes', async (t) => {
  const s = await open(t, { hello: helloOf(320, 240) });
  const [red, blue] = await Promise.all([aus(320, 240, ['red']), aus(320, 240, ['blue'])]);
  const junk = Buffer.alloc(200, 0x37);
  let seq = 0;
  // Two and a half seconds of broken keyframes: a fixed 500 ms throttle would
  // ask five times; waits of 0.5, 1 and 2 s between requests ask twice. The
  // span is measured, not counted in sleeps, which a busy machine stretches.
  const first = Date.now();
  do {
    s.conn.sendBinary(videoMessage({ key: true, seq: ++seq, au: junk }));
    await sleep(150);
  } while (Date.now() - first < 2400);
  assert.equal(s.count('kf'), 2, String(s.conn.commands));
  s.video(red[0], ++seq);
  await s.cmd(`a,${seq}`);
  await s.waitColour('red');
  // A decoded picture restores the short gap: the next error asks at once.
  s.conn.sendBinary(videoMessage({ key: true, seq: ++seq, au: junk }));
  await waitUntil(() => s.count('kf') === 3, WAIT, 'a kf after the error');
  s.video(blue[0], ++seq);
  await s.waitColour('blue');
});

test('a frame whose second part never comes is given up and acknowledged', async (t) => {
  const s = await open(t, { hello: helloOf(320, 240) });
  const a = await aus(320, 240, ['red', 'green', 'blue']);
  s.video(a[0], 1);
  await s.cmd('a,1');
  const sent = Date.now();
  s.video(a[1], 2, { parts: 2 }); // its second part is lost
  s.video(a[2], 3);
  await s.cmd('a,3', { ms: 5000 });
  const waited = Date.now() - sent;
  assert.deepEqual(s.acks(), ['a,1', 'a,2', 'a,3'], `after ${waited} ms`);
  assert.ok(waited >= 800, `frame 2 was given up after ${waited} ms, not after about 1 s`);
  await waitUntil(() => s.logs.some((l) => l.startsWith('[qorl] frame 2 given up: 1 of 2 parts decoded')), WAIT, 'the log')
    .catch(() => assert.fail(`console: ${JSON.stringify(s.logs)}`));
  await s.cmd('kf');
  await s.waitColour('blue');
});

for (const query of ['', '?present=canvas']) {
  test(`a part arriving after its frame was given up is shown and does not hold up later frames (${query || 'default'})`, async (t) => {
    const s = await open(t, { hello: helloOf(320, 240, { stripes: [[0, 120], [120, 120]] }), query });
    const [top, bottom] = await Promise.all([aus(320, 120, ['red', 'green', 'blue']), aus(320, 120, ['blue', 'red', 'green'])]);
    const frame = (seq, parts) => parts.forEach((p) => s.video(p === 0 ? top[seq - 1] : bottom[seq - 1], seq,
      { stripe: p, stripes: 2, parts: 2, top: p * 120 }));
    frame(1, [0, 1]);
    await s.cmd('a,1');
    frame(2, [0]);
    await s.cmd('a,2', { ms: 5000 });
    await s.waitColour('green', 0.5, 0.25);
    frame(2, [1]); // late, over a slow link: still the newest picture of its stripe
    await s.waitColour('red', 0.5, 0.75);
    frame(3, [0, 1]);
    await s.cmd('a,3');
    await s.waitColour('blue', 0.5, 0.25);
    await s.waitColour('green', 0.5, 0.75);
    await sleep(SETTLE);
    assert.deepEqual(s.acks(), ['a,1', 'a,2', 'a,3']);
    assert.equal(s.count('kf'), 1, String(s.conn.commands));
  });
}

test('delta frames before any keyframe: one kf per 500 ms, every frame acknowledged', async (t) => {
  const s = await open(t, { hello: helloOf(320, 240, { stripes: [[0, 120], [120, 120]] }) });
  await s.cmd('au,0');
  const [top, bottom] = await Promise.all([aus(320, 120, ['red', 'green', 'blue', 'red', 'green']),
    aus(320, 120, ['blue', 'red', 'green', 'blue', 'red'])]);
  const burst = (seqs) => {
    for (const seq of seqs) {
      s.video(top[seq % 4 + 1], seq, { stripe: 0, stripes: 2, parts: 2 });
      s.video(bottom[seq % 4 + 1], seq, { stripe: 1, stripes: 2, parts: 2, top: 120 });
    }
  };
  burst([1, 2, 3, 4]);
  await s.cmd('a,4');
  await s.cmd('kf');
  const firstKf = Date.now();
  assert.deepEqual(s.acks(), ['a,1', 'a,2', 'a,3', 'a,4']);
  await sleep(100);
  assert.equal(s.count('kf'), 1, `${Date.now() - firstKf} ms after the first kf`);
  // Past the throttle, the next undecodable part asks again.
  await sleep(700);
  burst([5, 6]);
  await s.cmd('a,6');
  await waitUntil(() => s.count('kf') === 2, WAIT, 'the second kf');
  assert.deepEqual(s.acks(), ['a,1', 'a,2', 'a,3', 'a,4', 'a,5', 'a,6']);
  // Every part was dropped: 2 per frame.
  await s.page.waitForFunction(() => window.qorlStats.dropped === 12, null, { timeout: WAIT });
});

describe('query switches', { concurrency: true }, () => {
  // nodraw only stops the worker's own drawing (present=canvas); the switch
  // is a whole parameter, never a substring of another one.
  const drawCases = [
    { query: '?present=canvas&token=xnodrawx', draws: true },
    { query: '?present=canvas&nodraw', draws: false },
    { query: '?token=present%3Dcanvas%26nodraw', draws: true },
  ];
  for (const { query, draws } of drawCases) {
    test(`${query} ${draws ? 'draws' : 'does not draw'}`, async (t) => {
      const s = await open(t, { hello: helloOf(320, 240), query });
      const a = await aus(320, 240, ['red', 'blue']);
      s.video(a[0], 1);
      s.video(a[1], 2);
      await s.cmd('a,2');
      if (draws) {
        await s.waitColour('blue');
      } else {
        await sleep(SETTLE);
        await s.waitColour('black', 0.5, 0.5, 100);
      }
      assert.deepEqual(s.acks(), ['a,1', 'a,2']);
    });
  }

  test('?stats shows three lines once a report arrives', async (t) => {
    const s = await open(t, { hello: helloOf(320, 240), query: '?stats' });
    const a = await aus(320, 240, ['red']);
    const sps = a[0].data.indexOf(Buffer.from([0, 0, 1, 0x67]));
    const codec = 'avc1.' + a[0].data.subarray(sps + 4, sps + 7).toString('hex');
    s.video(a[0], 1);
    await s.cmd('a,1');
    const text = await s.page.waitForFunction((c) => {
      const el = document.getElementById('stats');
      return !el.hidden && el.textContent.endsWith(c + ' q=0') && el.textContent;
    }, codec, { timeout: WAIT }).then((h) => h.jsonValue());
    const lines = text.split('\n');
    assert.equal(lines.length, 3, text);
    assert.match(lines[0], /^\d+\.\d fps {2}\d+\.\d\d Mbps$/);
    assert.match(lines[1], /^decode \d+\.\d ms {2}server \d+\.\d ms$/);
    assert.equal(lines[2], `${codec} q=0`);
  });

  test('without ?stats the overlay stays hidden but window.qorlStats is updated', async (t) => {
    const s = await open(t, { hello: helloOf(320, 240), query: '?token=stats' });
    await s.page.waitForFunction(() => 'fps' in window.qorlStats, null, { timeout: WAIT });
    assert.equal(await isHidden(s.page, 'stats'), true);
    assert.equal(await s.page.evaluate(() => typeof window.fps), 'number');
  });
});

describe('a codec this browser cannot decode', () => {
  const cases = [
    { name: 'as the first keyframe' },
    { name: 'after a decodable stream', before: true },
  ];
  for (const c of cases) {
    test(`${c.name}: status line, no kf, frames still acknowledged`, async (t) => {
      const s = await open(t, { hello: helloOf(320, 240) });
      const codec = await s.page.evaluate(async () => {
        for (const name of ['avc1.ff001f', 'avc1.00001f', 'avc1.2c001f']) {
          if (!(await VideoDecoder.isConfigSupported({ codec: name })).supported) return name;
        }
        return null;
      });
      assert.ok(codec, 'chromium decodes every candidate profile: pick another unsupported one');
      const [, p, f, l] = /avc1\.(..)(..)(..)/.exec(codec).map((x) => parseInt(x, 16));
      // A keyframe whose SPS names that profile, then slices nobody can read.
      const key = Buffer.concat([Buffer.from([0, 0, 0, 1, 0x67, p, f, l, 0xe9, 0x40, 0x50, 0, 0, 0, 1, 0x65, 0x88]), Buffer.alloc(300, 0x5a)]);
      const delta = Buffer.concat([Buffer.from([0, 0, 0, 1, 0x41, 0x9a]), Buffer.alloc(100, 0x3c)]);
      await s.cmd('au,0');
      let seq = 0;
      if (c.before) {
        s.video((await aus(320, 240, ['red']))[0], ++seq);
        await s.cmd('a,1');
      }
      const first = seq + 1;
      s.conn.sendBinary(videoMessage({ key: true, seq: ++seq, au: key }));
      await s.statusShows(codec);
      for (let i = 0; i < 5; i++) {
        s.conn.sendBinary(videoMessage({ key: false, seq: ++seq, au: delta }));
        await sleep(300);
      }
      await s.cmd(`a,${seq}`);
      assert.deepEqual(s.acks().slice(first - 1), Array.from({ length: 6 }, (_, i) => `a,${first + i}`));
      // A new hello hides the status line; the next such keyframe brings it back.
      await s.hello(helloOf(320, 240));
      s.conn.sendBinary(videoMessage({ key: true, seq: ++seq, au: key }));
      await s.statusShows(codec);
      await s.cmd(`a,${seq}`);
      assert.equal(s.count('kf'), 0, String(s.conn.commands));
    });
  }
});
