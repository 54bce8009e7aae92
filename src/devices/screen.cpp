#include "devices/screen.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devices/pellmor.h"

namespace kavro::devices::screen {

boost::asio::awaitable<AsyncLock::Held> AsyncLock::lock() {
  // The one slot holds a message while the lock is held; a second sender
  // waits in line until the holder takes it out.
  auto taken = slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_await std::move(taken);
  co_return Held(this);
}

nlohmann::ordered_json share_result(const std::string& url, const std::optional<Size>& size, bool authenticated) {
  nlohmann::ordered_json out;
  out["url"] = url;
  out["authenticated"] = authenticated;
  out["width"] = size ? nlohmann::ordered_json(size->width) : nlohmann::ordered_json(nullptr);
  out["height"] = size ? nlohmann::ordered_json(size->height) : nlohmann::ordered_json(nullptr);
  return out;
}

Screen::Screen(std::shared_ptr<HttpClient> http, const boost::asio::any_io_executor& ex, CommandBuilder command,
               std::chrono::milliseconds idle, LineWriter log)
    : http_(std::move(http)),
      ex_(ex),
      command_(std::move(command)),
      idle_(idle),
      log_(std::move(log)),
      slot_(std::make_shared<Slot>(ex)) {}

bool Screen::running(Share& share) {
  if (share.tunnel.finished()) return false;
  // A child whose state cannot be read counts as gone.
  auto state = share.child.try_wait();
  const auto* status = std::get_if<std::optional<child::ExitStatus>>(&state);
  return status && !status->has_value();
}

boost::asio::awaitable<std::variant<nlohmann::ordered_json, Error>> Screen::start(std::string pellmor_url,
                                                                                 std::optional<std::string> token) {
  auto locking = slot_->lock.lock();
  auto held = co_await std::move(locking);
  if (auto& share = slot_->share; share && share->pellmor_url == pellmor_url &&
                                  (share->authenticated || !token) && running(*share)) {
    share->last_used = std::chrono::steady_clock::now();
    co_return share_result(share->url, share->size, share->authenticated);
  }
  // The old share goes before anything new is tried.
  slot_->share.reset();

  auto opening = pellmor::Tunnel::open(http_, pellmor_url, token);
  auto opened = co_await std::move(opening);
  if (auto* failed = std::get_if<Error>(&opened)) co_return std::move(*failed);
  auto tunnel = std::make_shared<pellmor::Tunnel>(std::get<pellmor::Tunnel>(std::move(opened)));
  const std::string url = tunnel->url;
  const size_t scheme = url.find("://");
  const std::string allowed = scheme == std::string::npos ? url : url.substr(scheme + 3);

  auto spawning = spawn_qorl(command_, allowed, log_);
  auto spawned = co_await std::move(spawning);
  if (auto* failed = std::get_if<Error>(&spawned)) co_return std::move(*failed);  // the tunnel closes here
  Spawned& child = std::get<Spawned>(spawned);

  const uint16_t port = child.port;
  Share share{
      TaskHandle::spawn(ex_, [slot = std::weak_ptr<Slot>(slot_), idle = idle_] { return watch(slot, idle); }),
      TaskHandle::spawn(ex_, [tunnel, port] { return pellmor::Tunnel::serve(std::move(*tunnel), port); }),
      url,
      pellmor_url,
      std::chrono::steady_clock::now(),
      child.size,
      token.has_value(),
      std::move(child.child),
  };
  slot_->share.emplace(std::move(share));
  co_return share_result(url, child.size, token.has_value());
}

boost::asio::awaitable<void> Screen::stop() {
  auto locking = slot_->lock.lock();
  auto held = co_await std::move(locking);
  slot_->share.reset();
}

boost::asio::awaitable<void> Screen::watch(std::weak_ptr<Slot> weak, std::chrono::milliseconds idle) {
  for (;;) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, idle / 10);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto slot = weak.lock();
    if (!slot) co_return;
    auto locking = slot->lock.lock();
    auto held = co_await std::move(locking);
    if (!slot->share) co_return;
    Share& share = *slot->share;
    if (running(share) && std::chrono::steady_clock::now() - share.last_used < idle) continue;
    // Ending the share aborts this very task too, at its next wait.
    slot->share.reset();
    co_return;
  }
}

void stop_with_agent(int fd, const std::function<void(int)>& exit_process) {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;  // end of file: the agent went away; or a read error
  }
  exit_process(0);
  std::abort();  // exit_process never returns
}

}  // namespace kavro::devices::screen
