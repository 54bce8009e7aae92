// Sound for the browser tests and benches: a tap on what the page's player
// sends to the speakers, its loudest frequency, raw 16-bit tones for pacat
// to play, and a press of the page's microphone button.

import { clickToolbarButton } from './harness.mjs';

// An init script (run as `(${TAP_PLAYER})()`): whatever an AudioWorkletNode
// sends to the speakers also goes, channel by channel, to analysers kept in
// window.taps. The page's only such node is its "pcm-player".
export const TAP_PLAYER = () => {
  const connect = AudioNode.prototype.connect;
  AudioWorkletNode.prototype.connect = function (dest, ...rest) {
    const out = connect.call(this, dest, ...rest);
    if (dest instanceof AudioDestinationNode) {
      const split = this.context.createChannelSplitter(2);
      connect.call(this, split);
      window.taps = [0, 1].map((ch) => {
        const a = this.context.createAnalyser();
        a.fftSize = 8192;
        connect.call(split, a, ch);
        return a;
      });
    }
    return out;
  };
};

// The loudest frequency bin of each tapped channel now: [{hz, db}], empty
// before the page has a player.
export function tapPeaks(page) {
  return page.evaluate(() => (window.taps || []).map((a) => {
    const db = new Float32Array(a.frequencyBinCount);
    a.getFloatFrequencyData(db);
    let best = 0;
    for (let i = 1; i < db.length; i++) if (db[i] > db[best]) best = i;
    return { hz: (best * a.context.sampleRate) / a.fftSize, db: db[best] };
  }));
}

export const RATE = 48000;

// `seconds` of a mono s16le tone at `hz` and `level` (of full scale).
export function toneS16(hz, seconds, level = 0.5) {
  const n = Math.round(seconds * RATE);
  const b = Buffer.alloc(2 * n);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(level * 32767 * Math.sin((2 * Math.PI * hz * i) / RATE)), 2 * i);
  return b;
}

// The RMS (of full scale) of s16le samples [from, to) of `b`.
export function rmsS16(b, from = 0, to = b.length / 2) {
  let sum = 0;
  for (let i = from; i < to; i++) sum += b.readInt16LE(2 * i) ** 2;
  return to > from ? Math.sqrt(sum / (to - from)) / 32768 : 0;
}

// A real click on the microphone button, its toolbar shown just before by
// the pointer in the page's top right corner.
export function pressMic(page, ms = 15000) {
  return clickToolbarButton(page, '#mic-btn', () => page.mouse.move(page.viewportSize().width - 20, 10), ms);
}
