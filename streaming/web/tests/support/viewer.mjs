// The viewer page opened in a fresh browser context on a fresh fake server,
// for the browser tests that check what the page sends and shows.

import assert from 'node:assert/strict';
import { startFakeServer } from './fake_server.mjs';
import { NO_PLAYBACK } from './harness.mjs';

export const WAIT = 10000; // generous: the machine is shared
export const SETTLE = 600; // how long "nothing more happens" is watched for

export const helloOf = (w, h, extra = {}) => ({ t: 'hello', w, h, stripes: [[0, h]], os: 'linux', readOnly: false, ...extra });

// A fresh context (explicit viewport and device ratio, plus `context`'s own
// options), a fresh fake server and the page opened on it with `query`;
// `init` runs in the page before its scripts. Audio playback stays off
// unless `playback` (see NO_PLAYBACK). Resolves once its socket is there and
// a `hello` given is shown; the test fails on any uncaught error of the page.
export async function openViewer(browser, t, { hello, query = '', width = 640, height = 480, dpr = 1, context: options = {}, init, playback = false } = {}) {
  const fake = await startFakeServer({ hello });
  const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: dpr, ...options });
  const page = await context.newPage();
  if (!playback) await page.addInitScript(NO_PLAYBACK);
  if (init) await page.addInitScript(init);
  const logs = [];
  const errors = [];
  page.on('console', (m) => logs.push(m.text()));
  page.on('pageerror', (e) => errors.push(String(e)));
  t.after(async () => {
    await context.close();
    await fake.stop();
  });
  await page.goto(fake.url + query);
  // A page starting beside many others on a loaded machine can take long.
  const conn = await fake.waitForConnection(1, 3 * WAIT);
  const s = {
    fake, context, page, conn, logs, errors,
    // Resolves with the first command of `c` (from index `from`) that matches.
    cmd: (pred, { c = conn, from = 0, ms = WAIT } = {}) => fake.waitForCommand(c, pred, ms, { from }),
    count: (pred, c = conn) => c.commands.filter((x) => (pred instanceof RegExp ? pred.test(x) : x === pred)).length,
    // The status line hides once a hello is through (the first hello of a
    // page still starting on a loaded machine can take as long as its socket).
    streaming: () => page.waitForFunction(() => document.getElementById('status').hidden, null, { timeout: 3 * WAIT }),
    // A ping answered: everything the page was sent before it has been through.
    pingPong: async (n) => {
      conn.sendJson({ t: 'ping', s: n });
      await s.cmd(`po,${n}`);
    },
    hello: async (h) => {
      const from = conn.commands.length;
      conn.sendJson(h);
      await s.streaming();
      return from;
    },
  };
  t.after(() => assert.deepEqual(errors, [], 'uncaught errors on the page'));
  // A hello sent on connection is through before the test looks at the page:
  // the layout and the presenter exist only from then on.
  if (hello) await s.streaming();
  return s;
}
