// The dispatch of one operation to the code that carries it out.
#include <boost/asio/use_awaitable.hpp>

#include "devices/exec.h"
#include "devices/operations.h"
#include "devices/protocol.h"
#include "devices/screen.h"

namespace kavro::devices::operations {

boost::asio::awaitable<Result> run_operation(protocol::DeviceOperation operation, std::string app_version,
                                             std::shared_ptr<screen::Screen> screen) {
  using Op = protocol::DeviceOperation;
  if (const auto* exec = std::get_if<Op::Exec>(&operation.value)) {
    auto ran = run_command(exec->command, exec->cwd, exec->timeout_seconds);
    auto result = co_await std::move(ran);
    if (auto* failed = std::get_if<Error>(&result)) co_return std::move(*failed);
    co_return to_json(std::get<ExecResult>(result));
  }
  if (const auto* read = std::get_if<Op::ReadFile>(&operation.value)) {
    auto done = read_file(read->path);
    co_return co_await std::move(done);
  }
  if (auto* write = std::get_if<Op::WriteFile>(&operation.value)) {
    auto done = write_file(write->path, std::move(write->content_base64));
    co_return co_await std::move(done);
  }
  if (const auto* list = std::get_if<Op::ListDir>(&operation.value)) {
    auto done = list_dir(list->path);
    co_return co_await std::move(done);
  }
  if (std::holds_alternative<Op::Info>(operation.value)) {
    auto done = info(std::move(app_version));
    co_return co_await std::move(done);
  }
  if (const auto* share = std::get_if<Op::StartScreen>(&operation.value)) {
    auto started = screen->start(share->pellmor_url, share->tunnel_token);
    auto result = co_await std::move(started);
    if (auto* failed = std::get_if<Error>(&result)) co_return std::move(*failed);
    co_return std::get<Json>(std::move(result));
  }
  // stop_screen: answered the same whether or not a share was running.
  auto stopped = screen->stop();
  co_await std::move(stopped);
  Json out;
  out["stopped"] = true;
  co_return out;
}

}  // namespace kavro::devices::operations
