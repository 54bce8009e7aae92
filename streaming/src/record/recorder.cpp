#include "record/recorder.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "base/runtime.h"
#include "hub/hub.h"
#include "record/endpoints.h"

namespace qorl::record {
namespace {

namespace asio = boost::asio;
using hub::Clock;
using hub::Instant;

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

uint64_t ms_since(Instant t0) {
  return uint64_t(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
}

struct Collecting {
  std::vector<mp4::Frame> frames;
  uint32_t width = 0, height = 0;
};

// Takes one queued message; true when it ends the recording.
bool take(hub::Hub& hub, hub::Client& client, Instant t0, Collecting& c, hub::Out& out) {
  if (auto* text = std::get_if<hub::Out::Text>(&out.value)) return !c.frames.empty() && ends_recording(text->json);
  const hub::Bytes& bytes = std::get<hub::Out::Bin>(out.value).bytes;
  if (!bytes || bytes->size() < 17 || (*bytes)[0] != 1) return false;  // not video
  // Acknowledged first, so the stream never waits for a recording.
  client.on_ack(be32(*bytes, 2), Clock::now());
  hub.wake();
  if (c.frames.empty()) {
    c.width = hub.width.load();
    c.height = hub.height.load();
  }
  const auto previous = c.frames.empty() ? std::nullopt : std::optional(c.frames.back().time_ms);
  const uint64_t time = frame_time(ms_since(t0), be32(*bytes, 6) / 10, previous);
  c.frames.push_back(mp4::Frame{bytes, 16, time, ((*bytes)[1] & 1) != 0});
  return false;
}

// The deadline `length` after `t0`, the clock's end when it reaches past it.
Instant deadline_after(Instant t0, Duration length) {
  if (length >= Instant::max() - t0) return Instant::max();
  return t0 + std::chrono::duration_cast<Clock::duration>(length);
}

asio::awaitable<void> collect(std::shared_ptr<hub::Hub> hub, hub::ClientPtr client,
                              std::shared_ptr<hub::OutQueue> queue, std::shared_ptr<Signal> signal,
                              Duration length, Writer write, oneshot::Sender<Result> result) {
  using namespace asio::experimental::awaitable_operators;
  const Instant t0 = Clock::now();
  const Instant deadline = deadline_after(t0, length);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  Collecting c;
  for (bool done = false; !done;) {
    // The wake-up is cleared before the queue and the stop are looked at,
    // so a push or a stop after this look wakes the next wait.
    signal->wake.reset();
    for (hub::Out& out : queue->take_all()) {
      if (take(*hub, *client, t0, c, out)) {
        done = true;
        break;
      }
    }
    if (done || signal->stop || Clock::now() >= deadline) break;
    // Named first: g++ 12 mishandles temporaries that live in a co_await expression.
    auto either = signal->wake.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(either);
  }
  const uint64_t length_ms = ms_since(t0);
  // Out of the hub before the file is written: frames still sent to a client
  // that no longer acknowledges them would fill its window and hold the
  // stream back for every viewer for as long as the write takes.
  queue->close();
  hub->remove_client(client->id);
  client.reset();
  // Nobody waits for the file any more (its request went away): no file.
  if (!result.wanted()) co_return;
  auto job = [write = std::move(write), frames = std::move(c.frames), w = c.width, h = c.height, length_ms] {
    return write(frames, w, h, length_ms);
  };
  auto written = co_await rt::blocking(std::move(job));
  if (auto* failed = std::get_if<std::string>(&written)) {
    result.send(*failed);
  } else {
    result.send(std::move(std::get<0>(written)));
  }
}

}  // namespace

uint64_t frame_time(uint64_t elapsed_ms, uint64_t latency_ms, std::optional<uint64_t> previous) {
  const uint64_t time = latency_ms > elapsed_ms ? 0 : elapsed_ms - latency_ms;
  return previous ? std::max(time, *previous + 1) : time;
}

// The notice's own "t" decides, not its text: a clipboard notice carrying
// the word close must not end anything.
bool ends_recording(const std::string& json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return false;
  auto t = j.find("t");
  return t != j.end() && t->is_string() && (*t == "hello" || *t == "close");
}

std::shared_ptr<Recorder> Recorder::create(std::shared_ptr<hub::Hub> hub, Duration max) {
  return std::shared_ptr<Recorder>(new Recorder(std::move(hub), max));
}

std::variant<Task, http::Response> begin(Recorder& recorder, std::shared_ptr<Signal> stop, Duration length,
                                         const asio::any_io_executor& ex) {
  hub::Hub& hub = *recorder.hub;
  if (hub.stripes().size() >= 2) return err(409, "recording needs a single-stripe stream (--stripes 1)");
  auto queue = std::make_shared<hub::OutQueue>();
  queue->set_notify([stop] { stop->poke(); });
  hub::ClientPtr client = hub.add_client(queue);
  // Video on, audio off, a keyframe wanted: the encoder starts it at the
  // next frame whose stripes are all keyframes.
  client->video = true;
  hub.wake();
  auto [tx, rx] = oneshot::make<Result>(ex);
  rt::spawn(ex, collect(recorder.hub, std::move(client), std::move(queue), std::move(stop), length, recorder.write,
                        std::move(tx)));
  return std::move(rx);
}

}  // namespace qorl::record
