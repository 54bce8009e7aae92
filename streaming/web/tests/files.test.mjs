// The files panel against the real server on a private shared folder:
// listings as shown (order, sizes, dates, breadcrumbs, hostile names), the
// newest answer winning, quiet refreshes, downloads of files and zipped
// folders, and uploads picked, dropped and refused. What only a hello can
// change (the panel offered or not, a drag without upload permission) runs
// against the scriptable fake server.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, truncateSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { clickToolbarButton, launchBrowser, startKavro, startXvfb, waitUntil } from './support/harness.mjs';
import { SETTLE, helloOf, openViewer } from './support/viewer.mjs';

const WIDTH = 1280;
const HEIGHT = 720;
const WAIT = 15000; // generous: the machine is shared
const HOSTILE = '<img src=x onerror=alert(1)>';
const GIB = 1073741824;

let x;
let kavro;
let browser;
let root;
let local; // files the browser picks, outside the shared folder

const at = (iso) => new Date(iso);
function put(path, bytes, mtime) {
  const full = join(root, path);
  writeFileSync(full, bytes);
  if (mtime) utimesSync(full, mtime, mtime);
  return bytes;
}

const content = {};
before(async () => {
  root = mkdtempSync(join(tmpdir(), 'kavro-files-'));
  local = mkdtempSync(join(tmpdir(), 'kavro-picked-'));
  for (const dir of ['Docs', 'Docs/alpha', 'Docs/Beta', 'Up', 'Race/one', 'Race/two']) mkdirSync(join(root, dir), { recursive: true });
  content.z = put('Docs/z.txt', Buffer.from('zzzzzzzzzz')); // now
  put('Docs/b.txt', Buffer.from('bbbbbbbbbb'), at('2025-06-01T12:00:00'));
  put('Docs/m.txt', Buffer.from('mmmmmmmmmm'), at('2025-06-01T12:00:00'));
  put('Docs/a.txt', randomBytes(1536), at('2020-03-04T12:00:00'));
  put('Docs/' + HOSTILE, Buffer.from('x'), at('2023-01-01T12:00:00'));
  put('Docs/.hidden', Buffer.from('h'));
  writeFileSync(join(root, 'Docs/big.bin'), '');
  truncateSync(join(root, 'Docs/big.bin'), GIB); // sparse
  utimesSync(join(root, 'Docs/big.bin'), at('2024-01-01T12:00:00'), at('2024-01-01T12:00:00'));
  put('Docs/alpha/inner.txt', Buffer.from('inner'));
  utimesSync(join(root, 'Docs/alpha'), at('2020-03-04T12:00:00'), at('2020-03-04T12:00:00'));
  content.b1 = put('Docs/Beta/one.bin', randomBytes(70000));
  content.b2 = put('Docs/Beta/two.txt', Buffer.from('two\n'));
  put('Race/one/only-one.txt', Buffer.from('1'));
  put('Race/two/only-two.txt', Buffer.from('2'));
  put('Up/a.txt', Buffer.from('already here'));

  x = await startXvfb({ width: WIDTH, height: HEIGHT });
  kavro = await startKavro({ display: x.display, args: ['--audio-enabled=false', '--files-root', root] });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await kavro?.stop();
  await x?.stop();
  for (const dir of [root, local]) if (dir) rmSync(dir, { recursive: true, force: true });
});

// ---- helpers ---------------------------------------------------------------

// Panel helpers over a page whose hello offers the panel.
function panelOf(page) {
  const p = {
    // A click on the files button, the toolbar shown by the mouse near the
    // top right corner.
    toggle: () => clickToolbarButton(page, '#files-btn', (i) => page.mouse.move(page.viewportSize().width - 20 - (i % 2), 10), WAIT),
    crumbs: () => page.$$eval('#files-crumbs .crumb', (els) => els.map((e) => e.textContent)),
    rows: () => page.$$eval('#files-list .row', (els) => els.map((e) => [e.querySelector('.name').textContent, e.querySelector('.meta').textContent])),
    names: async () => (await p.rows()).map(([name]) => name),
    empty: () => page.$eval('#files-list', (e) => {
      const t = e.querySelector('.empty-title');
      return t ? [t.textContent, e.querySelector('.empty-text').textContent] : null;
    }),
    // From now on notes every state the panel passes through (breadcrumb
    // and empty texts), so that one a quiet refresh soon replaces is still
    // seen on a slow machine.
    watch: () => page.evaluate(() => {
      const seen = (window.filesSeen = []);
      const note = () => {
        const crumbs = [...document.querySelectorAll('#files-crumbs .crumb')].map((e) => e.textContent);
        const title = document.querySelector('#files-list .empty-title');
        const text = document.querySelector('#files-list .empty-text');
        seen.push(JSON.stringify([crumbs, title ? [title.textContent, text.textContent] : null]));
      };
      new MutationObserver(note).observe(document.getElementById('files'), { childList: true, subtree: true, characterData: true });
    }),
    // Waits until the panel has shown `crumbs` with the empty texts `empty`
    // since watch().
    async saw(crumbs, empty) {
      const want = JSON.stringify([crumbs, empty]);
      await waitUntil(() => page.evaluate((w) => window.filesSeen.includes(w), want), WAIT, want)
        .catch(async (err) => assert.fail(`${err.message}: seen ${await page.evaluate(() => window.filesSeen.join(' '))}`));
    },
    // Waits until the breadcrumb reads `crumbs` and `check` holds.
    async shows(crumbs, check = async () => true, what = crumbs.join(' › ')) {
      await waitUntil(async () => JSON.stringify(await p.crumbs()) === JSON.stringify(crumbs) && check(), WAIT, what)
        .catch(async (err) => assert.fail(`${err.message}: crumbs ${JSON.stringify(await p.crumbs())}, rows ${JSON.stringify(await p.rows())}`));
    },
    row: (name) => page.locator('#files-list .row').filter({ has: page.locator('.name', { hasText: name }) }).first(),
    crumb: (name) => page.locator('#files-crumbs .crumb', { hasText: name }),
    uploads: () => page.$$eval('#files-uploads .up', (els) => els.map((e) => ({
      name: e.querySelector('.up-name').textContent,
      text: e.querySelector('.up-text').textContent,
      cls: e.classList.contains('done') ? 'done' : e.classList.contains('err') ? 'err' : '',
    }))),
    // Waits for an upload row called `name` to end with `text`.
    async uploaded(name, text, cls) {
      let rows = [];
      await waitUntil(async () => {
        rows = await p.uploads();
        return rows.some((r) => r.name === name && r.text === text && r.cls === cls);
      }, WAIT, `upload row ${name}: ${text}`).catch(() => assert.fail(`upload rows ${JSON.stringify(rows)}`));
    },
  };
  return p;
}

// A page on the real server, in a context of its own.
async function open(t) {
  const ctx = await browser.newContext({ viewport: { width: WIDTH, height: HEIGHT }, acceptDownloads: true, locale: 'en-US' });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  const errors = [];
  const dialogs = [];
  const lists = []; // the listing requests' paths, as sent
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/files/list') lists.push(u.searchParams.get('path'));
  });
  t.after(() => assert.deepEqual(errors, [], 'uncaught errors on the page'));
  t.after(() => assert.deepEqual(dialogs, [], 'dialogs on the page'));
  await page.goto(kavro.url);
  await page.waitForFunction(() => document.getElementById('status').hidden, null, { timeout: WAIT });
  return { page, ctx, lists, panel: panelOf(page) };
}

const isShown = (page, sel) => page.$eval(sel, (e) => getComputedStyle(e).display !== 'none' && !e.closest('[hidden]'));

// ---- browsing ----------------------------------------------------------------

describe('browsing', () => {
  test('the panel lists, sorts and formats a folder; breadcrumbs and folder rows navigate; names stay text', async (t) => {
    const { page, panel, lists } = await open(t);
    await panel.toggle();
    // The upload folder does not exist yet: an empty listing of it.
    await panel.shows(['Home', 'Downloads'], async () => (await panel.empty()) !== null);
    assert.deepEqual(await panel.empty(), ['No files yet', 'Drop files anywhere on the screen, or use Upload, to add them here.']);
    assert.equal(await page.textContent('#files-foot'),
      'Drop files or folders anywhere on the screen to upload them here. Click a file to download it; folders download as zips.');
    assert.ok(lists.every((p) => p === 'Downloads'), JSON.stringify(lists));

    await panel.crumb('Home').click();
    await panel.shows(['Home'], async () => (await panel.names()).includes('Docs'));
    await panel.row('Docs').click();
    await panel.shows(['Home', 'Docs'], async () => (await panel.rows()).length === 8);

    const rows = await panel.rows();
    assert.deepEqual(rows.map(([n]) => n), ['alpha', 'Beta', 'z.txt', 'b.txt', 'm.txt', 'big.bin', HOSTILE, 'a.txt']);
    const meta = Object.fromEntries(rows);
    assert.equal(meta['a.txt'], '1.5 KB · Mar 4, 2020');
    assert.equal(meta['big.bin'], '1.00 GB · Jan 1, 2024');
    assert.equal(meta['alpha'], 'Mar 4, 2020');
    assert.match(meta['z.txt'], /^10 B · \d{1,2}:\d{2}\s?[AP]M$/, 'today: the time');
    // A hostile name is text: no element made of it, nothing run.
    assert.equal(await page.locator('#files-list img').count(), 0);
    assert.equal(await panel.row('onerror').getAttribute('title'), 'Download ' + HOSTILE);
    assert.equal(await panel.row('alpha').getAttribute('title'), 'Open alpha');
    assert.equal(await panel.row('Beta').locator('.zip').getAttribute('title'), 'Download Beta as a zip');

    await panel.row('alpha').click();
    await panel.shows(['Home', 'Docs', 'alpha'], async () => JSON.stringify(await panel.names()) === '["inner.txt"]');
    await panel.crumb('Docs').click();
    await panel.shows(['Home', 'Docs'], async () => (await panel.rows()).length === 8);

    // Escape closes the panel; the button opens it again on the same folder.
    await page.locator('#files-refresh').focus();
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#files', (e) => e.hidden), true);
    await panel.toggle();
    await panel.shows(['Home', 'Docs']);
  });

  test('a quiet refresh never undoes a click: a folder slow to answer is still the one shown', async (t) => {
    const { page, panel, lists } = await open(t);
    await panel.toggle();
    await panel.crumb('Home').click();
    await panel.shows(['Home'], async () => (await panel.names()).includes('Race'));
    // The clicked folder's answer is held back past a refresh's 3 s.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route((u) => u.pathname === '/files/list' && u.searchParams.get('path') === 'Race', async (route) => {
      await held;
      await route.continue();
    });
    await panel.row('Race').click();
    await waitUntil(() => lists.includes('Race'), WAIT, 'the listing of Race');
    const asked = lists.length;
    await page.waitForTimeout(3500);
    assert.deepEqual(lists.slice(asked), [], 'no refresh while the folder loads');
    release();
    await panel.shows(['Home', 'Race']);
    await page.waitForTimeout(SETTLE);
    assert.deepEqual(await panel.crumbs(), ['Home', 'Race']);
  });

  test('of two quick clicks only the second folder is shown; a quiet refresh redraws only a changed list', async (t) => {
    const { page, panel, lists } = await open(t);
    await panel.toggle();
    await panel.crumb('Home').click();
    await panel.shows(['Home'], async () => (await panel.names()).includes('Race'));
    await panel.row('Race').click();
    await panel.shows(['Home', 'Race'], async () => (await panel.rows()).length === 2);

    // The first folder's answer is held back until the second has been shown.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route((u) => u.pathname === '/files/list' && u.searchParams.get('path') === 'Race/one', async (route) => {
      await held;
      await route.continue();
    });
    const first = page.waitForEvent('requestfinished', { predicate: (r) => r.url().includes('path=Race%2Fone'), timeout: WAIT });
    await panel.row('one').click();
    await panel.row('two').click();
    await panel.shows(['Home', 'Race', 'two'], async () => JSON.stringify(await panel.names()) === '["only-two.txt"]');
    release();
    await first;
    await page.waitForTimeout(SETTLE);
    assert.deepEqual(await panel.crumbs(), ['Home', 'Race', 'two']);
    assert.deepEqual(await panel.names(), ['only-two.txt']);

    // Quiet refreshes of an unchanged folder leave its rows alone.
    await page.$eval('#files-list .row', (e) => { e.dataset.mark = 'kept'; });
    const before = lists.length;
    await waitUntil(() => lists.slice(before).filter((p) => p === 'Race/two').length >= 2, WAIT, 'two quiet refreshes');
    await page.waitForTimeout(SETTLE);
    assert.equal(await page.$eval('#files-list .row', (e) => e.dataset.mark), 'kept');
    // A new file shows up with the next one.
    put('Race/two/new.txt', Buffer.from('new'));
    await panel.shows(['Home', 'Race', 'two'], async () => (await panel.names()).includes('new.txt'));
    assert.equal(await page.$eval('#files-list .row', (e) => e.dataset.mark ?? null), null);

    // The folder goes: quiet refreshes leave the view alone, a refresh asked
    // for shows the server's reason.
    rmSync(join(root, 'Race/two'), { recursive: true });
    const gone = lists.length;
    await waitUntil(() => lists.slice(gone).filter((p) => p === 'Race/two').length >= 2, WAIT, 'two quiet refreshes');
    await page.waitForTimeout(SETTLE);
    assert.deepEqual(await panel.names(), ['new.txt', 'only-two.txt']);
    await page.click('#files-refresh');
    await panel.shows(['Home', 'Race', 'two'], async () => (await panel.empty()) !== null);
    assert.deepEqual(await panel.empty(), ['Can’t open this folder', 'not found']);

    // A folder that cannot be opened does not become the current one: the
    // quiet refreshes (and uploads) go on with the folder shown before it.
    await panel.crumb('Race').click();
    await panel.shows(['Home', 'Race'], async () => JSON.stringify(await panel.names()) === '["one"]');
    // The folder goes as its listing is asked for: removed any earlier, a
    // quiet refresh could take its row away before the click.
    await page.route((u) => u.pathname === '/files/list' && u.searchParams.get('path') === 'Race/one', async (route) => {
      rmSync(join(root, 'Race/one'), { recursive: true, force: true });
      await route.continue();
    });
    await panel.watch();
    await panel.row('one').click();
    await panel.saw(['Home', 'Race', 'one'], ['Can’t open this folder', 'not found']);
    const failed = lists.length;
    await panel.shows(['Home', 'Race'], async () => (await panel.empty())?.[0] === 'No files yet');
    assert.deepEqual(lists.slice(failed).filter((p) => p !== 'Race'), [], 'only the folder shown before is listed again');
  });

  test('a file downloads with its bytes; a folder downloads as a zip of its files', async (t) => {
    const { page, panel } = await open(t);
    await panel.toggle();
    await panel.crumb('Home').click();
    await panel.shows(['Home'], async () => (await panel.names()).includes('Docs'));
    await panel.row('Docs').click();
    await panel.shows(['Home', 'Docs'], async () => (await panel.rows()).length === 8);

    const [file] = await Promise.all([page.waitForEvent('download', { timeout: WAIT }), panel.row('z.txt').click()]);
    assert.equal(file.suggestedFilename(), 'z.txt');
    assert.deepEqual(readFileSync(await file.path()), content.z);

    // The zip button shows while its row is hovered.
    await panel.row('Beta').hover();
    const [zip] = await Promise.all([page.waitForEvent('download', { timeout: WAIT }), panel.row('Beta').locator('.zip').click()]);
    assert.equal(zip.suggestedFilename(), 'Beta.zip');
    const zipPath = await zip.path();
    const listing = (name) => execFileSync('unzip', ['-p', zipPath, name]);
    assert.deepEqual(listing('Beta/one.bin'), content.b1);
    assert.deepEqual(listing('Beta/two.txt'), content.b2);
    // Downloading a folder does not open it.
    assert.deepEqual(await panel.crumbs(), ['Home', 'Docs']);
  });
});

// ---- uploads -------------------------------------------------------------------

// Writes `files` ({relative path: bytes}) under the picked-files folder `dir`.
function pickable(dir, files) {
  for (const [path, bytes] of Object.entries(files)) {
    mkdirSync(join(local, dir, path, '..'), { recursive: true });
    writeFileSync(join(local, dir, path), bytes);
  }
  return join(local, dir);
}

function assertStored(folder, files) {
  for (const [path, bytes] of Object.entries(files)) {
    assert.deepEqual(readFileSync(join(root, folder, path)), bytes, `${folder}/${path}`);
  }
}

// Drops on the desktop as a browser would: dragenter, dragover, drop. With
// `tree`, the drag's items are folder entries read in batches (as the
// browser hands them over); otherwise its files are the plain files given.
function drop(page, { files = {}, tree = null, before } = {}) {
  const b64 = (o) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, typeof v === 'object' && !Buffer.isBuffer(v) ? b64(v) : v.toString('base64')]));
  return page.evaluate(({ files, tree }) => {
    const bytes = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    for (const [name, data] of Object.entries(files)) dt.items.add(new File([bytes(data)], name));
    if (!dt.files.length) dt.items.add(new File(['-'], 'placeholder')); // a drag of files has at least one
    // Folder entries as the browser gives them: each folder's entries in batches of one.
    const entry = (name, node) => (typeof node === 'string'
      ? { name, isFile: true, isDirectory: false, file: (ok) => ok(new File([bytes(node)], name)) }
      : {
          name, isFile: false, isDirectory: true,
          createReader() {
            const left = Object.entries(node).map(([n, v]) => entry(n, v));
            return { readEntries: (ok) => setTimeout(() => ok(left.splice(0, 1))) };
          },
        });
    const fake = tree && {
      types: ['Files'],
      items: Object.entries(tree).map(([n, v]) => ({ kind: 'file', webkitGetAsEntry: () => entry(n, v) })),
      files: [],
    };
    const target = document.getElementById('surface');
    const shown = {};
    for (const type of ['dragenter', 'dragover', 'drop']) {
      const ev = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt });
      if (fake) Object.defineProperty(ev, 'dataTransfer', { value: fake });
      target.dispatchEvent(ev);
      if (type === 'dragover') {
        const overlay = document.getElementById('drop');
        Object.assign(shown, { overlay: !overlay.hidden, text: overlay.textContent });
      }
    }
    shown.after = !document.getElementById('drop').hidden;
    return shown;
  }, { files: b64(files), tree: tree && b64(tree) });
}

// Opens the panel (on the upload folder) and goes to Up.
async function openUp(t) {
  const s = await open(t);
  await s.panel.toggle();
  await s.panel.shows(['Home', 'Downloads']);
  await s.panel.crumb('Home').click();
  await s.panel.shows(['Home'], async () => (await s.panel.names()).includes('Up'));
  await s.panel.row('Up').click();
  await s.panel.shows(['Home', 'Up'], async () => (await s.panel.names()).includes('a.txt'));
  return s;
}

describe('uploads', () => {
  test('files and folders picked or dropped are stored byte for byte; a taken name shows the saved one', async (t) => {
    const { page, panel } = await openUp(t);

    const picked = { 'one.bin': randomBytes(300000), 'a.txt': Buffer.from('a newer a') };
    await page.setInputFiles('#files-input', Object.entries(picked).map(([name, buffer]) => ({ name, mimeType: 'application/octet-stream', buffer })));
    await panel.uploaded('one.bin', 'Uploaded to Up', 'done');
    await panel.uploaded('a (1).txt', 'Uploaded to Up', 'done');
    assertStored('Up', { 'one.bin': picked['one.bin'], 'a (1).txt': picked['a.txt'], 'a.txt': Buffer.from('already here') });
    await kavro.waitForLog(/uploaded \S*\/Up\/one\.bin \(300000 bytes\)/, WAIT);
    // The folder on display is listed again after each upload into it.
    await panel.shows(['Home', 'Up'], async () => (await panel.names()).includes('a (1).txt'));

    const tree = { 'top.txt': randomBytes(1000), 'a/b/deep.bin': randomBytes(200000), 'a/empty.txt': Buffer.alloc(0) };
    await page.setInputFiles('#files-dir-input', pickable('Tree', tree));
    await panel.uploaded('Tree', 'Uploaded to Up', 'done');
    assertStored('Up/Tree', tree);

    const plain = { 'dropped one.txt': Buffer.from('first dropped'), 'dropped two.bin': randomBytes(5000) };
    const shown = await drop(page, { files: plain });
    assert.deepEqual(shown, { overlay: true, text: 'Drop to uploadto Up', after: false });
    await panel.uploaded('dropped one.txt', 'Uploaded to Up', 'done');
    await panel.uploaded('dropped two.bin', 'Uploaded to Up', 'done');
    assertStored('Up', plain);

    const dropped = { Dropped: { 'f1.txt': randomBytes(3000), inner: { 'f2.bin': randomBytes(9000), deeper: { 'f3.txt': Buffer.from('3') } } } };
    await drop(page, { tree: dropped });
    await panel.uploaded('Dropped', 'Uploaded to Up', 'done');
    assertStored('Up/Dropped', { 'f1.txt': dropped.Dropped['f1.txt'], 'inner/f2.bin': dropped.Dropped.inner['f2.bin'], 'inner/deeper/f3.txt': Buffer.from('3') });

    // Finished rows go after a while; the uploaded files stay listed.
    await waitUntil(async () => (await panel.uploads()).length === 0, WAIT, 'the finished rows to go');
    assert.ok((await panel.names()).includes('Tree'));
  });

  test('a folder with one refused file ends with the failure count and stays; failed uploads show why', async (t) => {
    const { page, panel } = await open(t);
    // The upload folder, missing until now, is made by the first upload into it.
    await panel.toggle();
    await panel.shows(['Home', 'Downloads'], async () => (await panel.empty()) !== null);
    const first = Buffer.from('the first upload');
    await page.setInputFiles('#files-input', [{ name: 'first.txt', mimeType: 'text/plain', buffer: first }]);
    await panel.uploaded('first.txt', 'Uploaded to Downloads', 'done');
    assertStored('Downloads', { 'first.txt': first });
    await panel.shows(['Home', 'Downloads'], async () => JSON.stringify(await panel.names()) === '["first.txt"]');
    await panel.crumb('Home').click();
    await panel.shows(['Home'], async () => (await panel.names()).includes('Up'));
    await panel.row('Up').click();
    await panel.shows(['Home', 'Up'], async () => (await panel.names()).includes('a.txt'));

    const mixed = { 'ok1.txt': Buffer.from('ok one'), 'bad\\name.txt': Buffer.from('refused'), 'ok2.txt': Buffer.from('ok two') };
    await page.setInputFiles('#files-dir-input', pickable('Mixed', mixed));
    await panel.uploaded('Mixed', '1 of 3 files failed', 'err');
    assertStored('Up/Mixed', { 'ok1.txt': mixed['ok1.txt'], 'ok2.txt': mixed['ok2.txt'] });

    // Replies the server gives in trouble: its error, a bare status, no answer.
    await page.route((u) => u.pathname === '/files/upload' && u.searchParams.get('name').startsWith('trouble'), (route) => {
      const name = new URL(route.request().url()).searchParams.get('name');
      if (name === 'trouble-413') return route.fulfill({ status: 413, contentType: 'application/json', body: '{"error":"file is too large"}' });
      if (name === 'trouble-502') return route.fulfill({ status: 502, contentType: 'text/html', body: '<h1>Bad gateway</h1>' });
      return route.abort('connectionreset');
    });
    await page.setInputFiles('#files-input', ['trouble-413', 'trouble-502', 'trouble-lost'].map((name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(name) })));
    await panel.uploaded('trouble-413', 'file is too large', 'err');
    await panel.uploaded('trouble-502', 'Failed (502)', 'err');
    await panel.uploaded('trouble-lost', 'Connection lost', 'err');
    // Failed rows stay past the time finished ones go.
    await page.waitForTimeout(6500);
    assert.deepEqual((await panel.uploads()).map((r) => [r.name, r.text]), [
      ['trouble-lost', 'Connection lost'],
      ['trouble-502', 'Failed (502)'],
      ['trouble-413', 'file is too large'],
      ['Mixed', '1 of 3 files failed'],
    ]);
  });
});

// ---- what the hello offers ------------------------------------------------------

describe('what the hello offers', () => {
  test('the panel follows each hello: buttons and footer by permission, closed when nothing is allowed; without uploads a drop does nothing', async (t) => {
    const files = (upload, download, dir = 'In') => ({ upload, download, dir });
    const s = await openViewer(browser, t, { hello: helloOf(640, 480, { files: files(true, true) }), query: '?token=se%26cret' });
    await s.streaming();
    const { page } = s;
    const panel = panelOf(page);
    const requests = [];
    page.on('request', (r) => requests.push([r.method(), new URL(r.url()).pathname + new URL(r.url()).search]));
    await panel.toggle();
    // The fake server has no file routes: the listing fails without an answer of its own.
    await panel.shows(['Home', 'In'], async () => (await panel.empty()) !== null);
    assert.deepEqual(await panel.empty(), ['Can’t open this folder', 'The computer did not respond. Try again in a moment.']);
    assert.deepEqual(requests[0], ['GET', '/files/list?path=In&token=se%26cret']);
    assert.equal(await isShown(page, '#files-upload'), true);
    assert.equal(await isShown(page, '#files-upload-dir'), true);

    // Downloads only: no upload buttons, the footer says so, the folder is kept.
    await s.hello(helloOf(640, 480, { files: files(false, true, 'Elsewhere') }));
    await waitUntil(async () => !(await isShown(page, '#files-upload')), WAIT, 'the upload button to hide');
    assert.equal(await isShown(page, '#files-upload-dir'), false);
    assert.equal(await page.textContent('#files-foot'), 'Click a file to download it; folders download as zips.');
    assert.equal(await page.$eval('#files', (e) => e.hidden), false);
    await page.click('#files-refresh');
    await waitUntil(() => requests.filter(([, u]) => u.startsWith('/files/list?path=In&')).length >= 2, WAIT, 'a listing of In');
    assert.ok(!requests.some(([, u]) => u.includes('Elsewhere')), JSON.stringify(requests));
    // A drag of files shows no overlay, and its drop sends nothing.
    const shown = await drop(page, { files: { 'x.txt': Buffer.from('x') } });
    assert.deepEqual([shown.overlay, shown.after], [false, false]);
    await page.waitForTimeout(SETTLE);
    assert.deepEqual(requests.filter(([m]) => m === 'PUT'), []);
    assert.deepEqual(await panel.uploads(), []);

    // Neither direction, or no files object at all: no button, no panel.
    for (const hello of [helloOf(640, 480, { files: files(false, false) }), helloOf(640, 480)]) {
      if (await page.$eval('#files', (e) => e.hidden)) await panel.toggle();
      assert.equal(await page.$eval('#files', (e) => e.hidden), false);
      await s.hello(hello);
      await waitUntil(async () => !(await isShown(page, '#files-btn')), WAIT, 'files-btn to hide');
      assert.equal(await page.$eval('#files', (e) => e.hidden), true);
      await s.hello(helloOf(640, 480, { files: files(true, false) }));
      await waitUntil(() => isShown(page, '#files-btn'), WAIT, 'files-btn to show');
      assert.equal(await page.textContent('#files-foot'), 'Drop files or folders anywhere on the screen to upload them here.');
    }
  });
});
