// The page's sound in chromium against the fake server: the playback
// worklet's jitter buffer rendered offline sample by sample, the desktop's
// Opus audio played through the page, and the microphone with its button
// (Opus, raw samples, the ways it stops, and a refused permission). The
// browser's fake capture device stands in for a microphone.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchBrowser, waitUntil } from './support/harness.mjs';
import { TAP_PLAYER, pressMic, tapPeaks } from './support/sound.mjs';
import { SETTLE, WAIT, helloOf, openViewer } from './support/viewer.mjs';

let browser;
before(async () => {
  browser = await launchBrowser({
    // No fake permission prompt: it would accept every request, so a
    // refused permission could not be tried. Contexts grant the microphone
    // where a test wants it; headless chromium refuses it elsewhere.
    args: ['--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
  });
});
after(() => browser?.close());

// ---- the playback worklet --------------------------------------------------

// Renders the "pcm-player" worklet in an OfflineAudioContext of `quanta`
// render quanta (128 frames each). `steps` hand it blocks on its port: each
// {at: quantum, blocks: [[first, count, stereo]]} is posted while rendering
// is suspended at the start of that quantum, and rendering goes on only once
// the worklet has taken them. Sample k of the input is (k + 1) / 65536 on the
// left and its negative on the right (stereo blocks only), so the output
// reads back as the input index per frame: [left indices, right indices],
// 0 for silence.
function renderPlayer(page, quanta, steps) {
  return page.evaluate(async ({ quanta, steps }) => {
    const Q = 128;
    const ac = new OfflineAudioContext({ numberOfChannels: 2, length: quanta * Q, sampleRate: 48000 });
    // Loaded before the player: its processor answers 'sync' on the block
    // port once every block posted before has been taken.
    const syncing = `
      const register = registerProcessor;
      globalThis.registerProcessor = (name, Player) => register(name, class extends Player {
        constructor(options) {
          super(options);
          const onPort = this.port.onmessage;
          this.port.onmessage = (e) => {
            onPort.call(this.port, e);
            const p = e.data.port;
            const onBlock = p.onmessage;
            p.onmessage = (m) => (m.data === 'sync' ? p.postMessage('sync') : onBlock.call(p, m));
          };
        }
      });`;
    await ac.audioWorklet.addModule(URL.createObjectURL(new Blob([syncing], { type: 'text/javascript' })));
    await ac.audioWorklet.addModule('audio.js');
    const node = new AudioWorkletNode(ac, 'pcm-player', { numberOfInputs: 0, outputChannelCount: [2] });
    node.connect(ac.destination);
    const { port1, port2 } = new MessageChannel();
    node.port.postMessage({ port: port1 }, [port1]);
    const post = async (blocks) => {
      for (const [first, count, stereo] of blocks) {
        const l = Float32Array.from({ length: count }, (_, i) => (first + i + 1) / 65536);
        port2.postMessage(stereo ? { l, r: l.map((v) => -v) } : { l });
      }
      await new Promise((resolve) => {
        port2.onmessage = (m) => m.data === 'sync' && resolve();
        port2.postMessage('sync');
      });
    };
    for (const { at, blocks } of steps) {
      if (at === 0) {
        await post(blocks);
      } else {
        ac.suspend((at * Q) / 48000).then(async () => {
          await post(blocks);
          await ac.resume();
        });
      }
    }
    const out = await ac.startRendering();
    return [0, 1].map((c) => Array.from(out.getChannelData(c), (v) => Math.round(v * 65536)));
  }, { quanta, steps });
}

// The indices expected per frame: `segments` of [first frame, frames, first
// input index], silence elsewhere.
function expected(quanta, segments) {
  const idx = new Array(quanta * 128).fill(0);
  for (const [frame, count, first] of segments) for (let i = 0; i < count; i++) idx[frame + i] = first + i;
  return idx;
}

// Where the output first differs, readably.
function sameFrames(got, want, what) {
  const i = want.findIndex((v, k) => got[k] !== v);
  if (i >= 0) assert.fail(`${what}: frame ${i} (quantum ${Math.floor(i / 128)}) plays input ${got[i]}, expected ${want[i]}`);
  assert.equal(got.length, want.length);
}

describe('playback worklet', () => {
  const cases = [
    {
      name: 'stays silent until 2400 frames are buffered, and again after an underrun; mono plays on both channels',
      quanta: 56,
      steps: [
        { at: 0, blocks: [[0, 2000, false]] },
        // 3000 buffered: plays 23 whole quanta, then the last 56 frames are too few.
        { at: 4, blocks: [[2000, 1000, false]] },
        { at: 30, blocks: [[3000, 1300, false]] }, // 1356: still priming
        { at: 33, blocks: [[4300, 1100, false]] }, // 2456: plays, the 56 left over first
      ],
      segments: [[4 * 128, 2944, 1], [33 * 128, 2432, 2945]],
    },
    {
      name: 'a block that takes it past 7200 frames leaves exactly the newest 2400',
      quanta: 44,
      steps: [
        { at: 0, blocks: [[0, 2500, true], [2500, 2500, true], [5000, 2500, true]] }, // 7500
        // 96 left after 18 quanta; 7396 with this block.
        { at: 24, blocks: [[7500, 7300, true]] },
      ],
      segments: [[0, 2304, 5101], [24 * 128, 2304, 12401]],
    },
    {
      name: '7200 buffered frames are kept whole',
      quanta: 60,
      steps: [{ at: 0, blocks: [[0, 2400, true], [2400, 2400, true], [4800, 2400, true]] }],
      segments: [[0, 7168, 1]],
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const { page } = await openViewer(browser, t, {});
      const [left, right] = await renderPlayer(page, c.quanta, c.steps);
      const want = expected(c.quanta, c.segments);
      const stereo = c.steps[0].blocks[0][2];
      sameFrames(left, want, 'left');
      sameFrames(right, stereo ? want.map((v) => -v) : want, 'right');
    });
  }
});

// ---- playback on the page ----------------------------------------------------

// One second of a mono 440 Hz tone as 10 ms Opus packets, made by the
// browser's own encoder.
function tonePackets(page) {
  return page.evaluate(async () => {
    const packets = [];
    const encoder = new AudioEncoder({
      output: (chunk) => {
        const b = new Uint8Array(chunk.byteLength);
        chunk.copyTo(b);
        packets.push(Array.from(b));
      },
      error: (e) => { throw e; },
    });
    encoder.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 1, bitrate: 64000, opus: { frameDuration: 10000 } });
    for (let p = 0; p < 100; p++) {
      const data = Float32Array.from({ length: 480 }, (_, i) => 0.5 * Math.sin((2 * Math.PI * 440 * (p * 480 + i)) / 48000));
      encoder.encode(new AudioData({ format: 'f32-planar', sampleRate: 48000, numberOfFrames: 480, numberOfChannels: 1, timestamp: p * 10000, data }));
    }
    await encoder.flush();
    return packets;
  });
}

test("the desktop's Opus audio plays on both channels of the page", async (t) => {
  const s = await openViewer(browser, t, { hello: helloOf(320, 240), init: `(${TAP_PLAYER})()`, playback: true });
  await s.streaming();
  await s.cmd('au,1');
  const packets = (await tonePackets(s.page)).map((p) => Buffer.from([2, ...p]));
  assert.ok(packets.length >= 90, `${packets.length} packets`);

  // Sent as the server would, one every 10 ms, until the tone is heard.
  let n = 0;
  const timer = setInterval(() => s.conn.sendBinary(packets[n++ % packets.length]), 10);
  t.after(() => clearInterval(timer));
  let peaks;
  await waitUntil(async () => {
    peaks = await tapPeaks(s.page);
    return peaks.length === 2 && peaks.every((p) => Math.abs(p.hz - 440) < 12 && p.db > -30);
  }, 3 * WAIT, 'a 440 Hz tone on both channels').catch((err) => assert.fail(`${err.message}: ${JSON.stringify(peaks)}`));
});

for (const [name, init, warning] of [
  ['the browser has no WebCodecs audio decoder', () => { delete window.AudioDecoder; }, false],
  ['the player cannot load', () => { AudioWorklet.prototype.addModule = () => Promise.reject(new Error('refused in the test')); }, true],
]) {
  test(`the page never asks for audio when ${name}`, async (t) => {
    const s = await openViewer(browser, t, { hello: helloOf(320, 240), init: `(${init})()`, playback: true });
    await s.streaming();
    await s.page.mouse.click(160, 120); // a user gesture tries again
    await s.pingPong(1);
    await sleep(SETTLE);
    assert.deepEqual(s.conn.commands.filter((c) => c.startsWith('au,')), ['au,0']);
    assert.equal(s.logs.filter((l) => l.startsWith('[qorl] audio unavailable')).length, warning ? 1 : 0, String(s.logs));
  });
}

// ---- the microphone ------------------------------------------------------------

// Records what the page asks of the browser: the capture constraints in
// window.micAsked and each encoder configuration in window.micConfigs.
const RECORD_MIC = () => {
  const gum = MediaDevices.prototype.getUserMedia;
  MediaDevices.prototype.getUserMedia = function (constraints) {
    window.micAsked = constraints;
    return gum.call(this, constraints);
  };
  if (window.AudioEncoder) {
    const configure = AudioEncoder.prototype.configure;
    AudioEncoder.prototype.configure = function (config) {
      (window.micConfigs ||= []).push(config);
      return configure.call(this, config);
    };
  }
};
// A browser whose Opus encoder takes no Opus options.
const NO_OPUS_OPTIONS = () => {
  const supported = AudioEncoder.isConfigSupported.bind(AudioEncoder);
  AudioEncoder.isConfigSupported = (config) => (config.opus ? Promise.resolve({ supported: false, config }) : supported(config));
};
const NO_ENCODER = () => { delete window.AudioEncoder; };
// A browser that finds no capture device.
const NO_MICROPHONE = () => {
  MediaDevices.prototype.getUserMedia = () => Promise.reject(new DOMException('Requested device not found', 'NotFoundError'));
};

const MIC_HELLO = helloOf(320, 240, { mic: true });

async function openMic(t, { hello = MIC_HELLO, init = [], deny = false } = {}) {
  const s = await openViewer(browser, t, {
    hello,
    playback: true, // the page's decoder checks the Opus packets
    context: deny ? {} : { permissions: ['microphone'] },
    init: [RECORD_MIC, ...init].map((f) => `(${f})();`).join('\n'),
  });
  await s.streaming();
  let pings = 100;
  Object.assign(s, {
    // A real click on the button, with the toolbar shown first.
    press: () => pressMic(s.page, WAIT),
    button: () => s.page.evaluate(() => {
      const b = document.getElementById('mic-btn');
      const tools = document.getElementById('tools').classList;
      return {
        shown: getComputedStyle(b).display !== 'none',
        tools: ['mic', 'mic-on'].filter((c) => tools.contains(c)),
        classes: ['on', 'err'].filter((c) => b.classList.contains(c)),
        pressed: b.getAttribute('aria-pressed'),
        title: b.title,
      };
    }),
    waitButton: async (want) => {
      let got;
      await waitUntil(async () => { got = await s.button(); return JSON.stringify(got) === JSON.stringify(want); }, WAIT, 'the button')
        .catch(() => assert.deepEqual(got, want));
    },
    // The binary messages once there are at least n.
    binaries: (n) => waitUntil(() => s.conn.binaries.length >= n && s.conn.binaries, WAIT, `${n} binary messages`),
    // Everything sent before has arrived, and a while more has passed.
    settle: async () => {
      pings += 1;
      await s.pingPong(pings);
      await sleep(SETTLE);
    },
  });
  return s;
}

const LIVE = { shown: true, tools: ['mic', 'mic-on'], classes: ['on'], pressed: 'true', title: 'Turn microphone off' };
const OFF = { shown: true, tools: ['mic'], classes: [], pressed: 'false', title: 'Turn microphone on' };
const HIDDEN = { ...OFF, shown: false, tools: [] };

describe('microphone', () => {
  test('the button shows only when the hello allows the microphone to a viewer that may type', async (t) => {
    const s = await openMic(t, { hello: helloOf(320, 240) });
    for (const [extra, want] of [
      [{ mic: true }, OFF],
      [{ mic: false }, HIDDEN],
      [{}, HIDDEN],
      [{ mic: true, readOnly: true }, HIDDEN],
      [{ mic: 1 }, HIDDEN],
      [{ mic: true }, OFF],
    ]) {
      await s.hello(helloOf(320, 240, extra));
      await s.waitButton(want).catch((err) => assert.fail(`${JSON.stringify(extra)}: ${err.message}`));
    }
  });

  const encoders = [
    {
      name: 'Opus in 20 ms packets',
      init: [],
      configs: [{ codec: 'opus', sampleRate: 48000, numberOfChannels: 1, bitrate: 32000, opus: { frameDuration: 20000, application: 'voip' } }],
      kind: 18,
    },
    {
      name: 'Opus without its options where the browser refuses them',
      init: [NO_OPUS_OPTIONS],
      configs: [{ codec: 'opus', sampleRate: 48000, numberOfChannels: 1, bitrate: 32000 }],
      kind: 18,
    },
    { name: '16-bit samples without an encoder', init: [NO_ENCODER], configs: undefined, kind: 19 },
  ];
  for (const e of encoders) {
    test(`sends ${e.name} while on, "mi,1" before and "mi,0" after`, async (t) => {
      const s = await openMic(t, { init: e.init });
      await s.waitButton(OFF);
      const from = s.conn.commands.length;
      await s.press();
      await s.cmd('mi,1', { from });
      await s.waitButton(LIVE);
      assert.deepEqual(await s.page.evaluate(() => window.micAsked),
        { audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true } });
      assert.deepEqual(await s.page.evaluate(() => window.micConfigs), e.configs);

      const got = await s.binaries(25);
      assert.deepEqual([...new Set(got.map((b) => b[0]))], [e.kind]);
      if (e.kind === 19) {
        assert.deepEqual([...new Set(got.map((b) => b.length))], [1921]);
      } else {
        // Each packet holds 20 ms: the browser's decoder gives 960 samples for it.
        const frames = await s.page.evaluate(async (packets) => {
          const out = [];
          const decoder = new AudioDecoder({ output: (d) => { out.push(d.numberOfFrames); d.close(); }, error: () => {} });
          decoder.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 1 });
          packets.forEach((p, i) => decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: i * 20000, data: new Uint8Array(p).subarray(1) })));
          await decoder.flush();
          return out;
        }, got.map((b) => [...b]));
        assert.deepEqual([...new Set(frames)], [960]);
      }

      const at = s.conn.commands.length;
      await s.press();
      await s.cmd('mi,0', { from: at });
      await s.waitButton(OFF);
      await s.settle();
      const sent = s.conn.binaries.length;
      await s.settle();
      assert.equal(s.conn.binaries.length, sent, 'binary messages after the microphone was turned off');
      assert.deepEqual(s.conn.commands.filter((c) => c.startsWith('mi,')), ['mi,1', 'mi,0']);
    });
  }

  // The microphone replaced by a constant signal whose level the test sets
  // (window.micLevel), passed through the browser's capture path unchanged.
  const CONSTANT_MIC = () => {
    MediaDevices.prototype.getUserMedia = async () => {
      const ac = new AudioContext({ sampleRate: 48000 });
      const source = new ConstantSourceNode(ac, { offset: 0 });
      const out = ac.createMediaStreamDestination();
      source.connect(out);
      source.start();
      window.micLevel = source.offset;
      return out.stream;
    };
  };
  test('raw samples are clamped to -1 … 1 and scaled by 32767, the fraction dropped', async (t) => {
    const s = await openMic(t, { init: [NO_ENCODER, CONSTANT_MIC] });
    await s.waitButton(OFF);
    await s.press();
    await s.cmd('mi,1');
    await s.waitButton(LIVE);
    for (const [level, want] of [[1.5, 32767], [-0.75, -24575], [-2, -32767], [0.7, 22936], [-0.7, -22936], [0, 0]]) {
      await s.page.evaluate((v) => { window.micLevel.value = v; }, level);
      // A whole block at the new level.
      const from = s.conn.binaries.length;
      await waitUntil(() => s.conn.binaries.slice(from).some((b) => b.readInt16LE(1) === want && b.readInt16LE(1919) === want),
        WAIT, `a block of ${want}`).catch(() => {
        const last = s.conn.binaries.at(-1);
        assert.fail(`level ${level}: the last block holds ${last && [last.readInt16LE(1), last.readInt16LE(1919)]}, expected ${want}`);
      });
    }
    assert.deepEqual([...new Set(s.conn.binaries.map((b) => `${b[0]}:${b.length}`))], ['19:1921']);
  });

  const stops = [
    { name: 'another viewer takes the microphone', mi0: true, how: (s) => s.conn.sendJson({ t: 'mic', on: false }), after: OFF },
    { name: 'a hello no longer allows it', mi0: true, how: (s) => s.hello(helloOf(320, 240, { mic: false })), after: HIDDEN },
    { name: 'the viewer becomes read-only', mi0: false, how: (s) => s.hello(helloOf(320, 240, { mic: true, readOnly: true })), after: HIDDEN },
    { name: 'the socket closes', mi0: false, how: (s) => s.conn.close(), after: OFF },
  ];
  for (const x of stops) {
    test(`the microphone stops when ${x.name}`, async (t) => {
      const s = await openMic(t);
      await s.waitButton(OFF);
      await s.press();
      await s.cmd('mi,1');
      await s.binaries(3);
      await x.how(s);
      await s.waitButton(x.after);
      if (x.mi0) await s.cmd('mi,0');
      if (!s.conn.closed) {
        await s.settle();
        const sent = s.conn.binaries.length;
        await s.settle();
        assert.equal(s.conn.binaries.length, sent, 'binary messages after the stop');
      }
      // "mi,0" only where the server can still take it from a viewer that may send it.
      assert.deepEqual(s.conn.commands.filter((c) => c.startsWith('mi,')), x.mi0 ? ['mi,1', 'mi,0'] : ['mi,1']);
      // Whatever stopped it, nothing starts it again by itself: not a new
      // socket, nor the notice that the microphone is free.
      const c = s.conn.closed ? await s.fake.waitForConnection(2, WAIT) : s.conn;
      if (c !== s.conn) {
        c.sendJson(MIC_HELLO);
        await s.streaming();
      }
      const from = c.commands.length;
      const sent = c.binaries.length;
      c.sendJson({ t: 'mic', on: true });
      c.sendJson({ t: 'ping', s: 999 });
      await s.cmd('po,999', { c });
      await sleep(SETTLE);
      assert.deepEqual(c.commands.slice(from).filter((x) => x.startsWith('mi,')), []);
      assert.equal(c.binaries.length, sent);
    });
  }

  const failures = [
    { name: 'the browser refuses the permission', deny: true, init: [], title: 'Microphone access was blocked' },
    { name: 'there is no microphone', deny: false, init: [NO_MICROPHONE], title: 'No microphone available' },
  ];
  for (const f of failures) {
    test(`the button turns red and nothing is sent when ${f.name}`, async (t) => {
      const s = await openMic(t, { deny: f.deny, init: f.init });
      await s.waitButton(OFF);
      await s.press();
      await s.waitButton({ ...OFF, classes: ['err'], title: f.title });
      await waitUntil(() => s.logs.some((l) => l.startsWith('[qorl] microphone unavailable')), WAIT, 'the console warning');
      await s.settle();
      assert.deepEqual(s.conn.commands.filter((c) => c.startsWith('mi,')), []);
      assert.deepEqual(s.conn.binaries, []);
    });
  }
});
