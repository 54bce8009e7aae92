// The page's start-up and routing: the checks, the context the parts share and
// what the page may send, its modules, the worker's start and its messages.

  // Commands that flow whatever the page's state: acknowledgements, switches,
  // keyframe requests and pongs.
  const ALWAYS_ALLOWED = new Set(['a', 'v', 'au', 'kf', 'po']);
  const TOOLBAR_SHOW_MS = 2500;
  const RESIZE_DEBOUNCE_MS = 250;

  const $ = (id) => {
    const el = document.getElementById(id);
    if (!el) throw new Error('qorl: #' + id + ' is missing from index.html');
    return el;
  };
  const warn = (...args) => console.warn('[qorl]', ...args);

  window.fps = 0;
  window.qorlStats = {};

  const statusEl = $('status');
  const statsEl = $('stats');
  const setStatus = (text) => {
    statusEl.textContent = text;
    statusEl.hidden = false;
  };

  if (!window.isSecureContext) {
    setStatus(
      'qorl needs HTTPS or localhost: browsers only decode video on secure pages. ' +
        'Serve it over HTTPS, or forward the port and open localhost.',
    );
    return;
  }
  const canvasEl = $('screen');
  if (typeof VideoDecoder === 'undefined' || typeof canvasEl.transferControlToOffscreen !== 'function') {
    setStatus('This browser lacks WebCodecs/OffscreenCanvas support.');
    return;
  }

  // Query switches are whole parameters, never substrings: a password in
  // "token" may well contain "stats" or "canvas".
  const query = new URLSearchParams(location.search);
  const presents = query.get('present') !== 'canvas' && typeof window.MediaStreamTrackGenerator === 'function';
  // Without a GPU, a video element costs a compositor frame and a software
  // YUV-to-RGB pass before a picture shows; the page then draws the pictures
  // on a canvas of its own as they arrive.
  const onCanvas = !hasGpu();

  const wsUrl = new URL('ws', location.href);
  wsUrl.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
  wsUrl.search = location.search;
  const worker = new Worker('worker.js' + location.search);

  const platformName = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || '';
  const ctx = {
    worker,
    post: (msg, transfer) => worker.postMessage(msg, transfer || []),
    send: null,
    sendBin: null,
    surface: $('surface'),
    kbd: $('kbd'),
    tools: $('tools'),
    isMac: /mac|iphone|ipad/i.test(platformName || navigator.userAgent),
    remoteMac: false,
    readOnly: false,
    inIframe: false,
    desk: { w: 0, h: 0 },
    view: { scale: 1 },
  };
  try {
    ctx.inIframe = window.self !== window.top;
  } catch {
    ctx.inIframe = true; // a parent that cannot even be compared is a frame's
  }

  const mayLeave = (head) => ALWAYS_ALLOWED.has(head) || (!ctx.readOnly && ctx.desk.w !== 0);
  ctx.send = (text) => {
    const comma = text.indexOf(',');
    if (mayLeave(comma < 0 ? text : text.slice(0, comma))) ctx.post({ t: 'send', d: text });
  };
  const BINARY_UP = new Set([KIND.ClipImageUp, KIND.MicOpus, KIND.MicPcm]);
  ctx.sendBin = (kind, bytes) => {
    if (!BINARY_UP.has(kind) || ctx.readOnly || ctx.desk.w === 0) return;
    // The bytes as they lie in memory, whatever the view over them.
    const src = ArrayBuffer.isView(bytes)
      ? new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength)
      : new Uint8Array(bytes);
    const buf = new Uint8Array(src.length + 1);
    buf[0] = kind;
    buf.set(src, 1);
    ctx.post({ t: 'sendBin', d: buf.buffer }, [buf.buffer]);
  };

  // ---- modules ----------------------------------------------------------------

  const cursorImage = makeCursorImage(ctx);
  const zoom = makeZoom(ctx);
  const presenter = makePresenter(ctx, presents, onCanvas, () => {
    cursorImage.render();
    zoom.fit();
  });
  const clipboard = makeClipboard(ctx);
  const audio = makeAudio(ctx);
  ctx.userGesture = () => {
    audio.start();
    clipboard.flush();
  };
  const pointer = makePointer(ctx, zoom);
  makeKeyboard(ctx, clipboard);
  const toolbar = makeToolbar(ctx, presenter, pointer);
  const files = makeFiles(ctx, query);
  const mic = makeMic(ctx);
  const resizer = makeResizer(ctx, query);

  // ---- start ------------------------------------------------------------------

  const offscreen = canvasEl.transferControlToOffscreen();
  ctx.post({ t: 'init', canvas: offscreen, url: wsUrl.href, presentToMain: presents }, [offscreen]);

  let visible = null;
  const updateVisibility = (force) => {
    const now = !document.hidden && window.innerWidth > 0 && window.innerHeight > 0;
    if (now === visible && !force) return;
    visible = now;
    ctx.post({ t: 'video', on: now });
  };
  updateVisibility(true);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) ctx.send(CMD.releaseAll());
    updateVisibility(false);
  });
  window.addEventListener('resize', () => {
    updateVisibility(false);
    presenter.layout();
    resizer.windowResized();
  });

  const showStats = query.has('stats');

  worker.onmessage = (ev) => {
    const m = ev.data;
    switch (m && m.t) {
      case 'frames':
        presenter.present(m.parts);
        break;
      case 'hello':
        onHello(m);
        break;
      case 'status':
        if (m.s === 'closed') {
          ctx.desk.w = 0;
          mic.stop();
          setStatus('Reconnecting…');
        } else if (m.s === 'open') {
          updateVisibility(true);
        }
        break;
      case 'unsupported':
        setStatus('This browser cannot decode the stream’s video (' + m.codec + ').');
        break;
      case 'cursor':
        cursorImage.set(m.buf);
        break;
      case 'clip':
        clipboard.remoteText(m.d);
        break;
      case 'clipImage':
        clipboard.remoteImage(m.buf);
        break;
      case 'mic':
        if (m.on === false) mic.stop();
        break;
      case 'stats':
        onStats(m);
        break;
      case 'log':
        warn(m.s);
        break;
    }
  };
  // Browsers may keep playback suspended until the first user gesture,
  // which resumes it.
  audio.start();

  function onHello(m) {
    ctx.desk = { w: Number(m.w) || 0, h: Number(m.h) || 0 };
    ctx.remoteMac = m.os === 'macos';
    ctx.readOnly = m.readOnly === true;
    ctx.tools.classList.toggle('read-only', ctx.readOnly);
    const stripes = Array.isArray(m.stripes) && m.stripes.length ? m.stripes : [[0, ctx.desk.h]];
    presenter.build(stripes);
    presenter.layout();
    files.setup(m.files);
    mic.setup(m.mic === true && !ctx.readOnly);
    toolbar.setDisplays(m.displays);
    toolbar.applyTrackpad();
    resizer.setup(m.resize);
    statusEl.hidden = true;
  }

  function onStats(m) {
    window.fps = Math.round(m.fps);
    window.qorlStats = m;
    if (!showStats) return;
    statsEl.textContent =
      m.fps.toFixed(1) + ' fps  ' + (m.kbps / 1000).toFixed(2) + ' Mbps\n' +
      'decode ' + m.decodeMs.toFixed(1) + ' ms  server ' + m.pipeMs.toFixed(1) + ' ms\n' +
      (m.codec || '') + ' q=' + m.queue;
    statsEl.hidden = false;
  }
