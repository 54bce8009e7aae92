// Playback AudioWorklet module. This build carries a stand-in processor that
// plays silence, so a page that loads it gets a working (quiet) node.
'use strict';

class PcmPlayer extends AudioWorkletProcessor {
  process(_inputs, outputs) {
    for (const output of outputs) {
      for (const channel of output) channel.fill(0);
    }
    return true;  // keep the node alive while the page holds it
  }
}

registerProcessor('pcm-player', PcmPlayer);
