// Audio: decodes the server's Opus packets for the playback worklet.

// ---- audio ------------------------------------------------------------------

function onAudio(buf) {
  if (!audioPort || typeof AudioDecoder === 'undefined') return;
  if (!audioDecoder) {
    try {
      const decoder = new AudioDecoder({
        output: (data) => playAudio(data),
        error: () => {
          if (audioDecoder === decoder) audioDecoder = null;
        },
      });
      decoder.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 2 });
      audioDecoder = decoder;
    } catch {
      return;
    }
  }
  audioTs += 10000;
  try {
    audioDecoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: audioTs, data: new Uint8Array(buf, 1) }));
  } catch {
    // a bad packet: the next one goes on
  }
}

function playAudio(data) {
  try {
    const n = data.numberOfFrames;
    const l = new Float32Array(n);
    data.copyTo(l, { planeIndex: 0, format: 'f32-planar' });
    let r = l.slice();
    if (data.numberOfChannels > 1) {
      r = new Float32Array(n);
      data.copyTo(r, { planeIndex: 1, format: 'f32-planar' });
    }
    if (audioPort) audioPort.postMessage({ l, r }, [l.buffer, r.buffer]);
  } finally {
    data.close();
  }
}
