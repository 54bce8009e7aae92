// Playback of the desktop's sound: the audio context and its "pcm-player"
// worklet, whose port the worker feeds with decoded Opus.

  // ---- audio playback ---------------------------------------------------------

  function makeAudio(ctx) {
    let started = false; // the context is made once, whatever happens then
    let audioCtx = null;

    async function open() {
      const ac = new AudioContext({ latencyHint: 'interactive', sampleRate: 48000 });
      audioCtx = ac;
      try {
        await ac.audioWorklet.addModule('audio.js');
        const node = new AudioWorkletNode(ac, 'pcm-player', { numberOfInputs: 0, outputChannelCount: [2] });
        node.connect(ac.destination);
        // The worker posts the decoded blocks straight to the worklet.
        const channel = new MessageChannel();
        node.port.postMessage({ port: channel.port1 }, [channel.port1]);
        ctx.post({ t: 'audioPort', port: channel.port2 }, [channel.port2]);
      } catch (err) {
        audioCtx = null;
        ac.close().catch(() => {});
        throw err;
      }
      if (ac.state !== 'running') resume(ac);
    }

    // Without a user gesture yet the browser may hold the context suspended
    // and settle this only once one comes (or never): nobody waits for it.
    const resume = (ac) => ac.resume().catch(() => {});

    return {
      // At page start and on every user gesture: the first call opens the
      // context, later ones wake it if the browser suspended it.
      start() {
        if (audioCtx && audioCtx.state === 'suspended') {
          resume(audioCtx);
          return;
        }
        if (started) return;
        started = true;
        // The worker decodes with WebCodecs; without it there is nothing to play.
        if (typeof AudioDecoder === 'undefined') return;
        open().catch((err) => warn('audio unavailable', err));
      },
    };
  }
