// Playback AudioWorklet module: the "pcm-player" processor plays the decoded
// desktop audio that the worker posts as {l, r} blocks (r missing for mono)
// on a port the page hands over as {port}. A small jitter buffer sits in
// between: playback starts once TARGET frames are buffered, and audio that
// piles up beyond three times that is dropped from the oldest end, so the
// delay stays near TARGET whatever the network does.
'use strict';

const SIZE = 48000; // one second at 48 kHz per channel
const TARGET = 2400; // 50 ms
const MAX_FILL = 3 * TARGET;

class PcmPlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.left = new Float32Array(SIZE);
    this.right = new Float32Array(SIZE);
    this.readPos = 0;
    this.writePos = 0;
    this.fill = 0;
    this.priming = true;
    this.port.onmessage = (e) => {
      const port = e.data && e.data.port;
      if (port) port.onmessage = (m) => this.push(m.data);
    };
  }

  push(block) {
    const l = block && block.l;
    if (!l) return;
    const r = block.r || l;
    let w = this.writePos;
    for (let i = 0; i < l.length; i++) {
      this.left[w] = l[i];
      this.right[w] = r[i];
      w = w + 1 === SIZE ? 0 : w + 1;
    }
    this.writePos = w;
    this.fill += l.length;
    if (this.fill > MAX_FILL) {
      // The newest TARGET frames are kept: they end where writing stopped.
      this.readPos = (w - TARGET + SIZE) % SIZE;
      this.fill = TARGET;
    }
  }

  process(_inputs, outputs) {
    const out = outputs[0];
    const n = out[0].length;
    if (this.priming && this.fill >= TARGET) this.priming = false;
    if (this.priming || this.fill < n) {
      // An underrun waits for TARGET frames again rather than stuttering
      // through every packet as it comes.
      this.priming = true;
      for (const channel of out) channel.fill(0);
      return true;
    }
    const first = this.readPos;
    const inRing = Math.min(n, SIZE - first); // frames before the ring wraps
    out[0].set(this.left.subarray(first, first + inRing));
    out[0].set(this.left.subarray(0, n - inRing), inRing);
    if (out.length > 1) {
      out[1].set(this.right.subarray(first, first + inRing));
      out[1].set(this.right.subarray(0, n - inRing), inRing);
    }
    this.readPos = (first + n) % SIZE;
    this.fill -= n;
    return true; // keep the node alive while the page holds it
  }
}

registerProcessor('pcm-player', PcmPlayer);
