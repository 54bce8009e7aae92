// The first part of client.js: the script's header and strict mode, and the
// opening of the function every page part runs inside (page/end.js closes it).

// The viewer page's main script: it starts the worker that owns the socket,
// routes what the worker reports, filters what the page may send, lays the
// desktop out in the window, presents the decoded stripes and runs the
// toolbar.
'use strict';

(() => {
