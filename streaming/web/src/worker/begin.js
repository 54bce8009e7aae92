// The first part of worker.js: the script's header and strict mode.

// The viewer's worker: it alone owns the WebSocket. It answers pings, decodes
// the H.264 stripes with WebCodecs, composes each frame once every stripe of
// it is decoded, draws it (or hands the pictures to the page), acknowledges
// every frame, and decodes the Opus audio for the playback worklet.
'use strict';
