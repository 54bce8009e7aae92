// The streaming command's own help and version texts.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qorl {
inline constexpr std::string_view VERSION = "0.4.1";
}

namespace qorl::help {

// The full help text, as printed.
std::string text();

// The version line, as printed.
std::string version_line();

// Prints the help when any word is "-h" or "--help", else the version line
// when any word is "-V" or "--version", on standard output, once. Returns
// whether it printed anything.
bool print_if_asked(std::span<const std::string> words);

}  // namespace qorl::help
