// Microphone AudioWorklet module. This build carries a stand-in processor
// that takes the input and sends nothing on.
'use strict';

class MicCapture extends AudioWorkletProcessor {
  process() {
    return true;
  }
}

registerProcessor('mic-capture', MicCapture);
