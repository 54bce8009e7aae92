// Keyboard input: key events, soft-keyboard and input-method text, and pastes,
// turned into "k", "r", "c" and image uploads for the desktop.

  // ---- keyboard ---------------------------------------------------------------

  const PASTE_HOLD_MS = 150;
  const IMAGE_PASTE_HOLD_MS = 3000;

  const KEYSYM = {
    Backspace: 65288, Tab: 65289, Enter: 65293, Escape: 65307, Delete: 65535, Home: 65360,
    ArrowLeft: 65361, ArrowUp: 65362, ArrowRight: 65363, ArrowDown: 65364,
    PageUp: 65365, PageDown: 65366, End: 65367, Insert: 65379,
    CapsLock: 65509, NumLock: 65407, ScrollLock: 65300, Pause: 65299, PrintScreen: 65377,
    ContextMenu: 65383, AltGraph: 65027, ' ': 32,
  };
  for (let n = 1; n <= 24; n++) KEYSYM['F' + n] = 65469 + n;

  const KEYSYM_BY_CODE = { ShiftLeft: 65505, ShiftRight: 65506, AltLeft: 65513, NumpadEnter: 65293 };
  const CONTROL = [65507, 65508]; // left, right
  const SUPER = [65515, 65516];

  // One code point as the keysym X11 gives it: Latin-1 as itself, the rest
  // as Unicode keysyms.
  const charKeysym = (c) => ((c >= 32 && c <= 126) || (c >= 160 && c <= 255) ? c : 0x1000000 + c);

  // Keys whose release on an Apple keyboard is reported even while Command is
  // down; every other key's release is swallowed there.
  const MODIFIER_CODE = /^(Shift|Control|Alt|Meta)/;

  function makeKeyboard(ctx, clipboard) {
    const kbd = ctx.kbd;
    const held = new Map(); // physical key code -> keysym sent on its press
    let pasteKey = null; // {code, keysym, timer}: a paste shortcut held back

    // Control and Meta by what the two ends are: on a Mac desktop a PC's
    // Control acts as Command and its Windows key as Control, while an Apple
    // keyboard keeps its own meaning.
    function controlOrMeta(code) {
      const meta = !code.startsWith('Control');
      const asSuper = ctx.remoteMac ? meta === ctx.isMac : meta && !ctx.isMac;
      return (asSuper ? SUPER : CONTROL)[code.endsWith('Right') ? 1 : 0];
    }

    function keysymOf(e) {
      const code = e.code || '';
      if (code === 'AltRight') return e.key === 'AltGraph' ? KEYSYM.AltGraph : 65514;
      if (code in KEYSYM_BY_CODE) return KEYSYM_BY_CODE[code];
      if (/^(Control|Meta|OS)/.test(code)) return controlOrMeta(code);
      const key = e.key;
      if (typeof key !== 'string') return null;
      if (Object.hasOwn(KEYSYM, key)) return KEYSYM[key];
      const c = key.codePointAt(0);
      // Empty, "Dead", "Unidentified", "Process" or any other name: the
      // browser keeps the event.
      if (c === undefined || key.length !== String.fromCodePoint(c).length) return null;
      return charKeysym(c);
    }

    const press = (code, keysym) => {
      held.set(code, keysym);
      ctx.send(CMD.key(keysym, true));
    };
    const release = (code) => {
      const keysym = held.get(code);
      if (keysym === undefined) return;
      held.delete(code);
      ctx.send(CMD.key(keysym, false));
    };
    const tap = (keysym) => {
      ctx.send(CMD.key(keysym, true));
      ctx.send(CMD.key(keysym, false));
    };

    // Sends the held-back paste press, if any: after the paste's content, or
    // once the browser has shown it will not paste.
    function sendPasteKey() {
      if (!pasteKey) return;
      const { code, keysym, timer } = pasteKey;
      clearTimeout(timer);
      pasteKey = null;
      press(code, keysym);
    }
    const holdPasteKey = (ms) => {
      if (!pasteKey) return; // a paste from the browser's own menu
      clearTimeout(pasteKey.timer);
      pasteKey.timer = setTimeout(sendPasteKey, ms);
    };

    function onKeyDown(e) {
      if (e.isComposing || e.keyCode === 229) return;
      ctx.userGesture();
      const keysym = keysymOf(e);
      if (keysym === null) return;
      const shortcut = ctx.isMac ? e.metaKey : e.ctrlKey;
      if (shortcut && !e.altKey && (e.key === 'v' || e.key === 'V') && !e.repeat) {
        // The browser's paste event must come first, so the desktop's
        // clipboard holds the text before its paste shortcut arrives.
        sendPasteKey();
        pasteKey = { code: e.code, keysym, timer: 0 };
        holdPasteKey(PASTE_HOLD_MS);
        return;
      }
      e.preventDefault();
      if (e.repeat && held.has(e.code)) ctx.send(CMD.key(held.get(e.code), true));
      else press(e.code, keysym);
    }

    function onKeyUp(e) {
      e.preventDefault();
      if (pasteKey && pasteKey.code === e.code) sendPasteKey();
      release(e.code);
      if (ctx.isMac && /^(Meta|OS)/.test(e.code)) {
        for (const code of [...held.keys()]) if (!MODIFIER_CODE.test(code)) release(code);
      }
    }

    function releaseAll() {
      held.clear();
      if (pasteKey) clearTimeout(pasteKey.timer);
      pasteKey = null;
      ctx.send(CMD.releaseAll());
    }

    async function pasteImage(file) {
      holdPasteKey(IMAGE_PASTE_HOLD_MS);
      try {
        let blob = file;
        if (file.type !== 'image/png') {
          const bitmap = await createImageBitmap(file);
          const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
          canvas.getContext('2d').drawImage(bitmap, 0, 0);
          bitmap.close();
          blob = await canvas.convertToBlob({ type: 'image/png' });
        }
        ctx.sendBin(KIND.ClipImageUp, new Uint8Array(await blob.arrayBuffer()));
      } catch {
        console.warn('[qorl] image paste failed');
      }
      sendPasteKey();
    }

    function onPaste(e) {
      e.preventDefault();
      const data = e.clipboardData;
      const text = data ? data.getData('text/plain') : '';
      if (text) {
        clipboard.pasted(text);
        ctx.send(CMD.clipboard(text));
        sendPasteKey();
        return;
      }
      const image = data ? [...data.files].find((f) => f.type.startsWith('image/')) : undefined;
      if (image) pasteImage(image);
      else sendPasteKey();
    }

    // Soft keyboards and input methods deliver text, not keys: each
    // character becomes a tap, and the text area is emptied for the next.
    function typeText(inputType) {
      if (inputType === 'deleteContentBackward') tap(KEYSYM.Backspace);
      else if (inputType === 'deleteContentForward') tap(KEYSYM.Delete);
      else if (inputType === 'insertLineBreak' || inputType === 'insertParagraph') tap(KEYSYM.Enter);
      else for (const ch of kbd.value) tap(ch === '\n' ? KEYSYM.Enter : charKeysym(ch.codePointAt(0)));
      kbd.value = '';
    }

    for (const el of [kbd, ctx.surface]) {
      el.addEventListener('keydown', onKeyDown);
      el.addEventListener('keyup', onKeyUp);
    }
    kbd.addEventListener('paste', onPaste);
    kbd.addEventListener('compositionend', () => typeText(''));
    kbd.addEventListener('input', (e) => {
      if (!e.isComposing) typeText(e.inputType);
    });
    ctx.surface.addEventListener('focus', () => kbd.focus({ preventScroll: true }));
    window.addEventListener('blur', releaseAll);
    if (!ctx.inIframe) kbd.focus({ preventScroll: true });

    return { releaseAll };
  }
