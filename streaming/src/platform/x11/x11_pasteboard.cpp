// The general pasteboard as the X CLIPBOARD selection (PRIMARY is left
// alone).
//
// X keeps no clipboard contents: the program that holds the selection hands
// its data to whoever asks, for as long as it runs. So this program runs one
// owner thread ("qorl.clipboard") with a connection and an unmapped window of
// its own, which
// - holds the selection after our writes and serves other programs' requests
//   for TARGETS, TIMESTAMP, UTF8_STRING, TEXT, STRING, text/plain;charset=utf-8,
//   image/png and image/tiff, sending data larger than one request in INCR
//   steps;
// - reads another program's data with XConvertSelection into a window made
//   for that one read, taking INCR data in steps too; every step has a time
//   limit and the whole read a byte cap and a time limit, so an owner that
//   never answers or streams without end costs a few seconds, never a hang;
//   a read that is given up takes its window along, so a late answer finds
//   nobody;
// - answers reads itself while it holds the selection;
// - counts changes of the selection's owner that XFIXES reports. Our own
//   taking of the selection is counted when it happens, before the write
//   returns, and its own notice (owner = our window) is not counted again.
//
// Callers on other threads hand the owner thread commands through a queue and
// wait for the answer, with a limit of their own. The thread ends when its
// connection is lost; the next call opens a new one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/thread_name.h"
#include "base/wake_pipe.h"
#include "platform/platform.h"
#include "platform/x11/connection.h"
#include "platform/x11/errors.h"
#include "platform/x11/text.h"

// Xlib's macros (None, Bool, Status, ...) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace qorl::platform {
namespace x11 {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "qorl::x11";

// How long another program may take for one step of a transfer (its answer
// to a conversion, or the next INCR chunk either way).
constexpr auto kStepWait = std::chrono::seconds(2);
// A whole read, however it is paced.
constexpr auto kReadLimit = std::chrono::seconds(20);
// A caller never waits longer for the owner thread, whatever happens to it.
constexpr auto kCallerWait = kReadLimit + std::chrono::seconds(10);
// A holder's list of targets is a few dozen atoms.
constexpr size_t kMaxTargetList = 64 * 1024;
// The largest piece sent in one property; more goes in INCR steps.
constexpr size_t kMaxChunk = 256 * 1024;
// A lost connection is opened again at most this often.
constexpr auto kReopen = std::chrono::seconds(1);

// What the pasteboard holds, by kind.
enum class Kind { Text, Png, Tiff };

Kind kind_of(PbType t) { return t == PbType::Png ? Kind::Png : Kind::Tiff; }

using Bytes = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// What the owner thread did with a command.
struct Outcome {
  bool lost = false;  // the connection went away first: try a new one
  bool ok = false;    // the write was made, or the read found data
  std::optional<Bytes> bytes;
};

Outcome gone() {
  Outcome o;
  o.lost = true;
  return o;
}

Outcome wrote(bool ok) {
  Outcome o;
  o.ok = ok;
  return o;
}

struct Command {
  enum Op { Clear, Put, Read } op = Read;
  Kind kind = Kind::Text;
  SharedBytes bytes;  // Put
  size_t cap = 0;     // Read
  std::promise<Outcome> reply;
};

// One read of another program's data, into a window of its own.
struct Reading {
  Window window = 0;
  Kind kind = Kind::Text;
  bool listing = true;        // the holder's TARGETS are asked first
  std::vector<Atom> targets;  // then these, one after the other while refused
  size_t next = 0;
  Atom type = 0;  // what the data came as (some programs send STRING when asked for UTF8_STRING)
  size_t cap = 0;
  bool incr = false;
  bool finished = false;
  Bytes data;
  Clock::time_point step_end, end;
  std::promise<Outcome> reply;
};

// One INCR transfer of our data to another program.
struct Sending {
  Window requestor = 0;
  Atom property = 0, type = 0;
  SharedBytes data;
  size_t offset = 0;
  bool finished = false;
  Clock::time_point step_end;
};

// Counts every change of the selection's owner, across connections.
std::atomic<int64_t> g_count{0};

struct Atoms {
  Atom clipboard, targets, timestamp, incr, utf8, text, text_plain, png, tiff, property, stamp;
};

class Owner {
 public:
  explicit Owner(Connection conn);
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Whether the server reports owner changes (XFIXES).
  bool counts_changes() const { return fixes_; }
  // False once the thread ended (its connection was lost).
  bool running() {
    std::lock_guard lock(mu_);
    return !ended_;
  }
  // Hands `cmd` to the owner thread and waits for its outcome.
  Outcome call(Command cmd);

 private:
  void run(std::stop_token stop);
  void on_event(XEvent& ev);
  void run_commands();
  void expire();
  void end_all();

  bool holding();
  void lose();
  std::optional<Time> server_time();
  bool take_selection();
  SharedBytes item(Kind k) const;

  void serve(const XSelectionRequestEvent& rq);
  bool answer(Window to, Atom property, Atom target);
  bool put(Window to, Atom property, Atom type, SharedBytes data);
  void send_step(Sending& s);
  void stop_sending(Sending& s);

  void start_read(Command& cmd);
  std::vector<Atom> targets_for(Kind kind) const;
  bool is_kind(const Reading& r, Atom type) const;
  void convert(Reading& r);
  void on_targets(Reading& r, const XSelectionEvent& ev);
  void on_answer(Reading& r, const XSelectionEvent& ev);
  void on_chunk(Reading& r);
  void finish(Reading& r, std::optional<Bytes> bytes);

  Connection conn_;
  Display* dpy_;
  Window win_ = 0;
  Atoms a_{};
  bool fixes_ = false;
  int fixes_event_ = 0;
  size_t chunk_ = kMaxChunk;
  int wake_read_ = -1, wake_write_ = -1;

  // Owner thread only.
  bool owned_ = false;
  Time own_time_ = 0;
  std::map<Kind, SharedBytes> content_;
  std::list<Reading> reads_;
  std::list<Sending> sends_;

  std::mutex mu_;
  std::deque<Command> queue_;  // bounded by the callers: each waits for its own
  bool ended_ = false;

  std::jthread thread_;
};

Owner::Owner(Connection conn) : conn_(std::move(conn)), dpy_(conn_.get()) {
  static const char* names[] = {"CLIPBOARD", "TARGETS",   "TIMESTAMP",   "INCR",
                                "UTF8_STRING", "TEXT",    "text/plain;charset=utf-8",
                                "image/png",   "image/tiff", "QORL_SELECTION", "QORL_TIMESTAMP"};
  Atom atoms[std::size(names)] = {};
  XInternAtoms(dpy_, const_cast<char**>(names), int(std::size(names)), False, atoms);
  a_ = Atoms{atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5],
             atoms[6], atoms[7], atoms[8], atoms[9], atoms[10]};
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                       CopyFromParent, CWEventMask, &attrs);
  int error = 0, major = 1, minor = 0;
  fixes_ = XFixesQueryExtension(dpy_, &fixes_event_, &error) && XFixesQueryVersion(dpy_, &major, &minor);
  if (fixes_)
    XFixesSelectSelectionInput(dpy_, win_, a_.clipboard, XFixesSetSelectionOwnerNotifyMask);
  else
    QLOG(info, kTarget, "the X server has no XFIXES extension; clipboard changes cannot be seen");
  long max = XExtendedMaxRequestSize(dpy_);
  if (max <= 0) max = XMaxRequestSize(dpy_);
  chunk_ = std::clamp<size_t>(size_t(max) * 4 - 1024, 4096, kMaxChunk);
  XSync(dpy_, False);
  if (auto err = take_error(dpy_)) QLOG(debug, kTarget, "preparing the clipboard window: {}", *err);
  if (auto pipe = hub::wake_pipe(); auto* fds = std::get_if<std::pair<int, int>>(&pipe)) {
    wake_read_ = fds->first;
    wake_write_ = fds->second;
  }
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Owner::~Owner() {
  thread_.request_stop();
  if (wake_write_ >= 0) hub::wake_fd(wake_write_);
  if (thread_.joinable()) thread_.join();
  for (int fd : {wake_read_, wake_write_})
    if (fd >= 0) close(fd);
}

Outcome Owner::call(Command cmd) {
  auto reply = cmd.reply.get_future();
  {
    std::lock_guard lock(mu_);
    if (ended_) return gone();
    queue_.push_back(std::move(cmd));
  }
  hub::wake_fd(wake_write_);
  // The thread answers every command; the limit only guards against a bug
  // leaving the caller stuck.
  if (reply.wait_for(kCallerWait) != std::future_status::ready) {
    QLOG(warn, kTarget, "the clipboard thread did not answer within {} s", kCallerWait.count());
    return Outcome{};
  }
  return reply.get();
}

void Owner::run(std::stop_token stop) {
  rt::set_thread_name("qorl.clipboard");
  if (wake_read_ < 0) QLOG(warn, kTarget, "no wake pipe for the clipboard thread; it cannot take requests");
  const int xfd = ConnectionNumber(dpy_);
  while (!stop.stop_requested() && wake_read_ >= 0) {
    while (!display_lost(dpy_) && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      on_event(ev);
    }
    if (display_lost(dpy_)) break;
    run_commands();
    expire();
    // Errors here come from other programs' windows vanishing mid-transfer:
    // that transfer runs out of time by itself.
    if (auto err = take_x_error(dpy_); err && err->code != -1)
      QLOG(debug, kTarget, "clipboard transfer: {}", err->text);
    if (display_lost(dpy_)) break;
    XFlush(dpy_);
    if (XEventsQueued(dpy_, QueuedAlready) > 0) continue;
    // Sleep until an event, a command, or the nearest step's limit.
    auto until = Clock::now() + std::chrono::seconds(1);
    for (const auto& r : reads_) until = std::min({until, r.step_end, r.end});
    for (const auto& s : sends_) until = std::min(until, s.step_end);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    hub::wait_any(xfd, wake_read_, int(std::max<int64_t>(left.count(), 0)));
    hub::drain_fd(wake_read_);
  }
  if (display_lost(dpy_)) QLOG(info, kTarget, "the clipboard's X connection was lost");
  end_all();
  // Closed by the thread that used it: after an I/O error met on this
  // thread, XCloseDisplay from another thread was seen to wait for ever
  // (libX11 1.8, inside its display lock).
  conn_.reset();
  dpy_ = nullptr;
}

// Every caller still waiting hears that the connection is gone.
void Owner::end_all() {
  std::deque<Command> left;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    left.swap(queue_);
  }
  for (auto& c : left) c.reply.set_value(gone());
  for (auto& r : reads_)
    if (!r.finished) r.reply.set_value(gone());
  reads_.clear();
}

void Owner::on_event(XEvent& ev) {
  switch (ev.type) {
    case SelectionRequest:
      serve(ev.xselectionrequest);
      return;
    case SelectionClear:
      // A notice older than our latest taking is about an earlier holding.
      if (ev.xselectionclear.window == win_ && ev.xselectionclear.selection == a_.clipboard &&
          ev.xselectionclear.time >= own_time_)
        lose();
      return;
    case SelectionNotify:
      for (auto& r : reads_)
        if (!r.finished && r.window == ev.xselection.requestor) return on_answer(r, ev.xselection);
      return;
    case PropertyNotify: {
      const XPropertyEvent& pe = ev.xproperty;
      if (pe.state == PropertyNewValue && pe.atom == a_.property) {
        for (auto& r : reads_)
          if (!r.finished && r.incr && r.window == pe.window) return on_chunk(r);
      } else if (pe.state == PropertyDelete) {
        for (auto& s : sends_)
          if (!s.finished && s.requestor == pe.window && s.property == pe.atom) return send_step(s);
      }
      return;
    }
    default:
      if (fixes_ && ev.type == fixes_event_ + XFixesSelectionNotify) {
        const auto& fe = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
        // Our own takings were counted when made.
        if (fe.selection == a_.clipboard && fe.owner != win_) ++g_count;
      }
  }
}

void Owner::run_commands() {
  for (;;) {
    Command c;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      c = std::move(queue_.front());
      queue_.pop_front();
    }
    switch (c.op) {
      case Command::Clear: {
        content_.clear();
        c.reply.set_value(wrote(take_selection()));
        break;
      }
      case Command::Put: {
        bool ok = true;
        if (holding()) {
          content_[c.kind] = c.bytes;
        } else {
          content_ = {{c.kind, c.bytes}};
          ok = take_selection();
        }
        c.reply.set_value(wrote(ok));
        break;
      }
      case Command::Read: {
        if (!holding()) {
          start_read(c);
          break;
        }
        // Ours: no round trip through the server to ourselves.
        SharedBytes b = item(c.kind);
        if (b && b->size() <= c.cap)
          c.reply.set_value(Outcome{false, true, *b});
        else
          c.reply.set_value(Outcome{});
        break;
      }
    }
  }
}

void Owner::expire() {
  const auto now = Clock::now();
  for (auto& r : reads_)
    if (!r.finished && (now >= r.step_end || now >= r.end)) {
      QLOG(debug, kTarget, "clipboard read given up: no answer in time");
      finish(r, std::nullopt);
    }
  reads_.remove_if([](const Reading& r) { return r.finished; });
  for (auto& s : sends_)
    if (!s.finished && now >= s.step_end) stop_sending(s);
  sends_.remove_if([](const Sending& s) { return s.finished; });
}

SharedBytes Owner::item(Kind k) const {
  auto it = content_.find(k);
  return it == content_.end() ? nullptr : it->second;
}

// Whether we hold the selection now, asked of the server (one round trip), so
// a SelectionClear still on its way does not leave us answering for data
// that is no longer the clipboard's.
bool Owner::holding() {
  if (!owned_) return false;
  if (XGetSelectionOwner(dpy_, a_.clipboard) == win_) return true;
  lose();
  return false;
}

void Owner::lose() {
  owned_ = false;
  content_.clear();
}

// The server's time now: the time stamp of a zero-length change to a
// property of our window. Selections want a real time rather than
// CurrentTime, so that a late SelectionClear can be told from a fresh one.
std::optional<Time> Owner::server_time() {
  XChangeProperty(dpy_, win_, a_.stamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  XFlush(dpy_);
  struct Match {
    Window w;
    Atom a;
  } match{win_, a_.stamp};
  const auto is_stamp = [](Display*, XEvent* ev, XPointer arg) -> Bool {
    const auto* m = reinterpret_cast<const Match*>(arg);
    return ev->type == PropertyNotify && ev->xproperty.window == m->w && ev->xproperty.atom == m->a;
  };
  const auto end = Clock::now() + kStepWait;
  for (;;) {
    XEvent ev;
    if (XCheckIfEvent(dpy_, &ev, is_stamp, reinterpret_cast<XPointer>(&match))) return ev.xproperty.time;
    if (display_lost(dpy_)) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    hub::wait_any(ConnectionNumber(dpy_), -1, int(left.count()));
  }
}

// Makes our window the selection's owner and counts that change.
bool Owner::take_selection() {
  auto now = server_time();
  if (!now) {
    lose();
    return false;
  }
  XSetSelectionOwner(dpy_, a_.clipboard, win_, *now);
  if (XGetSelectionOwner(dpy_, a_.clipboard) != win_) {
    lose();
    QLOG(debug, kTarget, "could not take the clipboard");
    return false;
  }
  owned_ = true;
  own_time_ = *now;
  ++g_count;
  return true;
}

void Owner::serve(const XSelectionRequestEvent& rq) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = dpy_;
  reply.requestor = rq.requestor;
  reply.selection = rq.selection;
  reply.target = rq.target;
  reply.time = rq.time;
  reply.property = None;
  // Requestors from before ICCCM 2 name no property: the target is used.
  const Atom property = rq.property != None ? rq.property : rq.target;
  // A request from before our taking asks for the earlier holder's data.
  const bool ours = owned_ && rq.selection == a_.clipboard && rq.owner == win_ &&
                    (rq.time == CurrentTime || rq.time >= own_time_);
  if (ours && answer(rq.requestor, property, rq.target)) reply.property = property;
  XSendEvent(dpy_, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

bool Owner::answer(Window to, Atom property, Atom target) {
  const SharedBytes text = item(Kind::Text), png = item(Kind::Png), tiff = item(Kind::Tiff);
  if (target == a_.targets) {
    std::vector<long> list{long(a_.targets), long(a_.timestamp)};
    if (text)
      for (Atom t : {a_.utf8, a_.text, Atom(XA_STRING), a_.text_plain}) list.push_back(long(t));
    if (png) list.push_back(long(a_.png));
    if (tiff) list.push_back(long(a_.tiff));
    XChangeProperty(dpy_, to, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
    return true;
  }
  if (target == a_.timestamp) {
    const long t = long(own_time_);
    XChangeProperty(dpy_, to, property, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&t),
                    1);
    return true;
  }
  if (text && (target == a_.utf8 || target == a_.text_plain)) return put(to, property, target, text);
  // TEXT lets the holder choose the encoding.
  if (text && target == a_.text) return put(to, property, a_.utf8, text);
  if (text && target == XA_STRING) {
    const std::string latin1 = utf8_to_latin1(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    return put(to, property, XA_STRING, std::make_shared<const Bytes>(latin1.begin(), latin1.end()));
  }
  if (png && target == a_.png) return put(to, property, a_.png, png);
  if (tiff && target == a_.tiff) return put(to, property, a_.tiff, tiff);
  return false;
}

bool Owner::put(Window to, Atom property, Atom type, SharedBytes data) {
  if (data->size() <= chunk_) {
    XChangeProperty(dpy_, to, property, type, 8, PropModeReplace, data->data(), int(data->size()));
    return true;
  }
  // INCR: the size up front, then a chunk each time the requestor deletes
  // the property, then an empty chunk.
  XSelectInput(dpy_, to, PropertyChangeMask);
  const long size = long(data->size());
  XChangeProperty(dpy_, to, property, a_.incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
  sends_.push_back(Sending{to, property, type, std::move(data), 0, false, Clock::now() + kStepWait});
  return true;
}

void Owner::send_step(Sending& s) {
  const size_t n = std::min(chunk_, s.data->size() - s.offset);
  static const unsigned char kEmpty = 0;
  XChangeProperty(dpy_, s.requestor, s.property, s.type, 8, PropModeReplace, n ? s.data->data() + s.offset : &kEmpty,
                  int(n));
  s.offset += n;
  s.step_end = Clock::now() + kStepWait;
  if (n == 0) stop_sending(s);  // the empty chunk ends the transfer
}

void Owner::stop_sending(Sending& s) {
  s.finished = true;
  // Stop hearing of the requestor's properties once no transfer to it is left.
  const bool more = std::any_of(sends_.begin(), sends_.end(), [&](const Sending& o) {
    return !o.finished && o.requestor == s.requestor;
  });
  if (!more) XSelectInput(dpy_, s.requestor, NoEventMask);
}

void Owner::start_read(Command& c) {
  Reading r;
  r.kind = c.kind;
  r.cap = c.cap;
  r.reply = std::move(c.reply);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  r.window = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                           CopyFromParent, CWEventMask, &attrs);
  r.end = Clock::now() + kReadLimit;
  convert(r);
  reads_.push_back(std::move(r));
}

// The targets that give `kind`, best first; data arriving as another type
// is not of that kind, whatever was asked (some programs send what they
// have for any target).
std::vector<Atom> Owner::targets_for(Kind kind) const {
  switch (kind) {
    case Kind::Text:
      return {a_.utf8, a_.text_plain, XA_STRING};
    case Kind::Png:
      return {a_.png};
    case Kind::Tiff:
      return {a_.tiff};
  }
  return {};
}

void Owner::convert(Reading& r) {
  const Atom target = r.listing ? a_.targets : r.targets[r.next];
  XConvertSelection(dpy_, a_.clipboard, target, a_.property, r.window, CurrentTime);
  r.step_end = Clock::now() + kStepWait;
}

// The whole property, deleted as it is read (which is also how INCR asks for
// the next chunk); `more` when it is longer than `max_bytes`.
struct Property {
  Atom type = 0;
  int format = 0;
  Bytes bytes;              // format 8
  std::vector<long> items;  // format 32
  bool more = false;
};

std::optional<Property> take_property(Display* dpy, Window w, Atom property, size_t max_bytes) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const long longs = long(std::min<size_t>(max_bytes / 4 + 2, LONG_MAX / 8));
  if (XGetWindowProperty(dpy, w, property, 0, longs, True, AnyPropertyType, &type, &format, &items, &after, &data) !=
      Success)
    return std::nullopt;
  std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
  Property p;
  p.type = type;
  p.format = format;
  p.more = after > 0;
  if (format == 8 && data) p.bytes.assign(data, data + items);
  // Xlib hands 32-bit items over as longs.
  if (format == 32 && data) p.items.assign(reinterpret_cast<const long*>(data), reinterpret_cast<const long*>(data) + items);
  if (p.bytes.size() > max_bytes) p.more = true;
  return p;
}

// The holder's list of targets: what we ask for is what it offers of our
// kind. A holder that keeps no list is asked for each target in turn.
void Owner::on_targets(Reading& r, const XSelectionEvent& ev) {
  r.listing = false;
  const std::vector<Atom> wanted = targets_for(r.kind);
  r.targets = wanted;
  if (ev.property != None) {
    auto p = take_property(dpy_, r.window, ev.property, kMaxTargetList);
    if (p && p->format == 32 && !p->more) {
      std::erase_if(r.targets, [&](Atom t) { return std::find(p->items.begin(), p->items.end(), long(t)) == p->items.end(); });
      if (r.targets.empty()) return finish(r, std::nullopt);
    }
  }
  convert(r);
}

bool Owner::is_kind(const Reading& r, Atom type) const {
  const auto types = targets_for(r.kind);
  return std::find(types.begin(), types.end(), type) != types.end();
}

void Owner::on_answer(Reading& r, const XSelectionEvent& ev) {
  if (r.incr) return;  // a stray second answer
  if (r.listing) return on_targets(r, ev);
  std::optional<Property> p;
  if (ev.property != None) {
    p = take_property(dpy_, r.window, ev.property, r.cap);
    if (!p) return finish(r, std::nullopt);
  }
  if (p && p->type == a_.incr) {
    // The size given is a lower bound; one already over the cap is not worth waiting for.
    if (p->format == 32 && !p->items.empty() && p->items[0] > 0 && size_t(p->items[0]) > r.cap)
      return finish(r, std::nullopt);
    r.incr = true;
    r.step_end = Clock::now() + kStepWait;
    return;
  }
  if (!p || !is_kind(r, p->type)) {
    // Refused, or not of our kind: the next target, if any.
    if (++r.next < r.targets.size()) return convert(r);
    return finish(r, std::nullopt);
  }
  if (p->more || p->format != 8) return finish(r, std::nullopt);
  r.type = p->type;
  finish(r, std::move(p->bytes));
}

void Owner::on_chunk(Reading& r) {
  auto p = take_property(dpy_, r.window, a_.property, r.cap - r.data.size());
  if (!p || p->more) {
    QLOG(debug, kTarget, "clipboard read given up: more than {} bytes", r.cap);
    return finish(r, std::nullopt);
  }
  if (p->bytes.empty()) return finish(r, std::move(r.data));
  if (p->format != 8 || !is_kind(r, p->type)) return finish(r, std::nullopt);
  r.type = p->type;
  r.data.insert(r.data.end(), p->bytes.begin(), p->bytes.end());
  r.step_end = Clock::now() + kStepWait;
}

void Owner::finish(Reading& r, std::optional<Bytes> bytes) {
  r.finished = true;
  // The window goes with the read: an owner still sending finds nobody.
  XDestroyWindow(dpy_, r.window);
  if (bytes && r.kind == Kind::Text && r.type == XA_STRING) {
    const std::string utf8 = latin1_to_utf8(*bytes);
    bytes = Bytes(utf8.begin(), utf8.end());
  }
  const bool found = bytes.has_value();
  r.reply.set_value(Outcome{false, found, std::move(bytes)});
}

// The one owner thread, started on first use and again after its connection
// was lost. A function's static, so it is stopped before the error slots
// (a static of another file, made before main) are destroyed at exit.
struct Service {
  std::mutex mu;
  std::shared_ptr<Owner> owner;
  bool started = false;
  Clock::time_point next_attempt{};
};

Service& service() {
  static Service s;
  return s;
}

std::shared_ptr<Owner> owner() {
  Service& s = service();
  std::lock_guard lock(s.mu);
  if (s.owner && !s.owner->running()) s.owner.reset();
  if (s.owner) return s.owner;
  const auto now = Clock::now();
  if (now < s.next_attempt) return nullptr;
  auto conn = open_connection("the clipboard");
  if (!conn) {
    s.next_attempt = now + kReopen;
    return nullptr;
  }
  // Whatever happened while we were away counts as a change.
  if (s.started) ++g_count;
  s.started = true;
  s.owner = std::make_shared<Owner>(std::move(conn));
  return s.owner;
}

// Runs the command `make` builds; once more on a new connection when the
// first was lost on the way.
template <typename Make>
Outcome ask(Make make) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto o = owner();
    if (!o) return Outcome{};
    Outcome out = o->call(make());
    if (!out.lost) return out;
  }
  return Outcome{};
}

Outcome read(Kind kind, size_t cap) {
  return ask([&] {
    Command c;
    c.op = Command::Read;
    c.kind = kind;
    c.cap = cap;
    return c;
  });
}

bool write(Command::Op op, Kind kind, SharedBytes bytes) {
  return ask([&] {
           Command c;
           c.op = op;
           c.kind = kind;
           c.bytes = bytes;
           return c;
         })
      .ok;
}

}  // namespace
}  // namespace x11

std::optional<int64_t> pasteboard_change_count() {
  auto o = x11::owner();
  if (!o || !o->counts_changes()) return std::nullopt;
  return x11::g_count.load();
}

std::optional<std::string> pasteboard_string(size_t max_bytes) {
  auto out = x11::read(x11::Kind::Text, max_bytes);
  if (!out.bytes) return std::nullopt;
  return x11::well_formed_utf8(std::string_view(reinterpret_cast<const char*>(out.bytes->data()), out.bytes->size()));
}

std::optional<std::vector<uint8_t>> pasteboard_data(PbType type, size_t max_bytes) {
  return x11::read(x11::kind_of(type), max_bytes).bytes;
}

bool pasteboard_clear() { return x11::write(x11::Command::Clear, x11::Kind::Text, nullptr); }

bool pasteboard_set_string(std::string_view text) {
  return x11::write(x11::Command::Put, x11::Kind::Text, std::make_shared<const x11::Bytes>(text.begin(), text.end()));
}

bool pasteboard_set_data(PbType type, std::span<const uint8_t> bytes) {
  return x11::write(x11::Command::Put, x11::kind_of(type), std::make_shared<const x11::Bytes>(bytes.begin(), bytes.end()));
}

}  // namespace qorl::platform
