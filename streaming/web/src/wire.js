// The wire's tables, written once and joined into both client.js and worker.js:
// the binary message kinds (first byte) and the text commands.

const KIND = { Video: 1, Audio: 2, Cursor: 3, ClipImage: 4, ClipImageUp: 17, MicOpus: 18, MicPcm: 19 };
const CMD = {
  ack: (n) => 'a,' + n,
  move: (x, y) => 'm,' + x + ',' + y,
  button: (b, down) => 'b,' + b + ',' + (down ? 1 : 0),
  scroll: (dx, dy) => 'sp,' + dx.toFixed(1) + ',' + dy.toFixed(1),
  key: (sym, down) => 'k,' + sym + ',' + (down ? 1 : 0),
  releaseAll: () => 'r',
  clipboard: (text) => 'c,' + text,
  video: (on) => 'v,' + (on ? 1 : 0),
  audio: (on) => 'au,' + (on ? 1 : 0),
  mic: (on) => 'mi,' + (on ? 1 : 0),
  resize: (w, h) => 'sz,' + w + ',' + h,
  display: (id) => 'ds,' + id,
  keyframe: () => 'kf',
  pong: (s) => 'po,' + s,
};
