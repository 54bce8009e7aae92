// The desktop's cursor image as the browser's cursor over the desktop, and as
// the trackpad pointer's picture.

  // ---- cursor image -----------------------------------------------------------

  function makeCursorImage(ctx) {
    // The larger side of the drawn cursor stays within these CSS px.
    const MIN_SIDE = 24;
    const MAX_SIDE = 128;
    const HEADER = 14; // kind, zero, w, h, hotspot x, y (u16 each), serial (u32)

    const pointerEl = $('pointer');
    let message = null; // the last Cursor message, as a DataView
    let scratch = null;

    // The desktop shows no cursor: neither does the page (the trackpad
    // switch reads the mark too).
    function hide() {
      ctx.surface.style.cursor = 'none';
      pointerEl.dataset.cursor = 'none';
      pointerEl.classList.add('none');
    }

    // `value` if the browser takes it as a cursor, else false.
    function trySurfaceCursor(value) {
      ctx.surface.style.cursor = '';
      ctx.surface.style.cursor = value;
      return ctx.surface.style.cursor !== '';
    }

    function render() {
      if (!message) return;
      const w = message.getUint16(2);
      const h = message.getUint16(4);
      if (w === 0 || h === 0) return hide();
      if (message.byteLength < HEADER + w * h * 4) return;
      const longer = Math.max(w, h);
      // It follows the desktop's scale, within readable bounds.
      const f = Math.min(Math.max(ctx.view.scale, MIN_SIDE / longer), MAX_SIDE / longer);
      const cssW = Math.max(1, Math.round(w * f));
      const cssH = Math.max(1, Math.round(h * f));
      const ratio = window.devicePixelRatio || 1;
      const devW = Math.max(1, Math.round(cssW * ratio));
      const devH = Math.max(1, Math.round(cssH * ratio));

      const pixels = new Uint8ClampedArray(message.buffer, message.byteOffset + HEADER, w * h * 4);
      scratch ??= document.createElement('canvas');
      scratch.width = w;
      scratch.height = h;
      scratch.getContext('2d').putImageData(new ImageData(pixels.slice(), w, h), 0, 0);
      const out = document.createElement('canvas');
      out.width = devW;
      out.height = devH;
      const g = out.getContext('2d');
      g.imageSmoothingEnabled = true;
      g.imageSmoothingQuality = 'high';
      g.drawImage(scratch, 0, 0, devW, devH);
      const url = 'url("' + out.toDataURL('image/png') + '")';
      const hx = Math.round(message.getUint16(6) * f);
      const hy = Math.round(message.getUint16(8) * f);

      const plain = url + ' ' + hx + ' ' + hy + ', default';
      if (ratio <= 1 || !trySurfaceCursor('image-set(' + url + ' ' + ratio + 'x) ' + hx + ' ' + hy + ', ' + plain)) {
        trySurfaceCursor(plain);
      }

      const st = pointerEl.style;
      st.backgroundImage = url;
      st.backgroundSize = cssW + 'px ' + cssH + 'px';
      st.width = cssW + 'px';
      st.height = cssH + 'px';
      st.marginLeft = -hx + 'px';
      st.marginTop = -hy + 'px';
      st.transformOrigin = hx + 'px ' + hy + 'px';
      pointerEl.dataset.cursor = 'image';
      pointerEl.classList.add('image');
      pointerEl.classList.remove('none');
    }

    return {
      set(buf) {
        if (!(buf instanceof ArrayBuffer) || buf.byteLength < HEADER) return;
        message = new DataView(buf);
        render();
      },
      render,
    };
  }
