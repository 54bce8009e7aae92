// Microphone AudioWorklet module: the "mic-capture" processor collects the
// first input channel into 20 ms blocks (960 samples at 48 kHz) and posts
// each full block to the page, which encodes and sends it.
'use strict';

const BLOCK = 960;

class MicCapture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.block = new Float32Array(BLOCK);
    this.count = 0;
  }

  process(inputs) {
    const input = inputs[0] && inputs[0][0];
    if (!input) return true; // no source connected (yet)
    let i = 0;
    while (i < input.length) {
      const take = Math.min(input.length - i, BLOCK - this.count);
      this.block.set(input.subarray(i, i + take), this.count);
      this.count += take;
      i += take;
      if (this.count === BLOCK) {
        // Transferred: the page owns this block now, a new one fills here.
        this.port.postMessage(this.block, [this.block.buffer]);
        this.block = new Float32Array(BLOCK);
        this.count = 0;
      }
    }
    return true;
  }
}

registerProcessor('mic-capture', MicCapture);
