// The streaming child's side of a screen share.
#pragma once

#include <functional>

namespace kavro::devices::screen {

// Thread body for a streaming process started by the device agent: reads and
// discards `fd` (standard input) in chunks of up to 64 bytes until end of file
// or a read error, then calls `exit_process(0)`, which never returns.
[[noreturn]] void stop_with_agent(int fd, const std::function<void(int)>& exit_process);

}  // namespace kavro::devices::screen
