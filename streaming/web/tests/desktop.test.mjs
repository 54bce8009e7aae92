// The page's input against the real server: kavro on a private Xvfb, a probe
// window of the test's own covering the screen (it has the keyboard focus and
// reports every key and button that reaches it), and Chromium typing,
// clicking and scrolling in the page as a person would.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { execFile, spawn } from 'node:child_process';
import { freezeClock, launchBrowser, recordWire, startKavro, startProbe, startXvfb, waitUntil } from './support/harness.mjs';

const WIDTH = 1280;
const HEIGHT = 720;
const WAIT = 15000; // generous: the machine is shared
const CONTROL_MASK = 4;

let x;
let kavro;
let probe;
let browser;

before(async () => {
  x = await startXvfb({ width: WIDTH, height: HEIGHT });
  probe = await startProbe(x.display, { w: WIDTH, h: HEIGHT });
  kavro = await startKavro({ display: x.display, args: ['--audio-enabled=false'] });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await kavro?.stop();
  await probe?.stop();
  await x?.stop();
});

// A page streaming the desktop, in a context of its own (closed after the
// test, which ends its session).
async function open(t, { width = WIDTH, height = HEIGHT, context = {}, init } = {}) {
  const ctx = await browser.newContext({ viewport: { width, height }, ...context });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  if (init) await page.addInitScript(init);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  t.after(() => assert.deepEqual(errors, [], 'uncaught errors on the page'));
  const wire = recordWire(page);
  await page.goto(kavro.url);
  await page.waitForFunction(() => document.getElementById('status').hidden, null, { timeout: WAIT });
  const cdp = await ctx.newCDPSession(page);
  const key = (type, key, code, modifiers = 0) => cdp.send('Input.dispatchKeyEvent', { type, key, code, modifiers });
  return {
    page,
    ctx,
    cdp,
    wire,
    down: (k, c, m) => key('rawKeyDown', k, c, m),
    up: (k, c, m) => key('keyUp', k, c, m),
    // Chromium's own touch events; every finger still down in each.
    touch: (type, ...points) =>
      cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y], id) => ({ x, y, id })) }),
  };
}

// The text the probe reads from event `from` on, once it is `want`.
async function typed(from, want) {
  try {
    await waitUntil(() => probe.text(from) === want, WAIT, JSON.stringify(want));
  } catch {
    assert.equal(probe.text(from), want);
  }
}

// Resolves once the probe has reported nothing new for 300 ms.
async function quiet() {
  for (let n = -1; n !== probe.events.length;) {
    n = probe.events.length;
    await new Promise((r) => setTimeout(r, 300));
  }
}

async function nothingHeld() {
  let state;
  await waitUntil(async () => {
    state = await probe.state();
    return state.keys.length === 0 && state.buttons === 0;
  }, WAIT, 'no key or button held').catch(() => assert.deepEqual(state, { t: 'state', keys: [], buttons: 0 }));
}

describe('keyboard', () => {
  test('text typed into the page arrives as typed', async (t) => {
    const { page } = await open(t);
    const from = probe.events.length;
    const text = 'Hello, World! 0123456789 ~`!@#$%^&*()-_=+[]{}\\|;:\'",.<>/? zy';
    await page.keyboard.type(text);
    await typed(from, text);
    await nothingHeld();
  });

  test("a German keyboard's AltGraph with Q arrives as '@'; Ctrl+C from a PC arrives as Control+C", async (t) => {
    const s = await open(t);
    let from = probe.events.length;
    await s.down('AltGraph', 'AltRight');
    await s.down('@', 'KeyQ');
    await s.up('@', 'KeyQ');
    await s.up('AltGraph', 'AltRight');
    await typed(from, '@');

    from = probe.events.length;
    await s.down('Control', 'ControlLeft', 2);
    await s.down('c', 'KeyC', 2);
    await s.up('c', 'KeyC', 2);
    await s.up('Control', 'ControlLeft');
    await typed(from, '\x03');
    const c = probe.events.slice(from).find((e) => e.t === 'key' && e.press && e.text === '\x03');
    assert.ok(c.state & CONTROL_MASK, `Control held: state ${c.state}`);
    await nothingHeld();
  });

  test('a page losing the focus with keys down leaves none held on the desktop', async (t) => {
    const s = await open(t);
    const from = probe.events.length;
    await s.down('Shift', 'ShiftLeft');
    await s.down('Q', 'KeyQ', 8);
    await typed(from, 'Q');
    assert.equal((await probe.state()).keys.length, 2);
    await s.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await nothingHeld();
  });
});

// The page point that shows desktop pixel (dx, dy) now.
async function pagePoint(page, dx, dy) {
  const r = await page.evaluate(() => {
    const b = document.getElementById('surface').getBoundingClientRect();
    return { x: b.x, y: b.y, w: b.width, h: b.height };
  });
  return { x: r.x + (dx * r.w) / WIDTH, y: r.y + (dy * r.h) / HEIGHT };
}

// The probe's button events from `from` on, once `n` have come.
async function buttons(from, n) {
  let got = [];
  await waitUntil(() => (got = probe.buttons(from)).length >= n, WAIT, `${n} button events`).catch(() => {});
  return got.map((b) => [b.press ? 'press' : 'release', b.button, b.x, b.y]);
}

describe('pointer', () => {
  test('a click lands on the clicked desktop pixel, on a full-size and on a halved view', async (t) => {
    const { page } = await open(t);
    const views = [
      { width: WIDTH, height: HEIGHT, at: [300, 200], button: 'left', x11: 1 },
      { width: WIDTH / 2, height: HEIGHT / 2, at: [801, 433], button: 'right', x11: 3 },
      { width: 500, height: 500, at: [1279, 719], button: 'middle', x11: 2 },
    ];
    for (const v of views) {
      await page.setViewportSize({ width: v.width, height: v.height });
      // Laid out for the new window: it fits, and fills most of one side.
      await page.waitForFunction(({ w, h }) => {
        const r = document.getElementById('surface').getBoundingClientRect();
        return r.width <= w + 0.5 && r.height <= h + 0.5 && (r.width > 0.8 * w || r.height > 0.8 * h);
      }, { w: v.width, h: v.height }, { timeout: WAIT });
      const p = await pagePoint(page, ...v.at);
      const from = probe.events.length;
      await page.mouse.click(p.x, p.y, { button: v.button });
      assert.deepEqual(await buttons(from, 2), [['press', v.x11, ...v.at], ['release', v.x11, ...v.at]], `${v.width}x${v.height}`);
    }
    await nothingHeld();
  });

  test('the wheel scrolls the way it turned', async (t) => {
    const { page } = await open(t);
    const p = await pagePoint(page, 640, 360);
    await page.mouse.move(p.x, p.y);
    for (const [dx, dy, button] of [[0, 400, 5], [0, -400, 4], [400, 0, 7], [-400, 0, 6]]) {
      // The previous turn's last notches may still be on their way: start
      // counting once the probe has been quiet for a while.
      await quiet();
      const from = probe.events.length;
      await page.mouse.wheel(dx, dy);
      const got = await buttons(from, 2);
      assert.ok(got.length >= 2 && got.every((b) => b[1] === button), `wheel (${dx}, ${dy}): ${JSON.stringify(got)}`);
    }
  });

  test('a page losing the focus with a button down leaves none held', async (t) => {
    const { page } = await open(t);
    const p = await pagePoint(page, 100, 100);
    await page.mouse.move(p.x, p.y);
    const from = probe.events.length;
    await page.mouse.down();
    await buttons(from, 1);
    assert.equal((await probe.state()).buttons, 1);
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await nothingHeld();
    await page.mouse.up();
  });
});

// Touch screens: the page's timers stand still (its clock is the test's), so
// however slow the machine a tap never turns into a long press.
const TOUCH = { context: { hasTouch: true } };
async function openTouch(t, options = {}) {
  const s = await open(t, { ...TOUCH, ...options });
  await freezeClock(s.page);
  return s;
}

const clickAt = (b, x, y) => [['press', b, x, y], ['release', b, x, y]];

describe('touch', () => {
  test('a tap clicks where it touched; after a pinch zoom a tap still lands on the pixel under it', async (t) => {
    const s = await openTouch(t);
    let from = probe.events.length;
    let p = await pagePoint(s.page, 300, 200);
    await s.touch('touchStart', [p.x, p.y]);
    await s.touch('touchEnd');
    assert.deepEqual(await buttons(from, 2), clickAt(1, 300, 200));

    from = probe.events.length;
    await s.touch('touchStart', [560, 360], [720, 360]);
    for (let i = 1; i <= 8; i++) await s.touch('touchMove', [560 - 15 * i, 360], [720 + 15 * i, 360]);
    await s.touch('touchEnd');
    const zoom = await s.page.evaluate(() => Number(document.getElementById('surface').style.getPropertyValue('--zoom')));
    assert.ok(zoom > 1.5, `zoomed ${zoom}`);

    await s.page.clock.runFor(1000); // not a double tap with the first
    p = await pagePoint(s.page, 655, 371);
    assert.ok(p.x > 0 && p.x < WIDTH && p.y > 0 && p.y < HEIGHT, `on the page: ${JSON.stringify(p)}`);
    await s.touch('touchStart', [p.x, p.y]);
    await s.touch('touchEnd');
    assert.deepEqual(await buttons(from, 2), clickAt(1, 655, 371), 'the pinch clicked nothing; the tap clicked once');
  });

  test('trackpad mode: a finger moves the pointer, a tap clicks at it and a two-finger tap right-clicks there', async (t) => {
    const s = await openTouch(t, { init: () => localStorage.setItem('qorl-trackpad', '1') });
    const pointerAt = () => s.page.evaluate(([w, h]) => {
      const el = document.getElementById('pointer');
      return getComputedStyle(el).display === 'none' ? null : [parseFloat(el.style.left) * w / 100, parseFloat(el.style.top) * h / 100];
    }, [WIDTH, HEIGHT]);
    await s.page.waitForFunction(() => document.getElementById('surface').classList.contains('trackpad'), null, { timeout: WAIT });
    const before = await pointerAt();
    assert.ok(before, 'the pointer shows');

    await s.touch('touchStart', [400, 400]);
    for (let i = 1; i <= 6; i++) await s.touch('touchMove', [400 + 10 * i, 400 + 5 * i]);
    await s.touch('touchEnd');
    const [px, py] = await pointerAt();
    assert.ok(px > before[0] && py > before[1], `moved from ${before} to ${[px, py]}`);

    let from = probe.events.length;
    await s.page.clock.runFor(1000);
    await s.touch('touchStart', [300, 500]);
    await s.touch('touchEnd');
    assert.deepEqual(await buttons(from, 2), clickAt(1, Math.round(px), Math.round(py)));

    from = probe.events.length;
    await s.page.clock.runFor(1000);
    await s.touch('touchStart', [300, 500], [380, 500]);
    await s.touch('touchEnd', [300, 500]); // the second finger lifts first
    await s.touch('touchEnd');
    assert.deepEqual(await buttons(from, 2), clickAt(3, Math.round(px), Math.round(py)));
    await nothingHeld();
  });
});

// ---- the desktop's cursor and clipboard -------------------------------------

// xclip -i stays behind as the clipboard's holder, with our pipes closed so
// that its parent's exit is the end of the call.
const xclipIn = (text) => new Promise((resolve, reject) => {
  const child = spawn('xclip', ['-display', x.display, '-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  child.once('error', reject);
  child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xclip -i: ${code}`))));
  child.stdin.end(text);
});
const xclipOut = () => new Promise((resolve, reject) => {
  execFile('xclip', ['-display', x.display, '-selection', 'clipboard', '-o'], { timeout: WAIT },
    (err, stdout) => (err ? reject(err) : resolve(stdout)));
});

describe('the desktop\'s cursor and clipboard', () => {
  test('the page shows the desktop\'s cursor image with its hotspot', async (t) => {
    const s = await open(t);
    const message = await s.wire.waitFor((w) => w.receivedBinaries().find((b) => b[0] === 3), WAIT, 'a Cursor message');
    const u16 = (at) => (message[at] << 8) | message[at + 1];
    const [w, h, hx, hy] = [u16(2), u16(4), u16(6), u16(8)];
    assert.ok(w > 0 && h > 0, `a cursor of ${w}x${h}`);
    // The view is at scale 1: the image keeps its size unless under 24 px.
    const f = Math.min(Math.max(1, 24 / Math.max(w, h)), 128 / Math.max(w, h));
    const cursor = await s.page.waitForFunction(() => {
      const c = document.getElementById('surface').style.cursor;
      return c.includes('data:image/png') && c;
    }, null, { timeout: WAIT });
    assert.ok((await cursor.jsonValue()).endsWith(`") ${Math.round(hx * f)} ${Math.round(hy * f)}, default`));
  });

  test('a copy on the desktop reaches the browser\'s clipboard; Ctrl+V puts the browser\'s text on the desktop before the key', async (t) => {
    const s = await open(t);
    await s.ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(kavro.url).origin });
    await xclipIn('copied on the desktop');
    await s.page.mouse.click(640, 360); // the gesture a browser wants before a clipboard write
    await waitUntil(async () => (await s.page.evaluate(() => navigator.clipboard.readText())) === 'copied on the desktop',
      WAIT, 'the desktop\'s copy on the browser\'s clipboard');

    await s.page.evaluate(() => navigator.clipboard.writeText('from the browser'));
    // xclip holds the desktop's clipboard now (kavro has read the copy from it).
    const xclipWindow = (await probe.state()).clipboard;
    assert.notEqual(xclipWindow, 0);
    const before = probe.events.length;
    await s.page.keyboard.press('Control+V');
    const keys = await probe.waitFor((es) => es.some((e) => e.t === 'key' && e.press && e.keycode === 55), WAIT, 'the V key', before);
    // By the time V reached the desktop, kavro held the clipboard with the
    // browser's text (the probe reads the holder as it takes the event, so
    // only the V's holder says something).
    const v = keys.find((e) => e.t === 'key' && e.press && e.keycode === 55);
    assert.ok(v.clipboard !== 0 && v.clipboard !== xclipWindow, `another holder than xclip's ${xclipWindow} as V arrives: ${v.clipboard}`);
    assert.equal(await xclipOut(), 'from the browser');
  });
});
