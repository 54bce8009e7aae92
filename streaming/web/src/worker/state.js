// The worker's settings and shared state, and the helpers every part uses to
// talk to the page (post, log) and to the server (send).

const RECONNECT_MS = 1000;
const KEYFRAME_GAP_MS = 500;
// After repeated decoder failures the keyframe requests space out, so a
// stream this browser cannot decode does not keep the server re-encoding.
const KEYFRAME_GAP_MAX_MS = 8000;
// A frame whose pictures have not all arrived by then is given up: it is
// acknowledged so the server's flow control keeps moving for every viewer.
const GIVE_UP_MS = 1000;
// How often the oldest frame is looked at for that.
const STALE_CHECK_MS = 250;
const DEFAULT_CODEC = 'avc1.640034';

const params = new URLSearchParams(self.location.search);
const noDraw = params.has('nodraw');

let url = null;
let socket = null;
let canvas = null;
let ctx = null;
let presentToMain = false;
let videoOn = true;
let audioOn = false;
let layout = [[0, 0]];

// Stripe index → {decoder, codec, waitingForKey, ts, frameOf: Map(ts → frame), blocked, queue, lastPicture}
let stripes = new Map();
// Frame number → {needed, parts: [{index, top, picture}], arrived}
let assemblies = new Map();
let composeQueue = [];
// The newest frame number seen, and the newest one finished (composed, given
// up or abandoned).
let lastSeen = null;
let lastDone = null;

// Never yet: the worker's clock starts near 0, so a start of 0 would drop
// every request of its first half second.
let lastKeyframeRequest = -Infinity;
let keyframeGap = KEYFRAME_GAP_MS;
// When the oldest frame was last looked at for giving up.
let lastStaleCheck = -Infinity;
// Codec string → true/false once VideoDecoder.isConfigSupported answered.
const codecSupport = new Map();
// The last keyframe was in a codec this browser cannot decode: asking the
// server for more keyframes would not help.
let undecodable = false;

let audioPort = null;
let audioDecoder = null;
let audioTs = 0;

const stats = { frames: 0, bytes: 0, decodeMs: 0, pipeMs: 0, since: performance.now(), dropped: 0 };

function post(msg, transfer) {
  self.postMessage(msg, transfer || []);
}

function log(text) {
  post({ t: 'log', s: text });
}

function send(data) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(data);
}
