// Key events read as an X client reads them: the locale's built-in input
// method and Xutf8LookupString, following keyboard-mapping changes. Shared by
// the tests' key window and the probe program of the browser tests.
#pragma once

#include <string>

// Xlib stays out of this header: its macros clash with other headers.
struct _XDisplay;
struct _XIM;
struct _XIC;
union _XEvent;

namespace testsupport {

struct KeyText {
  _XIM* im = nullptr;
  _XIC* ic = nullptr;
};

// UTF-8 text and the input method that needs no server of its own; before
// the display is opened.
void use_utf8_locale();
// An input context for `window`, already past Xlib's first key lookup (only
// after it does Xlib ask for keyboard-mapping notices); ic is null on failure.
KeyText open_key_text(_XDisplay* dpy, unsigned long window);
void close_key_text(KeyText& text);
// What a key press types, in UTF-8; empty for anything else.
std::string typed_by(const KeyText& text, _XEvent& event);
// For a MappingNotify: refreshes Xlib's keymap, as a client must or it reads
// keys by a stale one. True when `event` was one.
bool follow_mapping(_XEvent& event);

}  // namespace testsupport
