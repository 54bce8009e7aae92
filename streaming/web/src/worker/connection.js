// The socket: connecting and reconnecting, the server's text messages, the
// routing of its binary ones by kind, and the canvas's drawing context.

// ---- connection -------------------------------------------------------------

function connect() {
  let ws;
  try {
    ws = new WebSocket(url);
  } catch (e) {
    log('cannot open ' + url + ': ' + e);
    setTimeout(connect, RECONNECT_MS);
    return;
  }
  ws.binaryType = 'arraybuffer';
  socket = ws;
  ws.onopen = () => {
    if (socket !== ws) return;
    post({ t: 'status', s: 'open' });
    send(CMD.video(videoOn));
    send(CMD.audio(audioOn));
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    post({ t: 'status', s: 'closed' });
    resetDecoders(true);
    setTimeout(connect, RECONNECT_MS);
  };
  ws.onmessage = (ev) => {
    if (socket !== ws) return;
    if (typeof ev.data === 'string') onText(ws, ev.data);
    else onBinary(ev.data);
  };
}

function onText(ws, text) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return;
  }
  switch (msg && msg.t) {
    case 'ping':
      send(CMD.pong(msg.s));
      return;
    case 'close':
      ws.close();
      return;
    case 'hello':
      onHello(msg);
      break;
  }
  post(msg);
}

function onHello(msg) {
  const w = Number(msg.w) || 0;
  const h = Number(msg.h) || 0;
  if (canvas && (canvas.width !== w || canvas.height !== h)) {
    // Resizing clears the canvas but keeps the context.
    canvas.width = w;
    canvas.height = h;
  }
  layout = Array.isArray(msg.stripes) && msg.stripes.length ? msg.stripes : [[0, h]];
  resetDecoders(true);
}

function onBinary(buf) {
  if (buf.byteLength < 1) return;
  const kind = new Uint8Array(buf, 0, 1)[0];
  if (kind === KIND.Video) onVideo(buf);
  else if (kind === KIND.Audio) onAudio(buf);
  else if (kind === KIND.Cursor) post({ t: 'cursor', buf }, [buf]);
  else if (kind === KIND.ClipImage) post({ t: 'clipImage', buf }, [buf]);
}

function takeContext() {
  for (const opts of [{ alpha: false, desynchronized: true }, undefined]) {
    try {
      const c = canvas.getContext('2d', opts);
      if (c) return c;
    } catch {
      // try the next form
    }
  }
  return null;
}
