// The presenter: lays the desktop out in the window and shows the decoded
// stripes, on video elements or, without a GPU, on a canvas via the painter.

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
