// H.264 for the browser tests, made at test time by Debian's x264 from
// solid-colour pictures (no binary fixtures), and the server's video
// message framing around it.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Named colours a test may ask for, in sRGB.
export const colours = {
  black: [0, 0, 0], white: [255, 255, 255], red: [255, 0, 0], green: [0, 255, 0],
  blue: [0, 0, 255], yellow: [255, 255, 0], cyan: [0, 255, 255], magenta: [255, 0, 255],
  grey: [128, 128, 128], gray: [128, 128, 128],
};

// BT.601, limited range: the matrix the server's stream is tagged with.
export function rgbToYuv(r, g, b) {
  const [R, G, B] = [r / 255, g / 255, b / 255];
  const clamp = (v) => Math.max(0, Math.min(255, Math.round(v)));
  return [
    clamp(16 + 65.481 * R + 128.553 * G + 24.966 * B),
    clamp(128 - 37.797 * R - 74.203 * G + 112.0 * B),
    clamp(128 + 112.0 * R - 93.786 * G - 18.214 * B),
  ];
}

// A frame spec is [y,u,v], a colour name, or '#rrggbb'.
function frameYuv(spec) {
  if (Array.isArray(spec) && spec.length === 3) return spec;
  if (typeof spec === 'string') {
    if (colours[spec]) return rgbToYuv(...colours[spec]);
    const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(spec);
    if (m) return rgbToYuv(parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16));
  }
  throw new Error(`not a frame colour: ${JSON.stringify(spec)} (use [y,u,v], a name or '#rrggbb')`);
}

// NAL units of an Annex B buffer: {type, start} where start is the offset of
// the start code.
export function nalUnits(buf) {
  const out = [];
  for (let i = 0; i + 3 <= buf.length; i++) {
    if (buf[i] === 0 && buf[i + 1] === 0 && buf[i + 2] === 1) {
      const start = i > 0 && buf[i - 1] === 0 ? i - 1 : i;
      if (i + 3 < buf.length) out.push({ type: buf[i + 3] & 0x1f, start });
      i += 2;
    }
  }
  return out;
}

// Cuts an Annex B stream into access units at each access unit delimiter.
function splitAccessUnits(stream) {
  const nals = nalUnits(stream);
  const starts = nals.filter((n) => n.type === 9).map((n) => n.start);
  if (starts.length === 0 || starts[0] !== 0) throw new Error('stream does not start with an access unit delimiter');
  return starts.map((s, i) => {
    const data = stream.subarray(s, i + 1 < starts.length ? starts[i + 1] : stream.length);
    return { key: nalUnits(data).some((n) => n.type === 5), data: Buffer.from(data) };
  });
}

// Annex B access units of solid-colour frames. keyint: an IDR every N
// frames (default: only the first); keyFrames: indices that must be IDR.
export async function makeAccessUnits({ width, height, frames, keyint, keyFrames } = {}) {
  if (!(width > 0 && height > 0 && width % 2 === 0 && height % 2 === 0)) {
    throw new Error(`frame size must be even and positive, not ${width}x${height}`);
  }
  if (!Array.isArray(frames) || frames.length === 0) throw new Error('frames must be a non-empty array');

  // Raw I420: a Y plane then quarter-size U and V planes, per frame.
  const ySize = width * height;
  const cSize = ySize / 4;
  const raw = Buffer.alloc(frames.length * (ySize + 2 * cSize));
  frames.forEach((spec, i) => {
    const [y, u, v] = frameYuv(spec);
    const at = i * (ySize + 2 * cSize);
    raw.fill(y, at, at + ySize);
    raw.fill(u, at + ySize, at + ySize + cSize);
    raw.fill(v, at + ySize + cSize, at + ySize + 2 * cSize);
  });

  const args = ['--quiet', '--demuxer', 'raw', '--input-csp', 'i420', '--input-res', `${width}x${height}`,
    '--fps', '30', '--preset', 'ultrafast', '--tune', 'zerolatency', '--threads', '1',
    // No scene cuts: key frames only where the test puts them. (The raw
    // muxer repeats SPS and PPS at every IDR, as the server does.)
    '--no-scenecut', '--aud',
    // The server's colour tags, so the browser converts the same way.
    '--range', 'tv', '--colorprim', 'bt709', '--transfer', 'iec61966-2-1', '--colormatrix', 'smpte170m'];
  let dir;
  if (keyFrames) {
    // The qpfile forces IDRs; the key interval must not add others.
    dir = mkdtempSync(join(tmpdir(), 'kavro-h264-'));
    const qpfile = join(dir, 'qp.txt');
    writeFileSync(qpfile, keyFrames.map((n) => `${n} I -1\n`).join(''));
    args.push('--qpfile', qpfile, '--keyint', 'infinite');
  } else {
    const n = keyint ?? frames.length;
    args.push('--keyint', String(n), '--min-keyint', String(n));
  }
  args.push('--muxer', 'raw', '-o', '-', '-');

  try {
    const stream = await new Promise((resolve, reject) => {
      const child = spawn('x264', args, { stdio: ['pipe', 'pipe', 'pipe'] });
      const out = [];
      let err = '';
      child.stdout.on('data', (d) => out.push(d));
      child.stderr.on('data', (d) => { err += d; });
      child.on('error', (e) => reject(new Error(`cannot run x264: ${e.message}`)));
      child.on('close', (code) => (code === 0 ? resolve(Buffer.concat(out)) : reject(new Error(`x264 failed (${code}): ${err}`))));
      child.stdin.on('error', () => { /* the exit code reports it */ });
      child.stdin.end(raw);
    });
    const aus = splitAccessUnits(stream);
    if (aus.length !== frames.length) throw new Error(`x264 gave ${aus.length} access units for ${frames.length} frames`);
    return aus;
  } finally {
    if (dir) rmSync(dir, { recursive: true, force: true });
  }
}

// The server's 16-byte video header followed by the access unit.
// cts is in 100 µs units, as on the wire.
export function videoMessage({ key, refine = false, seq, cts = 0, stripe = 0, stripes = 1, parts = 1, top = 0, au }) {
  const h = Buffer.alloc(16);
  h[0] = 1; // kind: video
  h[1] = (key ? 1 : 0) | (refine ? 2 : 0);
  h.writeUInt32BE(seq >>> 0, 2);
  h.writeUInt32BE(cts >>> 0, 6);
  h[10] = stripe;
  h[11] = stripes;
  h[12] = parts;
  h[13] = 0;
  h.writeUInt16BE(top, 14);
  return Buffer.concat([h, au ?? Buffer.alloc(0)]);
}

export function parseVideoHeader(buf) {
  const b = Buffer.isBuffer(buf) ? buf : Buffer.from(buf);
  if (b.length < 16) throw new Error(`video message too short: ${b.length} bytes`);
  return {
    kind: b[0],
    key: (b[1] & 1) !== 0,
    refine: (b[1] & 2) !== 0,
    seq: b.readUInt32BE(2),
    cts: b.readUInt32BE(6),
    stripe: b[10],
    stripes: b[11],
    parts: b[12],
    top: b.readUInt16BE(14),
    au: b.subarray(16),
  };
}
