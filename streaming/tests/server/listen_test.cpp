// The listening address: "::" answers IPv4 and IPv6 clients alike, as
// 0.0.0.0 does for IPv4; a particular IPv6 address listens on IPv6 alone.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <boost/asio/ip/v6_only.hpp>

#include "base/runtime.h"
#include "server/serve_http.h"
#include "support/qorl_server.h"

namespace qorl::server {
namespace {

namespace asio = boost::asio;

// What a GET / on `host` (an address literal) and `port` answers: the
// status and body, or curl's failure.
std::string get(const std::string& host, uint16_t port) {
  const std::string url = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                          std::to_string(port) + "/";
  auto r = testsupport::curl({"-g", "--max-time", "20", "-w", " %{http_code}", url});
  return r.status == 0 ? r.out : "curl failed: " + r.err;
}

TEST(Listen, EveryInterfaceTakesBothFamilies) {
  const struct {
    const char* addr;
    bool v6_only;
    std::vector<const char*> answers_on;
  } cases[] = {
      {"::", false, {"127.0.0.1", "::1"}},
      {"0.0.0.0", false, {"127.0.0.1"}},
      {"::1", true, {"::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    rt::Runtime runtime(2, "listen-test");
    auto bound = bind(runtime.context(), c.addr, 0);
    ASSERT_TRUE(std::holds_alternative<tcp::acceptor>(bound)) << std::get<std::string>(bound);
    auto& acceptor = std::get<tcp::acceptor>(bound);
    if (acceptor.local_endpoint().protocol() == tcp::v6()) {
      asio::ip::v6_only v6_only;
      acceptor.get_option(v6_only);
      EXPECT_EQ(v6_only.value(), c.v6_only);
    }
    const uint16_t port = acceptor.local_endpoint().port();
    http::Handler handler = [](http::Request) -> asio::awaitable<http::Response> {
      co_return http::text_response(200, "text/plain", "here");
    };
    rt::spawn(runtime.executor(), serve_plain(std::move(acceptor), std::move(handler)));
    for (const char* host : c.answers_on) EXPECT_EQ(get(host, port), "here 200") << host;
    runtime.shutdown();
  }
}

}  // namespace
}  // namespace qorl::server
