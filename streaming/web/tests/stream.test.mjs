// The page against the real server: kavro streams a private Xvfb, Chromium
// shows it. Colours are set on the X root window and read back from the
// page's screenshot, in every stripe; the WebSocket transcript is checked
// for the order and completeness of what the page sends.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  NO_PLAYBACK, buildDir, h264Preflight, launchBrowser, recordWire, screenshotPng, startKavro, startXvfb, waitUntil, xsetroot,
} from './support/harness.mjs';
import { parseVideoHeader } from './support/h264.mjs';

const WIDTH = 800;
const HEIGHT = 600;
const RED = [255, 0, 0];
const BLUE = [0, 0, 255];
// Commands the page may send before it has a stream (and, with no input
// modules active, at all in these tests).
const FLOWING = new Set(['a', 'v', 'au', 'kf', 'po']);

const head = (text) => text.split(',', 1)[0];
const close = (got, want, tol) => got.every((v, i) => Math.abs(v - want[i]) <= tol);

// Rows in the middle of each stripe of the hello, in page CSS pixels.
async function stripeProbes(page, hello) {
  const rect = await page.evaluate(() => {
    const r = document.getElementById('surface').getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  });
  const stripes = hello.stripes && hello.stripes.length ? hello.stripes : [[0, hello.h]];
  return stripes.map(([top, height]) => ({
    x: rect.x + rect.w / 2,
    y: rect.y + ((top + height / 2) / hello.h) * rect.h,
  }));
}

async function waitForColour(page, probes, colour, what) {
  let last = [];
  try {
    await waitUntil(async () => {
      const shot = await screenshotPng(page);
      last = probes.map((p) => shot.pixel(p.x, p.y));
      return last.every((px) => close(px, colour, 8));
    }, 15000, what);
  } catch (err) {
    err.message += `; last pixels ${JSON.stringify(last)}`;
    throw err;
  }
}

function helloOf(wire) {
  const text = wire.receivedTexts(0).find((t) => t.includes('"hello"'));
  return text ? JSON.parse(text) : null;
}

// The page's own commands and what the server sent on the first socket.
function transcript(wire) {
  const frames = wire.sockets[0].frames;
  const sent = frames.filter((f) => f.dir === 'sent' && f.text !== undefined).map((f) => f.text);
  const seqs = [];
  for (const f of frames) {
    if (f.dir !== 'received' || !f.binary || f.binary[0] !== 1) continue;
    const { seq } = parseVideoHeader(Buffer.from(f.binary));
    if (!seqs.includes(seq)) seqs.push(seq);
  }
  const pings = frames
    .filter((f) => f.dir === 'received' && f.text !== undefined && f.text.includes('"ping"'))
    .map((f) => JSON.parse(f.text).s);
  return { frames, sent, seqs, pings };
}

// Runs in the page before its scripts: WebGL names a hardware renderer.
function pretendGpu() {
  for (const proto of [WebGLRenderingContext.prototype, WebGL2RenderingContext.prototype]) {
    const real = proto.getParameter;
    proto.getParameter = function (name) {
      const value = real.call(this, name);
      return typeof value === 'string' && /swiftshader|llvmpipe/i.test(value) ? 'ANGLE (Example, Example GPU)' : value;
    };
  }
}

describe('the page against kavro on a private Xvfb', () => {
  let x;
  let browser;
  const artifacts = join(buildDir, 'browser');

  before(async () => {
    x = await startXvfb({ width: WIDTH, height: HEIGHT });
    browser = await launchBrowser();
    mkdirSync(artifacts, { recursive: true });
  });
  after(async () => {
    await browser?.close();
    await x?.stop();
  });

  const cases = [
    { name: 'default presentation', query: '', args: [], screenshot: 'desktop.png' },
    { name: 'canvas drawn by the worker', query: '&present=canvas', args: [] },
    // This machine renders in software, where the page draws on its own
    // canvas; a GPU's renderer name makes it present in video elements.
    { name: 'video elements, as with a GPU', query: '', args: [], gpu: true },
    { name: 'three stripes', query: '', args: ['--stripes', '3'] },
    { name: 'three stripes in video elements', query: '', args: ['--stripes', '3'], gpu: true },
  ];
  for (const c of cases) {
    test(`root colour changes show in every stripe: ${c.name}`, async () => {
      await xsetroot(x.display, '#808080');
      const kavro = await startKavro({ display: x.display, args: c.args });
      const page = await browser.newPage({ viewport: { width: WIDTH, height: HEIGHT } });
      if (c.gpu) await page.addInitScript(pretendGpu);
      await page.addInitScript(NO_PLAYBACK);
      const wire = recordWire(page);
      const warnings = [];
      page.on('console', (m) => {
        if (m.text().startsWith('[qorl]')) warnings.push(m.text());
      });
      try {
        await page.goto(kavro.url + c.query);
        // Nothing below means anything if this browser cannot decode.
        assert.equal(await h264Preflight(page), true, 'VideoDecoder.isConfigSupported(avc1.42E01F) is false in this chromium');
        const hello = await wire.waitFor(helloOf, 10000, 'the hello');
        assert.equal(hello.w, WIDTH);
        assert.equal(hello.h, HEIGHT);
        if (c.args.includes('--stripes')) assert.equal(hello.stripes.length, 3);
        await waitUntil(() => page.evaluate(() => document.getElementById('status').hidden), 10000, 'the status line to hide');
        const probes = await stripeProbes(page, hello);
        const shownBy = await page.evaluate(() => ({
          videos: document.querySelectorAll('#surface video').length,
          pageCanvas: document.querySelectorAll('#surface canvas.frames').length,
          workerCanvas: !document.getElementById('screen').hidden,
        }));
        const stripes = hello.stripes.length;
        const expected = c.query.includes('present=canvas')
          ? { videos: 0, pageCanvas: 0, workerCanvas: true }
          : c.gpu ? { videos: stripes, pageCanvas: 0, workerCanvas: false } : { videos: 0, pageCanvas: 1, workerCanvas: false };
        assert.deepEqual(shownBy, expected, 'what shows the pictures');

        await xsetroot(x.display, '#ff0000');
        await waitForColour(page, probes, RED, 'red in every stripe');
        await xsetroot(x.display, '#0000ff');
        await waitForColour(page, probes, BLUE, 'blue in every stripe');

        if (c.screenshot) {
          // Something more than a flat colour for the picture: a terminal.
          const term = spawn('xterm', ['-display', x.display, '-geometry', '70x14+60+60', '-bg', '#101820', '-fg', '#e8f0ff',
            '-fa', 'Monospace', '-fs', '11', '-e', 'sh', '-c', 'echo kavro qorl streaming this Xvfb; sleep 60'], { stdio: 'ignore' });
          try {
            await waitUntil(async () => {
              const shot = await screenshotPng(page);
              return close(shot.pixel(100, 100), [0x10, 0x18, 0x20], 12);
            }, 15000, 'the terminal on the page');
            await screenshotPng(page, join(artifacts, c.screenshot));
          } finally {
            term.kill('SIGKILL');
          }
        }

        // Every frame acknowledged once, in order; every ping answered.
        const settled = await wire.waitFor((w) => {
          const t = transcript(w);
          const acks = t.sent.filter((s) => head(s) === 'a').map((s) => Number(s.slice(2)));
          const answered = t.pings.filter((s) => t.sent.includes('po,' + s)).length;
          return acks.length >= t.seqs.length && t.seqs.length > 0 && answered >= 2 ? { ...t, acks } : null;
        }, 10000, 'acknowledgements of every frame and two answered pings');
        assert.deepEqual(settled.acks.slice(0, settled.seqs.length), settled.seqs, 'acks follow the frames in order');
        assert.equal(new Set(settled.acks).size, settled.acks.length, 'no frame is acknowledged twice');
        assert.deepEqual(settled.sent.slice(0, 2), ['v,1', 'au,0'], 'the socket opens with the switches');
        assert.equal(settled.sent.filter((s) => head(s) === 'v').length, 1, 'one "v," per open');
        for (const s of settled.pings.slice(0, -1)) assert.ok(settled.sent.includes('po,' + s), `ping ${s} answered`);
        const stray = settled.sent.filter((s) => !FLOWING.has(head(s)));
        assert.deepEqual(stray, [], 'no input command without input');
        assert.deepEqual(warnings.filter((w) => /decoder error|decode threw|configure failed/.test(w)), []);
      } finally {
        wire.stop();
        await page.close();
        const { code } = await kavro.stop();
        assert.equal(code, 0, kavro.logs.join('\n'));
      }
    });
  }

  // The page converts YUV to RGB itself when it draws on its own canvas; the
  // worker's canvas uses the browser's conversion. Both show the same stream.
  test("the page's own conversion matches the browser's", async () => {
    const dir = mkdtempSync(join(tmpdir(), 'kavro-conversion-'));
    const kavro = await startKavro({ display: x.display });
    const pages = [];
    try {
      // Flat colour, and a terminal's coloured text for edges in luma and
      // chroma. Once the pages show it, the terminal prints a green bar: a
      // change of a few rows, which the page's canvas converts alone.
      await xsetroot(x.display, '#3a7bd5');
      const go = join(dir, 'go');
      const term = spawn('xterm', ['-display', x.display, '-geometry', '60x8+80+300', '-bg', '#404040', '-fg', '#f0c040',
        '-e', 'sh', '-c', `echo the quick brown fox jumps over the lazy dog; while [ ! -e ${go} ]; do sleep 0.05; done; ` +
        `printf '\\033[42m%40s\\033[0m\\n' ''; sleep 60`], { stdio: 'ignore' });
      const green = (shot) => {
        for (let y = 300; y < 420; y += 2) {
          for (let x0 = 80; x0 < 440; x0 += 2) {
            const [r, g, b] = shot.pixel(x0, y);
            if (g > 150 && r < 60 && b < 60) return true;
          }
        }
        return false;
      };
      // Each page, once its picture has stopped changing (after the
      // paintover burst) and shows what `ready` asks for.
      const still = async (page, ready, what) => {
        let previous = null;
        await waitUntil(async () => {
          const shot = await screenshotPng(page);
          const same = previous && Buffer.compare(shot.data, previous.data) === 0;
          previous = shot;
          return same && ready(shot);
        }, 20000, what);
        return previous;
      };
      try {
        for (const query of ['', '&present=canvas']) {
          const page = await browser.newPage({ viewport: { width: WIDTH, height: HEIGHT } });
          pages.push(page);
          await page.goto(kavro.url + query);
        }
        const dark = (shot) => close(shot.pixel(400, 320), [0x40, 0x40, 0x40], 16);
        for (const page of pages) await still(page, dark, 'a still picture with the terminal');
        writeFileSync(go, '');
        const settled = [];
        for (const page of pages) settled.push((await still(page, green, 'the green bar, still')).data);
        const [own, browsers] = settled;
        const diffs = [];
        for (let i = 0; i < own.length; i += 4) {
          for (let c = 0; c < 3; c++) diffs.push(Math.abs(own[i + c] - browsers[i + c]));
        }
        diffs.sort((a, b) => a - b);
        const mean = diffs.reduce((a, b) => a + b, 0) / diffs.length;
        const p999 = diffs[Math.floor(diffs.length * 0.999)];
        // Seen here: mean 0.31, nothing above 1.
        assert.ok(mean < 1 && p999 <= 6, `mean difference ${mean.toFixed(2)}, 99.9th percentile ${p999}`);
      } finally {
        term.kill('SIGKILL');
      }
    } finally {
      for (const page of pages) await page.close();
      await kavro.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
