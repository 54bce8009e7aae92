// The browser client's files, built into the program so that the server
// needs no files beside the binary.
#pragma once

#include <optional>
#include <string_view>

namespace qorl::assets {

// The embedded file of that name ("index.html", "client.js", "worker.js",
// "audio.js", "mic.js", "inter.woff2", "favicon.ico"), or nullopt. The bytes
// are constant data of the program: the view stays valid for its whole life
// and can be handed to responses without a copy.
std::optional<std::string_view> get(std::string_view name);

}  // namespace qorl::assets
