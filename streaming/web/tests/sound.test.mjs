// The page's sound against the real server: kavro on a private Xvfb with a
// private PulseAudio, chromium playing the desktop's sound through the page
// and sending its fake capture device's beeps as the viewer's microphone.
// pacat plays a tone into the default sink ("speakers"), whose monitor kavro
// captures; parec records the Loopback sink that the microphone relay plays
// into.

import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, recordWire, startKavro, startXvfb, waitUntil } from './support/harness.mjs';
import { startPulse } from './support/pulse.mjs';
import { RATE, TAP_PLAYER, pressMic, rmsS16, tapPeaks, toneS16 } from './support/sound.mjs';

const WAIT = 15000; // generous: the machine is shared
const KIND_MIC_OPUS = 18;
const KIND_MIC_PCM = 19;

let x;
let pulse;
let kavro;
let browser;
let unavailable = null; // why PulseAudio could not start, outside CI

before(async () => {
  x = await startXvfb({ width: 1280, height: 720 });
  try {
    pulse = await startPulse();
  } catch (err) {
    // As in the C++ tests: a machine without PulseAudio skips, CI fails.
    if (process.env.CI) throw err;
    unavailable = err.message;
    return;
  }
  // Sound on (the default) and the microphone relay into the Loopback sink.
  kavro = await startKavro({ display: x.display, args: ['--microphone-enabled'], env: pulse.serverEnv });
  browser = await launchBrowser({
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
  });
});
after(async () => {
  await browser?.close();
  await kavro?.stop();
  await pulse?.stop();
  await x?.stop();
});

// A page streaming the desktop with playback on, its player tapped (see
// TAP_PLAYER), in a context of its own allowed the microphone.
async function open(t) {
  if (unavailable) {
    t.skip(unavailable);
    return null;
  }
  const ctx = await browser.newContext({ viewport: { width: 640, height: 480 }, permissions: ['microphone'] });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  await page.addInitScript(`(${TAP_PLAYER})()`);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  t.after(() => assert.deepEqual(errors, [], 'uncaught errors on the page'));
  const wire = recordWire(page);
  await page.goto(kavro.url);
  await page.waitForFunction(() => document.getElementById('status').hidden, null, { timeout: 3 * WAIT });
  return { page, wire };
}

test('a tone played on the desktop plays on both channels of the page', async (t) => {
  const s = await open(t);
  if (!s) return;
  await s.wire.waitFor((w) => w.sentTexts().includes('au,1'), WAIT, 'the page to send "au,1"');
  await kavro.waitForLog(/audio capture started/, WAIT);

  // Longer than any wait below; stopped with the test.
  const file = join(pulse.dir, 'tone440.raw');
  writeFileSync(file, toneS16(440, 60));
  const player = pulse.play('speakers', { file });
  t.after(() => player.kill('SIGKILL'));

  let peaks;
  await waitUntil(async () => {
    peaks = await tapPeaks(s.page);
    return peaks.length === 2 && peaks.every((p) => Math.abs(p.hz - 440) <= 15 && p.db > -40);
  }, 3 * WAIT, 'a 440 Hz tone on both channels').catch((err) => assert.fail(`${err.message}: ${JSON.stringify(peaks)}`));
});

test("the microphone button sends the fake microphone's beeps into the Loopback sink, and silence once off", async (t) => {
  const s = await open(t);
  if (!s) return;
  const hello = s.wire.receivedTexts().map((m) => JSON.parse(m)).find((m) => m.t === 'hello');
  assert.equal(hello?.mic, true, `the hello: ${JSON.stringify(hello)}`);
  // The hello lets this viewer use the microphone: the button is there.
  await s.page.waitForFunction(() => getComputedStyle(document.getElementById('mic-btn')).display !== 'none', null, { timeout: WAIT });

  const rec = pulse.record('loopback.monitor');
  t.after(() => rec.stop());
  // Nothing plays into the sink yet.
  await waitUntil(() => rec.frames() >= RATE / 2, WAIT, 'half a second recorded');
  assert.equal(rmsS16(rec.samples()), 0, 'the Loopback sink before the microphone is on');

  await pressMic(s.page, WAIT);
  await s.wire.waitFor((w) => w.sentTexts().includes('mi,1'), WAIT, 'the page to send "mi,1"');
  const sentBinaries = () => s.wire.sockets.flatMap((k) => k.frames.filter((f) => f.dir === 'sent' && f.binary).map((f) => f.binary));
  const blocks = await waitUntil(() => sentBinaries().length >= 25 && sentBinaries(), WAIT, '25 microphone messages');
  const kinds = [...new Set(blocks.map((b) => b[0]))];
  assert.ok(kinds.length === 1 && [KIND_MIC_OPUS, KIND_MIC_PCM].includes(kinds[0]), `message kinds ${kinds}`);
  if (kinds[0] === KIND_MIC_PCM) assert.deepEqual([...new Set(blocks.map((b) => b.length))], [1921]);

  // The fake device beeps twice a second (100 ms at about 0.2 RMS, then
  // near silence): some 100 ms of the recording since the button was
  // pressed is well above silence.
  const on = rec.frames();
  const window100 = RATE / 10;
  const loudest = (from, to) => {
    const b = rec.samples();
    let best = 0;
    for (let i = from; i + window100 <= Math.min(to, b.length / 2); i += window100 / 2) best = Math.max(best, rmsS16(b, i, i + window100));
    return best;
  };
  let level = 0;
  await waitUntil(() => (level = loudest(on, Infinity)) > 0.05, 3 * WAIT, 'the beeps in the Loopback sink')
    .catch((err) => assert.fail(`${err.message}: loudest 100 ms RMS ${level}\n${kavro.logs.join('\n')}`));

  await pressMic(s.page, WAIT);
  await s.wire.waitFor((w) => w.sentTexts().includes('mi,0'), WAIT, 'the page to send "mi,0"');
  assert.deepEqual(s.wire.sentTexts().filter((m) => m.startsWith('mi,')), ['mi,1', 'mi,0']);
  // What was on its way plays out; then the sink stays silent: two seconds
  // of pure silence, where four beeps would have been.
  const off = rec.frames();
  let quiet = 0;
  await waitUntil(() => {
    const b = rec.samples();
    let i = b.length / 2;
    while (i > off && b.readInt16LE(2 * (i - 1)) === 0) i--;
    quiet = b.length / 2 - i;
    return quiet >= 2 * RATE;
  }, 3 * WAIT, 'two seconds of silence').catch((err) => assert.fail(`${err.message}: the last ${quiet} samples are silent`));
});
