// Pinch zoom of the desktop view.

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
