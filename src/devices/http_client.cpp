#include "devices/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking_abandon.h"

namespace kavro::devices {
namespace {

namespace asio = boost::asio;
using Sent = std::variant<HttpReply, Error>;

template <auto F>
struct Free {
  void operator()(auto* p) const { F(p); }
};
using EasyPtr = std::unique_ptr<CURL, Free<curl_easy_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, Free<curl_slist_free_all>>;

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

// A limit in bytes, and in the largest binary unit that divides it.
std::string size_text(size_t bytes) {
  std::string out = std::to_string(bytes) + " bytes";
  for (auto [shift, unit] : {std::pair{30, "GiB"}, std::pair{20, "MiB"}, std::pair{10, "KiB"}}) {
    if (bytes >= (size_t(1) << shift) && bytes % (size_t(1) << shift) == 0) {
      return out + " (" + std::to_string(bytes >> shift) + " " + unit + ")";
    }
  }
  return out;
}

}  // namespace

// One exchange: its easy handle, what it has received, and how its waiter
// is answered. Touched by curl's callbacks and the engine on the engine's
// strand only, except `dropped`.
struct Transfer {
  EasyPtr easy;
  SlistPtr headers;
  char error[CURL_ERROR_SIZE] = {};
  std::string body;
  size_t max_body = 0;
  bool keep = true;
  bool too_large = false;
  bool body_only_on_success = false;
  long early_status = 0;  // a status whose body was not waited for
  // Set when the waiter has been answered without it (cancelled): the
  // transfer is then neither started nor finished.
  std::atomic<bool> dropped{false};
  std::function<void(Sent)> finish;  // answers the waiter, once
};

namespace {

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.keep) return n;
  if (t.body.empty()) {
    // The announced length, when there is one, is known before any byte: a
    // reply too large is refused before it is read, and one that fits is
    // kept in one allocation rather than a string that doubles as it grows.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0) {
      if (static_cast<uint64_t>(announced) > t.max_body) {
        t.too_large = true;
        return 0;
      }
      t.body.reserve(static_cast<size_t>(announced));
    }
  }
  if (t.body.size() + n > t.max_body) {
    t.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t.body.append(data, n);
  return n;
}

// At the end of a reply's head: a status outside 2xx ends an exchange that
// does not want that body, before any of it is waited for.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (!t.body_only_on_success || (line != "\r\n" && line != "\n")) return n;
  long status = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || is_success(status)) return n;  // an interim head, or a body to read
  t.early_status = status;
  return 0;
}

}  // namespace

// The multi handle and what drives it: a stream descriptor per socket curl
// asks to watch, and one timer for curl's own time-outs. Everything here
// runs on one strand; curl is never entered from two threads at once.
class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  explicit CurlEngine(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)), timer_(strand_) {
    multi_ = curl_multi_init();
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~CurlEngine() {
    if (!multi_) return;
    for (auto& [easy, t] : running_) curl_multi_remove_handle(multi_, easy);
    running_.clear();
    // Closes the connections curl kept, through close_socket.
    curl_multi_cleanup(multi_);
  }
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  bool ok() const { return multi_ != nullptr; }
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // On the strand: starts a transfer, unless its waiter has gone already.
  void add(const std::shared_ptr<Transfer>& t) {
    if (t->dropped) return;
    CURL* easy = t->easy.get();
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlEngine::close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
      t->finish(Error::message(curl_multi_strerror(rc)));
      return;
    }
    running_[easy] = t;
  }

  // On the strand: a transfer whose waiter has gone; its connection goes too.
  void remove(const std::shared_ptr<Transfer>& t) {
    if (running_.erase(t->easy.get()) == 0) return;
    curl_multi_remove_handle(multi_, t->easy.get());
  }

 private:
  // One socket curl asked us to watch, and which ways.
  struct Watch {
    explicit Watch(const asio::strand<asio::any_io_executor>& s) : descriptor(s) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN, _OUT or _INOUT
    bool reading = false, writing = false;  // a wait is pending that way
  };

  static int on_socket(CURL*, curl_socket_t s, int what, void* engine, void*) {
    static_cast<CurlEngine*>(engine)->watch(s, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* engine) {
    static_cast<CurlEngine*>(engine)->schedule(timeout_ms);
    return 0;
  }

  // curl closes a socket: it leaves the reactor first, so that a new socket
  // given the same number later is watched afresh.
  static int close_socket(void* engine, curl_socket_t s) {
    static_cast<CurlEngine*>(engine)->unwatch(s);
    return ::close(s);
  }

  void unwatch(curl_socket_t s) {
    auto it = watches_.find(s);
    if (it == watches_.end()) return;
    boost::system::error_code ignored;
    it->second->descriptor.cancel(ignored);
    (void)it->second->descriptor.release();
    watches_.erase(it);
  }

  void watch(curl_socket_t s, int what) {
    if (what == CURL_POLL_REMOVE) {
      unwatch(s);
      return;
    }
    auto& w = watches_[s];
    if (!w) {
      w = std::make_shared<Watch>(strand_);
      boost::system::error_code ec;
      w->descriptor.assign(s, ec);
      if (ec) {
        watches_.erase(s);
        return;  // curl's own time-outs end the transfer
      }
    }
    w->wanted = what;
    arm(s, w);
  }

  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
    using wait = asio::posix::descriptor_base::wait_type;
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(wait::wait_read, [self = weak_from_this(), s, w](boost::system::error_code ec) {
        w->reading = false;
        if (auto engine = self.lock()) engine->ready(s, w, CURL_CSELECT_IN, ec);
      });
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(wait::wait_write, [self = weak_from_this(), s, w](boost::system::error_code ec) {
        w->writing = false;
        if (auto engine = self.lock()) engine->ready(s, w, CURL_CSELECT_OUT, ec);
      });
    }
  }

  void ready(curl_socket_t s, const std::shared_ptr<Watch>& w, int way, boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    // A wait for a socket no longer watched (or watched anew) is stale.
    auto it = watches_.find(s);
    if (it == watches_.end() || it->second != w || !(w->wanted & (way == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT))) {
      return;
    }
    act(s, ec ? CURL_CSELECT_ERR : way);
    it = watches_.find(s);
    if (it != watches_.end() && it->second == w) arm(s, w);
  }

  void schedule(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    // Never acted on inside curl's own call: a zero wait comes back through
    // the strand too.
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([self = weak_from_this()](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto engine = self.lock()) engine->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void act(curl_socket_t s, int events) {
    int still_running = 0;
    curl_multi_socket_action(multi_, s, events, &still_running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      auto it = running_.find(easy);
      if (it == running_.end()) continue;
      std::shared_ptr<Transfer> t = std::move(it->second);
      running_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      t->finish(outcome(*t, rc));
    }
  }

  static Sent outcome(Transfer& t, CURLcode rc) {
    if (rc != CURLE_OK) {
      if (t.early_status != 0) return HttpReply{t.early_status, {}};
      if (t.too_large) {
        return Error::message("the reply body is larger than " + size_text(t.max_body));
      }
      std::string text = curl_easy_strerror(rc);
      if (t.error[0]) text += std::string(": ") + t.error;
      return Error::message(text);
    }
    HttpReply reply;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(t.body);
    return reply;
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::map<CURL*, std::shared_ptr<Transfer>> running_;
};

namespace {

// The easy handle of one request, set up; an error when curl cannot make one.
std::variant<std::shared_ptr<Transfer>, Error> prepare(const HttpRequest& request, const HttpSettings& settings) {
  auto t = std::make_shared<Transfer>();
  t->easy.reset(curl_easy_init());
  if (!t->easy) return Error::message("could not start a request");
  CURL* c = t->easy.get();
  t->max_body = request.max_body.value_or(settings.max_body);
  t->keep = request.read_body;
  t->body_only_on_success = request.body_only_on_success;

  auto add_header = [&](const std::string& line) { t->headers.reset(curl_slist_append(t->headers.release(), line.c_str())); };
  add_header("Accept: */*");
  if (request.json_body) {
    add_header("Content-Type: application/json");
  } else if (request.content_type) {
    add_header("Content-Type: " + *request.content_type);
  } else if (request.method == "POST") {
    add_header("Content-Type:");  // curl's form type otherwise; no body, no type
  }
  if (request.bearer) add_header("Authorization: Bearer " + *request.bearer);

  // curl keeps its own copies of the texts set here.
  const ProxyChoice proxy = proxy_for(request.url);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A connection of its own per exchange, closed after it: curl sends a
  // request again by itself when a kept connection turns out closed, and
  // no exchange may be sent twice (an answer posted twice, a pairing code
  // spent twice).
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  if (request.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  // Set both ways, so curl reads no variable of its own.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  // A proxy's answer to CONNECT is not the service's head.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    const std::string& body = request.json_body ? *request.json_body : std::string();
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return t;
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

HttpClient::HttpClient(const asio::any_io_executor& ex, HttpSettings settings)
    : settings_(settings), engine_(std::make_shared<CurlEngine>(ex)) {}

std::variant<std::shared_ptr<HttpClient>, Error> http_client(const asio::any_io_executor& ex, HttpSettings settings) {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) {
    return Error::message(curl_easy_strerror(init)).context("Could not create the HTTP client");
  }
  auto client = std::make_shared<HttpClient>(ex, settings);
  if (!client->engine_->ok()) {
    return Error::message("could not start curl's transfer engine").context("Could not create the HTTP client");
  }
  return client;
}

asio::awaitable<Sent> HttpClient::send(HttpRequest request) const {
  // Held by this frame: the engine lives while anyone waits on it.
  std::shared_ptr<CurlEngine> engine = engine_;
  auto prepared = prepare(request, settings_);
  if (auto* failed = std::get_if<Error>(&prepared)) co_return std::move(*failed);
  std::shared_ptr<Transfer> transfer = std::get<std::shared_ptr<Transfer>>(std::move(prepared));

  auto initiate = [](auto handler, std::shared_ptr<CurlEngine> engine, std::shared_ptr<Transfer> transfer) {
    // Answered by the transfer's end or by its cancellation, whichever
    // comes first.
    using Waiter = qorl::rt::AnswerOnce<decltype(handler), Sent>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter>(std::move(handler));
    waiter->slot = slot;
    transfer->finish = [waiter](Sent result) { waiter->answer(std::move(result)); };
    if (slot.is_connected()) {
      slot.assign([waiter, engine, transfer](asio::cancellation_type) {
        transfer->dropped = true;
        waiter->answer(Error::message("the request was cancelled"));
        asio::post(engine->strand(), [engine, transfer] { engine->remove(transfer); });
      });
    }
    asio::post(engine->strand(), [engine, transfer] { engine->add(transfer); });
  };
  auto sent = asio::async_initiate<const asio::use_awaitable_t<>&, void(Sent)>(initiate, asio::use_awaitable,
                                                                              engine, transfer);
  co_return co_await std::move(sent);
}

}  // namespace kavro::devices
