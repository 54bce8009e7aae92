// The page's commands to the worker (init starts the connection), and the
// worker's timers.

// ---- page commands ----------------------------------------------------------

self.onmessage = (ev) => {
  const m = ev.data;
  if (!m) return;
  switch (m.t) {
    case 'init':
      canvas = m.canvas || null;
      ctx = canvas ? takeContext() : null;
      url = m.url;
      presentToMain = !!m.presentToMain;
      connect();
      break;
    case 'send':
      send(m.d);
      break;
    case 'sendBin':
      send(m.d);
      break;
    case 'video': {
      const on = !!m.on;
      if (on === videoOn) break;
      videoOn = on;
      if (on) resetDecoders();
      send(CMD.video(on));
      break;
    }
    case 'audioPort':
      audioPort = m.port;
      audioOn = true;
      send(CMD.audio(true));
      break;
  }
};

setInterval(report, 1000);
setInterval(giveUpStale, STALE_CHECK_MS);
