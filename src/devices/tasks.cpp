#include "devices/tasks.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavro::devices {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> real_clock() { return std::make_shared<RealClock>(); }

void ExitSignal::fire() {
  if (fired_.exchange(true)) return;
  wake_.try_send(boost::system::error_code{});
}

asio::awaitable<void> ExitSignal::wait() {
  if (fired_) co_return;
  auto woken = wake_.async_receive(asio::as_tuple(asio::use_awaitable));
  co_await std::move(woken);
  // Later waits see the flag; the one message has been taken.
}

TaskHandle TaskHandle::spawn(const asio::any_io_executor& ex, std::function<asio::awaitable<void>()> task,
                             std::function<void()> ended) {
  TaskHandle t;
  t.strand_.emplace(asio::make_strand(ex));
  t.stop_ = std::make_shared<asio::cancellation_signal>();
  t.done_ = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(*t.strand_, std::move(task),
                 asio::bind_cancellation_slot(t.stop_->slot(), [done = t.done_, stop = t.stop_,
                                                                ended = std::move(ended)](std::exception_ptr) {
                   *done = true;
                   if (ended) ended();
                 }));
  return t;
}

void TaskHandle::abort() const {
  if (finished()) return;
  // A slot is used only from its task's own strand.
  asio::post(*strand_, [stop = stop_] { stop->emit(asio::cancellation_type::terminal); });
}

void TaskSet::spawn(std::function<asio::awaitable<void>()> task) {
  tasks_.push_back(TaskHandle::spawn(ex_, std::move(task),
                                     [changed = changed_] { changed->try_send(boost::system::error_code{}); }));
}

void TaskSet::reap() {
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.finished(); });
}

size_t TaskSet::running() const {
  return static_cast<size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const TaskHandle& t) { return !t.finished(); }));
}

void TaskSet::abort_all() {
  for (const TaskHandle& t : tasks_) t.abort();
}

asio::awaitable<void> TaskSet::wait_all() {
  while (running() > 0) {
    auto changed = changed_->async_receive(asio::as_tuple(asio::use_awaitable));
    co_await std::move(changed);
  }
}

}  // namespace kavro::devices
