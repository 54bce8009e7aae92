// The worker that will own the WebSocket and decode the media. This build
// carries a stand-in that answers nothing.
'use strict';

self.onmessage = () => {};
