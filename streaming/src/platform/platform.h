// The operating-system services the desktop layer stands on. Only the
// portable desktop code (mac::*) calls these; every time-out, text, table and
// rule lives there, and these functions only report facts or carry out one
// request. Implemented by platform/x11 (the desktop) and platform/fake (tests).
//
// The main-thread queue lives in platform/main_queue.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorl::platform {

// ---- displays and modes ----

using DisplayId = uint32_t;

// A rectangle in global points.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

struct Mode {
  uint64_t width = 0, height = 0;  // points
  uint64_t pixel_width = 0;
  double refresh_hz = 0;
  bool usable_for_desktop = true;
  // The implementation's own reference to the mode, released with the last copy.
  std::shared_ptr<const void> handle;
};

// The active displays in the system's order, at most 16.
std::vector<DisplayId> active_displays();
DisplayId main_display();
bool is_main(DisplayId id);
// A zero rectangle when the display is unknown.
Rect display_bounds(DisplayId id);
std::optional<Mode> current_mode(DisplayId id);
// Every mode the display offers, duplicate low-resolution ones included;
// nullopt when the list cannot be read.
std::optional<std::vector<Mode>> all_modes(DisplayId id);

// Where a mode change failed and the system's code for it.
struct ModeSetError {
  enum Stage { Begin, Configure, Complete } stage;
  int32_t code = 0;
  // The system call that failed, where the system makes the stage with other
  // calls than the caller would name; null for the stage's own call.
  const char* call = nullptr;
};
// Switches the display to `mode` for this program. Returns as soon as the
// request is made; the caller waits for the new bounds itself. A change that
// fails part-way is undone: the display keeps the mode and size it had.
std::optional<ModeSetError> set_mode_app_only(DisplayId id, const Mode& mode);
// Puts back every mode this program changed, where such changes outlive it
// (a no-op where they end with the program). False when one could not be
// put back.
bool restore_app_modes();

// ---- permissions ----

bool screen_capture_allowed();
// Shows the system's prompt, if it has one.
void request_screen_capture();
bool accessibility_trusted();
void prompt_accessibility();

// ---- power ----

// Tells the power manager a local user is active, so a sleeping display
// wakes. `assertion_id` is updated in place and passed again next time.
// 0 on success, else the system's code.
int32_t declare_user_activity(const std::string& name, uint32_t& assertion_id);

// ---- capture streams ----

template <class T>
using Result = std::variant<T, std::string>;  // the value or an error text

enum class OutputType : int { Screen = 0, Audio = 1 };

// A video stream of one display: NV12 (bi-planar 4:2:0, BT.601 video range)
// at width x height pixels, at most `fps` frames a second.
struct VideoConfig {
  uint32_t width = 0, height = 0;
  uint32_t fps = 60;
  bool shows_cursor = false;  // the pointer is drawn into the frames
  uint32_t queue_depth = 6;
};

// One delivered picture; a shared_ptr copy keeps it alive. Planes may be read
// only between lock_read_only() and unlock_read_only().
class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  virtual bool lock_read_only() = 0;
  virtual void unlock_read_only() = 0;
  virtual const uint8_t* plane(int index) const = 0;  // 0 luma, 1 interleaved CbCr
  virtual size_t bytes_per_row(int index) const = 0;
};

// Stream pixels.
struct DirtyRect {
  double x = 0, y = 0, w = 0, h = 0;
};

// What the system says about one frame.
struct FrameInfo {
  std::optional<int64_t> status;  // 0 complete; nullopt: absent or unreadable
  // nullopt: no dirty-rectangle entry at all (the whole frame changed);
  // an inner nullopt: an entry that could not be read.
  std::optional<std::vector<std::optional<DirtyRect>>> dirty;
};

// An audio stream of the system's sound: what the computer plays, as the
// stream's samples in the format below.
struct AudioConfig {
  uint32_t sample_rate = 48000;
  uint32_t channels = 2;
  // Leave this program's own sound out. Not every system can: PulseAudio
  // captures everything played on the source's sink, so there this program
  // must play nothing into it (the microphone goes to another sink).
  bool exclude_own_audio = true;
  // What to capture, as the system names it; empty for the system's own
  // choice. On PulseAudio a source (a sink's monitor such as
  // "speakers.monitor"); "" and "output.monitor" both mean the default
  // sink's monitor.
  std::string device;
};

// How an audio sample's bytes are laid out.
struct AudioFormat {
  bool is_float = true;
  uint32_t bits_per_channel = 32;
  uint32_t channels_per_frame = 2;
  bool operator==(const AudioFormat&) const = default;
};

struct Sample {
  OutputType type = OutputType::Screen;
  bool valid = true;
  std::optional<FrameInfo> info;  // nullopt: no attachments
  std::shared_ptr<PixelBuffer> pixels;  // may be null
  // Audio samples only. nullopt format: none or unreadable.
  std::optional<AudioFormat> format;
  // The sound, one buffer for interleaved channels or one per channel;
  // nullopt when the list cannot be had. The bytes are valid only during
  // the handler's call.
  std::optional<std::vector<std::span<const std::byte>>> audio;
};

// Called on the stream's own delivery thread, one sample at a time.
using SampleHandler = std::function<void(const Sample&)>;

// A display as the capture system knows it (opaque).
struct ShareableDisplay;

// Looks the display up among the capturable ones. `done` is called once,
// possibly late and on any thread, or never: the caller keeps its own time
// limit. A display that is not capturable gives the error
// "display {} is not available for capture" with its id.
void get_shareable_display(
    DisplayId id, std::function<void(Result<std::shared_ptr<ShareableDisplay>>)> done);

// A capture stream. Destroying it releases it without waiting: a delivery
// still running keeps the handler alive and ends by itself.
class Stream {
 public:
  virtual ~Stream() = default;
  // `done` gets nullopt once frames will flow, else the error text.
  virtual void start(std::function<void(std::optional<std::string> error)> done) = 0;
  // `done` is called once the delivery has ended (possibly never).
  virtual void stop(std::function<void()> done) = 0;
};

// Prepares a stream of `display` with the given output types; it does not run
// until start(). The handler is owned jointly by the caller and the stream's
// delivery thread, so a frame delivered late is still safe. `on_stopped` is
// called once, on any thread, when the system stops the stream by itself; its
// text says why. An error text here names the output that could not be added.
Result<std::unique_ptr<Stream>> create_stream(std::shared_ptr<ShareableDisplay> display,
                                              const std::string& queue_label,
                                              const VideoConfig& config,
                                              const std::vector<OutputType>& types,
                                              std::shared_ptr<SampleHandler> handler,
                                              std::function<void(std::string)> on_stopped);

// The same for a stream of the system's sound: `types` must be {Audio}, and
// `display` is not needed (it may be null). Its samples come on a thread
// named after `queue_label`, each 10 ms of sound in `config`'s rate and
// channels as one buffer of interleaved 32-bit floats. start()'s `done` gets
// an error text when the sound system cannot be reached in a few seconds or
// the device cannot be recorded; once running, `on_stopped` says why the
// system ended it (the sound server went away, the device vanished), and a
// new stream may be made to try again.
Result<std::unique_ptr<Stream>> create_stream(std::shared_ptr<ShareableDisplay> display,
                                              const std::string& queue_label,
                                              const AudioConfig& config,
                                              const std::vector<OutputType>& types,
                                              std::shared_ptr<SampleHandler> handler,
                                              std::function<void(std::string)> on_stopped);

// Whether the system draws a pointer of its own that a viewer can be shown
// separately (so it need not be drawn into the video).
bool has_system_cursor();

// ---- pointer events ----

// What events are made from; owned by the thread that posts them.
struct EventSource;

// The event source, or, when no events can be posted, the name of the system
// call that failed (the caller reports it as "{} failed"). `px_per_notch` is
// how many pixels of pixel scrolling make one wheel click on systems that
// only have clicks.
Result<std::shared_ptr<EventSource>> create_event_source(double px_per_notch);

enum class MouseEvent : uint32_t {
  LeftDown = 1,
  LeftUp = 2,
  RightDown = 3,
  RightUp = 4,
  Moved = 5,
  LeftDragged = 6,
  RightDragged = 7,
  OtherDown = 25,
  OtherUp = 26,
  OtherDragged = 27,
};

enum class ScrollUnit { Pixel = 0, Line = 1 };

// Each posts one event at global point (x, y) and returns false when the
// event could not be made (nothing posted). `button` is the system's button
// number (0 left, 1 right, 2 middle, 3 back, 4 forward); `click_state` is
// absent for plain moves.
bool post_mouse(EventSource& source, MouseEvent type, double x, double y, uint32_t button,
                uint64_t flags, std::optional<int64_t> click_state);
// Positive vertical = up, positive horizontal = left (the wheel's own sense).
bool post_scroll(EventSource& source, ScrollUnit unit, int32_t vertical, int32_t horizontal,
                 bool continuous);

// ---- keyboard events ----
//
// Keys are named by Mac virtual key codes: the physical key's position on an
// ANSI Mac keyboard (0 is the key labelled A on a US layout, 0x24 Return,
// 0x38 left Shift, 0x7B Left arrow, ...), whatever the layout makes of it.
// Implementations translate them to their own key numbers by position.
//
// Flags are the system's event flags: Shift 0x20000, Control 0x40000, Option
// 0x80000 and Command 0x100000, each with the device bit of its left or right
// key (left/right Shift 0x2/0x4, Control 0x1/0x2000, Option 0x20/0x40,
// Command 0x8/0x10); other bits (such as 0x100, never coalesce) are carried
// where the system has them. A modifier mask without a device bit stands for
// that modifier with no particular key: Option alone selects the layout's
// third level (AltGr on X).
//
// Where modifiers are real keys (X), the modifiers of the latest
// post_flags_changed stay held between events, and each key event holds
// exactly the modifiers of its own flags while it is posted, then the held
// set is put back.

// Each posts one event and returns false when it could not be made (nothing
// posted): an unknown key code, or no connection left. Called on the thread
// that owns `source`.
//
// A key down or up. `autorepeat` marks a down of a key already down, as the
// viewer's own repeat. Modifier keys go through post_flags_changed instead
// (false here).
bool post_key(EventSource& source, uint16_t mac_keycode, bool down, uint64_t flags, bool autorepeat);
// The modifier state changed to `flags` by the modifier key `mac_keycode`
// (0x36 to 0x3F); `flags` is the whole new state.
bool post_flags_changed(EventSource& source, uint16_t mac_keycode, uint64_t flags);
// Types `utf16` as text, whatever the layout has on its keys: a key down and
// up per character, with no modifiers held. False (nothing posted) for an
// empty or malformed string (an unpaired surrogate).
bool post_text(EventSource& source, std::u16string_view utf16);

// The system does not repeat a key while it is held through post_key (the
// viewer sends its own repeats); where that takes a change of the system's
// settings for the key, it lasts only while the key is held.
//
// Puts back what posting keys changed on the system that would outlive this
// program (on X the spare keycodes lent to post_text, and the repeat of keys
// still held); nothing where nothing was changed. For the exit. False when
// it could not all be put back.
bool restore_keyboard();

// ---- keyboard layout ----

// The modifier states a layout is read in: none, Shift, Option, Shift and
// Option (the system's modifier encoding shifted right by 8).
inline constexpr std::array<uint32_t, 4> kKeyStates = {0, 2, 8, 10};
inline constexpr size_t kMacKeyCodes = 128;  // Mac key codes are 0 to 127

// What one key types in one modifier state.
struct KeyTranslation {
  int32_t status = 0;       // 0 when translated; else the key is not on this layout
  uint32_t dead_state = 0;  // not 0: a dead key (it waits to accent the next one)
  uint32_t length = 0;      // UTF-16 units used in `units`; 0: types nothing
  std::array<char16_t, 4> units{};
  bool operator==(const KeyTranslation&) const = default;
};

// The keyboard layout in use, read once: what every key types in every
// state of kKeyStates, so a caller can walk it on any thread.
struct KeyLayout {
  std::string name;    // as the system names it ("English (US)")
  uint32_t group = 0;  // the system's index of the active layout among those loaded
  // The system's modifier bits that select the Option level (on X the
  // modifier ISO_Level3_Shift sets, Mod5 = 0x80); 0 when the layout has none,
  // and then no key translates in the Option states.
  uint32_t option_mask = 0;
  // [state index in kKeyStates][Mac key code]
  std::array<std::array<KeyTranslation, kMacKeyCodes>, kKeyStates.size()> keys{};
};

// Reads the current layout; nullopt when there is none to read. Call it on
// the main thread (the system's layout services want it there).
std::optional<KeyLayout> current_key_layout();
// What `mac_keycode` types in `state` (one of kKeyStates); a status of -50
// (the system's "bad parameter") for a key code or state out of range.
inline KeyTranslation translate_key(const KeyLayout& layout, uint16_t mac_keycode, uint32_t state) {
  for (size_t i = 0; i < kKeyStates.size(); ++i)
    if (kKeyStates[i] == state && mac_keycode < kMacKeyCodes) return layout.keys[i][mac_keycode];
  return KeyTranslation{-50};
}

// ---- cursor ----
//
// The cursor thread reads the system's pointer image through a source of its
// own (on X its own connection), so reading it never waits for another
// thread's lock.

// The pointer's image as the system keeps it; read it through render_cursor.
struct CursorBitmap;

struct SystemCursor {
  double width_pt = 0, height_pt = 0;  // the image's size in points
  double hot_x_pt = 0, hot_y_pt = 0;   // the hotspot, points from the image's top-left corner
  // The system's number for this cursor: it changes whenever the cursor
  // shown does (a cursor shown again may bring its old number back). 0 where
  // the system has none.
  uint64_t serial = 0;
  std::shared_ptr<const CursorBitmap> image;
};

// What the cursor is read from; owned by the thread that reads it, which
// makes every call below with it. Never null. A source whose system went
// away connects again by itself on a later call (at most once a second).
struct CursorSource;
std::shared_ptr<CursorSource> open_cursor_source();

// The cursor shown now; nullopt when there is none to read (no display, no
// cursor extension on X, or the read failed). One round trip on X.
std::optional<SystemCursor> current_system_cursor(CursorSource& source);

// The serial of the cursor shown now as far as the system has told this
// source by itself since the source last read it: no round trip. A caller
// that already rendered the cursor with this serial at the same size need
// not read it again. nullopt when the system sends no such notices or none
// is known yet: then read the cursor.
std::optional<uint64_t> cursor_serial(CursorSource& source);

// The cursor's image drawn into w x h pixels: premultiplied RGBA, 8 bits a
// channel, rows from the top, scaled (by area) when w x h is not the image's
// own pixel size. nullopt without an image, or when w or h is 0 or above
// kMaxCursorSide.
inline constexpr uint32_t kMaxCursorSide = 4096;
std::optional<std::vector<uint8_t>> render_cursor(const SystemCursor& cursor, uint32_t w, uint32_t h);

// ---- pasteboard ----
//
// The system's general pasteboard (on X the CLIPBOARD selection; PRIMARY is
// left alone). Every call is thread-safe and returns within a bounded time:
// a read from another program that never answers, or streams without end,
// gives nullopt after a few seconds, and a write never waits for another
// program.

enum class PbType { Png, Tiff };

// What a read gives at most unless the caller asks for less.
inline constexpr size_t kPasteboardReadLimit = size_t(64) << 20;

// Grows by one each time the pasteboard gets new content: another program's
// copy, or this program's pasteboard_clear (its set calls after that add to
// the same content and do not count again). Right after a write returns it
// already counts that write, so a caller can tell its own change from the
// next one. nullopt when the system does not report changes (no display, or
// an X server without XFIXES): then no change can be seen.
std::optional<int64_t> pasteboard_change_count();

// The pasteboard's text, as UTF-8 (ill-formed text from another program has
// its bad bytes replaced by U+FFFD); nullopt when it holds none, or more than
// `max_bytes`, or the program holding it did not hand it over in time.
std::optional<std::string> pasteboard_string(size_t max_bytes = kPasteboardReadLimit);
// The pasteboard's data of one type, whole; nullopt as for the text. Tiff is
// only ever there when the program holding the pasteboard offers it.
std::optional<std::vector<uint8_t>> pasteboard_data(PbType type, size_t max_bytes = kPasteboardReadLimit);

// Empties the pasteboard and makes this program its holder (one change).
// False when the pasteboard could not be reached.
bool pasteboard_clear();
// Put the text, or data of one type, on the pasteboard beside what this
// program put there since its last clear. When another program took the
// pasteboard since (or there was no clear), this starts new content, one
// change, as a clear would. False when the pasteboard could not be reached.
bool pasteboard_set_string(std::string_view text);
bool pasteboard_set_data(PbType type, std::span<const uint8_t> bytes);

// An image file (whatever kinds the system can read) encoded again as PNG,
// or as TIFF; nullopt when it cannot be read or the encoding is not there
// (on X: PNG in, PNG out; no TIFF either way).
std::optional<std::vector<uint8_t>> image_to_png(std::span<const uint8_t> image);
std::optional<std::vector<uint8_t>> image_to_tiff(std::span<const uint8_t> image);

// ---- audio output ----
//
// Devices sound can be played into, and a queue of buffers that plays them:
// the caller fills buffers and enqueues them, and gets each one back through
// its callback once it has been played, to fill and enqueue again. Every call
// returns within a few seconds, also when the sound system is gone. Status
// codes are 0 for success, else the sound system's own error number (on
// PulseAudio its PA_ERR_* codes, e.g. 5 "No such entity" for a missing
// device, 6 "Connection refused" without a server, 8 "Timeout").

// One device: `name` is what a person sees ("Loopback"), `uid` what the
// system calls it (on PulseAudio the sink or source name). A field that
// cannot be read is "".
struct AudioDevice {
  bool is_output = false;
  std::string name, uid;
  bool operator==(const AudioDevice&) const = default;
};

// Every device in the system's order (on PulseAudio the sinks, then the
// sources that are not a sink's monitor); empty when they cannot be listed.
std::vector<AudioDevice> audio_devices();

// The output device (its uid) whose sound a capture of `device` records,
// as AudioConfig::device names it; nullopt when the capture records no
// output device's sound (or the system cannot say). On PulseAudio: the sink
// a monitor source belongs to.
std::optional<std::string> audio_output_recorded_by(const std::string& device);

struct AudioQueue;  // opaque
struct AudioQueueBuffer {
  void* data = nullptr;  // `capacity` bytes, owned by the queue
  uint32_t capacity = 0;
  uint32_t size = 0;  // bytes to play, set by the caller before enqueueing
};
// Called on the queue's own thread with each played buffer; it may fill the
// buffer and enqueue it again from there.
using AudioQueueCallback = void (*)(void* ctx, AudioQueue* queue, AudioQueueBuffer* buffer);
// Linear PCM, signed integers, packed, native byte order.
struct PcmFormat {
  double rate = 48000;
  uint32_t channels = 1, bits = 16;
};

// Makes a queue that plays `format` (16 bits only) and calls `callback`
// with `ctx`; connects to the sound system. On success *out is the queue.
int32_t audio_queue_new_output(const PcmFormat& format, AudioQueueCallback callback, void* ctx,
                               AudioQueue** out);
// Plays into the output device `uid` (AudioDevice::uid) instead of the
// system's default; fails when there is no such device.
int32_t audio_queue_set_device(AudioQueue* queue, const std::string& uid);
// A buffer of `bytes` capacity, owned by the queue until it is disposed of.
int32_t audio_queue_alloc_buffer(AudioQueue* queue, uint32_t bytes, AudioQueueBuffer** out);
// Queues `buffer`'s first `size` bytes to be played after those queued before.
int32_t audio_queue_enqueue(AudioQueue* queue, AudioQueueBuffer* buffer);
// Starts playing at once.
int32_t audio_queue_start(AudioQueue* queue);
// Stops playing and frees the queue and its buffers. Not from its callback.
void audio_queue_dispose(AudioQueue* queue);

}  // namespace qorl::platform
