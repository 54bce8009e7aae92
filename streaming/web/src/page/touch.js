// The touch gesture recogniser: one- and two-finger gestures on the desktop
// (and, in trackpad mode, anywhere in the window) as clicks, drags, pointer
// motion, scrolling and pinch zoom.

  // ---- touch gestures -------------------------------------------------------

  function makeTouch(ctx, zoom, pointer) {
    // A finger that moves less than this from where it came down is still a
    // tap or a long press (CSS px).
    const SLOP_PX = 10;
    const LONG_PRESS_MS = 550;
    // A tap this soon and this near after the previous one clicks on the
    // previous one's spot, so that both clicks of a double tap land together.
    const DOUBLE_TAP_MS = 400;
    const DOUBLE_TAP_PX = 24;
    // A second finger lifted this soon after it came down is a two-finger tap.
    const TWO_FINGER_TAP_MS = 300;
    // Relative motion speeds up with the finger: gain 1 + 0.8 per CSS px/ms,
    // at most 3.
    const ACCEL_PER_SPEED = 0.8;
    const ACCEL_MAX = 3;
    const LONG_PRESS_BUZZ_MS = 10;

    const surface = ctx.surface;
    const touches = new Map(); // pointer id → {x, y}
    // '' (no finger), 'pending' (a tap or long press so far), 'drag', 'move'
    // (trackpad motion), 'done' (the gesture is over, fingers still down),
    // 'two' (two fingers, undecided), 'pinch', 'scroll'.
    let phase = '';
    let start = { x: 0, y: 0 };
    let timer = 0;
    let lastTap = { x: 0, y: 0, t: -Infinity };
    let sample = { x: 0, y: 0, t: 0 }; // the finger's last place for relative motion
    let secondAt = 0;
    // Two fingers: centroid and spread when taken, and the centroid scrolling
    // last counted from.
    let base = { x: 0, y: 0, spread: 0, sx: 0, sy: 0 };

    const now = () => performance.now();
    const stopTimer = () => {
      clearTimeout(timer);
      timer = 0;
    };

    // Centroid and spread (mean distance from the centroid) of the fingers.
    function fingers() {
      let x = 0;
      let y = 0;
      for (const p of touches.values()) {
        x += p.x;
        y += p.y;
      }
      const n = touches.size;
      x /= n;
      y /= n;
      let spread = 0;
      for (const p of touches.values()) spread += Math.hypot(p.x - x, p.y - y);
      return { x, y, spread: spread / n };
    }

    function takeBaseline() {
      const f = fingers();
      base = { x: f.x, y: f.y, spread: f.spread, sx: f.x, sy: f.y };
    }

    function longPress() {
      timer = 0;
      if (phase !== 'pending') return;
      if (pointer.trackpad) {
        // Held still: the press starts a drag.
        pointer.point();
        pointer.press(1);
        phase = 'drag';
      } else {
        pointer.moveToPoint(start.x, start.y);
        pointer.click(3);
        phase = 'done';
      }
      if (navigator.vibrate) navigator.vibrate(LONG_PRESS_BUZZ_MS);
    }

    // A drag under way ends, a long press waiting is dropped, and the fingers
    // still down do nothing more.
    function abandon() {
      stopTimer();
      if (phase === 'drag') pointer.release(1);
      phase = touches.size ? 'done' : '';
    }

    function relativeMove(x, y) {
      const t = now();
      const speed = Math.hypot(x - sample.x, y - sample.y) / Math.max(1, t - sample.t);
      const gain = pointer.deskPerCss() * Math.min(ACCEL_MAX, 1 + ACCEL_PER_SPEED * speed);
      pointer.moveBy((x - sample.x) * gain, (y - sample.y) * gain);
      sample = { x, y, t };
    }

    function down(e) {
      e.preventDefault();
      try {
        surface.setPointerCapture(e.pointerId);
      } catch {
        // a touch that already ended: its pointerup follows
      }
      touches.set(e.pointerId, { x: e.clientX, y: e.clientY });
      if (touches.size === 1) {
        stopTimer();
        phase = 'pending';
        start = { x: e.clientX, y: e.clientY };
        sample = { x: e.clientX, y: e.clientY, t: now() };
        timer = setTimeout(longPress, LONG_PRESS_MS);
        return;
      }
      if (touches.size === 2) {
        stopTimer();
        if (phase === 'drag') pointer.release(1);
        phase = 'two';
        secondAt = now();
      }
      takeBaseline();
    }

    function move(e) {
      if (!touches.has(e.pointerId)) return;
      const x = e.clientX;
      const y = e.clientY;
      touches.set(e.pointerId, { x, y });
      if (touches.size >= 2) {
        twoMoved();
        return;
      }
      if (phase === 'pending') {
        if (Math.hypot(x - start.x, y - start.y) <= SLOP_PX) return;
        stopTimer();
        if (pointer.trackpad) {
          phase = 'move';
        } else {
          phase = 'drag';
          pointer.moveToPoint(start.x, start.y);
          pointer.press(1);
        }
      } else if (phase === 'move' || (phase === 'drag' && pointer.trackpad)) {
        relativeMove(x, y);
      } else if (phase === 'drag') {
        pointer.moveToPoint(x, y);
      }
    }

    function twoMoved() {
      const f = fingers();
      if (phase === 'two') {
        const d = Math.hypot(f.x - base.x, f.y - base.y);
        const s = 2 * Math.abs(f.spread - base.spread);
        if (s > SLOP_PX && s > d) {
          phase = 'pinch';
          takeBaseline();
          zoom.begin(f.x, f.y, f.spread);
        } else if (d > SLOP_PX) {
          phase = 'scroll';
        }
      }
      if (phase === 'pinch') {
        zoom.pinch(f.x, f.y, f.spread);
      } else if (phase === 'scroll') {
        // The zoomed view pans first; what it cannot take scrolls the
        // desktop, which follows the fingers.
        const [rx, ry] = zoom.pan(f.x - base.sx, f.y - base.sy);
        const u = pointer.deskPerCss();
        pointer.scrollBy(-rx * u, -ry * u);
        base.sx = f.x;
        base.sy = f.y;
      }
    }

    // A tap clicks; in direct mode where the finger was, in trackpad mode
    // where the pointer is.
    function tap() {
      if (pointer.trackpad) {
        pointer.point();
        pointer.click(1);
        return;
      }
      const t = now();
      const near = Math.hypot(start.x - lastTap.x, start.y - lastTap.y) < DOUBLE_TAP_PX;
      const at = t - lastTap.t < DOUBLE_TAP_MS && near ? { x: lastTap.x, y: lastTap.y } : start;
      lastTap = { x: at.x, y: at.y, t };
      pointer.moveToPoint(at.x, at.y);
      pointer.click(1);
    }

    function up(e) {
      if (!touches.delete(e.pointerId)) return;
      // A lifted finger is the user activation of a touch screen: without
      // it, audio would stay suspended and clipboard writes refused on a
      // device that has no keys to press.
      ctx.userGesture();
      switch (phase) {
        case 'pending':
          stopTimer();
          tap();
          phase = 'done';
          break;
        case 'drag':
          pointer.release(1);
          phase = 'done';
          break;
        case 'move':
          phase = 'done';
          break;
        case 'two':
          if (pointer.trackpad && touches.size === 1 && now() - secondAt < TWO_FINGER_TAP_MS) {
            pointer.point();
            pointer.click(3);
            phase = 'done';
            break;
          }
        // falls through: two fingers that moved too little or too late
        case 'scroll':
        case 'pinch':
          if (touches.size < 2) phase = 'done';
          else takeBaseline();
          break;
      }
      if (!touches.size) phase = '';
    }

    function cancel(e) {
      if (!touches.delete(e.pointerId)) return;
      abandon();
    }

    // Touches that start on the pad are captured by the surface, so later
    // events may come from either.
    const onlyTouch = (handler) => (e) => {
      if (e.pointerType === 'touch') handler(e);
    };
    for (const el of [surface, $('pad')]) {
      el.addEventListener('pointerdown', onlyTouch(down));
      el.addEventListener('pointermove', onlyTouch(move));
      el.addEventListener('pointerup', onlyTouch(up));
      el.addEventListener('pointercancel', onlyTouch(cancel));
    }

    return {
      // Trackpad mode switched: what the fingers were doing ends.
      modeChanged: abandon,
    };
  }
