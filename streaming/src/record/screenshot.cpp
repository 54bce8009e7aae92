#include "record/screenshot.h"

#include <boost/asio/this_coro.hpp>

#include "base/blocking.h"
#include "base/oneshot.h"
#include "hub/hub.h"
#include "record/endpoints.h"
#include "record/png.h"

namespace qorl::record {

namespace asio = boost::asio;

asio::awaitable<http::Response> screenshot(std::shared_ptr<hub::Hub> hub, http::Request) {
  auto [tx, rx] = oneshot::make<std::shared_ptr<const Snapshot>>(co_await asio::this_coro::executor);
  hub->add_snapshot_waiter(std::move(tx));
  // The capture loop makes a pass even when nothing on screen changes.
  hub->wake();
  auto snap = co_await rx.recv(kSnapshotWait);
  if (!snap || !*snap) co_return err(503, "no frame from capture");
  auto encode = [s = *snap] { return encode_png(*s); };
  auto png = co_await rt::blocking(std::move(encode));
  if (auto* failed = std::get_if<std::string>(&png)) co_return err(500, *failed);
  auto& encoded = std::get<0>(png);
  if (auto* error = std::get_if<std::string>(&encoded)) co_return err(500, *error);
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(std::get<std::vector<uint8_t>>(encoded)));
  http::Response r;
  r.status = 200;
  r.header("Content-Type", "image/png");
  r.header("Cache-Control", "no-store");
  r.header("x-qorl-seq", std::to_string((*snap)->seq));
  r.body = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  r.owner = std::move(bytes);
  co_return r;
}

}  // namespace qorl::record
