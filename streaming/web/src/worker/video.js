// Video: a decoder per stripe, each frame assembled from its stripes' pictures,
// then shown and acknowledged; keyframe requests after failures.

// ---- video ------------------------------------------------------------------

// Closes every decoder and every held picture: every stripe then waits for a
// keyframe again, and nothing of the old stream reaches the new one.
// With `renumbered` the next frames may start again from 1 (a new socket or
// a rebuilt pipeline); otherwise the frames seen so far are abandoned, so a
// late part of one of them never opens a new assembly.
function resetDecoders(renumbered) {
  lastDone = renumbered ? null : lastSeen;
  if (renumbered) lastSeen = null;
  for (const rec of stripes.values()) {
    if (rec.decoder && rec.decoder.state !== 'closed') {
      try {
        rec.decoder.close();
      } catch {
        // already closed by an error
      }
    }
  }
  stripes = new Map();
  for (const a of assemblies.values()) for (const p of a.parts) p.picture.close();
  assemblies = new Map();
  composeQueue = [];
}

function stripeRecord(index) {
  let rec = stripes.get(index);
  if (!rec) {
    rec = { decoder: null, codec: null, waitingForKey: true, ts: 0, frameOf: new Map(), blocked: false, queue: [], lastPicture: 0 };
    stripes.set(index, rec);
  }
  return rec;
}

function topOf(index) {
  const s = layout[index];
  return s ? Number(s[0]) || 0 : 0;
}

function onVideo(buf) {
  if (buf.byteLength < 16) return;
  const view = new DataView(buf);
  const msg = {
    key: (view.getUint8(1) & 1) !== 0,
    frame: view.getUint32(2),
    index: view.getUint8(10),
    payload: new Uint8Array(buf, 16),
  };
  const parts = view.getUint8(12);
  stats.bytes += buf.byteLength;

  if (lastSeen === null || after(msg.frame, lastSeen)) lastSeen = msg.frame;
  // A part of a frame already composed, given up or abandoned still goes to
  // its decoder (later pictures refer to it) but opens no assembly.
  const late = lastDone !== null && !after(msg.frame, lastDone);
  if (!late && !assemblies.has(msg.frame)) {
    assemblies.set(msg.frame, { needed: parts, parts: [], arrived: performance.now() });
    composeQueue.push(msg.frame);
    stats.pipeMs += view.getUint32(6) / 10;
  }
  const rec = stripeRecord(msg.index);
  // While this stripe waits for the answer about a new codec, its messages
  // queue up in order behind the keyframe that asked.
  if (rec.blocked) rec.queue.push(msg);
  else feedStripe(rec, msg);
}

// A part that will never be decoded still lets its frame complete.
function dropPart(frame) {
  const a = assemblies.get(frame);
  if (a) a.needed -= 1;
}

function feedStripe(rec, msg) {
  if (rec.waitingForKey && !msg.key) {
    dropPart(msg.frame);
    stats.dropped += 1;
    if (!undecodable) requestKeyframe();
    compose();
    return;
  }
  if (msg.key) {
    const codec = codecOf(msg.payload);
    if (!rec.decoder || rec.decoder.state === 'closed' || rec.codec !== codec) {
      const supported = codecSupport.get(codec);
      if (supported === undefined) {
        rec.queue.push(msg);
        checkCodec(rec, msg.index, codec);
        return;
      }
      if (!supported) {
        // Nothing to ask the server for: its keyframes would not help. The
        // page says so again after every hello that hid its status line.
        undecodable = true;
        post({ t: 'unsupported', codec });
        // The stream has moved on from what this stripe's decoder knows.
        if (rec.decoder && rec.decoder.state !== 'closed') rec.decoder.close();
        rec.decoder = null;
        rec.codec = null;
        rec.waitingForKey = true;
        dropPart(msg.frame);
        compose();
        return;
      }
      if (!configure(rec, msg.index, codec)) {
        dropPart(msg.frame);
        compose();
        return;
      }
    }
    rec.waitingForKey = false;
    undecodable = false;
  }
  decode(rec, msg);
}

function checkCodec(rec, index, codec) {
  rec.blocked = true;
  const answer = (ok) => {
    codecSupport.set(codec, ok);
    if (stripes.get(index) !== rec) return; // reset meanwhile: its messages are gone
    rec.blocked = false;
    const queued = rec.queue;
    rec.queue = [];
    for (const m of queued) {
      // A reset on the way (a decode that threw) drops the rest with it.
      if (stripes.get(index) !== rec) break;
      // Every part goes to its decoder, even one whose frame was given up
      // meanwhile: later pictures refer to it.
      if (rec.blocked) rec.queue.push(m);
      else feedStripe(rec, m);
    }
    compose();
  };
  let check;
  try {
    check = VideoDecoder.isConfigSupported(decoderConfig(codec));
  } catch (e) {
    log('codec check failed ' + e);
    answer(false);
    return;
  }
  check.then((r) => answer(!!(r && r.supported)), (e) => {
    log('codec check failed ' + e);
    answer(false);
  });
}

function decoderConfig(codec) {
  return { codec, optimizeForLatency: true, hardwareAcceleration: 'no-preference' };
}

function configure(rec, index, codec) {
  if (rec.decoder && rec.decoder.state !== 'closed') rec.decoder.close();
  rec.decoder = null;
  rec.codec = codec;
  rec.frameOf.clear();
  try {
    const decoder = new VideoDecoder({
      output: (picture) => onPicture(rec, index, picture),
      error: (e) => onDecoderError(rec, index, e),
    });
    decoder.configure(decoderConfig(codec));
    rec.decoder = decoder;
    return true;
  } catch (e) {
    log('configure failed ' + e);
    return false;
  }
}

function decode(rec, msg) {
  rec.ts += 1;
  rec.frameOf.set(rec.ts, msg.frame);
  try {
    rec.decoder.decode(new EncodedVideoChunk({ type: msg.key ? 'key' : 'delta', timestamp: rec.ts, data: msg.payload }));
  } catch (e) {
    log('decode threw ' + e);
    failed();
  }
}

function onPicture(rec, index, picture) {
  const frame = rec.frameOf.get(picture.timestamp);
  rec.frameOf.delete(picture.timestamp);
  if (frame === undefined || stripes.get(index) !== rec) {
    picture.close();
    return;
  }
  rec.lastPicture = performance.now();
  keyframeGap = KEYFRAME_GAP_MS;
  const part = { index, top: topOf(index), picture };
  const a = assemblies.get(frame);
  if (a) {
    a.parts.push(part);
    compose();
    return;
  }
  // The frame was given up (and acknowledged) before this picture came. A
  // decoder gives its pictures back in order, so this one is still the
  // newest of its stripe: drop it and the stripe would show an older
  // picture until the desktop next changes there.
  show(frame, [part]);
}

function onDecoderError(rec, index, e) {
  if (stripes.get(index) !== rec) return; // a decoder closed by a reset
  log('stripe ' + index + ' decoder error: ' + (e && e.message));
  failed();
}

// Each keyframe asked for after a failure doubles the wait before the next.
function failed() {
  resetDecoders();
  if (requestKeyframe()) keyframeGap = Math.min(keyframeGap * 2, KEYFRAME_GAP_MAX_MS);
}

function requestKeyframe() {
  const now = performance.now();
  if (now - lastKeyframeRequest <= keyframeGap) return false;
  lastKeyframeRequest = now;
  send(CMD.keyframe());
  return true;
}

// "avc1." + profile, constraint flags and level of the first SPS.
function codecOf(au) {
  const hex = (b) => b.toString(16).padStart(2, '0');
  for (let i = 0; i + 6 < au.length; i++) {
    if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1) {
      if ((au[i + 3] & 0x1f) === 7) return 'avc1.' + hex(au[i + 4]) + hex(au[i + 5]) + hex(au[i + 6]);
      i += 2;
    }
  }
  return DEFAULT_CODEC;
}

// Frames leave strictly in arrival order; each is acknowledged once shown.
function compose() {
  while (composeQueue.length) {
    const frame = composeQueue[0];
    const a = assemblies.get(frame);
    if (a && a.parts.length < a.needed) return;
    composeQueue.shift();
    finish(frame, a);
  }
}

// Frame numbers are 32-bit and wrap: a is after b when it is less than half
// the number space ahead.
function after(a, b) {
  return ((a - b) | 0) > 0;
}

function finish(frame, a) {
  assemblies.delete(frame);
  if (lastDone === null || after(frame, lastDone)) lastDone = frame;
  if (a) {
    if (a.parts.length) show(frame, a.parts);
    stats.decodeMs += performance.now() - a.arrived;
  }
  send(CMD.ack(frame));
  stats.frames += 1;
}

// Draws frame `frame`'s pictures, or hands them to the page; a failure is
// logged, never thrown.
function show(frame, parts) {
  try {
    if (presentToMain) {
      post({ t: 'frames', parts }, parts.map((p) => p.picture));
      return;
    }
    for (const p of parts) {
      try {
        if (ctx && !noDraw) ctx.drawImage(p.picture, 0, p.top);
      } finally {
        p.picture.close();
      }
    }
  } catch (e) {
    log('drawing frame ' + frame + ' failed: ' + e);
  }
}

// Since when the frame has waited on stripes that give nothing back: its
// arrival, or the last picture of a stripe it still lacks, when later. A
// decoder that is slow (a loaded machine, a large keyframe) but still
// giving pictures back is waited for; it paces the server through the
// acknowledgements. One that has gone quiet, or a part that never came, is
// not.
function quietSince(a) {
  let since = a.arrived;
  const decoded = new Set(a.parts.map((p) => p.index));
  for (const [index, rec] of stripes) {
    if (!decoded.has(index) && rec.lastPicture > since) since = rec.lastPicture;
  }
  return since;
}

// The oldest frame has waited too long for a picture its decoder may never
// give back: show what arrived, acknowledge it and ask for a fresh start.
function giveUpStale() {
  const now = performance.now();
  const heldUp = now - lastStaleCheck > 2 * STALE_CHECK_MS;
  lastStaleCheck = now;
  // A check that comes late means this worker could not run (a loaded
  // machine): the pictures that came meanwhile may still wait in its queue.
  if (heldUp) return;
  const frame = composeQueue[0];
  if (frame === undefined) return;
  const a = assemblies.get(frame);
  if (!a || now - quietSince(a) < GIVE_UP_MS) return;
  composeQueue.shift();
  stats.dropped += Math.max(0, a.needed - a.parts.length);
  log('frame ' + frame + ' given up: ' + a.parts.length + ' of ' + a.needed + ' parts decoded');
  finish(frame, a);
  requestKeyframe();
  compose();
}
