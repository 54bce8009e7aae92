// The streaming command's front: its entry and the server's start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/flags.h"
#include "server/login.h"
#include "server/startup_flags.h"

namespace qorl {

namespace rt {
class Runtime;
}

// Entry of `kavro qorl`: answers help and version (and returns), otherwise sets
// up logging and the abort policy, starts the server on a runtime of two
// workers on a thread of its own and parks the calling thread as the main
// thread for good.
void run(std::vector<std::string> words);

// Builds and runs the server on `runtime`, from the calling (start-up)
// thread; returns only if the server ends by itself.
void serve(rt::Runtime& runtime, Flags flags);

// The page's address shown in the sign-in line.
std::string page_url(const std::string& scheme, const std::string& addr, uint16_t port);
std::string sign_in_line(const std::optional<login::Login>& login, const std::string& url);

}  // namespace qorl
