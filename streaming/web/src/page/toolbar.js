// The toolbar: its showing and hiding, the display picker, the keyboard
// button, the trackpad-mode switch and fullscreen.

  // ---- toolbar ----------------------------------------------------------------

  function makeToolbar(ctx, presenter, pointer) {
    const TRACKPAD_KEY = 'qorl-trackpad';
    const tools = ctx.tools;
    const coarse = window.matchMedia('(pointer: coarse)').matches;
    const picker = $('display-picker');
    const displayBtn = $('display-btn');
    const displayLabel = $('display-label');
    const menu = $('display-menu');
    const fsBtn = $('fs-btn');
    const kbBtn = $('kb-btn');
    const tpBtn = $('tp-btn');
    $('mic-btn');
    $('files-btn');
    $('files');
    $('drop');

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

    // Keyboard button (touch screens): focusing kbd opens the soft keyboard,
    // taking its focus away closes it again. The press itself must not move
    // the focus to the button, or kbd would never be found focused.
    let kbdByButton = false;
    kbBtn.addEventListener('mousedown', (e) => e.preventDefault());
    kbBtn.addEventListener('click', () => {
      if (kbdByButton && document.activeElement === ctx.kbd) {
        kbdByButton = false;
        ctx.kbd.blur();
      } else {
        kbdByButton = true;
        ctx.kbd.focus({ preventScroll: true });
      }
    });

    // Trackpad-mode switch (touch screens): the choice is kept in the browser
    // ("1" when on, no key when off); storage that refuses is ignored.
    function trackpadStored() {
      try {
        return localStorage.getItem(TRACKPAD_KEY) === '1';
      } catch {
        return false;
      }
    }
    function applyTrackpad() {
      const on = trackpadStored() && coarse && !ctx.readOnly;
      tpBtn.classList.toggle('on', on);
      tpBtn.setAttribute('aria-pressed', String(on));
      pointer.setTrackpad(on);
    }
    tpBtn.addEventListener('click', () => {
      try {
        if (trackpadStored()) localStorage.removeItem(TRACKPAD_KEY);
        else localStorage.setItem(TRACKPAD_KEY, '1');
      } catch {
        // the mode stays as it was
      }
      applyTrackpad();
    });
    applyTrackpad();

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

    return { setDisplays, applyTrackpad };
  }
