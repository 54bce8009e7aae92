// The files panel: browsing the shared folder, downloads (folders as zips)
// and uploads of files and whole folders, picked or dropped on the page.

  // ---- files panel ------------------------------------------------------------

  function makeFiles(ctx, query) {
    const REFRESH_MS = 3000;
    const ROW_LINGER_MS = 6000;
    const token = query.get('token');
    const panel = $('files');
    const dropEl = $('drop');
    const dropTo = $('drop-to');
    const closeBtn = $('files-close');
    const refreshBtn = $('files-refresh');
    const uploadBtn = $('files-upload');
    const folderBtn = $('files-upload-dir');
    const fileInput = $('files-input');
    const folderInput = $('files-dir-input');
    const crumbs = $('files-crumbs');
    const listEl = $('files-list');
    const uploadsEl = $('files-uploads');
    const footEl = $('files-foot');

    let settings = { upload: false, download: false, dir: '' };
    let started = false; // the current folder is taken from the first hello that offers the panel
    let current = '';
    let listSeq = 0;
    let askedSeq = 0; // the listing the viewer asked for, while it loads
    let rendered = null; // path and entries of the list on display, as text
    let refreshTimer = 0;

    const available = () => settings.upload || settings.download;
    const isOpen = () => !panel.hidden;

    // Every request names its endpoint relative to the page and carries the
    // page's token, so that it passes the login check.
    function endpoint(name, params) {
      const pairs = params.filter(([, v]) => v !== undefined);
      if (token !== null) pairs.push(['token', token]);
      return 'files/' + name + '?' + pairs.map(([k, v]) => k + '=' + encodeURIComponent(v)).join('&');
    }

    const folderName = (path) => {
      const parts = path.split('/').filter(Boolean);
      return parts.length ? parts[parts.length - 1] : 'Home';
    };
    const joinPath = (dir, name) => (dir ? dir + '/' + name : name);

    function formatSize(n) {
      if (n < 1024) return n + ' B';
      if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
      if (n < 1073741824) return (n / 1048576).toFixed(1) + ' MB';
      return (n / 1073741824).toFixed(2) + ' GB';
    }

    function formatDate(ms) {
      const d = new Date(ms);
      const now = new Date();
      if (d.toDateString() === now.toDateString()) {
        return d.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
      }
      const opts = { month: 'short', day: 'numeric' };
      if (d.getFullYear() !== now.getFullYear()) opts.year = 'numeric';
      return d.toLocaleDateString(undefined, opts);
    }

    function el(tag, className, text) {
      const e = document.createElement(tag);
      if (className) e.className = className;
      if (text !== undefined) e.textContent = text;
      return e;
    }

    const ICON_FOLDER = 'M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z';
    const ICON_FILE = 'M7 3h7l5 5v11a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2zM14 3v5h5';
    const ICON_ZIP = 'M12 4v11M7 10l5 5 5-5M5 20h14';
    function icon(d) {
      const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      svg.setAttribute('viewBox', '0 0 24 24');
      svg.setAttribute('aria-hidden', 'true');
      const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
      path.setAttribute('d', d);
      svg.appendChild(path);
      return svg;
    }

    // ---- opening and closing ----

    function open() {
      if (isOpen() || !available()) return;
      panel.hidden = false;
      list(current, false);
      refreshTimer = setInterval(() => {
        if (!document.hidden) list(current, true);
      }, REFRESH_MS);
    }

    function close() {
      clearInterval(refreshTimer);
      refreshTimer = 0;
      panel.hidden = true;
    }

    $('files-btn').addEventListener('click', () => (isOpen() ? close() : open()));
    closeBtn.addEventListener('click', close);
    refreshBtn.addEventListener('click', () => list(current, false));
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape' || !isOpen()) return;
      // Escape typed for the desktop goes to the desktop.
      if (e.target === ctx.kbd || e.target === ctx.surface) return;
      close();
    });
    // Presses in the panel stay there: page-level handlers must not see them.
    for (const type of ['pointerdown', 'pointerup', 'mousedown', 'mouseup', 'click', 'touchstart', 'touchend', 'wheel']) {
      panel.addEventListener(type, (e) => e.stopPropagation());
    }

    // ---- listing ----

    // Only the newest request's answer is used; a quiet refresh that fails
    // leaves the view alone. A folder becomes the current one (where
    // refreshes and uploads go) only once its listing arrived. No quiet
    // refresh goes out while a listing the viewer asked for loads: being
    // newer, it would drop that answer and undo the click that asked.
    async function list(path, quiet) {
      if (quiet && askedSeq) return;
      const seq = ++listSeq;
      if (!quiet) askedSeq = seq;
      let status = 0;
      let body = null;
      try {
        const res = await fetch(endpoint('list', [['path', path]]), { cache: 'no-store' });
        status = res.status;
        body = await res.json().catch(() => null);
      } catch {
        status = 0;
      }
      if (askedSeq === seq) askedSeq = 0;
      if (seq !== listSeq) return;
      const ok = status >= 200 && status < 300 && body && typeof body === 'object' && Array.isArray(body.entries);
      if (!ok) {
        if (quiet) return;
        const why = body && typeof body.error === 'string' ? body.error : 'The computer did not respond. Try again in a moment.';
        drawCrumbs(path);
        showEmpty('Can’t open this folder', why);
        rendered = null;
        return;
      }
      current = typeof body.path === 'string' ? body.path : path;
      const text = JSON.stringify([current, body.entries]);
      if (text === rendered) return;
      rendered = text;
      draw(current, body.entries);
    }

    function drawCrumbs(path) {
      crumbs.textContent = '';
      const parts = path.split('/').filter(Boolean);
      const link = (label, to) => {
        const b = el('button', 'crumb', label);
        b.type = 'button';
        b.addEventListener('click', () => list(to, false));
        crumbs.appendChild(b);
      };
      link('Home', '');
      parts.forEach((name, i) => {
        crumbs.appendChild(el('span', 'chevron', '›'));
        link(name, parts.slice(0, i + 1).join('/'));
      });
    }

    function showEmpty(title, text) {
      listEl.textContent = '';
      const box = el('div', 'empty');
      box.append(el('div', 'empty-title', title), el('div', 'empty-text', text));
      listEl.appendChild(box);
    }

    function sortEntries(entries) {
      return entries.slice().sort((a, b) => {
        if (a.dir !== b.dir) return a.dir ? -1 : 1;
        if (!a.dir && a.mtime !== b.mtime) return b.mtime - a.mtime;
        return String(a.name).localeCompare(String(b.name));
      });
    }

    function draw(path, entries) {
      const scroll = listEl.scrollTop;
      drawCrumbs(path);
      if (!entries.length) {
        showEmpty('No files yet', settings.upload
          ? 'Drop files anywhere on the screen, or use Upload, to add them here.'
          : 'Files in this folder will show up here.');
        return;
      }
      listEl.textContent = '';
      for (const e of sortEntries(entries)) {
        const name = String(e.name);
        const full = joinPath(path, name);
        const row = el('div', e.dir ? 'row dir' : 'row file');
        row.appendChild(icon(e.dir ? ICON_FOLDER : ICON_FILE));
        row.appendChild(el('span', 'name', name));
        const date = formatDate(Number(e.mtime) || 0);
        row.appendChild(el('span', 'meta', e.dir ? date : formatSize(Number(e.size) || 0) + ' · ' + date));
        if (e.dir) {
          row.title = 'Open ' + name;
          row.tabIndex = 0;
          row.addEventListener('click', () => list(full, false));
          if (settings.download) {
            const zip = el('button', 'zip');
            zip.type = 'button';
            zip.title = 'Download ' + name + ' as a zip';
            zip.appendChild(icon(ICON_ZIP));
            zip.addEventListener('click', (ev) => {
              ev.stopPropagation();
              download(full);
            });
            row.appendChild(zip);
          }
        } else if (settings.download) {
          row.title = 'Download ' + name;
          row.tabIndex = 0;
          row.classList.add('link');
          row.addEventListener('click', () => download(full));
        }
        row.addEventListener('keydown', (ev) => {
          if (ev.target === row && (ev.key === 'Enter' || ev.key === ' ')) {
            ev.preventDefault();
            row.click();
          }
        });
        listEl.appendChild(row);
      }
      listEl.scrollTop = scroll;
    }

    // The browser saves what the link gives; a folder arrives as a zip.
    function download(path) {
      const a = document.createElement('a');
      a.href = endpoint('download', [['path', path]]);
      a.download = '';
      a.hidden = true;
      document.body.appendChild(a);
      a.click();
      a.remove();
    }

    // ---- uploads ----

    const queue = [];
    let busy = false;

    function progressRow(name) {
      const row = el('div', 'up');
      const label = el('span', 'up-name', name);
      const text = el('span', 'up-text', 'Waiting…');
      const bar = el('div', 'bar');
      const fill = el('div', 'fill');
      bar.appendChild(fill);
      row.append(label, text, bar);
      uploadsEl.prepend(row);
      return {
        name: (n) => { label.textContent = n; },
        progress: (t, fraction) => {
          text.textContent = t;
          fill.style.width = (fraction * 100).toFixed(1) + '%';
        },
        end: (t, good) => {
          text.textContent = t;
          row.classList.add(good ? 'done' : 'err');
          if (good) setTimeout(() => row.remove(), ROW_LINGER_MS);
        },
      };
    }

    // items: [{file, sub}], sub being the file's folder path inside what was
    // picked or dropped ('' for a plain file).
    function upload(items) {
      if (!settings.upload || !items.length) return;
      open();
      const groups = new Map();
      for (const { file, sub } of items) {
        const top = sub.split('/').filter(Boolean)[0];
        let group = null;
        if (top !== undefined) {
          group = groups.get(top);
          if (!group) {
            group = { name: top, row: null, files: 0, bytes: 0, done: 0, sent: 0, failed: 0 };
            groups.set(top, group);
          }
          group.files += 1;
          group.bytes += file.size;
        }
        queue.push({ file, sub, target: current, row: null, group });
      }
      for (const group of groups.values()) group.row = progressRow(group.name);
      for (const q of queue) if (!q.group && !q.row) q.row = progressRow(q.file.name);
      pump();
    }

    // A group's row: its finished files, and the share of its bytes sent
    // (finished files' and the current file's).
    function groupProgress(g, sending) {
      const part = g.bytes ? (g.sent + sending) / g.bytes : 1;
      const text = g.done + ' of ' + g.files + (g.files === 1 ? ' file' : ' files') + ' · ' +
        Math.floor(part * 100) + '% of ' + formatSize(g.bytes);
      g.row.progress(text, part);
    }

    async function pump() {
      if (busy) return;
      busy = true;
      while (queue.length) {
        const q = queue.shift();
        const r = await send(q, (sent) => {
          if (q.group) {
            groupProgress(q.group, sent);
          } else {
            const part = q.file.size ? sent / q.file.size : 1;
            q.row.progress(Math.floor(part * 100) + '% of ' + formatSize(q.file.size), part);
          }
        });
        finish(q, r);
        if (r.status === 200 && q.target === current) list(current, true);
      }
      busy = false;
    }

    function finish(q, r) {
      const failure = r.status === 0 ? 'Connection lost'
        : r.status !== 200 ? (r.body && typeof r.body.error === 'string' ? r.body.error : 'Failed (' + r.status + ')')
        : null;
      const g = q.group;
      if (!g) {
        if (failure) {
          q.row.end(failure, false);
          return;
        }
        const saved = r.body && typeof r.body.path === 'string' ? r.body.path.split('/').pop() : '';
        if (saved && saved !== q.file.name) q.row.name(saved);
        q.row.end('Uploaded to ' + folderName(q.target), true);
        return;
      }
      g.done += 1;
      g.sent += q.file.size;
      if (failure) g.failed += 1;
      if (g.done < g.files) {
        groupProgress(g, 0);
      } else if (g.failed) {
        g.row.end(g.failed + ' of ' + g.files + ' files failed', false);
      } else {
        g.row.end('Uploaded to ' + folderName(q.target), true);
      }
    }

    // Resolves with {status, body}; status 0 when the connection broke.
    function send(q, onProgress) {
      return new Promise((resolve) => {
        const xhr = new XMLHttpRequest();
        const params = [['path', q.target], ['name', q.file.name]];
        if (q.sub) params.push(['sub', q.sub]);
        xhr.open('PUT', endpoint('upload', params));
        xhr.setRequestHeader('X-Qorl-Upload', '1');
        xhr.upload.onprogress = (e) => onProgress(e.loaded);
        xhr.onload = () => {
          let body = null;
          try {
            body = JSON.parse(xhr.responseText);
          } catch {
            body = null;
          }
          resolve({ status: xhr.status, body });
        };
        xhr.onerror = xhr.onabort = () => resolve({ status: 0, body: null });
        onProgress(0);
        xhr.send(q.file);
      });
    }

    // Pickers: files picked from a folder keep their folder path, the
    // picked folder's name first.
    uploadBtn.addEventListener('click', () => fileInput.click());
    folderBtn.addEventListener('click', () => folderInput.click());
    for (const input of [fileInput, folderInput]) {
      input.addEventListener('change', () => {
        const items = [...input.files].map((file) => {
          const rel = file.webkitRelativePath || '';
          return { file, sub: rel.includes('/') ? rel.slice(0, rel.lastIndexOf('/')) : '' };
        });
        input.value = '';
        upload(items);
      });
    }

    // ---- dropping ----

    let dragDepth = 0; // enter and leave events pair up as the drag crosses child elements
    const carriesFiles = (e) => !!e.dataTransfer && [...e.dataTransfer.types].includes('Files');
    const hideDrop = () => {
      dragDepth = 0;
      dropEl.hidden = true;
    };

    window.addEventListener('dragenter', (e) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      if (!settings.upload) return;
      dragDepth += 1;
      dropTo.textContent = folderName(current);
      dropEl.hidden = false;
    });
    window.addEventListener('dragover', (e) => {
      if (!carriesFiles(e)) return;
      // Handled either way, so the browser never opens a dropped file itself.
      e.preventDefault();
      e.dataTransfer.dropEffect = settings.upload ? 'copy' : 'none';
    });
    window.addEventListener('dragleave', (e) => {
      if (!carriesFiles(e) || !settings.upload) return;
      dragDepth -= 1;
      if (dragDepth <= 0) hideDrop();
    });
    window.addEventListener('drop', (e) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      hideDrop();
      if (!settings.upload) return;
      // The drag's data is readable only during the event: take the entries
      // and the plain file list now, read them afterwards.
      const entries = [...e.dataTransfer.items]
        .filter((item) => item.kind === 'file')
        .map((item) => (item.webkitGetAsEntry ? item.webkitGetAsEntry() : null))
        .filter(Boolean);
      const plain = [...e.dataTransfer.files];
      collect(entries).then((items) => {
        upload(items.length ? items : plain.map((file) => ({ file, sub: '' })));
      });
    });

    // Walks dropped entries: every file keeps the path of its folder relative
    // to the dropped item's parent.
    async function collect(entries) {
      const out = [];
      const fileOf = (entry) => new Promise((resolve) => entry.file(resolve, () => resolve(null)));
      const readAll = async (dir) => {
        const reader = dir.createReader();
        const all = [];
        for (;;) {
          // The browser hands a folder's entries over in batches until it returns none.
          const batch = await new Promise((resolve) => reader.readEntries(resolve, () => resolve([])));
          if (!batch.length) return all;
          all.push(...batch);
        }
      };
      const walk = async (entry, sub) => {
        if (entry.isFile) {
          const file = await fileOf(entry);
          if (file) out.push({ file, sub });
        } else if (entry.isDirectory) {
          const inner = joinPath(sub, entry.name);
          for (const child of await readAll(entry)) await walk(child, inner);
        }
      };
      for (const entry of entries) await walk(entry, '');
      return out;
    }

    // ---- settings ----

    // Each hello: what the server allows now. The current folder starts at
    // the upload folder once and is kept across reconnections.
    function setup(f) {
      const given = f && typeof f === 'object' ? f : {};
      const was = JSON.stringify(settings);
      settings = {
        upload: given.upload === true,
        download: given.download === true,
        dir: typeof given.dir === 'string' ? given.dir : '',
      };
      ctx.tools.classList.toggle('files', available());
      if (!available()) {
        close();
        hideDrop();
      } else if (!started) {
        started = true;
        current = settings.dir;
      }
      uploadBtn.hidden = !settings.upload;
      folderBtn.hidden = !settings.upload;
      let foot = '';
      if (settings.upload) foot = 'Drop files or folders anywhere on the screen to upload them here.';
      if (settings.download) foot += (foot ? ' ' : '') + 'Click a file to download it; folders download as zips.';
      footEl.textContent = foot;
      // Rows and empty texts depend on what is allowed: draw them afresh.
      if (was !== JSON.stringify(settings) && isOpen()) {
        rendered = null;
        list(current, true);
      }
    }

    return { setup };
  }
