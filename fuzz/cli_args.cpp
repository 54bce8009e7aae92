// The words after `kavro` on its command line, one word per NUL-separated
// piece of the input. Parsing is a pure function of the words.
#include <string>
#include <vector>

#include "cli.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  auto rest = kavro::fuzz::text(data, size);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    words.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  const auto first = kavro::cli::try_parse(words, std::nullopt);
  const auto second = kavro::cli::try_parse(words, std::nullopt);
  kavro::fuzz::check(first.index() == second.index());
  if (const auto* args = std::get_if<kavro::cli::CliArgs>(&first))
    kavro::fuzz::check(*args == std::get<kavro::cli::CliArgs>(second));
  return 0;
}
