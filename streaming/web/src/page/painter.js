// The painter: the page's own YUV-to-RGB conversion of decoded pictures onto
// its canvas, for browsers without a GPU.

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
