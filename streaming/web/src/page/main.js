// The viewer page's main script: it starts the worker that owns the socket,
// routes what the worker reports, filters what the page may send, lays the
// desktop out in the window, presents the decoded stripes and runs the
// toolbar.
'use strict';

(() => {
  // Binary message kinds and text commands; worker.js carries the same tables.
  const KIND = { Video: 1, Audio: 2, Cursor: 3, ClipImage: 4, ClipImageUp: 17, MicOpus: 18, MicPcm: 19 };
  const CMD = {
    ack: (n) => 'a,' + n,
    move: (x, y) => 'm,' + x + ',' + y,
    button: (b, down) => 'b,' + b + ',' + (down ? 1 : 0),
    scroll: (dx, dy) => 'sp,' + dx.toFixed(1) + ',' + dy.toFixed(1),
    key: (sym, down) => 'k,' + sym + ',' + (down ? 1 : 0),
    releaseAll: () => 'r',
    clipboard: (text) => 'c,' + text,
    video: (on) => 'v,' + (on ? 1 : 0),
    audio: (on) => 'au,' + (on ? 1 : 0),
    mic: (on) => 'mi,' + (on ? 1 : 0),
    resize: (w, h) => 'sz,' + w + ',' + h,
    display: (id) => 'ds,' + id,
    keyframe: () => 'kf',
    pong: (s) => 'po,' + s,
  };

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

  // The cursor image, clipboard, audio, pointer, keyboard, files panel and
  // microphone arrive with their own modules; until then the page routes
  // their messages nowhere and keeps their buttons hidden.
  const cursorImage = { render() {}, set() {} };
  const zoom = makeZoom(ctx);
  const presenter = makePresenter(ctx, presents, onCanvas, () => {
    cursorImage.render();
    zoom.fit();
  });
  const clipboard = { remoteText() {}, remoteImage() {}, flush() {} };
  const audio = { start() {} };
  ctx.userGesture = () => {
    audio.start();
    clipboard.flush();
  };
  const toolbar = makeToolbar(ctx, presenter);
  const files = { setup() {} };
  const mic = { setup() {}, stop() {} };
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

  // ---- presenter: layout and stripe pictures -----------------------------------

  // A GPU that WebGL can reach, not a software rasteriser standing in for one.
  function hasGpu() {
    try {
      const gl = document.createElement('canvas').getContext('webgl');
      if (!gl) return false;
      const info = gl.getExtension('WEBGL_debug_renderer_info');
      const renderer = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
      const lose = gl.getExtension('WEBGL_lose_context');
      if (lose) lose.loseContext();
      return !/swiftshader|llvmpipe|softpipe|software/i.test(renderer);
    } catch {
      return false;
    }
  }

  function makePresenter(ctx, presents, onCanvas, afterLayout) {
    let stripes = [[0, 1]];
    let entries = [];
    // Without a GPU: one canvas of the page's own for every stripe.
    let frameCanvas = null;
    let frameContext = null;
    let painter = null;
    // Stripe index → the newest picture waiting to be painted; like the
    // video elements, each stripe keeps at most one waiting.
    const toPaint = new Map();
    let painting = false;

    function build(layout) {
      stripes = layout.map((s) => [Number(s[0]) || 0, Number(s[1]) || 0]);
      for (const e of entries) {
        if (e.pending) e.pending.close();
        e.closed = true;
        try {
          e.writer.releaseLock();
        } catch {
          // a write still in flight keeps its own promise
        }
        e.generator.stop();
        e.video.srcObject = null;
        e.video.remove();
      }
      entries = [];
      if (frameCanvas) frameCanvas.remove();
      frameCanvas = frameContext = null;
      canvasEl.hidden = presents;
      if (!presents) return;
      if (onCanvas) {
        frameCanvas = document.createElement('canvas');
        frameCanvas.className = 'frames';
        frameCanvas.width = ctx.desk.w;
        frameCanvas.height = ctx.desk.h;
        ctx.surface.insertBefore(frameCanvas, $('pointer'));
        frameContext = frameCanvas.getContext('2d', { alpha: false, desynchronized: true });
        if (!painter) {
          painter = makePainter();
          painter.warmUp();
        }
        return;
      }
      const H = ctx.desk.h || 1;
      for (const [top, height] of stripes) {
        const video = document.createElement('video');
        video.muted = true;
        video.autoplay = true;
        video.playsInline = true;
        video.disablePictureInPicture = true;
        video.style.top = (top / H) * 100 + '%';
        video.style.height = (height / H) * 100 + '%';
        // eslint-disable-next-line no-undef
        const generator = new MediaStreamTrackGenerator({ kind: 'video' });
        video.srcObject = new MediaStream([generator]);
        ctx.surface.insertBefore(video, $('pointer'));
        entries.push({ video, generator, writer: generator.writable.getWriter(), writing: false, pending: null });
      }
    }

    // Paints one picture at a time until none waits.
    async function paintWaiting() {
      painting = true;
      while (toPaint.size) {
        const [index, job] = toPaint.entries().next().value;
        toPaint.delete(index);
        try {
          await painter.paint(job.context, job.picture, job.top, index);
        } catch (e) {
          warn('draw failed', e);
        }
      }
      painting = false;
    }

    function write(e, picture) {
      e.writing = true;
      e.writer.write(picture).then(
        () => next(e),
        () => {
          try {
            picture.close();
          } catch {
            // the track took it after all
          }
          next(e);
        },
      );
    }

    function next(e) {
      e.writing = false;
      if (e.closed) return;
      const p = e.pending;
      e.pending = null;
      if (p) write(e, p);
    }

    // Each stripe holds at most one picture waiting behind the one being written.
    function present(parts) {
      for (const part of parts) {
        if (frameContext) {
          const s = stripes[part.index];
          if (!s) {
            part.picture.close();
            continue;
          }
          const older = toPaint.get(part.index);
          if (older) older.picture.close();
          toPaint.set(part.index, { picture: part.picture, top: s[0], context: frameContext });
          if (!painting) paintWaiting();
          continue;
        }
        const e = entries[part.index];
        if (!e || e.closed) {
          part.picture.close();
        } else if (e.writing) {
          if (e.pending) e.pending.close();
          e.pending = part.picture;
        } else {
          write(e, part.picture);
        }
      }
    }

    function layout() {
      const W = ctx.desk.w;
      const H = ctx.desk.h;
      if (!W || !H) return;
      const r = window.devicePixelRatio || 1;
      // Every stripe edge must fall on a whole device pixel: the displayed
      // height is a multiple of k.
      let g = H;
      for (const [top] of stripes) g = gcd(g, top);
      const k = H / g;
      let f = Math.min(window.innerWidth / W, window.innerHeight / H);
      if (!f || Number.isNaN(f)) f = 1;
      const T = Math.max(k, Math.floor((f * H * r) / k) * k);
      const scale = T / r / H;
      ctx.view.scale = scale;
      ctx.surface.style.width = W * scale + 'px';
      ctx.surface.style.height = H * scale + 'px';
      afterLayout();
    }

    return { build, present, layout };
  }

  function gcd(a, b) {
    a = Math.abs(Math.round(a));
    b = Math.abs(Math.round(b));
    while (b) [a, b] = [b, a % b];
    return a;
  }

  // ---- painter: decoded pictures onto the page's canvas ---------------------

  // Draws I420/NV12 pictures with our own YUV-to-RGB conversion: without a
  // GPU the browser's own path takes about 12 ms for a 1280x720 picture on
  // the page's thread, this one about 4 ms. Other formats go through
  // drawImage.
  function makePainter() {
    // Fixed-point (x256) coefficients: luma scale and offset, then the chroma
    // contributions to red, green and blue.
    const MATRICES = {
      bt601: { y: 298, y0: 16, rv: 409, gu: -100, gv: -208, bu: 516 },
      bt709: { y: 298, y0: 16, rv: 459, gu: -55, gv: -136, bu: 541 },
      bt601full: { y: 256, y0: 0, rv: 359, gu: -88, gv: -183, bu: 454 },
      bt709full: { y: 256, y0: 0, rv: 403, gu: -48, gv: -120, bu: 475 },
    };
    // Clamping by table: index = value + 512.
    const CLAMP = new Uint8Array(2048);
    for (let i = 0; i < CLAMP.length; i++) CLAMP[i] = Math.max(0, Math.min(255, i - 512));
    // One pixel, for the odd last row or column.
    function pixel(src, out, o, yi, ui, vi, m) {
      const u = src[ui] - 128;
      const v = src[vi] - 128;
      const c = m.y * (src[yi] - m.y0);
      const r = CLAMP[(c + m.rv * v + 131200) >> 8];
      const g = CLAMP[(c + m.gu * u + m.gv * v + 131200) >> 8];
      const b = CLAMP[(c + m.bu * u + 131200) >> 8];
      out[o] = 0xff000000 | (b << 16) | (g << 8) | r;
    }

    // I420 or NV12 → RGBA. Each chroma sample colours a 2x2 block, so its
    // products are worked out once for four pixels. Everything the loop reads
    // is a local: this runs for every pixel of every picture.
    // Rows [from, to) of the picture; `from` is even.
    function fill(src, out, w, h, layout, nv12, m, from = 0, to = h) {
      const yo = layout[0].offset;
      const ys = layout[0].stride;
      const uo = layout[1].offset;
      const cs = layout[1].stride;
      const vo = nv12 ? uo + 1 : layout[2].offset;
      const step = nv12 ? 2 : 1;
      const ky = m.y;
      const y0 = m.y0;
      const krv = m.rv;
      const kgu = m.gu;
      const kgv = m.gv;
      const kbu = m.bu;
      const w2 = w & ~1;
      const h2 = Math.min(to, h & ~1);
      for (let row = from; row < h2; row += 2) {
        let p = yo + row * ys;
        let q = p + ys;
        let ui = uo + (row >> 1) * cs;
        let vi = vo + (row >> 1) * cs;
        let oa = row * w;
        let ob = oa + w;
        // 131200 = 512 * 256 (the table's offset) + 128 (rounding).
        for (let x = 0; x < w2; x += 2) {
          const u = src[ui] - 128;
          const v = src[vi] - 128;
          ui += step;
          vi += step;
          const r = krv * v + 131200;
          const g = kgu * u + kgv * v + 131200;
          const b = kbu * u + 131200;
          let c = ky * (src[p++] - y0);
          out[oa++] = 0xff000000 | (CLAMP[(c + b) >> 8] << 16) | (CLAMP[(c + g) >> 8] << 8) | CLAMP[(c + r) >> 8];
          c = ky * (src[p++] - y0);
          out[oa++] = 0xff000000 | (CLAMP[(c + b) >> 8] << 16) | (CLAMP[(c + g) >> 8] << 8) | CLAMP[(c + r) >> 8];
          c = ky * (src[q++] - y0);
          out[ob++] = 0xff000000 | (CLAMP[(c + b) >> 8] << 16) | (CLAMP[(c + g) >> 8] << 8) | CLAMP[(c + r) >> 8];
          c = ky * (src[q++] - y0);
          out[ob++] = 0xff000000 | (CLAMP[(c + b) >> 8] << 16) | (CLAMP[(c + g) >> 8] << 8) | CLAMP[(c + r) >> 8];
        }
      }
      // Odd sizes: the last column, then the last row.
      for (let row = from; row < to; row++) {
        const ci = (row >> 1) * cs + (w2 >> 1) * step;
        if (w2 < w) pixel(src, out, row * w + w2, yo + row * ys + w2, uo + ci, vo + ci, m);
        if (row < h2) continue;
        for (let x = 0; x < w2; x++) {
          const cx = (row >> 1) * cs + (x >> 1) * step;
          pixel(src, out, row * w + x, yo + row * ys + x, uo + cx, vo + cx, m);
        }
      }
    }

    // Per stripe: the last picture's bytes and its RGB image, so that only
    // the rows that changed since are converted and put (typing changes a
    // few rows of a 1080-row stripe).
    const stripes = new Map();

    function stripeState(index, context, w, h, size) {
      let st = stripes.get(index);
      if (!st || st.context !== context || st.w !== w || st.h !== h || st.size !== size) {
        // Whole 32-bit words, for the comparison's view.
        const bytes = (size + 3) & ~3;
        st = { context, w, h, size, cur: new Uint8Array(bytes), last: new Uint8Array(bytes), image: new ImageData(w, h), fresh: true };
        stripes.set(index, st);
      }
      return st;
    }

    // Whether rows [a, a + n) of a plane differ between the two buffers,
    // four bytes at a time.
    function rowsDiffer(x, y, offset, stride, a, n, bytes) {
      for (let r = a; r < a + n; r++) {
        const start = (offset + r * stride) >> 2;
        const end = start + ((bytes + 3) >> 2);
        for (let i = start; i < end; i++) if (x[i] !== y[i]) return true;
      }
      return false;
    }

    // The band of rows, in pairs (a chroma row covers two), where this
    // picture differs from the last one: [from, to), from even.
    function changedRows(st, layout, nv12) {
      const { w, h } = st;
      const [Y, U, V] = layout;
      const aligned = layout.every((p) => p.offset % 4 === 0 && p.stride % 4 === 0);
      if (st.fresh || !aligned) return [0, h];
      const a = new Int32Array(st.cur.buffer);
      const b = new Int32Array(st.last.buffer);
      const cw = nv12 ? w + (w & 1) : (w + 1) >> 1;
      const pairDiffers = (g) => {
        const rows = Math.min(2, h - 2 * g);
        return (
          rowsDiffer(a, b, Y.offset, Y.stride, 2 * g, rows, w) ||
          rowsDiffer(a, b, U.offset, U.stride, g, 1, cw) ||
          (!nv12 && rowsDiffer(a, b, V.offset, V.stride, g, 1, cw))
        );
      };
      const pairs = (h + 1) >> 1;
      let first = 0;
      while (first < pairs && !pairDiffers(first)) first++;
      if (first === pairs) return [0, 0];
      let last = pairs - 1;
      while (last > first && !pairDiffers(last)) last--;
      return [2 * first, Math.min(h, 2 * last + 2)];
    }

    function matrixOf(picture) {
      const cs = picture.colorSpace || {};
      const base = cs.matrix === 'bt709' ? 'bt709' : 'bt601';
      return MATRICES[cs.fullRange ? base + 'full' : base];
    }

    // Draws stripe `index`'s picture at (0, top) and closes it.
    async function paint(context, picture, top, index) {
      if (picture.format !== 'I420' && picture.format !== 'NV12') {
        try {
          context.drawImage(picture, 0, top);
        } finally {
          picture.close();
        }
        return;
      }
      const w = picture.visibleRect.width;
      const h = picture.visibleRect.height;
      const m = matrixOf(picture);
      const nv12 = picture.format === 'NV12';
      let layout;
      let st;
      try {
        // Planes tightly packed, each starting on a multiple of four where
        // the sizes allow, so rows compare four bytes at a time.
        st = stripeState(index, context, w, h, picture.allocationSize());
        layout = await picture.copyTo(st.cur);
      } finally {
        picture.close();
      }
      const [from, to] = changedRows(st, layout, nv12);
      if (from < to) {
        fill(st.cur, new Uint32Array(st.image.data.buffer), w, h, layout, nv12, m, from, to);
        context.putImageData(st.image, 0, top, 0, from, w, to - from);
      }
      st.fresh = false;
      [st.cur, st.last] = [st.last, st.cur];
    }

    // The first pictures would otherwise run the loop in the interpreter
    // (tens of milliseconds each); a few small runs get it compiled.
    function warmUp() {
      const w = 320;
      const h = 180;
      const src = new Uint8Array((w * h * 3) / 2);
      const out = new Uint32Array(w * h);
      const layout = [
        { offset: 0, stride: w },
        { offset: w * h, stride: w / 2 },
        { offset: (w * h * 5) / 4, stride: w / 2 },
      ];
      for (let i = 0; i < 40; i++) fill(src, out, w, h, layout, false, MATRICES.bt601);
    }

    return { paint, warmUp };
  }

  // ---- zoom: pinch zoom of the desktop view -----------------------------------

  function makeZoom(ctx) {
    const el = ctx.surface;
    let z = 1;
    let tx = 0;
    let ty = 0;
    let base = { x: 0, y: 0, w: 0, h: 0 };
    let start = { z: 1, tx: 0, ty: 0, x: 0, y: 0, spread: 1 };

    const clampFactor = (f) => Math.min(Math.max(f, 1), Math.max(1, 4 / ctx.view.scale));

    function measure() {
      const r = el.getBoundingClientRect();
      // The transform's origin is the surface's top left corner: its
      // untransformed corner is the drawn one less the translation.
      base = { x: r.left - tx, y: r.top - ty, w: r.width / z, h: r.height / z };
    }

    function axis(want, size, pos, win) {
      const zoomed = size * z;
      if (zoomed <= win) return (win - zoomed) / 2 - pos;
      return Math.min(Math.max(want, win - zoomed - pos), -pos);
    }

    function apply(factor, x, y) {
      z = clampFactor(factor);
      el.style.setProperty('--zoom', String(z));
      if (z === 1) {
        tx = 0;
        ty = 0;
        el.style.transform = '';
        return;
      }
      tx = axis(x, base.w, base.x, window.innerWidth);
      ty = axis(y, base.h, base.y, window.innerHeight);
      el.style.transform = 'translate(' + tx + 'px, ' + ty + 'px) scale(' + z + ')';
    }

    return {
      get factor() {
        return z;
      },
      begin(x, y, spread) {
        measure();
        start = { z, tx, ty, x, y, spread: Math.max(1, spread) };
      },
      pinch(x, y, spread) {
        const nz = clampFactor((start.z * Math.max(1, spread)) / start.spread);
        const px = (start.x - base.x - start.tx) / start.z;
        const py = (start.y - base.y - start.ty) / start.z;
        apply(nz, x - base.x - nz * px, y - base.y - nz * py);
      },
      pan(dx, dy) {
        if (z === 1) return [dx, dy];
        const ox = tx;
        const oy = ty;
        apply(z, tx + dx, ty + dy);
        return [dx - (tx - ox), dy - (ty - oy)];
      },
      fit() {
        measure();
        apply(z, tx, ty);
      },
    };
  }

  // ---- resize requests --------------------------------------------------------

  function makeResizer(ctx, query) {
    let serverScale = 0;
    let last = null;
    let timer = 0;
    const pageScale = Number(query.get('scale'));

    function evaluate() {
      if (!serverScale || !window.innerWidth || !window.innerHeight) return;
      const s = pageScale > 0 ? pageScale : serverScale;
      const w = Math.round(window.innerWidth * s);
      const h = Math.round(window.innerHeight * s);
      if (last && last[0] === w && last[1] === h) return;
      last = [w, h];
      ctx.send(CMD.resize(w, h));
    }

    return {
      setup(resize) {
        const s = resize && typeof resize === 'object' ? Number(resize.scale) : 0;
        serverScale = s > 0 ? s : 0;
        last = null;
        evaluate();
      },
      windowResized() {
        clearTimeout(timer);
        timer = setTimeout(evaluate, RESIZE_DEBOUNCE_MS);
      },
    };
  }

  // ---- toolbar ----------------------------------------------------------------

  function makeToolbar(ctx, presenter) {
    const tools = ctx.tools;
    const coarse = window.matchMedia('(pointer: coarse)').matches;
    const picker = $('display-picker');
    const displayBtn = $('display-btn');
    const displayLabel = $('display-label');
    const menu = $('display-menu');
    const fsBtn = $('fs-btn');
    $('kb-btn');
    $('tp-btn');
    $('mic-btn');
    $('files-btn');
    $('files');
    $('drop');
    $('pad');
    $('pointer');

    let hideTimer = 0;
    if (coarse) {
      tools.classList.add('touch');
    } else {
      document.addEventListener('mousemove', (e) => {
        if (e.clientY > 48 || e.clientX < window.innerWidth - 160) return;
        tools.classList.add('show');
        clearTimeout(hideTimer);
        hideTimer = setTimeout(() => tools.classList.remove('show'), TOOLBAR_SHOW_MS);
      });
    }
    // Presses on the toolbar stay there: page-level handlers (pointer input)
    // must not see them.
    for (const type of ['pointerdown', 'pointerup', 'mousedown', 'mouseup', 'click', 'touchstart', 'touchend', 'wheel']) {
      tools.addEventListener(type, (e) => e.stopPropagation());
    }

    // Display picker.
    let selected = null;
    let options = [];
    const menuOpen = () => !menu.hidden;

    function openMenu(focusSelected) {
      menu.hidden = false;
      displayBtn.setAttribute('aria-expanded', 'true');
      tools.classList.add('menu-open');
      if (focusSelected) {
        const opt = options.find((o) => o.dataset.id === String(selected)) || options[0];
        if (opt) opt.focus();
      }
    }

    function closeMenu(returnFocus) {
      if (!menuOpen()) return;
      menu.hidden = true;
      displayBtn.setAttribute('aria-expanded', 'false');
      tools.classList.remove('menu-open');
      if (returnFocus && !coarse) ctx.kbd.focus();
    }

    function choose(opt) {
      const id = opt.dataset.id;
      if (id !== String(selected)) {
        ctx.send(CMD.releaseAll());
        ctx.send(CMD.display(id));
        displayBtn.disabled = true;
      }
      closeMenu(true);
    }

    function setDisplays(d) {
      closeMenu(false);
      const available = d && Array.isArray(d.available) ? d.available : [];
      if (!d || available.length < 2 || ctx.readOnly) {
        picker.hidden = true;
        return;
      }
      selected = d.selected;
      const current = available.find((a) => String(a.id) === String(selected));
      displayLabel.textContent = current ? String(current.name) : '';
      menu.textContent = '';
      options = available.map((a) => {
        const li = document.createElement('li');
        li.setAttribute('role', 'option');
        li.tabIndex = -1;
        li.dataset.id = String(a.id);
        li.textContent = String(a.name);
        li.setAttribute('aria-selected', String(String(a.id) === String(selected)));
        li.addEventListener('click', () => choose(li));
        li.addEventListener('mouseenter', () => li.focus());
        menu.appendChild(li);
        return li;
      });
      displayBtn.disabled = false;
      picker.hidden = false;
    }

    displayBtn.addEventListener('click', () => (menuOpen() ? closeMenu(false) : openMenu(false)));
    displayBtn.addEventListener('keydown', (e) => {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        openMenu(true);
      }
    });
    menu.addEventListener('keydown', (e) => {
      const i = options.indexOf(document.activeElement);
      const n = options.length;
      let to = -1;
      switch (e.key) {
        case 'ArrowDown':
          to = i < 0 ? 0 : (i + 1) % n;
          break;
        case 'ArrowUp':
          to = i < 0 ? n - 1 : (i - 1 + n) % n;
          break;
        case 'Home':
          to = 0;
          break;
        case 'End':
          to = n - 1;
          break;
        case 'Enter':
        case ' ':
          if (i >= 0) choose(options[i]);
          e.preventDefault();
          return;
        case 'Escape':
        case 'Tab':
          e.preventDefault();
          closeMenu(true);
          return;
        default:
          return;
      }
      e.preventDefault();
      if (options[to]) options[to].focus();
    });
    document.addEventListener(
      'pointerdown',
      (e) => {
        if (menuOpen() && !picker.contains(e.target)) closeMenu(false);
      },
      true,
    );

    // Fullscreen, with the keyboard locked so system shortcuts reach the desktop.
    if (!document.fullscreenEnabled) {
      fsBtn.hidden = true;
    } else {
      fsBtn.addEventListener('click', () => {
        if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
        else document.documentElement.requestFullscreen({ navigationUI: 'hide' }).catch(() => {});
      });
      document.addEventListener('fullscreenchange', () => {
        const on = !!document.fullscreenElement;
        const kb = navigator.keyboard;
        if (on && kb && kb.lock) kb.lock().catch(() => {});
        else if (!on && kb && kb.unlock) kb.unlock();
        fsBtn.setAttribute('aria-pressed', String(on));
        fsBtn.classList.toggle('on', on);
        presenter.layout();
      });
    }

    return { setDisplays };
  }
})();
