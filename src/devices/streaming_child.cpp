#include "devices/streaming_child.h"

#include <signal.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/runtime.h"
#include "base/text.h"
#include "devices/credentials.h"
#include "devices/node_error.h"

namespace kavro::devices::screen {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view CAPTURING = "capturing ";
constexpr std::string_view LOG_PREFIX = "[qorl] ";
// How long the child has to open its port, how often we look, and how long
// its size may take after that.
constexpr auto START_LIMIT = 20s;
constexpr auto POLL_EVERY = 100ms;
constexpr auto SIZE_LIMIT = 1s;
constexpr size_t READ_CHUNK = 8 * 1024;

// An unsigned 32-bit decimal: digits with an optional leading "+", no
// overflow.
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Whether `rest` is empty or starts with white space (Unicode's White_Space).
bool word_ends_at(std::string_view rest) {
  if (rest.empty()) return true;
  const std::string_view trimmed = qorl::text::trim_unicode(rest);
  return trimmed.empty() || trimmed.data() != rest.data();
}

// The names Linux gives its classic signals; the real-time ones are shown by
// number alone.
std::optional<std::string_view> signal_name(int signal) {
  static constexpr std::pair<int, std::string_view> NAMES[] = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},     {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},     {SIGSTKFLT, "SIGSTKFLT"},
      {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"},     {SIGTSTP, "SIGTSTP"},
      {SIGTTIN, "SIGTTIN"},     {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},     {SIGWINCH, "SIGWINCH"},
      {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
  };
  for (const auto& [number, name] : NAMES)
    if (number == signal) return name;
  return std::nullopt;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// A port of 127.0.0.1 that was free a moment ago: the system's choice for a
// listener bound to port 0, which is closed again at once.
std::variant<uint16_t, Error> free_port(const asio::any_io_executor& ex) {
  asio::ip::tcp::acceptor listener(ex);
  boost::system::error_code ec;
  listener.open(asio::ip::tcp::v4(), ec);
  if (!ec) listener.bind({asio::ip::address_v4::loopback(), 0}, ec);
  asio::ip::tcp::endpoint bound;
  if (!ec) bound = listener.local_endpoint(ec);
  if (ec) return Error::message(store::os_error_text(ec.value()));
  return bound.port();
}

// Gives up when the coroutine was asked to stop during a wait that does not
// report it by itself.
asio::awaitable<void> stop_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// A cancellable sleep: a stop throws operation_aborted.
asio::awaitable<void> pause(asio::steady_timer& timer, std::chrono::milliseconds duration) {
  timer.expires_after(duration);
  auto slept = timer.async_wait(asio::use_awaitable);
  co_await std::move(slept);
}

// Whether 127.0.0.1:`port` accepts a connection now; the connection is closed
// at once. A stop throws operation_aborted.
asio::awaitable<bool> accepts(uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto connect = socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(connect);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return !ec;
}

// Where the first piece of a line longer than MAX_LOG_LINE ends: at the
// bound, or just before it when a character would be cut in two.
size_t piece_end(std::string_view line) {
  size_t cut = MAX_LOG_LINE;
  while (cut > MAX_LOG_LINE - 3 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::optional<Size> captured_size(std::string_view line) {
  const size_t at = line.find(CAPTURING);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + CAPTURING.size());
  rest = rest.substr(0, rest.find(CAPTURING));
  rest = qorl::text::trim_unicode(rest);
  // A word that parses holds only digits, "+" and "x"; any other character
  // before the white space that ends it spoils it.
  const size_t end = std::min(rest.find_first_not_of("0123456789+x"), rest.size());
  if (!word_ends_at(rest.substr(end))) return std::nullopt;
  const std::string_view word = rest.substr(0, end);
  const size_t x = word.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto width = parse_u32(word.substr(0, x));
  auto height = parse_u32(word.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return Size{*width, *height};
}

std::string exit_status_text(const child::ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  std::string text = "signal: " + std::to_string(status.signal);
  if (auto name = signal_name(status.signal)) text += " (" + std::string(*name) + ")";
  if (status.core_dumped) text += " (core dumped)";
  return text;
}

std::variant<child::Command, Error> qorl_command(uint16_t port, const std::string& allowed_hosts) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::message(store::os_error_text(ec.value())).context("Could not find the Kavro CLI");
  child::Command command;
  command.program = exe.string();
  command.args = {"qorl",
                  "--addr=127.0.0.1",
                  "--port=" + std::to_string(port),
                  "--allowed-hosts=" + allowed_hosts,
                  "--enable-basic-auth=false",
                  "--file-transfers=none",
                  "--audio-enabled=false",
                  "--microphone-enabled=false"};
  // The child's stop-with-agent thread watches its standard input, so it ends
  // by itself however the agent goes away.
  command.env = {{"KAVRO_QORL_STOP_WITH_AGENT", "1"}};
  command.in = child::Stdio::Pipe;
  command.out = child::Stdio::Null;
  command.err = child::Stdio::Pipe;
  command.own_group = false;
  command.kill_on_drop = true;
  return command;
}

void Tail::push(std::string line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() >= KEEP) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> Tail::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

asio::awaitable<void> relay_log(child::Fd pipe, std::shared_ptr<Tail> tail, qorl::oneshot::Sender<Size> size,
                                LineWriter write) {
  asio::posix::stream_descriptor reader(co_await asio::this_coro::executor);
  boost::system::error_code not_watched;
  reader.assign(pipe.get(), not_watched);
  if (not_watched) co_return;  // `pipe` still owns and closes it
  pipe.release();

  bool size_wanted = true;
  // One line (or a piece of an over-long one) handed on.
  auto hand_on = [&](std::string_view raw, bool line_end) {
    if (line_end && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = qorl::text::lossy_utf8(raw);
    write(std::string(LOG_PREFIX) + line + "\n");
    if (size_wanted) {
      if (auto found = captured_size(line)) {
        size.send(*found);
        size = qorl::oneshot::Sender<Size>{};
        size_wanted = false;
      }
    }
    tail->push(std::move(line));
  };

  // Hands on pieces from the front of an over-long line until what is left is
  // within the bound; says how much it took.
  auto hand_on_pieces = [&](std::string_view text) {
    size_t taken = 0;
    while (text.size() - taken > MAX_LOG_LINE) {
      const size_t cut = piece_end(text.substr(taken));
      hand_on(text.substr(taken, cut), false);
      taken += cut;
    }
    return taken;
  };

  std::array<char, READ_CHUNK> chunk;
  std::string pending;
  for (;;) {
    auto read = reader.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(read);
    pending.append(chunk.data(), n);
    size_t from = 0;
    for (size_t feed; (feed = pending.find('\n', from)) != std::string::npos; from = feed + 1) {
      std::string_view line = std::string_view(pending).substr(from, feed - from);
      line.remove_prefix(hand_on_pieces(line));
      hand_on(line, true);
    }
    pending.erase(0, from);
    // Nor is a line that has not ended yet kept beyond the bound.
    pending.erase(0, hand_on_pieces(pending));
    // End of stream (the child and whatever shared its standard error have
    // gone) or a read error: nothing more will come.
    if (ec || n == 0) break;
  }
  if (!pending.empty()) hand_on(pending, false);
}

namespace {

// Waits until the child accepts a connection on `port`, looking every 100 ms
// for up to 20 s; the error when it ends before that or never listens.
asio::awaitable<std::optional<Error>> until_ready(child::Child& child, uint16_t port, const Tail& tail) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
  for (;;) {
    auto state = child.try_wait();
    if (auto* error = std::get_if<node_error::IoError>(&state)) co_return Error::message(node_error::own_text(*error));
    if (const auto& status = std::get<std::optional<child::ExitStatus>>(state)) {
      // Lines the child wrote just before it ended may still be on their way
      // through the relay.
      auto settle = pause(timer, POLL_EVERY);
      co_await std::move(settle);
      co_return Error::message("Screen sharing stopped (" + exit_status_text(*status) +
                               "): " + joined_lines(tail.lines()));
    }
    auto attempt = accepts(port);
    if (co_await std::move(attempt)) co_return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) co_return Error::message("Screen sharing did not start in time");
    auto next = pause(timer, POLL_EVERY);
    co_await std::move(next);
  }
}

}  // namespace

asio::awaitable<std::variant<Spawned, Error>> spawn_qorl(CommandBuilder command, std::string allowed_hosts,
                                                        LineWriter log) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto port = free_port(ex);
  if (auto* error = std::get_if<Error>(&port)) co_return std::move(*error);
  const uint16_t local_port = std::get<uint16_t>(port);

  auto built = command(local_port, allowed_hosts);
  if (auto* error = std::get_if<Error>(&built)) co_return std::move(*error);
  auto started = child::spawn(std::get<child::Command>(built));
  if (auto* error = std::get_if<node_error::IoError>(&started))
    co_return Error::message(node_error::own_text(*error)).context("Could not start screen sharing");
  // From here every way out drops `child`, which kills it if it still runs;
  // the relay then ends at the end of its standard error.
  child::Child child = std::move(std::get<child::Child>(started));

  auto tail = std::make_shared<Tail>();
  auto [size_sender, size_receiver] = qorl::oneshot::make<Size>(ex);
  // Not held: the relay outlives a failed start and the share alike, for as
  // long as the child's standard error is open.
  qorl::rt::spawn(asio::make_strand(ex),
                  relay_log(std::move(child.stderr_pipe), tail, std::move(size_sender), std::move(log)));

  auto ready = until_ready(child, local_port, *tail);
  if (auto failed = co_await std::move(ready)) co_return std::move(*failed);

  // The size is best effort; one found after this wait is dropped with the
  // receiving end.
  auto size_wait = size_receiver.recv(SIZE_LIMIT);
  std::optional<Size> size = co_await std::move(size_wait);
  auto stopped = stop_if_cancelled();
  co_await std::move(stopped);
  co_return Spawned{std::move(child), local_port, size};
}

}  // namespace kavro::devices::screen
