// The desktop's cursor image on the page, against the fake server: its size
// follows the view within 24 to 128 CSS px, its hotspot scales with it, it is
// the surface's CSS cursor and the trackpad pointer's picture, and a cursor
// of no size hides both.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser } from './support/harness.mjs';
import { WAIT, helloOf, openViewer } from './support/viewer.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

// A Cursor message: kind 3, zero, u16 w, h, hotspot x, y, u32 serial, then
// w x h RGBA pixels of one colour.
function cursorMessage(w, h, hx, hy, rgba = [200, 40, 10, 255], serial = 1) {
  const buf = Buffer.alloc(14 + w * h * 4);
  buf[0] = 3;
  buf.writeUInt16BE(w, 2);
  buf.writeUInt16BE(h, 4);
  buf.writeUInt16BE(hx, 6);
  buf.writeUInt16BE(hy, 8);
  buf.writeUInt32BE(serial, 10);
  for (let i = 14; i < buf.length; i += 4) buf.set(rgba, i);
  return buf;
}

async function open(t, { desk, width, height, dpr = 1, storage }) {
  const s = await openViewer(browser, t, {
    hello: helloOf(...desk), width, height, dpr, context: { hasTouch: !!storage },
    init: storage ? `localStorage.setItem('qorl-trackpad', '1')` : undefined,
  });
  await s.streaming();
  s.pointer = () => s.page.evaluate(() => {
    const el = document.getElementById('pointer');
    const st = el.style;
    return {
      shown: getComputedStyle(el).display !== 'none',
      size: [st.width, st.height],
      margin: [st.marginLeft, st.marginTop],
      image: st.backgroundImage,
      cursor: document.getElementById('surface').style.cursor,
    };
  });
  return s;
}

// The colour at the middle of a data-URL image, and its size.
const imageOf = (page, url) => page.evaluate(async (u) => {
  const img = new Image();
  img.src = u.slice(5, -2);
  await img.decode();
  const c = new OffscreenCanvas(img.width, img.height);
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  return { w: img.width, h: img.height, rgba: [...g.getImageData(img.width >> 1, img.height >> 1, 1, 1).data] };
}, url);

test('the size follows the view within 24 and 128 CSS px; the hotspot scales with it', async (t) => {
  const cases = [
    // 1280x720 in 640x360: scale 0.5, and 24 / 32 = 0.75 is the floor.
    { desk: [1280, 720], window: [640, 360], size: '24px', margin: ['-3px', '-5px'] },
    // 100x60 in 640x480: scale 6.4, and 128 / 32 = 4 is the ceiling.
    { desk: [100, 60], window: [640, 480], size: '128px', margin: ['-16px', '-24px'] },
    // 640x480 at scale 1: as it is.
    { desk: [640, 480], window: [640, 480], size: '32px', margin: ['-4px', '-6px'] },
  ];
  for (const c of cases) {
    const s = await open(t, { desk: c.desk, width: c.window[0], height: c.window[1], storage: true });
    s.conn.sendBinary(cursorMessage(32, 32, 4, 6));
    await s.page.waitForFunction(() => document.getElementById('pointer').classList.contains('image'), null, { timeout: WAIT });
    const p = await s.pointer();
    assert.deepEqual([p.shown, p.size, p.margin], [true, [c.size, c.size], c.margin], c.desk.join('x'));
    const hot = c.margin.map((m) => -parseInt(m, 10)).join(' ');
    assert.ok(p.cursor.startsWith('url("data:image/png') && p.cursor.includes(`") ${hot}, default`), p.cursor.slice(-40));
    const img = await imageOf(s.page, p.image);
    assert.deepEqual([img.w, img.rgba], [parseInt(c.size, 10), [200, 40, 10, 255]], 'drawn at its size, in its colour');
  }
});

test('on a device ratio of 2 the image has twice the pixels and is offered as an image set', async (t) => {
  const s = await open(t, { desk: [640, 480], width: 640, height: 480, dpr: 2 });
  s.conn.sendBinary(cursorMessage(16, 24, 1, 2, [0, 90, 255, 255]));
  await s.page.waitForFunction(() => document.getElementById('surface').style.cursor.includes('data:image/png'), null, { timeout: WAIT });
  const p = await s.pointer();
  assert.deepEqual(p.size, ['16px', '24px']); // its larger side is at the floor already
  assert.match(p.cursor, /image-set\(.*2x\) 1 2, url\(.*\) 1 2, default/);
  const img = await imageOf(s.page, p.image);
  assert.deepEqual([img.w, img.h, img.rgba], [32, 48, [0, 90, 255, 255]]);
});

test('a cursor of no size hides the cursor and the trackpad pointer, even across a trackpad switch', async (t) => {
  const s = await open(t, { desk: [640, 480], width: 640, height: 480, storage: true });
  s.conn.sendBinary(cursorMessage(32, 32, 4, 6));
  await s.page.waitForFunction(() => document.getElementById('pointer').classList.contains('image'), null, { timeout: WAIT });
  assert.equal((await s.pointer()).shown, true);
  s.conn.sendBinary(cursorMessage(0, 0, 0, 0));
  await s.page.waitForFunction(() => document.getElementById('surface').style.cursor === 'none', null, { timeout: WAIT });
  assert.equal((await s.pointer()).shown, false);
  // Trackpad mode off and on again: still no pointer.
  await s.page.click('#tp-btn');
  await s.page.click('#tp-btn');
  assert.equal(await s.page.evaluate(() => document.getElementById('surface').classList.contains('trackpad')), true);
  assert.equal((await s.pointer()).shown, false);
  // A cursor again, and a message cut short changes nothing.
  s.conn.sendBinary(cursorMessage(32, 32, 4, 6));
  await s.page.waitForFunction(() => document.getElementById('surface').style.cursor !== 'none', null, { timeout: WAIT });
  s.conn.sendBinary(cursorMessage(32, 32, 4, 6).subarray(0, 100));
  await s.pingPong(1);
  assert.equal((await s.pointer()).shown, true);
});
