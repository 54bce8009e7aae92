// A folder of the shared folder as a ZIP archive, walked into a ZIP writer:
// the folder's own entry, its regular files by name, then each subfolder by
// name with all of its content (depth first). Dotfiles are included; links,
// pipes, sockets and devices are not. Already-compressed formats are stored,
// everything else deflated at level 1.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "files/zip_writer.h"

namespace qorl::files {

// Whether a file of this name is stored rather than deflated: its extension
// (after the last ".", with something before it), lower-cased, is a format
// that is compressed already.
bool stored_extension(std::string_view name);

// Writes the archive of `dir` with entry names under `prefix` into `sink`;
// the writer's error text when it cannot go on. Folders that cannot be read
// and entries that cannot be opened are left out without an error.
std::optional<std::string> write_zip(const std::filesystem::path& dir, const std::string& prefix, ZipSink& sink);

}  // namespace qorl::files
