#include "devices/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.h"

namespace kavro::devices {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The first of the two spellings that is set, lower case first as curl and
// most tools read them.
std::optional<std::string> env_either(const char* lower, const char* upper) {
  if (auto v = env(lower)) return v;
  return env(upper);
}

struct Transfer {
  std::string body;
  size_t max_body = 0;
  bool keep = true;
  bool too_large = false;
  const Cancel* cancel = nullptr;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.keep) return n;
  if (t.body.size() + n > t.max_body) {
    t.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return t.cancel && t.cancel->cancelled() ? 1 : 0;
}

}  // namespace

ProxyChoice proxy_for(std::string_view url) {
  ProxyChoice choice;
  const bool https = url.starts_with("https:") || url.starts_with("HTTPS:");
  auto proxy = https ? env_either("https_proxy", "HTTPS_PROXY") : env_either("http_proxy", "HTTP_PROXY");
  if (!proxy) proxy = env_either("all_proxy", "ALL_PROXY");
  choice.proxy = proxy.value_or("");
  choice.no_proxy = env_either("no_proxy", "NO_PROXY").value_or("");
  return choice;
}

std::variant<std::shared_ptr<HttpClient>, Error> http_client(HttpSettings settings) {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) {
    return Error::message(curl_easy_strerror(init)).context("Could not create the HTTP client");
  }
  return std::make_shared<HttpClient>(settings);
}

std::variant<HttpReply, Error> HttpClient::send_blocking(const HttpRequest& request, const Cancel* cancel) const {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error::message("could not start a request");
  CURL* c = curl.get();
  Transfer transfer;
  transfer.max_body = settings_.max_body;
  transfer.keep = request.read_body;
  transfer.cancel = cancel;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  add_header("Accept: */*");
  if (request.json_body) {
    add_header("Content-Type: application/json");
  } else if (request.content_type) {
    add_header("Content-Type: " + *request.content_type);
  } else if (request.method == "POST") {
    add_header("Content-Type:");  // curl's form type otherwise; no body, no type
  }
  if (request.bearer) add_header("Authorization: Bearer " + *request.bearer);

  const ProxyChoice proxy = proxy_for(request.url);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  if (request.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  // Set both ways, so curl reads no variable of its own.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    const std::string& body = request.json_body ? *request.json_body : std::string();
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (transfer.too_large) {
      return Error::message("the reply body is larger than " + std::to_string(transfer.max_body) + " bytes");
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Error::message("the request was cancelled");
    std::string text = curl_easy_strerror(rc);
    if (*error) text += std::string(": ") + error;
    return Error::message(text);
  }
  HttpReply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(transfer.body);
  return reply;
}

namespace {

// One request on the blocking pool whose waiter can be cancelled: the waiter
// is answered at once, and the transfer, told to stop, ends by itself soon
// after (curl looks at the flag at least once a second).
template <class Handler>
struct PendingSend {
  explicit PendingSend(Handler h) : handler(std::move(h)) {}
  std::mutex mutex;
  std::optional<Handler> handler;
  boost::asio::cancellation_slot slot;

  void finish(std::variant<HttpReply, Error> result) {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mutex);
      if (!handler) return;
      h.emplace(std::move(*handler));
      handler.reset();
    }
    auto ex = boost::asio::get_associated_executor(*h);
    // Posted, never run inside the canceller, and the slot cleared on the
    // waiter's own executor before it resumes.
    boost::asio::post(ex, [h = std::move(*h), slot = slot, result = std::move(result)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(result));
    });
  }
};

}  // namespace

boost::asio::awaitable<std::variant<HttpReply, Error>> HttpClient::send(HttpRequest request) const {
  auto initiate = [](auto handler, HttpClient client, HttpRequest request) {
    using Handler = decltype(handler);
    auto cancel = std::make_shared<Cancel>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto pending = std::make_shared<PendingSend<Handler>>(std::move(handler));
    pending->slot = slot;
    if (slot.is_connected()) {
      slot.assign([pending, cancel](boost::asio::cancellation_type) {
        cancel->cancel();
        pending->finish(Error::message("the request was cancelled"));
      });
    }
    boost::asio::post(qorl::rt::blocking_pool(), [client, request = std::move(request), cancel, pending] {
      std::variant<HttpReply, Error> result = Error::message("the request failed");
      try {
        result = client.send_blocking(request, cancel.get());
      } catch (const std::exception& e) {
        result = Error::message(e.what());
      }
      pending->finish(std::move(result));
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::variant<HttpReply, Error>)>(
      initiate, boost::asio::use_awaitable, *this, std::move(request));
}

}  // namespace kavro::devices
