// The page's input against the real server: kavro on a private Xvfb, a probe
// window of the test's own covering the screen (it has the keyboard focus and
// reports every key and button that reaches it), and Chromium typing,
// clicking and scrolling in the page as a person would.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, startKavro, startProbe, startXvfb, waitUntil } from './support/harness.mjs';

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
async function open(t, { width = WIDTH, height = HEIGHT, context = {} } = {}) {
  const ctx = await browser.newContext({ viewport: { width, height }, ...context });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  t.after(() => assert.deepEqual(errors, [], 'uncaught errors on the page'));
  await page.goto(kavro.url);
  await page.waitForFunction(() => document.getElementById('status').hidden, null, { timeout: WAIT });
  const cdp = await ctx.newCDPSession(page);
  const key = (type, key, code, modifiers = 0) => cdp.send('Input.dispatchKeyEvent', { type, key, code, modifiers });
  return { page, cdp, down: (k, c, m) => key('rawKeyDown', k, c, m), up: (k, c, m) => key('keyUp', k, c, m) };
}

// The text the probe reads from event `from` on, once it is `want`.
async function typed(from, want) {
  try {
    await waitUntil(() => probe.text(from) === want, WAIT, JSON.stringify(want));
  } catch {
    assert.equal(probe.text(from), want);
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
