// HTTPS for the streaming server: a certificate chain and key the user gives,
// or a self-signed certificate made once and kept in the certificate folder.
//
// Everything here runs on the start-up thread with blocking file-system
// calls, before any connection is accepted. Failures are returned as texts
// meant for the user; nothing throws out of this module.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "base/flags.h"

namespace qorl::tls {

// The shared server configuration: TLS 1.2 and 1.3, no client certificates,
// one chain with its key, ALPN answering "http/1.1" only. Read-only once
// made; every connection holds a reference.
using Config = std::shared_ptr<boost::asio::ssl::context>;

// Decides from --tls-cert, --tls-key and --tls. No configuration means plain
// HTTP. `names` are used only when a new self-signed certificate is made.
std::variant<std::optional<Config>, std::string> from_args(const Flags& flags,
                                                           const std::vector<std::string>& names);

// Reads a PEM certificate chain and a PEM private key (PKCS#8, PKCS#1 or
// SEC1) into a server configuration. The two paths may name the same file.
std::variant<Config, std::string> load(const std::string& cert_path, const std::string& key_path);

// Leaves a usable certificate file (certificate PEM, then PKCS#8 key PEM) at
// `file` inside `folder`, creating the folder if needed. A file that appears
// meanwhile (another process won the race) is used as it is. Each name goes
// into the certificate as an IP address when it parses as one, otherwise as
// a DNS name. nullopt on success, else the error text.
std::optional<std::string> self_signed(const std::filesystem::path& folder, const std::filesystem::path& file,
                                       const std::vector<std::string>& names);

// Where the self-signed certificate lives: QORL_TLS_DIR (as it is, even
// empty), else XDG_CONFIG_HOME/qorl, else HOME/.config/qorl, else ./qorl.
std::filesystem::path certificate_folder();

}  // namespace qorl::tls
