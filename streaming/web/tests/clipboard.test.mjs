// The page's clipboard in chromium against the fake server: the desktop's
// text and images written to the browser's clipboard, and what was pasted in
// the page not written back.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchBrowser, waitUntil } from './support/harness.mjs';
import { SETTLE, WAIT, helloOf, openViewer } from './support/viewer.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

// Makes the page's clipboard writes need a real input event just before, as
// browsers outside tests do (the browser's own user activation would not do:
// every evaluate of the test grants it). The test's own writes go around.
const WRITES_NEED_A_GESTURE = () => {
  let gestureAt = -Infinity;
  for (const type of ['pointerdown', 'pointerup', 'keydown']) {
    document.addEventListener(type, (e) => { if (e.isTrusted) gestureAt = performance.now(); }, true);
  }
  const real = Clipboard.prototype.writeText;
  window.testWriteText = (text) => real.call(navigator.clipboard, text);
  Clipboard.prototype.writeText = function (text) {
    if (performance.now() - gestureAt > 1000) return Promise.reject(new DOMException('no gesture', 'NotAllowedError'));
    return real.call(this, text);
  };
};

async function open(t, { touch = false, strict = false } = {}) {
  const s = await openViewer(browser, t, {
    hello: helloOf(320, 240), context: { hasTouch: touch }, init: strict ? `(${WRITES_NEED_A_GESTURE})()` : undefined,
  });
  await s.streaming();
  await s.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.fake.url });
  Object.assign(s, {
    clipText: () => s.page.evaluate(() => navigator.clipboard.readText()),
    setClipText: (text) => s.page.evaluate((x) => (window.testWriteText || navigator.clipboard.writeText.bind(navigator.clipboard))(x), text),
    // A click on the desktop: the user gesture that lets the page write.
    gesture: () => s.page.mouse.click(160, 120),
    async waitClipText(want) {
      let got;
      await waitUntil(async () => (got = await s.clipText()) === want, WAIT, JSON.stringify(want))
        .catch(() => assert.equal(got, want));
    },
  });
  return s;
}

test("the desktop's text lands on the browser's clipboard; text pasted here does not come back", async (t) => {
  const s = await open(t);
  s.conn.sendJson({ t: 'clip', d: 'from the desktop, with commas\nand lines' });
  await s.gesture();
  await s.waitClipText('from the desktop, with commas\nand lines');

  // Pasted into the page, then the same text announced by the desktop: the
  // browser's clipboard keeps what it has now.
  await s.page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/plain', 'pasted here');
    document.getElementById('kbd').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await s.cmd('c,pasted here');
  await s.setClipText('changed locally since');
  s.conn.sendJson({ t: 'clip', d: 'pasted here' });
  await s.pingPong(1); // the notice has been through the page
  await s.gesture();
  await sleep(SETTLE);
  assert.equal(await s.clipText(), 'changed locally since');

  s.conn.sendJson({ t: 'clip', d: 'next copy' });
  await s.gesture();
  await s.waitClipText('next copy');
  // The same text twice is written once: a local change in between stays.
  await s.setClipText('local');
  s.conn.sendJson({ t: 'clip', d: 'next copy' });
  await s.pingPong(2);
  await s.gesture();
  await sleep(SETTLE);
  assert.equal(await s.clipText(), 'local');
});

test("the desktop's PNG lands on the browser's clipboard byte for byte", async (t) => {
  const s = await open(t);
  const png = await s.page.evaluate(async () => {
    const c = new OffscreenCanvas(5, 4);
    const g = c.getContext('2d');
    g.fillStyle = '#3a7';
    g.fillRect(0, 0, 5, 4);
    return [...new Uint8Array(await (await c.convertToBlob({ type: 'image/png' })).arrayBuffer())];
  });
  s.conn.sendBinary(Buffer.from([4, ...png]));
  await s.gesture();
  let got;
  await waitUntil(async () => {
    got = await s.page.evaluate(async () => {
      for (const item of await navigator.clipboard.read()) {
        if (item.types.includes('image/png')) return [...new Uint8Array(await (await item.getType('image/png')).arrayBuffer())];
      }
      return null;
    });
    return got;
  }, WAIT, 'an image on the clipboard');
  // Chromium re-encodes what it puts on the clipboard: compare the pixels.
  const pixels = (bytes) => s.page.evaluate(async (b) => {
    const bitmap = await createImageBitmap(new Blob([new Uint8Array(b)], { type: 'image/png' }));
    const c = new OffscreenCanvas(bitmap.width, bitmap.height);
    c.getContext('2d').drawImage(bitmap, 0, 0);
    return [bitmap.width, bitmap.height, ...c.getContext('2d').getImageData(0, 0, bitmap.width, bitmap.height).data];
  }, bytes);
  assert.deepEqual(await pixels(got), await pixels(png));
});

for (const touch of [false, true]) {
  test(`a write refused for want of a gesture is made at the next ${touch ? 'tap' : 'click'}`, async (t) => {
    const s = await open(t, { touch, strict: true });
    await s.setClipText('before');
    s.conn.sendJson({ t: 'clip', d: 'after a gesture' });
    await s.pingPong(1);
    await sleep(SETTLE);
    assert.equal(await s.clipText(), 'before');
    if (touch) {
      const cdp = await s.context.newCDPSession(s.page);
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: 160, y: 120, id: 0 }] });
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    } else {
      await s.gesture();
    }
    await s.waitClipText('after a gesture');
  });
}
