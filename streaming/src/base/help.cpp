#include "base/help.h"

#include <algorithm>
#include <cstdio>

namespace qorl::help {
namespace {

constexpr std::string_view kHeadline = "qorl 0.4.1: low-latency desktop streaming for the browser.\n";

// The three blocks are printed as stored; the first has one placeholder,
// ADDR_DEFAULT, for the default listening address.
constexpr std::string_view kUsage = R"help(
Usage: qorl [--flag=value]...

Streams this machine's desktop to a browser at http://ADDR:PORT/ as H.264 over a
WebSocket, and prints a link that signs you in. Flags take --name=value or
--name value; true/false flags also work on their own (--read-only).

Server:
  --addr, --port                listen address (default ADDR_DEFAULT, 6901)
  --title                       the page's title (default: Qorl Computer Stream)
  --favicon                     the page's icon: an .ico, .png, .gif, .webp or .svg
                                file (default: qorl's own)
  --allowed-hosts               host names to answer for besides IP addresses and
                                localhost (.example.com covers subdomains, * any)
  --allowed-origins             other sites whose pages may connect (* any)
  --tls                         serve HTTPS with a self-signed certificate, made once
                                and kept (QORL_TLS_DIR, else %LOCALAPPDATA%\qorl or
                                ~/.config/qorl)
  --tls-cert, --tls-key         serve HTTPS with this PEM certificate chain and key

Login:
  --enable-basic-auth           ask for a password (default true)
  --basic-auth-password         the password (default: $QORL_PASSWORD, else one is
                                made up and printed at startup)
  --basic-auth-user             the user name a browser's sign-in has to give
                                (default: any)

Video:
  --framerate                   max frames per second (default 60)
  --crf                         base quality (default 24)
  --max-kbps, --min-kbps        adaptive bitrate ceiling and floor
                                (default 30000, 2000)
  --preset                      x264 preset (default ultrafast)
  --encoder-threads             x264 sliced threads (default min(4, cores/4))
  --adaptive-threads            encode on one thread, fanning out only under
                                sustained heavy motion (default false)
  --paintover-crf, --paintover-burst, --paintover-delay-ms
                                sharpening once the screen goes still
                                (default 16, 3, 150)
  --stripes                     encode the screen as N independent streams
                                (experimental, default 1)
  --convert-threads, --coalesce-us
                                tuning (default 4, 0)
)help";

constexpr std::string_view kDesktop = R"help(
Desktop (this Mac's screen):
  --display                     display to stream: an index (0 is the main
                                display) or a display ID
  --capture-scale               streamed pixels per point (default: native,
                                within the budget)
  --max-capture-pixels          pixel budget for the automatic scale
                                (default 4096000)
  --enable-clipboard            true, in, out or false (default true)
  --audio-enabled               system audio (default true)
  --audio-bitrate               Opus bitrate (default 128000)
  --microphone-enabled          the browser's microphone into the Mac
                                (default false)
  --microphone-device           output device to play it into (default: the
                                first loopback device found)
  --enable-resize               the display follows the viewer's window
                                (default false)
  --resize-scale                display pixels per CSS pixel (default: the
                                capture scale)
  --read-only                   viewers only watch (default false)
  --show-cursor                 include the host cursor in the video stream
                                (default: true with --read-only, else false)
  --scroll-px-per-notch         pixels one wheel notch scrolls (default 180)
)help";

constexpr std::string_view kFiles = R"help(
Files and recordings:
  --file-transfers              upload, download, upload,download or none
                                (default upload,download)
  --files-root                  folder the Files panel can see (default $HOME)
  --upload-dir                  folder under the root that uploads go to
                                (default Downloads)
  --max-upload-mb               largest upload, 0 for no limit (default 0)
  --max-record-seconds          longest recording (default 300)

  -h, --help                    print this and exit
  -V, --version                 print the version and exit

Agents and scripts can use GET /screenshot, /record and /wait; see
)help" KAVRO_DOCS_URL R"help(/qorl#agents-and-scripts
)help";

constexpr std::string_view kAddrPlaceholder = "ADDR_DEFAULT";
constexpr std::string_view kAddrDefault = "127.0.0.1";

bool any_word(std::span<const std::string> words, std::string_view a, std::string_view b) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w == a || w == b; });
}

}  // namespace

std::string text() {
  std::string usage(kUsage);
  usage.replace(usage.find(kAddrPlaceholder), kAddrPlaceholder.size(), kAddrDefault);
  std::string out(kHeadline);
  out += usage;
  out += kDesktop;
  out += kFiles;
  return out;
}

std::string version_line() { return "qorl " + std::string(VERSION) + "\n"; }

bool print_if_asked(std::span<const std::string> words) {
  std::string out;
  if (any_word(words, "-h", "--help")) {
    out = text();
  } else if (any_word(words, "-V", "--version")) {
    out = version_line();
  } else {
    return false;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace qorl::help
