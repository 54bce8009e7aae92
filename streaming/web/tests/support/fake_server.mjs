// A stand-in for kavro's server that serves the real client files and lets a
// test script the WebSocket: what the page is sent, and what it sent back.
// Loopback only, on a port the system picks.

import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import { buildDir } from './harness.mjs';

// The client files are read on every request, so a test sees the files as
// they are: the page and the worklets from this folder, client.js and
// worker.js as the build joins them from their parts (the files it embeds).
const webDir = fileURLToPath(new URL('../../', import.meta.url));
const joinedDir = join(buildDir, 'streaming', 'web') + '/';
const scripts = new Map([
  ['/client.js', joinedDir],
  ['/worker.js', joinedDir],
  ['/audio.js', webDir],
  ['/mic.js', webDir],
]);

function matcher(predicate) {
  if (typeof predicate === 'function') return predicate;
  if (predicate instanceof RegExp) return (text) => predicate.test(text);
  return (text) => text === predicate;
}

export async function startFakeServer({ title = 'Fake', hello } = {}) {
  const connections = [];
  const commandListeners = new Set();
  const waiters = new Set();
  const changed = () => { for (const w of [...waiters]) w(); };

  // Resolves with the first truthy value of check(); re-checked on every event.
  const waitFor = (check, ms, what) => new Promise((resolve, reject) => {
    const run = () => {
      const v = check();
      if (v !== undefined && v !== false && v !== null) { finish(); resolve(v); }
    };
    const finish = () => { clearTimeout(timer); waiters.delete(run); };
    const timer = setTimeout(() => { finish(); reject(new Error('timed out waiting for ' + what)); }, ms);
    waiters.add(run);
    run();
  });

  const http = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const send = (status, type, body) => {
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(body);
    };
    try {
      if (path === '/' || path === '/index.html') {
        const html = (await readFile(webDir + 'index.html', 'utf8')).replaceAll('{{title}}', title);
        send(200, 'text/html; charset=utf-8', html);
      } else if (scripts.has(path)) {
        send(200, 'text/javascript; charset=utf-8', await readFile(scripts.get(path) + path.slice(1)));
      } else if (path === '/favicon.ico') {
        res.writeHead(204).end();
      } else {
        send(404, 'text/plain', 'not found');
      }
    } catch (err) {
      // A client file that is missing (from the tree, or not yet built) is a
      // 404, as on the real server.
      send(err.code === 'ENOENT' ? 404 : 500, 'text/plain', err.message);
    }
  });

  // 64 MiB: the page may send large clipboard contents.
  const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });
  http.on('upgrade', (req, socket, head) => {
    if (new URL(req.url, 'http://x').pathname !== '/ws') {
      socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => accept(ws, req));
  });

  function accept(ws, req) {
    const conn = {
      url: req.url, // with the query the page connected with, e.g. its token
      commands: [],
      binaries: [],
      closed: false,
      ws,
      sendJson: (obj) => ws.send(JSON.stringify(obj)),
      sendText: (text) => ws.send(text),
      sendBinary: (buf) => ws.send(buf, { binary: true }),
      close: (code, reason) => ws.close(code, reason),
    };
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        conn.binaries.push(Buffer.from(data));
      } else {
        const text = data.toString('utf8');
        conn.commands.push(text);
        for (const fn of [...commandListeners]) fn(conn, text);
      }
      changed();
    });
    ws.on('close', () => { conn.closed = true; changed(); });
    ws.on('error', () => { /* a close follows */ });
    connections.push(conn);
    if (hello) conn.sendJson(typeof hello === 'function' ? hello(conn) : hello);
    changed();
  }

  // A client that reuses an idle connection just as the server lets it go
  // gets a reset; the tests' pauses on a busy machine can come near Node's
  // 5 s, so idle connections are kept a minute.
  http.keepAliveTimeout = 60000;

  await new Promise((resolve, reject) => {
    http.once('error', reject);
    http.listen(0, '127.0.0.1', resolve);
  });
  const port = http.address().port;

  return {
    url: `http://127.0.0.1:${port}/`,
    port,
    connections,
    // The n-th connection (1-based), once it is there.
    waitForConnection: (n = 1, ms = 5000) =>
      waitFor(() => connections[n - 1], ms, `WebSocket connection #${n}`),
    // The first command of conn (or of any connection when conn is null) at or
    // after index `from` that matches: a string, a RegExp or a function.
    waitForCommand: (conn, predicate, ms = 5000, { from = 0 } = {}) => {
      const match = matcher(predicate);
      return waitFor(() => {
        for (const c of conn ? [conn] : connections) {
          const found = c.commands.slice(from).find((t) => match(t));
          if (found !== undefined) return found;
        }
        return undefined;
      }, ms, `command ${predicate}`);
    },
    onCommand: (fn) => { commandListeners.add(fn); return () => commandListeners.delete(fn); },
    async stop() {
      for (const c of connections) c.ws.terminate();
      await new Promise((resolve) => wss.close(resolve));
      http.closeAllConnections();
      await new Promise((resolve) => http.close(resolve));
    },
  };
}
