// Environment variables read as text, and the streaming side's switches.
#pragma once

#include <optional>
#include <string>

namespace qorl::env {

// The variable's value when it is set to valid UTF-8, the empty value
// included; none when it is unset or its bytes are not text.
std::optional<std::string> text(const char* name);

// Whether a switch such as QORL_DEBUG_MARKER is on: set to any valid UTF-8
// value, the empty one included. Every such switch follows this one rule, so
// a variable that one part takes as set is never unset for another.
bool is_set(const char* name);

}  // namespace qorl::env
