#include "devices/exec.h"

#include <signal.h>

#include <array>
#include <chrono>
#include <climits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "devices/node_error.h"

namespace kavro::devices::operations {

namespace asio = boost::asio;

namespace {

// How long a killed command may take to be collected.
constexpr auto KILL_GRACE = std::chrono::seconds(2);

// `seconds` from now, or the farthest deadline the clock can hold: a huge
// time limit means "never", not an overflow into the past.
std::chrono::steady_clock::time_point deadline_after(uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (seconds >= static_cast<uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

asio::awaitable<std::optional<int32_t>> exit_code(child::Child& shell) {
  std::optional<child::ExitStatus> status = co_await shell.wait();
  if (!status || !status->code) co_return std::nullopt;
  co_return *status->code;
}

// The shell's exit, then the end of both pipes: every process that inherited
// them has closed them. The readers are tasks of their own beside the wait.
asio::awaitable<std::optional<int32_t>> finished(child::Child& shell, std::shared_ptr<OutputBuffer> out,
                                                 std::shared_ptr<OutputBuffer> err) {
  using namespace asio::experimental::awaitable_operators;
  auto exit_wait = exit_code(shell);
  auto out_reader = collect(std::move(shell.stdout_pipe), std::move(out));
  auto err_reader = collect(std::move(shell.stderr_pipe), std::move(err));
  auto all = std::move(exit_wait) && std::move(out_reader) && std::move(err_reader);
  co_return co_await std::move(all);
}

// The time limit, then the kill of the group and its grace. Ending at all
// means the command outlasted both.
asio::awaitable<void> time_limit(uint64_t timeout_seconds, bool& timed_out, RunningCommand& running) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline_after(timeout_seconds));
  co_await timer.async_wait(asio::use_awaitable);
  timed_out = true;
  if (running.pid) kill_process_tree(*running.pid);
  timer.expires_after(KILL_GRACE);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

Json to_json(const ExecResult& result) {
  Json json = Json::object();
  json["exitCode"] = result.exit_code ? Json(*result.exit_code) : Json(nullptr);
  json["stdout"] = result.stdout_text;
  json["stderr"] = result.stderr_text;
  json["timedOut"] = result.timed_out;
  return json;
}

void kill_process_tree(uint32_t pid) {
  if (pid > static_cast<uint32_t>(INT32_MAX)) return;
  const auto id = static_cast<pid_t>(pid);
  // Below 2 a single process would be our own group (0) or init (1).
  if (!child::kill_group(id) && id > 1) ::kill(id, SIGKILL);
}

asio::awaitable<void> collect(child::Fd pipe, std::shared_ptr<OutputBuffer> buffer) {
  asio::posix::stream_descriptor reader(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  reader.assign(pipe.get(), ec);
  if (ec) co_return;  // `pipe` still owns and closes it
  pipe.release();
  std::array<char, 8192> chunk;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [read_error, n] = co_await reader.async_read_some(asio::buffer(chunk), token);
    if (read_error || n == 0) co_return;
    std::lock_guard lock(buffer->lock);
    const std::size_t kept = buffer->bytes.size();
    const std::size_t room = kept < OUTPUT_LIMIT + 1 ? OUTPUT_LIMIT + 1 - kept : 0;
    buffer->bytes.append(chunk.data(), std::min(n, room));
  }
}

std::string capped(OutputBuffer& buffer) {
  std::lock_guard lock(buffer.lock);
  const std::string_view bytes = buffer.bytes;
  if (bytes.size() > OUTPUT_LIMIT) return qorl::text::lossy_utf8(bytes.substr(0, OUTPUT_LIMIT)) + "\n[output truncated]";
  return qorl::text::lossy_utf8(bytes);
}

asio::awaitable<std::variant<ExecResult, Error>> run_command(std::string command, std::optional<std::string> cwd,
                                                             uint64_t timeout_seconds) {
  using namespace asio::experimental::awaitable_operators;
  auto folder = expand_home(cwd ? *cwd : std::string("~"));
  if (auto* error = std::get_if<Error>(&folder)) co_return std::move(*error);

  Shell shell = default_shell();
  child::Command spec;
  spec.program = shell.program;
  spec.args = shell.args;
  spec.args.push_back(std::move(command));
  spec.cwd = std::get<std::filesystem::path>(folder).string();
  spec.in = child::Stdio::Null;
  spec.out = child::Stdio::Pipe;
  spec.err = child::Stdio::Pipe;
  // Its own group, so the kills reach what the shell starts.
  spec.own_group = true;
  auto started = child::spawn(spec);
  if (auto* error = std::get_if<node_error::IoError>(&started)) co_return node_error::spawn_error(*error, shell.program);
  child::Child& child = std::get<child::Child>(started);

  // Declared after the child: on the way out the group is killed first, then
  // the child is reaped (in the background when the wait was abandoned).
  RunningCommand running;
  running.pid = static_cast<uint32_t>(child.pid());
  auto out = std::make_shared<OutputBuffer>();
  auto err = std::make_shared<OutputBuffer>();

  // The wait carries on into the kill's grace rather than starting again.
  bool timed_out = false;
  auto wait = finished(child, out, err);
  auto limit = time_limit(timeout_seconds, timed_out, running);
  auto race = std::move(wait) || std::move(limit);
  std::variant<std::optional<int32_t>, std::monostate> outcome;
  try {
    outcome = co_await std::move(race);
  } catch (const asio::multiple_exceptions& both) {
    // Only a cancellation of this call fails both sides: it goes on up as
    // itself (operation_aborted), not wrapped.
    std::rethrow_exception(both.first_exception());
  }

  running.pid.reset();
  ExecResult result;
  if (auto* code = std::get_if<0>(&outcome)) result.exit_code = *code;
  result.timed_out = timed_out;
  result.stdout_text = capped(*out);
  result.stderr_text = capped(*err);
  co_return result;
}

}  // namespace kavro::devices::operations
