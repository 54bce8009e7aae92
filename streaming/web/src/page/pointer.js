// Pointer input: mouse, pen and wheel on the desktop surface, the pointer's
// place on the desktop, and trackpad mode, in which touches move the pointer
// relatively (the gestures themselves are page/touch.js's).

  // ---- pointer input --------------------------------------------------------

  function makePointer(ctx, zoom) {
    // Wheel deltas in lines and pages, as CSS px.
    const WHEEL_LINE_PX = 40;
    const WHEEL_PAGE_PX = 800;
    // How close to a window edge the trackpad pointer may come before the
    // zoomed view pans to keep it in sight, in CSS px.
    const EDGE_MARGIN_PX = 32;
    // The browser's buttons 0..4 (main, middle, secondary, back, forward) as
    // the desktop numbers them.
    const DESK_BUTTONS = [1, 2, 3, 8, 9];
    // The same buttons' bits in a pointer event's `buttons`.
    const BUTTON_BITS = [1, 4, 2, 8, 16];

    const surface = ctx.surface;
    const pad = $('pad');
    const pointerEl = $('pointer');
    let pos = null; // desktop px; fractional after relative moves
    let lastMove = '';
    let trackpad = false;
    const scroll = { x: 0, y: 0, queued: false };

    const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);
    const deskButton = (b) => DESK_BUTTONS[b] || 1;
    // The rectangle the surface is shown in, pinch zoom included.
    const shown = () => surface.getBoundingClientRect();
    const deskPerCss = () => {
      const w = shown().width;
      return w ? ctx.desk.w / w : 1;
    };

    function placePointer() {
      const known = pos && ctx.desk.w && ctx.desk.h;
      pointerEl.style.left = (known ? (pos.x / ctx.desk.w) * 100 : 50) + '%';
      pointerEl.style.top = (known ? (pos.y / ctx.desk.h) * 100 : 50) + '%';
    }

    // A forced move re-sends the position even when it is the one last sent.
    function moveTo(x, y, force) {
      const W = ctx.desk.w;
      const H = ctx.desk.h;
      if (!W) return;
      pos = { x: clamp(x, 0, W - 1), y: clamp(y, 0, H - 1) };
      placePointer();
      const text = CMD.move(Math.round(pos.x), Math.round(pos.y));
      if (text === lastMove && !force) return;
      lastMove = text;
      ctx.send(text);
    }

    // To the desktop pixel under a point of the window.
    function moveToPoint(x, y) {
      const r = shown();
      if (!ctx.desk.w || !r.width || !r.height) return;
      moveTo(Math.round(((x - r.left) * ctx.desk.w) / r.width), Math.round(((y - r.top) * ctx.desk.h) / r.height));
    }

    // By (dx, dy) desktop px from where the pointer is (the desktop's centre
    // at first); a zoomed view then pans so that the pointer stays in sight.
    function moveBy(dx, dy, force) {
      const W = ctx.desk.w;
      if (!W) return;
      const from = pos || { x: W / 2, y: ctx.desk.h / 2 };
      moveTo(from.x + dx, from.y + dy, force);
      const r = shown();
      const shortfall = (p, size) =>
        p < EDGE_MARGIN_PX ? EDGE_MARGIN_PX - p : p > size - EDGE_MARGIN_PX ? size - EDGE_MARGIN_PX - p : 0;
      const px = shortfall(r.left + (pos.x / W) * r.width, window.innerWidth);
      const py = shortfall(r.top + (pos.y / ctx.desk.h) * r.height, window.innerHeight);
      if (px || py) zoom.pan(px, py);
    }

    const press = (b) => ctx.send(CMD.button(b, true));
    const release = (b) => ctx.send(CMD.button(b, false));

    // Scrolling adds up and leaves at most once per frame; amounts under half
    // a desktop pixel wait for more.
    function scrollBy(dx, dy) {
      scroll.x += dx;
      scroll.y += dy;
      if (scroll.queued) return;
      scroll.queued = true;
      requestAnimationFrame(() => {
        scroll.queued = false;
        if (Math.abs(scroll.x) < 0.5 && Math.abs(scroll.y) < 0.5) return;
        ctx.send(CMD.scroll(scroll.x, scroll.y));
        scroll.x = 0;
        scroll.y = 0;
      });
    }

    // Mouse and pen; touches go to the gesture recogniser.
    const notTouch = (handler) => (e) => {
      if (e.pointerType !== 'touch') handler(e);
    };
    surface.addEventListener(
      'pointermove',
      notTouch((e) => {
        moveToPoint(e.clientX, e.clientY);
        // A button pressed or released while another is held comes as a
        // move with that button set (a chord), not as a down or up.
        if (e.button >= 0 && e.button < BUTTON_BITS.length) {
          if (e.buttons & BUTTON_BITS[e.button]) press(deskButton(e.button));
          else release(deskButton(e.button));
        }
      }),
    );
    surface.addEventListener(
      'pointerdown',
      notTouch((e) => {
        e.preventDefault();
        ctx.userGesture();
        // Keys reach the desktop through kbd.
        ctx.kbd.focus({ preventScroll: true });
        moveToPoint(e.clientX, e.clientY);
        try {
          surface.setPointerCapture(e.pointerId);
        } catch {
          // a pointer that is already gone: its release still comes
        }
        press(deskButton(e.button));
      }),
    );
    surface.addEventListener(
      'pointerup',
      notTouch((e) => {
        e.preventDefault();
        moveToPoint(e.clientX, e.clientY);
        release(deskButton(e.button));
      }),
    );
    surface.addEventListener('pointercancel', notTouch(() => ctx.send(CMD.releaseAll())));
    for (const el of [surface, pad]) el.addEventListener('contextmenu', (e) => e.preventDefault());

    surface.addEventListener(
      'wheel',
      (e) => {
        e.preventDefault();
        moveToPoint(e.clientX, e.clientY);
        const perCss = e.deltaMode === 1 ? WHEEL_LINE_PX : e.deltaMode === 2 ? WHEEL_PAGE_PX : 1;
        const u = deskPerCss() * perCss;
        scrollBy(e.deltaX * u, e.deltaY * u);
      },
      { passive: false },
    );

    const api = {
      get trackpad() {
        return trackpad;
      },
      deskPerCss,
      moveToPoint,
      moveBy,
      // Re-sends where the pointer is, so that a click lands there.
      point: () => moveBy(0, 0, true),
      press,
      release,
      click(b) {
        press(b);
        release(b);
      },
      scrollBy,
      // Trackpad mode: touches anywhere in the window move the pointer, which
      // is drawn over the desktop.
      setTrackpad(on) {
        if (on === trackpad) return;
        trackpad = on;
        surface.classList.toggle('trackpad', on);
        pad.hidden = !on;
        // Shown at once, unless the desktop shows no cursor.
        if (on && pointerEl.dataset.cursor !== 'none') pointerEl.classList.remove('none');
        placePointer();
        touch.modeChanged();
      },
    };
    const touch = makeTouch(ctx, zoom, api);
    return api;
  }
