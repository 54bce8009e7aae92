// The figures reported to the page once a second: frame and bit rates, delays.

// ---- statistics -------------------------------------------------------------

function report() {
  const now = performance.now();
  const t = (now - stats.since) / 1000;
  const first = stripes.get(0);
  post({
    t: 'stats',
    fps: t > 0 ? stats.frames / t : 0,
    kbps: t > 0 ? (stats.bytes * 8) / 1000 / t : 0,
    decodeMs: stats.frames ? stats.decodeMs / stats.frames : 0,
    pipeMs: stats.frames ? stats.pipeMs / stats.frames : 0,
    codec: first && first.codec ? first.codec : null,
    stripes: layout.length,
    dropped: stats.dropped,
    queue: composeQueue.length,
  });
  stats.frames = 0;
  stats.bytes = 0;
  stats.decodeMs = 0;
  stats.pipeMs = 0;
  stats.since = now;
}
