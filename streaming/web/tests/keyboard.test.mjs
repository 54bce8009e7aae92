// The page's keyboard in chromium against the fake server: which "k", "r"
// and "c" commands (and image uploads) key events, typed text and pastes
// become. Key events come through the DevTools protocol, so the page sees
// exactly the key and code values a real keyboard layout would give.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { freezeClock, launchBrowser, waitUntil } from './support/harness.mjs';
import { SETTLE, WAIT, helloOf, openViewer } from './support/viewer.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

// Makes the page believe it runs on a Mac, and records for each key event
// whether the page kept the browser's default.
const APPLE = () => {
  Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' });
  Object.defineProperty(Navigator.prototype, 'userAgentData', { get: () => undefined });
};
const RECORD_DEFAULTS = () => {
  window.kept = [];
  document.addEventListener('keydown', (e) => { if (!e.defaultPrevented) window.kept.push(e.key); });
};

// Modifier bits of the protocol's key events.
const ALT = 1, CTRL = 2, META = 4;

// With `frozen`, the page's timers stand still until the test moves its
// clock: a held-back paste key is not let go early however slow the machine.
async function open(t, { os = 'linux', apple = false, readOnly = false, frozen = false } = {}) {
  const s = await openViewer(browser, t, {
    hello: helloOf(320, 240, { os, readOnly }),
    init: apple ? `(${APPLE})(); (${RECORD_DEFAULTS})();` : `(${RECORD_DEFAULTS})();`,
  });
  await s.streaming();
  if (frozen) {
    await freezeClock(s.page);
  }
  const cdp = await s.context.newCDPSession(s.page);
  const send = (type, key, code, o = {}) =>
    cdp.send('Input.dispatchKeyEvent', { type, key, code, modifiers: o.modifiers || 0, autoRepeat: !!o.repeat });
  Object.assign(s, {
    cdp,
    down: (key, code, o) => send('rawKeyDown', key, code, o),
    up: (key, code, o) => send('keyUp', key, code, o),
    // The commands from index `from` once the last of `want` came and a
    // moment passed for anything after it.
    async sent(from, want) {
      if (want.length) await s.cmd(want[want.length - 1], { from });
      await sleep(SETTLE);
      return s.conn.commands.slice(from).filter((c) => /^(k|r|c)(,|$)/.test(c));
    },
    paste: (data) => s.page.evaluate(async (d) => {
      const dt = new DataTransfer();
      if (d.text !== undefined) dt.setData('text/plain', d.text);
      if (d.file) {
        const bytes = d.file.canvas
          ? await new Promise((ok) => {
            const c = document.createElement('canvas');
            c.width = 4;
            c.height = 3;
            c.getContext('2d').fillRect(0, 0, 4, 3);
            c.toBlob(ok, d.file.type);
          })
          : new Blob([new Uint8Array(d.file.bytes)]);
        dt.items.add(new File([bytes], 'x', { type: d.file.type }));
      }
      document.getElementById('kbd').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, data),
    kept: () => s.page.evaluate(() => window.kept),
  });
  return s;
}

const k = (sym, down) => `k,${sym},${down ? 1 : 0}`;
const tap = (sym) => [k(sym, true), k(sym, false)];

describe('key events', () => {
  test('become keysyms by code, then by key name, then by character', async (t) => {
    const s = await open(t);
    // Each case ends with a tap of "z", so one that sends nothing shows as
    // only that.
    const cases = [
      { name: 'a letter', keys: [['a', 'KeyA']], want: tap(97) },
      { name: 'Shift and a capital', keys: [['Shift', 'ShiftLeft', 'down'], ['A', 'KeyA'], ['Shift', 'ShiftLeft', 'up']],
        want: [k(65505, true), ...tap(65), k(65505, false)] },
      { name: 'right Shift', keys: [['Shift', 'ShiftRight']], want: tap(65506) },
      { name: 'AltGraph with KeyQ on a German layout', keys: [['AltGraph', 'AltRight', 'down'], ['@', 'KeyQ'], ['AltGraph', 'AltRight', 'up']],
        want: [k(65027, true), ...tap(64), k(65027, false)] },
      { name: 'right Alt that is Alt', keys: [['Alt', 'AltRight']], want: tap(65514) },
      { name: 'left Alt', keys: [['Alt', 'AltLeft']], want: tap(65513) },
      { name: 'keypad Enter', keys: [['Enter', 'NumpadEnter']], want: tap(65293) },
      { name: 'named keys', keys: [['Escape', 'Escape'], ['ArrowUp', 'ArrowUp'], ['PageDown', 'PageDown'], ['F1', 'F1'], ['F24', 'F24'], [' ', 'Space']],
        want: [...tap(65307), ...tap(65362), ...tap(65366), ...tap(65470), ...tap(65493), ...tap(32)] },
      { name: 'Latin-1, Unicode and astral characters', keys: [['é', 'Digit2'], ['€', 'KeyE'], ['😀', '']],
        want: [...tap(233), ...tap(0x1000000 + 0x20ac), ...tap(0x1000000 + 0x1f600)] },
      { name: 'a dead key, a media key, an unidentified one', keys: [['Dead', 'BracketLeft'], ['AudioVolumeUp', 'AudioVolumeUp'], ['Unidentified', '']],
        want: [], kept: ['Dead', 'AudioVolumeUp', 'Unidentified'] },
    ];
    for (const c of cases) {
      const from = s.conn.commands.length;
      const keptBefore = (await s.kept()).length;
      for (const [key, code, only] of [...c.keys, ['z', 'KeyZ']]) {
        if (only !== 'up') await s.down(key, code);
        if (only !== 'down') await s.up(key, code);
      }
      assert.deepEqual(await s.sent(from, [...c.want, ...tap(122)]), [...c.want, ...tap(122)], c.name);
      assert.deepEqual((await s.kept()).slice(keptBefore), c.kept || [], `${c.name}: browser defaults kept`);
    }
  });

  test('a held key repeats its press and is released once; the release is of the keysym pressed', async (t) => {
    const s = await open(t);
    const from = s.conn.commands.length;
    await s.down('a', 'KeyA');
    await s.down('a', 'KeyA', { repeat: true });
    await s.down('a', 'KeyA', { repeat: true });
    await s.up('A', 'KeyA'); // Shift came down meanwhile: the key value changed
    assert.deepEqual(await s.sent(from, [k(97, false)]), [k(97, true), k(97, true), k(97, true), k(97, false)]);
  });

  // Control and Meta by the streamed machine and the local one.
  const table = [
    { os: 'macos', apple: true, control: 65507, meta: 65516 },
    { os: 'macos', apple: false, control: 65515, meta: 65508 },
    { os: 'linux', apple: true, control: 65507, meta: 65508 },
    { os: 'linux', apple: false, control: 65507, meta: 65516 },
  ];
  for (const row of table) {
    test(`Control and Meta: a ${row.apple ? 'Mac' : 'PC'} browser viewing ${row.os}`, async (t) => {
      const s = await open(t, row);
      const from = s.conn.commands.length;
      await s.down('Control', 'ControlLeft');
      await s.up('Control', 'ControlLeft');
      await s.down('Meta', 'MetaRight');
      await s.up('Meta', 'MetaRight');
      const want = [...tap(row.control), ...tap(row.meta)];
      assert.deepEqual(await s.sent(from, want), want);
    });
  }

  test('Ctrl+C from a PC browser is Control and c', async (t) => {
    const s = await open(t);
    const from = s.conn.commands.length;
    await s.down('Control', 'ControlLeft');
    await s.down('c', 'KeyC', { modifiers: CTRL });
    await s.up('c', 'KeyC', { modifiers: CTRL });
    await s.up('Control', 'ControlLeft');
    const want = [k(65507, true), ...tap(99), k(65507, false)];
    assert.deepEqual(await s.sent(from, want), want);
  });

  test('on a Mac, releasing Command releases the keys whose own release the browser swallows', async (t) => {
    const s = await open(t, { os: 'macos', apple: true });
    const from = s.conn.commands.length;
    await s.down('Shift', 'ShiftLeft');
    await s.down('Meta', 'MetaLeft', { modifiers: META });
    await s.down('c', 'KeyC', { modifiers: META });
    await s.up('Meta', 'MetaLeft');
    assert.deepEqual(await s.sent(from, [k(99, false)]),
      [k(65505, true), k(65515, true), k(99, true), k(65515, false), k(99, false)]);
    const more = s.conn.commands.length;
    await s.up('Shift', 'ShiftLeft');
    assert.deepEqual(await s.sent(more, [k(65505, false)]), [k(65505, false)]);
  });

  test('losing the focus sends r and forgets the held keys', async (t) => {
    const s = await open(t);
    const from = s.conn.commands.length;
    await s.down('Shift', 'ShiftLeft');
    await s.down('a', 'KeyA');
    await s.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await s.up('a', 'KeyA');
    await s.up('Shift', 'ShiftLeft');
    await s.down('b', 'KeyB');
    assert.deepEqual(await s.sent(from, [k(98, true)]), [k(65505, true), k(97, true), 'r', k(98, true)]);
  });
});

describe('pastes', () => {
  test('Control+V from a PC viewing a Mac: Super, the text, then the held-back V', async (t) => {
    const s = await open(t, { os: 'macos', frozen: true });
    const from = s.conn.commands.length;
    await s.down('Control', 'ControlLeft');
    await s.down('v', 'KeyV', { modifiers: CTRL });
    await s.paste({ text: 'one, two\nthree' });
    await s.up('v', 'KeyV', { modifiers: CTRL });
    await s.up('Control', 'ControlLeft');
    const want = [k(65515, true), 'c,one, two\nthree', ...tap(118), k(65515, false)];
    assert.deepEqual(await s.sent(from, want), want);
  });

  test('a paste key that no paste follows is sent late, still before its release', async (t) => {
    const s = await open(t, { frozen: true });
    const from = s.conn.commands.length;
    await s.down('Control', 'ControlLeft');
    await s.down('v', 'KeyV', { modifiers: CTRL });
    await s.page.clock.runFor(149);
    assert.deepEqual(await s.sent(from, [k(65507, true)]), [k(65507, true)], 'held back for 150 ms');
    await s.page.clock.runFor(1);
    await s.cmd(k(118, true), { from });
    await s.up('v', 'KeyV', { modifiers: CTRL });
    await s.up('Control', 'ControlLeft');
    const want = [k(65507, true), ...tap(118), k(65507, false)];
    assert.deepEqual(await s.sent(from, want), want);
    // Released before its timer: the press goes first.
    const again = s.conn.commands.length;
    await s.down('Control', 'ControlLeft');
    await s.down('v', 'KeyV', { modifiers: CTRL });
    await s.up('v', 'KeyV', { modifiers: CTRL });
    assert.deepEqual(await s.sent(again, [k(118, false)]), [k(65507, true), ...tap(118)]);
  });

  test("a paste from the browser's own menu, with no key, sends its text or image alone", async (t) => {
    const s = await open(t);
    const from = s.conn.commands.length;
    await s.paste({ text: 'menu' });
    await s.paste({ file: { type: 'image/png', canvas: true } });
    await waitUntil(() => s.conn.binaries.length === 1, WAIT, 'the image upload');
    assert.deepEqual(await s.sent(from, ['c,menu']), ['c,menu']);
  });

  test('images go up as PNG before the paste key; one that cannot be read only warns', async (t) => {
    const s = await open(t, { frozen: true });
    const PNG_SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10];
    const cases = [
      { name: 'a PNG, as it is', file: { type: 'image/png', canvas: true }, png: true },
      { name: 'a JPEG, re-encoded', file: { type: 'image/jpeg', canvas: true }, png: true },
      { name: 'bytes that are no image', file: { type: 'image/gif', bytes: [1, 2, 3] }, png: false },
    ];
    for (const c of cases) {
      const from = s.conn.commands.length;
      const binaries = s.conn.binaries.length;
      await s.down('Control', 'ControlLeft');
      await s.down('v', 'KeyV', { modifiers: CTRL });
      await s.paste({ file: c.file });
      assert.deepEqual(await s.sent(from, [k(118, true)]), [k(65507, true), k(118, true)], c.name);
      const up = s.conn.binaries.slice(binaries);
      if (c.png) {
        assert.equal(up.length, 1, c.name);
        assert.equal(up[0][0], 17, `${c.name}: the image upload kind`);
        assert.deepEqual([...up[0].subarray(1, 9)], PNG_SIGNATURE, c.name);
      } else {
        assert.equal(up.length, 0, c.name);
        await waitUntil(() => s.logs.some((l) => l.includes('[qorl] image paste failed')), WAIT, 'the warning');
      }
      await s.up('v', 'KeyV', { modifiers: CTRL });
      await s.up('Control', 'ControlLeft');
      await s.cmd(k(65507, false), { from });
    }
  });
});

describe('typed text', () => {
  test('soft-keyboard text, deletions and line breaks are taps; a composition types once it ends', async (t) => {
    const s = await open(t);
    let from = s.conn.commands.length;
    await s.cdp.send('Input.insertText', { text: 'hé€\n' });
    let want = [...tap(104), ...tap(233), ...tap(0x10020ac), ...tap(65293)];
    assert.deepEqual(await s.sent(from, want), want);
    assert.equal(await s.page.evaluate(() => document.getElementById('kbd').value), '');

    from = s.conn.commands.length;
    await s.page.evaluate(() => {
      const kbd = document.getElementById('kbd');
      for (const inputType of ['deleteContentBackward', 'deleteContentForward', 'insertLineBreak', 'insertParagraph'])
        kbd.dispatchEvent(new InputEvent('input', { inputType }));
    });
    want = [...tap(65288), ...tap(65535), ...tap(65293), ...tap(65293)];
    assert.deepEqual(await s.sent(from, want), want);

    from = s.conn.commands.length;
    await s.cdp.send('Input.imeSetComposition', { text: 'k', selectionStart: 1, selectionEnd: 1 });
    await s.cdp.send('Input.imeSetComposition', { text: 'ka', selectionStart: 2, selectionEnd: 2 });
    assert.deepEqual(await s.sent(from, []), [], 'nothing while composing');
    await s.cdp.send('Input.insertText', { text: 'か' });
    want = tap(0x1000000 + 0x304b);
    assert.deepEqual(await s.sent(from, want), want);
    assert.equal(await s.page.evaluate(() => document.getElementById('kbd').value), '');
  });

  test('read-only: keys, text and pastes send nothing', async (t) => {
    const s = await open(t, { readOnly: true });
    const from = s.conn.commands.length;
    await s.down('a', 'KeyA');
    await s.up('a', 'KeyA');
    await s.cdp.send('Input.insertText', { text: 'xy' });
    await s.paste({ text: 'secret' });
    await s.paste({ file: { type: 'image/png', canvas: true } });
    await s.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.deepEqual(await s.sent(from, []), []);
    assert.equal(s.conn.binaries.length, 0);
  });
});
