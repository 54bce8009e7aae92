// Resize requests: asks the server for a desktop of the window's size.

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
