// Recordings: MP4 clips cut from the live stream. A recording joins the hub
// as one more client, receives the Video messages viewers get, acknowledges
// each at once (so flow control never waits for it) and, when it ends,
// writes what it collected as an MP4 file on the blocking pool. Nothing is
// encoded twice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/oneshot.h"
#include "http/http.h"
#include "record/mp4.h"

namespace qorl::hub {
class Hub;
}

namespace qorl::record {

using Duration = std::chrono::nanoseconds;
// The MP4 file, or why there is none.
using Result = std::variant<mp4::File, std::string>;
// What turns a recording's frames into its file: mp4::write (frames,
// width, height, length in ms).
using Writer = std::function<Result(const std::vector<mp4::Frame>&, uint32_t, uint32_t, uint64_t)>;

// What ends a recording early, shared by its owner and its task: a stop sent
// or the sender gone, and the wake-up of the task's wait (which the client's
// queue also uses).
struct Signal {
  explicit Signal(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}
  std::atomic<bool> stop{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  void poke() { wake.try_send(boost::system::error_code{}); }
};

// The owner's end: stops the recording when sent or dropped.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<Signal> s) : s_(std::move(s)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept = default;
  ~StopSender() { send(); }
  void send() {
    if (!s_) return;
    s_->stop = true;
    s_->poke();
  }

 private:
  std::shared_ptr<Signal> s_;
};

// A running recording's result, once it is there.
using Task = oneshot::Receiver<Result>;

// A recording started by POST /record/start and not yet collected.
struct Active {
  StopSender stop;
  Task task;
};

class Recorder {
 public:
  // `max`: the longest recording.
  static std::shared_ptr<Recorder> create(std::shared_ptr<hub::Hub> hub, Duration max);

  std::shared_ptr<hub::Hub> hub;
  Duration max;
  std::atomic<uint64_t> next{1};
  // How each recording's file is written; tests put a slow one here.
  Writer write = mp4::write;
  std::mutex mutex;
  std::map<uint64_t, Active> active;  // under `mutex`

 private:
  Recorder(std::shared_ptr<hub::Hub> h, Duration m) : hub(std::move(h)), max(m) {}
};

// A frame's time in the clip: its arrival less its capture-to-send time (0
// when that is longer), and at least 1 ms after the previous frame's.
uint64_t frame_time(uint64_t elapsed_ms, uint64_t latency_ms, std::optional<uint64_t> previous);

// Whether a notice ends a recording that has frames: a new stream ("hello")
// or the viewer's dismissal ("close"), by the notice's "t" alone.
bool ends_recording(const std::string& json);

// Starts a recording of `length` that also ends when `stop` says so, on
// `ex`; or the refusal to answer (409 with more than one stripe).
std::variant<Task, http::Response> begin(Recorder& recorder, std::shared_ptr<Signal> stop, Duration length,
                                         const boost::asio::any_io_executor& ex);

}  // namespace qorl::record
