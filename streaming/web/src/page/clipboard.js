// The desktop's clipboard towards the browser's: text and PNG images written
// when the browser allows it, without echoing back what was pasted here.

  // ---- clipboard --------------------------------------------------------------

  function makeClipboard(ctx) {
    let known = null; // the last clipboard text either side had
    let pending = null; // {text} or {png: Blob}: the next write to the browser

    // Browsers allow clipboard writes only around user activity: this runs
    // on every change, on focus and on every user gesture, and what fails
    // stays pending for the next try.
    async function flush() {
      const item = pending;
      if (!item || !navigator.clipboard) return;
      if (ctx.inIframe && !document.hasFocus()) return;
      try {
        if (item.png === undefined) {
          await navigator.clipboard.writeText(item.text);
        } else {
          if (typeof ClipboardItem === 'undefined') return;
          await navigator.clipboard.write([new ClipboardItem({ 'image/png': item.png })]);
        }
        if (pending === item) pending = null;
      } catch {
        // Not allowed now: kept for the next gesture or focus.
      }
    }

    window.addEventListener('focus', flush);

    return {
      flush,
      remoteText(text) {
        if (typeof text !== 'string' || text === known) return;
        known = text;
        pending = { text };
        flush();
      },
      remoteImage(buf) {
        pending = { png: new Blob([new Uint8Array(buf, 1)], { type: 'image/png' }) };
        flush();
      },
      // Text pasted into the page: the same text coming back from the
      // desktop is not written again.
      pasted(text) {
        known = text;
      },
    };
  }
