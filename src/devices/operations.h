// The operations the device service asks of this machine: the home folder and
// how request paths are taken against it, reading, writing and listing files,
// the machine's information, and the shell commands run for exec (exec.h).
// Every failure comes back as an error whose text is the one the service
// expects (node_error.h); file-system work runs on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "devices/devices.h"

namespace kavro::devices {
namespace protocol {
struct DeviceOperation;
}
namespace screen {
class Screen;
}
}  // namespace kavro::devices

namespace kavro::devices::operations {

using Json = nlohmann::ordered_json;
using Result = std::variant<Json, Error>;

// `HOME` when set and not empty, else the user's entry in the password
// database; else the "uv_os_homedir" system error.
std::variant<std::filesystem::path, Error> home_dir();

// A request path made absolute: "~" is the home folder, "~/" or "~\" at the
// start stands for it, a relative path is taken below it, and "." and ".."
// are resolved by name alone (no link is followed, the disk is not read).
// Fails only when the home folder is unknown, whatever the path.
std::variant<std::filesystem::path, Error> expand_home(std::string_view path);

// The bytes of a base64 text read leniently: up to the first "=", the URL
// alphabet's "-" and "_" taken for "+" and "/", every other byte outside the
// alphabet dropped, a lone last character dropped. Decoded in the text's own
// buffer, which the bytes are given back in.
std::variant<std::string, Error> decode_base64_lenient(std::string text);

// `bytes` in standard base64, padded.
std::string encode_base64(std::string_view bytes);

// The kernel release, invalid UTF-8 replaced by U+FFFD; "" when unknown.
std::string os_release();

// The shell that exec runs commands with and that info reports: `SHELL`
// when set, valid UTF-8 and not empty, else "/bin/sh"; always "-lc".
struct Shell {
  std::string program;
  std::vector<std::string> args;
};
Shell default_shell();

// {"path","size","contentBase64"}: at most 10,485,760 bytes.
boost::asio::awaitable<Result> read_file(std::string path);
// {"path","size"}: the parent folders made first.
boost::asio::awaitable<Result> write_file(std::string path, std::string content_base64);
// {"path","truncated","entries"}: at most 2000 entries in byte order.
boost::asio::awaitable<Result> list_dir(std::string path);
// {"platform","release","arch","hostname","username","homeDir","shell","appVersion"}.
boost::asio::awaitable<Result> info(std::string app_version);

// Runs one operation and gives its JSON result or its error. Taken by value:
// a file's content is handed on, not copied.
boost::asio::awaitable<Result> run_operation(protocol::DeviceOperation operation, std::string app_version,
                                             std::shared_ptr<screen::Screen> screen);

}  // namespace kavro::devices::operations
