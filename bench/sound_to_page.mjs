// Sound-to-page time: a short 440 Hz burst played on the desktop until the
// viewer page's player puts it out. kavro streams a private Xvfb with a
// private PulseAudio; for each burst the bench starts a pacat playing 200 ms
// of the tone into the default sink ("speakers", whose monitor kavro
// captures), with silence (no stream at all) between bursts. A burst's host
// time is when its pacat is started, so every figure below includes starting
// pacat, its connection to the server and its own buffering (--latency-msec
// 10), the same for the page and for the anchor. (One pacat fed silence
// through a pipe would hide a delay of its own: whatever waits in the pipe
// while its stream starts, or after an underrun, stays there for the run.)
//
// The page's end: an AudioWorklet tap of the bench's own on the output of
// the page's "pcm-player" node, which notes the wall clock (Date.now, the
// same clock as the bench's) in the render quantum where the first loud
// sample after a quiet stretch appears. The output device's own latency
// after rendering is not included (the browser's figure for it is printed).
// The page's player waits for 50 ms of sound before it plays after silence
// (its jitter target), and kavro sends nothing for digital silence, so each
// burst pays that target in full, by design.
//
// Beside it, in the same run, the anchor: parec recording speakers.monitor
// (a plain capture of the same sound, --latency-msec=10), timed by when the
// piece holding a burst's first loud sample reaches the bench.
//
// usage: node bench/sound_to_page.mjs [--bursts N]
//   (from the project root, after scripts/build; needs build/kavro,
//   pulseaudio's pacat and parec, and streaming/web/tests' npm packages)

import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchBrowser, recordWire, startKavro, startXvfb, waitUntil } from '../streaming/web/tests/support/harness.mjs';
import { startPulse } from '../streaming/web/tests/support/pulse.mjs';
import { RATE, toneS16 } from '../streaming/web/tests/support/sound.mjs';

const args = process.argv.slice(2);
const bursts = Number(args[args.indexOf('--bursts') + 1]) || 30;
const WARMUP = 3; // the first reads of an idle monitor come late
const BURST_MS = 200;
const LOUD = 0.1; // of full scale; the burst is at 0.5
const QUIET_MS = 150; // a burst starts after at least this much quiet

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
const ms = (v) => v.toFixed(1);

// Runs in the page before its scripts: loads the tap's worklet beside the
// player's, and hangs a tap on whatever AudioWorkletNode connects to the
// speakers (the page's only one is its player). Onsets land in window.onsets.
function installTap({ loud, quietFrames }) {
  const tapSource = `
    registerProcessor('onset-tap', class extends AudioWorkletProcessor {
      constructor() { super(); this.quiet = Infinity; }
      process(inputs) {
        const ch = inputs[0] && inputs[0][0];
        if (!ch) { this.quiet += 128; return true; }
        for (let i = 0; i < ch.length; i++) {
          if (Math.abs(ch[i]) >= ${loud}) {
            if (this.quiet >= ${quietFrames}) this.port.postMessage({ wall: Date.now(), frame: currentFrame + i });
            this.quiet = 0;
          } else {
            this.quiet++;
          }
        }
        return true;
      }
    });`;
  const tapUrl = URL.createObjectURL(new Blob([tapSource], { type: 'text/javascript' }));
  const addModule = AudioWorklet.prototype.addModule;
  AudioWorklet.prototype.addModule = async function (url, ...rest) {
    if (String(url).endsWith('audio.js')) await addModule.call(this, tapUrl);
    return addModule.call(this, url, ...rest);
  };
  window.onsets = [];
  const connect = AudioNode.prototype.connect;
  AudioWorkletNode.prototype.connect = function (dest, ...rest) {
    const out = connect.call(this, dest, ...rest);
    if (dest instanceof AudioDestinationNode && !this.isTap) {
      const ac = this.context;
      const tap = new AudioWorkletNode(ac, 'onset-tap', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1] });
      tap.isTap = true;
      tap.port.onmessage = (e) => window.onsets.push(e.data);
      connect.call(this, tap);
      connect.call(tap, ac.destination); // silent; keeps the tap rendered
      window.tapContext = ac;
    }
    return out;
  };
}

// The onsets of a parec recording: the arrival time of the piece holding
// each first loud sample after QUIET_MS of quiet.
function recordedOnsets(rec) {
  const b = rec.samples();
  const onsets = [];
  const quietFrames = (QUIET_MS * RATE) / 1000;
  let quiet = Infinity;
  let c = 0;
  for (let i = 0; i < b.length / 2; i++) {
    if (Math.abs(b.readInt16LE(2 * i)) >= LOUD * 32768) {
      if (quiet >= quietFrames) {
        while (rec.chunks[c].end <= i) c++;
        onsets.push(rec.chunks[c].t);
      }
      quiet = 0;
    } else {
      quiet++;
    }
  }
  return onsets;
}

// Per burst, the first onset between its host time and the next burst's.
function latencies(hostTimes, onsets) {
  const out = [];
  let missed = 0;
  for (let i = WARMUP; i < hostTimes.length; i++) {
    const h = hostTimes[i];
    const next = hostTimes[i + 1] ?? Infinity;
    const o = onsets.find((t) => t >= h && t < next);
    if (o === undefined) missed++;
    else out.push(o - h);
  }
  return { sorted: out.sort((a, b) => a - b), missed };
}

const summary = ({ sorted, missed }) => `${sorted.length} bursts, ${missed} missed: median ${ms(quantile(sorted, 0.5))} ms, ` +
  `p95 ${ms(quantile(sorted, 0.95))} ms, min ${ms(sorted[0])} ms, max ${ms(sorted[sorted.length - 1])} ms`;

const x = await startXvfb({ width: 1280, height: 720 });
const pulse = await startPulse();
const kavro = await startKavro({ display: x.display, env: pulse.serverEnv });
const browser = await launchBrowser({ args: ['--autoplay-policy=no-user-gesture-required'] });
let page;
let rec;
try {
  page = await browser.newPage({ viewport: { width: 640, height: 480 } });
  await page.addInitScript(installTap, { loud: LOUD, quietFrames: (QUIET_MS * RATE) / 1000 });
  const wire = recordWire(page);
  await page.goto(kavro.url);
  await page.waitForFunction(() => document.getElementById('status').hidden, null, { timeout: 45000 });
  await wire.waitFor((w) => w.sentTexts().includes('au,1'), 15000, 'the page to send "au,1"');
  await kavro.waitForLog(/audio capture started/, 15000);
  await waitUntil(() => page.evaluate(() => !!window.tapContext), 15000, 'the tap on the player');

  rec = pulse.record('speakers.monitor', { latencyMs: 10 });
  await waitUntil(() => rec.frames() > RATE, 15000, 'the first second of the monitor'); // its first reads come late
  const file = join(pulse.dir, 'burst.raw');
  writeFileSync(file, toneS16(440, BURST_MS / 1000));
  const hostTimes = [];
  for (let i = 0; i < WARMUP + bursts; i++) {
    hostTimes.push(Date.now());
    const pacat = pulse.play('speakers', { file, latencyMs: 10 });
    await new Promise((resolve) => pacat.once('exit', resolve));
    await sleep(400 + Math.random() * 300);
  }
  await sleep(1000);

  const pageOnsets = (await page.evaluate(() => window.onsets)).map((o) => o.wall);
  const latency = await page.evaluate(() => ({ base: window.tapContext.baseLatency, output: window.tapContext.outputLatency }));
  const toPage = latencies(hostTimes, pageOnsets);
  const capture = latencies(hostTimes, recordedOnsets(rec));
  console.log(`sound-to-page (burst handed to pacat until the page's player renders it): ${summary(toPage)}`);
  console.log(`anchor: the same bursts captured by parec from speakers.monitor: ${summary(capture)}`);
  const ratio = quantile(toPage.sorted, 0.5) / quantile(capture.sorted, 0.5);
  const extra = quantile(toPage.sorted, 0.5) - quantile(capture.sorted, 0.5);
  console.log(`sound-to-page median / plain-capture median: ${ratio.toFixed(2)} (the page ${ms(extra)} ms later)`);
  console.log('the page adds its 50 ms jitter target by design: after silence its player waits for 50 ms of sound before it plays');
  console.log(`not included: the browser's output latency after rendering (base ${ms(1000 * latency.base)} ms, output ${ms(1000 * latency.output)} ms as chromium reports them)`);
} finally {
  await rec?.stop();
  await browser.close();
  await kavro.stop();
  await pulse.stop();
  await x.stop();
}
process.exit(0);
