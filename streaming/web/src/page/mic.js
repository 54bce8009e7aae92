// The browser's microphone towards the desktop: captured in 20 ms blocks by
// the "mic-capture" worklet, sent as Opus where the browser can encode it and
// as 16-bit samples where it cannot, and the toolbar's microphone button.

  // ---- microphone -------------------------------------------------------------

  function makeMic(ctx) {
    const RATE = 48000;
    const BLOCK_US = 20000; // 960 samples
    const btn = $('mic-btn');
    const canCapture = !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia) &&
      typeof AudioWorkletNode === 'function';

    let allowed = false; // by the last hello
    let live = false;
    // The capture being started or running: {stream, audioCtx, encoder, ts}.
    // Replaced or cleared by stop, which a start still awaiting the browser
    // notices and then releases what it got.
    let run = null;

    function refresh() {
      ctx.tools.classList.toggle('mic', allowed && canCapture);
      // While live the toolbar stays shown: it doubles as the recording light.
      ctx.tools.classList.toggle('mic-on', live);
      btn.classList.toggle('on', live);
      btn.setAttribute('aria-pressed', String(live));
      // After a failure the title says what went wrong until the next try.
      if (!btn.classList.contains('err')) btn.title = live ? 'Turn microphone off' : 'Turn microphone on';
    }

    function release(r) {
      if (r.stream) for (const track of r.stream.getTracks()) track.stop();
      if (r.audioCtx) r.audioCtx.close().catch(() => {});
      if (r.encoder && r.encoder.state !== 'closed') {
        try {
          r.encoder.close();
        } catch {
          // closed by an error meanwhile
        }
      }
    }

    function stop() {
      if (live) ctx.send(CMD.mic(false));
      live = false;
      const r = run;
      run = null;
      if (r) release(r);
      refresh();
    }

    // The first Opus configuration the browser takes, or none.
    async function makeEncoder(r) {
      if (typeof AudioEncoder === 'undefined') return null;
      const plain = { codec: 'opus', sampleRate: RATE, numberOfChannels: 1, bitrate: 32000 };
      for (const config of [{ ...plain, opus: { frameDuration: BLOCK_US, application: 'voip' } }, plain]) {
        let supported = false;
        try {
          supported = (await AudioEncoder.isConfigSupported(config)).supported === true;
        } catch {
          // an option this browser does not know: try the next configuration
        }
        if (!supported) continue;
        const encoder = new AudioEncoder({
          output: (chunk) => {
            if (run !== r || !live) return; // flushed after a stop
            const bytes = new Uint8Array(chunk.byteLength);
            chunk.copyTo(bytes);
            ctx.sendBin(KIND.MicOpus, bytes);
          },
          error: (err) => warn('microphone encoder', err),
        });
        encoder.configure(config);
        return encoder;
      }
      return null;
    }

    function onBlock(r, block) {
      if (run !== r || !live) return;
      if (r.encoder && r.encoder.state === 'configured') {
        const data = new AudioData({
          format: 'f32-planar', sampleRate: RATE, numberOfFrames: block.length, numberOfChannels: 1,
          timestamp: r.ts, data: block,
        });
        r.ts += BLOCK_US;
        try {
          r.encoder.encode(data);
        } finally {
          data.close();
        }
        return;
      }
      const pcm = new DataView(new ArrayBuffer(block.length * 2));
      for (let i = 0; i < block.length; i++) {
        const v = Math.max(-1, Math.min(1, block[i]));
        pcm.setInt16(i * 2, Math.trunc(v * 32767), true);
      }
      ctx.sendBin(KIND.MicPcm, pcm.buffer);
    }

    async function start() {
      btn.classList.remove('err');
      const r = { stream: null, audioCtx: null, encoder: null, ts: 0 };
      run = r;
      refresh();
      // Each step may outlast a stop (button, socket, server): then what
      // this start got is released here and nothing more happens.
      const abandoned = () => {
        if (run === r) return false;
        release(r);
        return true;
      };
      try {
        r.stream = await navigator.mediaDevices.getUserMedia({
          audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
        });
        if (abandoned()) return;
        r.audioCtx = new AudioContext({ sampleRate: RATE, latencyHint: 'interactive' });
        await r.audioCtx.audioWorklet.addModule('mic.js');
        if (abandoned()) return;
        r.encoder = await makeEncoder(r);
        if (abandoned()) return;
        const node = new AudioWorkletNode(r.audioCtx, 'mic-capture', {
          numberOfInputs: 1, numberOfOutputs: 0, channelCount: 1, channelCountMode: 'explicit',
        });
        node.port.onmessage = (e) => onBlock(r, e.data);
        r.audioCtx.createMediaStreamSource(r.stream).connect(node);
        if (r.audioCtx.state !== 'running') r.audioCtx.resume().catch(() => {});
        live = true;
        ctx.send(CMD.mic(true));
      } catch (err) {
        if (abandoned()) return;
        warn('microphone unavailable', err);
        stop();
        btn.classList.add('err');
        btn.title = err && err.name === 'NotAllowedError' ? 'Microphone access was blocked' : 'No microphone available';
      }
      refresh();
    }

    btn.addEventListener('click', () => (run ? stop() : start()));
    refresh();

    return {
      // On every hello: whether this viewer may use the microphone now.
      setup(mayUse) {
        allowed = mayUse;
        if (!allowed) stop();
        else refresh();
      },
      stop,
    };
  }
