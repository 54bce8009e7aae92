// A request's proof of the password: its target ("/path?query", up to the
// input's first NUL byte) and its Authorization header (the rest). A request
// carries at most two proofs (the header and the query's token), so one
// admitted under three different passwords can only be for a public path,
// which needs no proof at all.
#include <optional>
#include <string>

#include "fuzz_util.h"
#include "server/login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = kavro::fuzz::text(data, size);
  const auto nul = input.find('\0');
  const auto target = input.substr(0, nul);
  qorl::http::Headers headers;
  if (nul != std::string_view::npos) headers.emplace_back("Authorization", std::string(input.substr(nul + 1)));
  const qorl::login::Login login{"s3cret", std::nullopt, false};
  const qorl::login::Login other{"0ther!", std::nullopt, false};
  const qorl::login::Login third{"thrd#3", std::nullopt, false};
  const qorl::login::Login user{"s3cret", "admin", false};
  if (login.admits(target, headers) && other.admits(target, headers) && third.admits(target, headers))
    kavro::fuzz::check(login.admits(target, {}));
  (void)user.admits(target, headers);
  return 0;
}
