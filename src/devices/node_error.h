// The error texts the device service expects from a failed operation: those
// Node.js gives for the same failure of a file-system or process call, such as
// "ENOENT: no such file or directory, open '/home/me/a.txt'". The codes are
// looked up by the error's name, so the numbers are this system's own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "devices/devices.h"

namespace kavro::devices::node_error {

// A failed system call (its errno) or a failure of the program's own making
// (a message, no number).
struct IoError {
  int os = 0;           // errno; 0 when this is not an OS error
  std::string message;  // the own text of an error that is not an OS error

  static IoError from_errno(int e) { return IoError{e, {}}; }
  static IoError own(std::string text) { return IoError{0, std::move(text)}; }
  bool operator==(const IoError&) const = default;
};

// The error's own text: "{description} (os error {n})" with the system's
// description of an OS error, else its message.
std::string own_text(const IoError& error);

// The Node code name ("ENOENT", …) of an OS error the table knows, else none.
std::optional<std::string> code(const IoError& error);

// The Node description of a code name; "unknown error" for any other text.
std::string description(std::string_view code);

// "{code}: {description}, {call} '{path}'", or "{own text}, {call} '{path}'"
// for an error without a code. The path shows invalid UTF-8 as U+FFFD.
Error fs_error(const IoError& error, std::string_view call, const std::filesystem::path& path);

// "spawn {program} {code or own text}".
Error spawn_error(const IoError& error, std::string_view program);

// "A system error occurred: {lookup} returned ENOENT (no such file or
// directory)", whatever made the lookup fail.
Error system_error(std::string_view lookup);

}  // namespace kavro::devices::node_error
