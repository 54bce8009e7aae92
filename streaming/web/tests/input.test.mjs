// The web client's pointer input against the scriptable fake server: mouse,
// pen and wheel on the desktop surface, touch gestures (direct and trackpad
// mode), the keyboard and trackpad buttons, and what a read-only viewer keeps
// to itself. Touches are real ones from chromium's input pipeline
// (Input.dispatchTouchEvent); touch tests run on a clock of the test's, so a
// busy machine can neither stretch a gesture into a long press nor a double
// tap apart.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { freezeClock, launchBrowser, waitUntil } from './support/harness.mjs';
import { WAIT, helloOf, openViewer } from './support/viewer.mjs';

const SETTLE = 300; // how long "nothing more happens" is watched for, on top of a ping

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

// ---- helpers ---------------------------------------------------------------

const INPUT = /^(m|b|sp),|^r$/;
const fingers = (...points) => points.map(([x, y], id) => ({ x, y, id }));

// The page on a fresh fake server (a touch screen when `touch`), streaming
// `hello`, with `storage` in its local storage before it starts.
async function open(t, { hello, width = 640, height = 480, touch = false, storage = {} } = {}) {
  const init = `for (const [k, v] of Object.entries(${JSON.stringify(storage)})) localStorage.setItem(k, v);`;
  const base = await openViewer(browser, t, { hello, width, height, context: { hasTouch: touch }, init });
  const { fake, page, context, streaming } = base;
  await streaming();
  let cdp = null;
  let pings = 0;
  const s = Object.assign(base, {
    cmd: (pred, { from = 0, c = s.conn } = {}) => fake.waitForCommand(c, pred, WAIT, { from }),
    // The input commands (m, b, sp, r) from index `from` on.
    inputs: (from = 0, c = s.conn) => c.commands.slice(from).filter((x) => INPUT.test(x)),
    mark: () => s.conn.commands.length,
    // Everything the page sent so far has arrived, and a little more time
    // passed for anything that should not come.
    settle: async () => {
      pings += 1;
      s.conn.sendJson({ t: 'ping', s: pings });
      await s.cmd(`po,${pings}`);
      await sleep(SETTLE);
    },
    rect: () => page.evaluate(() => {
      const r = document.getElementById('surface').getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    }),
    // One touch event of chromium's own: `type` with every finger still down.
    async touch(type, points) {
      cdp ??= await context.newCDPSession(page);
      await cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
    },
    async tap(x, y) {
      await s.touch('touchStart', fingers([x, y]));
      await s.touch('touchEnd', []);
    },
    async mouseButton(button, x, y) {
      cdp ??= await context.newCDPSession(page);
      for (const type of ['mousePressed', 'mouseReleased']) {
        await cdp.send('Input.dispatchMouseEvent', { type, x, y, button, clickCount: 1 });
      }
    },
    // Dispatches `init` as a wheel event at (x, y) on the surface; true when
    // the page took over its default.
    wheel: (x, y, init) => page.evaluate(([x, y, init]) => !document.getElementById('surface')
      .dispatchEvent(new WheelEvent('wheel', { clientX: x, clientY: y, bubbles: true, cancelable: true, ...init })), [x, y, init]),
    // The pinch zoom factor the surface shows.
    zoom: () => page.evaluate(() => Number(document.getElementById('surface').style.getPropertyValue('--zoom') || 1)),
    frozenClock: () => freezeClock(page),
  });
  return s;
}

// Each "sp" as [dx, dy].
const scrolls = (cmds) => cmds.filter((c) => c.startsWith('sp,')).map((c) => c.split(',').slice(1).map(Number));
const sum = (pairs, i) => pairs.reduce((a, p) => a + p[i], 0);

// ---- mouse and pen ---------------------------------------------------------

describe('mouse', { concurrency: true }, () => {
  const clicks = [
    { name: 'scale 1', desk: [640, 480], at: [100, 50], move: 'm,100,50' },
    // The surface is 640x360 at y = 60: one CSS px is two desktop px.
    { name: 'a 1280x720 desktop in a 640x480 window', desk: [1280, 720], at: [101, 160], move: 'm,202,200' },
    { name: 'clamped to the desktop', desk: [1280, 720], at: [639.9, 419.9], move: 'm,1279,719' },
  ];
  for (const c of clicks) {
    test(`a click sends the desktop pixel under it: ${c.name}`, async (t) => {
      const s = await open(t, { hello: helloOf(...c.desk) });
      await s.page.mouse.click(...c.at);
      await s.cmd('b,1,0');
      await s.settle();
      assert.deepEqual(s.inputs(), [c.move, 'b,1,1', 'b,1,0']);
      assert.equal(await s.page.evaluate(() => document.activeElement.id), 'kbd', 'keys go to the desktop after a click');
    });
  }

  test('buttons map to 1, 2, 3, 8, 9, anything else to 1; no context menu', async (t) => {
    const s = await open(t, { hello: helloOf(640, 480) });
    for (const [button, n] of [['middle', 2], ['right', 3], ['back', 8], ['forward', 9], ['left', 1]]) {
      const from = s.mark();
      await s.mouseButton(button, 200, 100);
      await s.cmd(`b,${n},0`, { from });
      assert.deepEqual(s.inputs(from).filter((c) => c.startsWith('b,')), [`b,${n},1`, `b,${n},0`], button);
    }
    // A button the browser has no name for.
    const from = s.mark();
    await s.page.evaluate(() => {
      const surface = document.getElementById('surface');
      for (const type of ['pointerdown', 'pointerup']) {
        surface.dispatchEvent(new PointerEvent(type, { pointerType: 'mouse', pointerId: 1, button: 5, clientX: 210, clientY: 100, bubbles: true, cancelable: true }));
      }
    });
    await s.cmd('b,1,0', { from });
    assert.deepEqual(s.inputs(from), ['m,210,100', 'b,1,1', 'b,1,0']);
    assert.deepEqual(await s.page.evaluate(() => ['surface', 'pad'].map((id) => !document.getElementById(id)
      .dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })))), [true, true]);
  });

  test('moves within one desktop pixel send one "m"', async (t) => {
    // 160x120 in 640x480: each desktop pixel is 4x4 CSS px.
    const s = await open(t, { hello: helloOf(160, 120) });
    for (const [x, y] of [[100, 100], [101, 101], [100.5, 99], [102, 100], [103, 101]]) await s.page.mouse.move(x, y);
    await s.settle();
    assert.deepEqual(s.inputs(), ['m,25,25', 'm,26,25']);
  });

  test('a button pressed and released while another is held (a chord) is sent too', async (t) => {
    const s = await open(t, { hello: helloOf(640, 480) });
    await s.page.mouse.move(200, 100);
    await s.page.mouse.down({ button: 'left' });
    await s.page.mouse.down({ button: 'right' });
    await s.page.mouse.up({ button: 'right' });
    await s.page.mouse.up({ button: 'left' });
    await s.cmd('b,1,0');
    await s.settle();
    assert.deepEqual(s.inputs(), ['m,200,100', 'b,1,1', 'b,3,1', 'b,3,0', 'b,1,0']);
  });

  test('a cancelled pointer sends "r"', async (t) => {
    const s = await open(t, { hello: helloOf(640, 480) });
    await s.page.evaluate(() => document.getElementById('surface')
      .dispatchEvent(new PointerEvent('pointercancel', { pointerType: 'mouse', pointerId: 1, bubbles: true })));
    await s.cmd('r');
    await s.settle();
    assert.deepEqual(s.inputs(), ['r']);
  });
});

// ---- wheel -----------------------------------------------------------------

describe('wheel', { concurrency: true }, () => {
  test('line, page and pixel deltas in desktop px at scale 0.5', async (t) => {
    const s = await open(t, { hello: helloOf(1280, 720) });
    const rows = [
      { init: { deltaY: 3, deltaMode: 1 }, sp: 'sp,0.0,240.0' }, // 3 x 40 x 2
      { init: { deltaX: -0.25, deltaMode: 2 }, sp: 'sp,-400.0,0.0' }, // 0.25 x 800 x 2
      { init: { deltaX: 7, deltaY: -60, deltaMode: 0 }, sp: 'sp,14.0,-120.0' },
    ];
    for (const r of rows) {
      const from = s.mark();
      assert.equal(await s.wheel(320, 240, r.init), true, 'the page scrolls nothing itself');
      assert.equal(await s.cmd(/^sp,/, { from }), r.sp, JSON.stringify(r.init));
    }
    await s.settle();
    assert.deepEqual(s.inputs(), ['m,640,360', ...rows.map((r) => r.sp)], 'one "m": the same point each time');
  });

  test('amounts under half a desktop pixel add up into one "sp"', async (t) => {
    const s = await open(t, { hello: helloOf(640, 480) });
    const notch = async () => {
      await s.wheel(100, 100, { deltaY: 0.2 });
      // Past the frame the page flushes in.
      await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    };
    await notch();
    await notch();
    await s.settle();
    assert.deepEqual(scrolls(s.inputs()), [], 'nothing at 0.4 px');
    await notch();
    await s.cmd(/^sp,/);
    await s.settle();
    assert.deepEqual(s.inputs().filter((c) => c.startsWith('sp,')), ['sp,0.0,0.6']);
  });

  test('a burst of wheel events sends at most one "sp" per frame, losing nothing', async (t) => {
    const s = await open(t, { hello: helloOf(640, 480) });
    const frames = 20;
    const perFrame = 6;
    const ticks = await s.page.evaluate(async ([frames, perFrame]) => {
      const surface = document.getElementById('surface');
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      let ticks = 0;
      let counting = true;
      const tick = () => {
        ticks += 1;
        if (counting) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      for (let f = 0; f < frames; f++) {
        for (let i = 0; i < perFrame; i++) {
          surface.dispatchEvent(new WheelEvent('wheel', { clientX: 50, clientY: 50, deltaX: 0.5, deltaY: 1, bubbles: true, cancelable: true }));
        }
        await frame();
      }
      await frame();
      await frame();
      counting = false;
      return ticks;
    }, [frames, perFrame]);
    await s.settle();
    const sp = scrolls(s.inputs());
    assert.ok(sp.length >= 1 && sp.length <= ticks, `${sp.length} "sp" over ${ticks} frames`);
    assert.ok(Math.abs(sum(sp, 0) - frames * perFrame * 0.5) <= 0.05 * sp.length, `dx ${sum(sp, 0)}`);
    assert.ok(Math.abs(sum(sp, 1) - frames * perFrame) <= 0.05 * sp.length, `dy ${sum(sp, 1)}`);
  });
});

// ---- touch -----------------------------------------------------------------

describe('touch, direct', { concurrency: true }, () => {
  test('a tap clicks where it lands; a double tap clicks twice on the first spot', async (t) => {
    const s = await open(t, { hello: helloOf(640, 480), touch: true });
    await s.frozenClock();
    await s.tap(200, 150);
    await s.cmd('b,1,0');
    await s.page.clock.runFor(300);
    await s.tap(212, 166); // 20 px away
    await waitUntil(() => s.inputs().length === 5, WAIT, 'the second click');
    // Too late to pair with the one before: it clicks on its own spot.
    await s.page.clock.runFor(450);
    await s.tap(215, 170);
    await waitUntil(() => s.inputs().length === 8, WAIT, 'the third click');
    await s.settle();
    assert.deepEqual(s.inputs(), ['m,200,150', 'b,1,1', 'b,1,0', 'b,1,1', 'b,1,0', 'm,215,170', 'b,1,1', 'b,1,0']);
  });

  test('a finger held still right-clicks', async (t) => {
    const s = await open(t, { hello: helloOf(640, 480), touch: true });
    await s.frozenClock();
    await s.touch('touchStart', fingers([250, 200]));
    await s.page.clock.runFor(500);
    await s.settle();
    assert.deepEqual(s.inputs(), [], 'not yet at 500 ms');
    await s.page.clock.runFor(100);
    await s.cmd('b,3,0');
    await s.touch('touchMove', fingers([290, 200])); // the gesture is over
    await s.touch('touchEnd', []);
    await s.settle();
    assert.deepEqual(s.inputs(), ['m,250,200', 'b,3,1', 'b,3,0']);
  });

  test('a drag presses where it started, follows the finger and releases', async (t) => {
    const s = await open(t, { hello: helloOf(640, 480), touch: true });
    await s.frozenClock(); // however slow the machine, no long press
    await s.touch('touchStart', fingers([100, 100]));
    await s.touch('touchMove', fingers([105, 104])); // within 10 px: still a tap
    await s.touch('touchMove', fingers([130, 100]));
    await s.touch('touchMove', fingers([160, 120]));
    await s.touch('touchEnd', []);
    await s.cmd('b,1,0');
    await s.settle();
    assert.deepEqual(s.inputs(), ['m,100,100', 'b,1,1', 'm,160,120', 'b,1,0']);
  });

  test('a pinch zooms the view and clicks nothing; the mouse then maps through the zoomed view', async (t) => {
    const s = await open(t, { hello: helloOf(1280, 720), touch: true });
    await s.frozenClock();
    await s.touch('touchStart', fingers([300, 240]));
    await s.touch('touchStart', fingers([300, 240], [340, 240]));
    for (let d = 30; d <= 120; d += 10) await s.touch('touchMove', fingers([320 - d, 240], [320 + d, 240]));
    await s.touch('touchEnd', fingers([320 - 120, 240]));
    await s.touch('touchEnd', []);
    await s.settle();
    assert.ok((await s.zoom()) > 1.5, `--zoom ${await s.zoom()}`);
    assert.deepEqual(s.inputs(), []);

    // The desktop pixel under the window's centre, in the zoomed view.
    const r = await s.rect();
    const dx = Math.floor(((320 - r.x) * 1280) / r.width);
    const dy = Math.floor(((240 - r.y) * 720) / r.height);
    const from = s.mark();
    await s.page.mouse.click(r.x + ((dx + 0.25) * r.width) / 1280, r.y + ((dy + 0.25) * r.height) / 720);
    await s.cmd('b,1,0', { from });
    assert.deepEqual(s.inputs(from), [`m,${dx},${dy}`, 'b,1,1', 'b,1,0']);
  });

  test('two fingers scroll with the content following them', async (t) => {
    const s = await open(t, { hello: helloOf(640, 480), touch: true });
    await s.frozenClock();
    await s.touch('touchStart', fingers([300, 300]));
    await s.touch('touchStart', fingers([300, 300], [340, 300]));
    for (let y = 290; y >= 240; y -= 10) await s.touch('touchMove', fingers([300, y], [340, y]));
    // Moves reach the page with its frames, so time goes on until the last one is in.
    await waitUntil(async () => {
      await s.page.clock.runFor(20);
      return sum(scrolls(s.inputs()), 1) >= 59.5;
    }, WAIT, '60 px of scrolling');
    await s.touch('touchEnd', []);
    await s.settle();
    const sp = scrolls(s.inputs());
    assert.ok(sp.every(([dx, dy]) => dx === 0 && dy > 0), `fingers up scroll down: ${s.inputs()}`);
    assert.ok(Math.abs(sum(sp, 1) - 60) <= 0.05 * sp.length, `dy ${sum(sp, 1)}`);
    assert.equal(s.inputs().filter((c) => !c.startsWith('sp,')).length, 0, String(s.inputs()));
    assert.equal(await s.zoom(), 1);
  });
});

describe('touch, trackpad mode', () => {
  test('relative motion, taps at the pointer, long-press drags, two-finger right click; kept over a reload', async (t) => {
    // 1280x720 in 640x480: the surface is 640x360 at y = 60, the pad around it.
    const s = await open(t, { hello: helloOf(1280, 720), touch: true });
    const { page } = s;
    const state = () => page.evaluate(() => {
      const p = document.getElementById('pointer');
      return {
        trackpad: document.getElementById('surface').classList.contains('trackpad'),
        pad: !document.getElementById('pad').hidden,
        pressed: document.getElementById('tp-btn').getAttribute('aria-pressed'),
        stored: localStorage.getItem('qorl-trackpad'),
        pointerShown: getComputedStyle(p).display !== 'none',
        left: p.style.left,
        top: p.style.top,
      };
    });
    await page.tap('#tp-btn');
    assert.deepEqual(await state(), { trackpad: true, pad: true, pressed: 'true', stored: '1', pointerShown: true, left: '50%', top: '50%' });

    // Paused time: every move counts as 1 ms, so the gain is at its top, 3.
    await s.frozenClock();
    await s.touch('touchStart', fingers([100, 450])); // on the pad, below the desktop
    await s.touch('touchMove', fingers([112, 450])); // past 10 px: the finger moves the pointer from now on
    await s.touch('touchMove', fingers([132, 450])); // 32 CSS px from where it came down, x 3 x 2 desktop px
    await s.touch('touchEnd', []);
    await s.cmd('m,832,360');
    const moved = await state();
    assert.deepEqual([moved.left, moved.top], [`${(832 / 1280) * 100}%`, '50%']);

    let from = s.mark();
    await s.tap(500, 20); // anywhere: the click lands at the pointer
    await s.cmd('b,1,0', { from });
    assert.deepEqual(s.inputs(from), ['m,832,360', 'b,1,1', 'b,1,0'], 'the position is re-sent before the click');

    from = s.mark();
    await s.touch('touchStart', fingers([300, 200]));
    await s.touch('touchStart', fingers([300, 200], [360, 200]));
    await s.touch('touchEnd', fingers([300, 200]));
    await s.touch('touchEnd', []);
    await s.cmd('b,3,0', { from });
    assert.deepEqual(s.inputs(from), ['m,832,360', 'b,3,1', 'b,3,0']);

    from = s.mark();
    await s.touch('touchStart', fingers([300, 300]));
    await page.clock.runFor(600);
    await s.cmd('b,1,1', { from });
    await s.touch('touchMove', fingers([300, 320]));
    await s.touch('touchEnd', []);
    await s.cmd('b,1,0', { from });
    const drag = s.inputs(from);
    assert.deepEqual(drag.slice(0, 2), ['m,832,360', 'b,1,1']);
    assert.equal(drag.at(-1), 'b,1,0');
    assert.match(drag[2], /^m,832,(39\d|4\d\d)$/, 'the drag moved down');
    assert.equal(drag.length, 4, String(drag));

    // Zoomed in, the view pans to keep the pointer 32 px inside the window.
    await s.touch('touchStart', fingers([300, 200]));
    await s.touch('touchStart', fingers([300, 200], [340, 200]));
    for (let d = 30; d <= 120; d += 10) await s.touch('touchMove', fingers([320 - d, 200], [320 + d, 200]));
    await s.touch('touchEnd', []);
    assert.ok((await s.zoom()) > 1.5, `--zoom ${await s.zoom()}`);
    const zoomed = await s.rect();
    await s.touch('touchStart', fingers([100, 450]));
    await s.touch('touchMove', fingers([112, 450]));
    await s.touch('touchMove', fingers([152, 450])); // 52 x 3 CSS px to the right on the screen
    await s.touch('touchEnd', []);
    const panned = await s.rect();
    const pointerX = await page.evaluate(() => {
      const r = document.getElementById('pointer').getBoundingClientRect();
      return r.x + r.width / 2;
    });
    assert.ok(panned.x < zoomed.x, `the view moved left: ${zoomed.x} → ${panned.x}`);
    assert.ok(Math.abs(pointerX - (640 - 32)) < 1, `the pointer at x = ${pointerX}`);

    // The choice outlives the page; a press turns it off.
    await page.reload();
    s.conn = await s.fake.waitForConnection(2, WAIT);
    await s.streaming();
    assert.equal((await state()).trackpad, true, 'trackpad mode after a reload');
    await page.tap('#tp-btn');
    const off = await state();
    assert.deepEqual([off.trackpad, off.pad, off.pressed, off.stored, off.pointerShown], [false, false, 'false', null, false]);
  });
});

describe('the keyboard and trackpad buttons', { concurrency: true }, () => {
  const cases = [
    { name: 'a touch screen', touch: true, readOnly: false, shown: true },
    { name: 'a read-only touch screen', touch: true, readOnly: true, shown: false },
    { name: 'a mouse-only screen', touch: false, readOnly: false, shown: false },
  ];
  for (const c of cases) {
    test(`${c.name}: ${c.shown ? 'shown' : 'hidden'}`, async (t) => {
      const s = await open(t, { hello: helloOf(640, 480, { readOnly: c.readOnly }), touch: c.touch, storage: { 'qorl-trackpad': '1' } });
      const look = () => s.page.evaluate(() => ({
        buttons: ['kb-btn', 'tp-btn'].map((id) => getComputedStyle(document.getElementById(id)).display !== 'none'),
        trackpad: document.getElementById('surface').classList.contains('trackpad'),
      }));
      assert.deepEqual(await look(), { buttons: [c.shown, c.shown], trackpad: c.shown }, 'trackpad mode was stored as on');
      if (!c.shown) return;
      // The keyboard button opens the soft keyboard (focuses kbd) and closes it again.
      const focused = () => s.page.evaluate(() => document.activeElement.id);
      await s.page.evaluate(() => document.getElementById('kbd').blur());
      await s.page.tap('#kb-btn');
      assert.equal(await focused(), 'kbd');
      await s.page.tap('#kb-btn');
      assert.notEqual(await focused(), 'kbd');
      await s.page.tap('#kb-btn');
      assert.equal(await focused(), 'kbd');
    });
  }
});

// ---- read-only -------------------------------------------------------------

test('read-only: no pointer, button, scroll or release command leaves the page', async (t) => {
  const s = await open(t, { hello: helloOf(640, 480, { readOnly: true }), touch: true });
  const { page } = s;
  await page.mouse.click(100, 100);
  await page.mouse.move(300, 200);
  await s.wheel(300, 200, { deltaY: 3, deltaMode: 1 });
  await s.mouseButton('right', 200, 100);
  await s.tap(200, 150);
  await s.touch('touchStart', fingers([300, 300]));
  await s.touch('touchMove', fingers([340, 300]));
  await s.touch('touchEnd', []);
  await s.touch('touchStart', fingers([300, 300]));
  await s.touch('touchStart', fingers([300, 300], [340, 300]));
  for (let y = 290; y >= 240; y -= 10) await s.touch('touchMove', fingers([300, y], [340, y]));
  await s.touch('touchEnd', []);
  await page.evaluate(() => document.getElementById('surface')
    .dispatchEvent(new PointerEvent('pointercancel', { pointerType: 'mouse', pointerId: 1, bubbles: true })));
  await s.settle();
  assert.deepEqual(s.inputs(), []);
  assert.ok(s.conn.commands.includes('po,1'), 'the page still answers');
});
