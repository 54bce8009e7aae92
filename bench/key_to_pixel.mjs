// Key-to-pixel time: one character typed in the viewer page until its glyph
// shows on that page. kavro streams a private Xvfb 1280x720 on which x_probe
// has the keyboard focus and echoes each typed character as a large glyph in
// its top-left corner; headless Chromium types into kavro's page, and a
// script in the page notes when the key went down and, once per animation
// frame, whether the glyph area shows a full 'M' or a bare '.' (the two
// alternate). Both times come from the page's own clock.
//
// Beside it, in the same run, the colour-flip glass-to-glass latency of
// ../shared/anchors/run-latency.sh for kavro (LAT_PEERS=kavro), so the two
// can be compared on one machine state.
//
// usage: node bench/key_to_pixel.mjs [--keys N] [--no-flip]
//   (from the project root, after scripts/build; needs build/kavro and
//   build/streaming/tests/x_probe, and streaming/web/tests' npm packages)

import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchBrowser, repoRoot, startKavro, startProbe, startXvfb, waitUntil } from '../streaming/web/tests/support/harness.mjs';

const WIDTH = 1280;
const HEIGHT = 720;
// The echoed glyph: x_probe's 6x13 font at 4x from (16, 16); the area read
// is a little larger, in desktop pixels.
const AREA = { x: 12, y: 12, w: 36, h: 60 };
const FULL = 200; // dark pixels of a shown 'M' (about 400 when sharp)
const BARE = 120; // at most this many for a '.' (about 48)

const args = process.argv.slice(2);
const keys = Number(args[args.indexOf('--keys') + 1]) || 100;
const withFlip = !args.includes('--no-flip');

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
const ms = (v) => v.toFixed(1);

// Runs in the page: the key-down times and, per animation frame, the dark
// pixels of the glyph area in whichever element shows that part of the
// desktop.
function sampler({ area, deskW }) {
  const k2p = { downs: [], frames: [] };
  window.k2p = k2p;
  const now = () => performance.timeOrigin + performance.now();
  window.addEventListener('keydown', () => k2p.downs.push(now()), true);
  const scratch = new OffscreenCanvas(area.w, area.h);
  const g = scratch.getContext('2d', { willReadFrequently: true });
  let last = -1;
  const tick = () => {
    const t = now();
    const surf = document.getElementById('surface').getBoundingClientRect();
    const s = surf.width / deskW;
    const cx = surf.left + area.x * s;
    const cy = surf.top + area.y * s;
    for (const el of document.querySelectorAll('#surface video, #surface canvas.frames, #screen')) {
      const r = el.getBoundingClientRect();
      if (el.hidden || r.width === 0 || cx < r.left || cy < r.top || cy + area.h * s > r.bottom) continue;
      const iw = el.videoWidth || el.width;
      const ih = el.videoHeight || el.height;
      if (!iw || !ih) continue;
      const sx = iw / r.width;
      const sy = ih / r.height;
      try {
        g.drawImage(el, (cx - r.left) * sx, (cy - r.top) * sy, area.w * s * sx, area.h * s * sy, 0, 0, area.w, area.h);
      } catch {
        continue;
      }
      const px = g.getImageData(0, 0, area.w, area.h).data;
      let dark = 0;
      for (let i = 0; i < px.length; i += 4) if (px[i] + px[i + 1] + px[i + 2] < 300) dark++;
      if (dark !== last) k2p.frames.push({ t, dark });
      last = dark;
      break;
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

async function keyToPixel() {
  const x = await startXvfb({ width: WIDTH, height: HEIGHT });
  const probe = await startProbe(x.display, { w: WIDTH, h: HEIGHT, echo: true });
  const kavro = await startKavro({ display: x.display, args: ['--audio-enabled=false'] });
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage({ viewport: { width: WIDTH, height: HEIGHT } });
    await page.goto(kavro.url);
    await page.waitForFunction(() => document.getElementById('status').hidden, null, { timeout: 15000 });
    await page.evaluate(sampler, { area: AREA, deskW: WIDTH });
    const shows = (glyph, after) => page.evaluate(([full, bare, g, a]) => {
      const f = window.k2p.frames.find((x) => x.t >= a && (g === 'M' ? x.dark >= full : x.dark <= bare));
      return f ? f.t : null;
    }, [FULL, BARE, glyph, after]);

    const latencies = [];
    const warmup = 6;
    let missed = 0;
    for (let i = 0; i < warmup + keys; i++) {
      const glyph = i % 2 ? '.' : 'M';
      await sleep(100 + Math.random() * 150);
      const downs = await page.evaluate(() => window.k2p.downs.length);
      await page.keyboard.press(glyph);
      const down = await waitUntil(() => page.evaluate((n) => window.k2p.downs[n], downs), 5000, 'the key-down');
      let seen = null;
      try {
        seen = await waitUntil(() => shows(glyph, down), 5000, `the glyph '${glyph}'`);
      } catch {
        missed++;
        const seenDark = await page.evaluate((a) => window.k2p.frames.filter((f) => f.t >= a).map((f) => f.dark), down);
        console.error(`missed '${glyph}': dark pixels of the glyph area since the key went down: ${seenDark.join(', ') || 'no change'}`);
        continue;
      }
      if (i >= warmup) latencies.push(seen - down);
    }
    const sent = Array.from({ length: warmup + keys }, (_, i) => (i % 2 ? '.' : 'M')).join('');
    return { latencies, missed, typedRight: probe.text() === sent };
  } finally {
    await browser.close();
    await kavro.stop();
    await probe.stop();
    await x.stop();
  }
}

// The kavro row of the anchors' glass-to-glass report of this run.
function colourFlip() {
  const script = join(repoRoot, '..', 'shared', 'anchors', 'run-latency.sh');
  return new Promise((resolve) => {
    execFile(script, [], { cwd: repoRoot, env: { ...process.env, LAT_PEERS: 'kavro' }, timeout: 600000 }, (err, stdout, stderr) => {
      const m = /report written: (\S+)/.exec(stdout + stderr);
      if (err || !m) return resolve({ error: (err ? err.message : 'no report') + '\n' + stderr.slice(-2000) });
      const row = readFileSync(m[1], 'utf8').split('\n').find((l) => l.startsWith('| kavro qorl |'));
      const cells = row ? row.split('|').map((c) => c.trim()) : [];
      resolve({ median: Number(cells[2]), p95: Number(cells[3]), report: m[1] });
    });
  });
}

const flip = withFlip ? await colourFlip() : null;
const k2p = await keyToPixel();
const sorted = [...k2p.latencies].sort((a, b) => a - b);
console.log(`key-to-pixel (${sorted.length} keys, ${k2p.missed} missed, echo ${k2p.typedRight ? 'right' : 'WRONG'}): ` +
  `median ${ms(quantile(sorted, 0.5))} ms, p95 ${ms(quantile(sorted, 0.95))} ms, ` +
  `min ${ms(sorted[0])} ms, max ${ms(sorted[sorted.length - 1])} ms`);
if (flip && flip.error) console.log(`colour flip: not measured: ${flip.error}`);
else if (flip) {
  console.log(`colour flip glass-to-glass (anchors' run-latency.sh, kavro): median ${ms(flip.median)} ms, p95 ${ms(flip.p95)} ms (${flip.report})`);
  console.log(`key-to-pixel median / colour-flip median: ${(quantile(sorted, 0.5) / flip.median).toFixed(2)}`);
}
process.exit(0);
