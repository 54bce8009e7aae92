// What this program changes on the X server that outlives it, and how it is
// put back: display modes (RandR changes persist), the repeat of keys a viewer
// holds, and the spare keycodes lent to typed text. The normal exit puts them
// back through the platform calls; a fatal error through a step the X backend
// registers with the process (process::add_fatal_step) as soon as it first
// changes something, on a fresh connection of its own, since the thread that
// failed may hold any other.
#pragma once

// Xlib's own spelling, so this header need not pull in Xlib's macros.
typedef struct _XDisplay Display;

namespace qorl::platform::x11 {

// Restores every display changed by set_mode_app_only to its mode from before
// the first change. False when one of them could not be restored (the reason
// is logged). Safe to call when nothing was changed or no X server is left.
bool restore_modes();

// Notes, where the fatal path reads it, that a change was made to a key (or
// undone): its repeat switched off, or a spare keycode given a character of
// ours.
enum class KeyChange { RepeatOff, Spare };
void note_key_change(KeyChange change, unsigned keycode, bool made);

// Requests on `dpy` (not flushed): the server's repeat of one key on or off;
// a keycode's symbols emptied.
void set_key_repeat(Display* dpy, unsigned keycode, bool on);
void empty_keycode(Display* dpy, unsigned keycode);

// Everything noted above put back, on a connection of its own opened from
// DISPLAY: key repeat on again, spares emptied, the saved display modes set
// again. Best effort and silent; what it cannot do stays as it is. The fatal
// step.
void undo_after_crash();

}  // namespace qorl::platform::x11
