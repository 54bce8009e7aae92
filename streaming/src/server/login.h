// The password every request to the streaming server must carry.
//
// No cookies, no sessions: each request proves itself with HTTP Basic
// credentials, a Bearer token or a "token" query parameter, so a link with
// the token signs a browser in and a script needs only the header.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/flags.h"
#include "http/http.h"

namespace qorl::login {

struct Login {
  std::string password;             // never empty
  std::optional<std::string> user;  // never empty when set; none takes any Basic user name
  bool generated = false;           // made up at start-up (the sign-in line shows it)

  // The login from --enable-basic-auth, --basic-auth-password,
  // --basic-auth-user and the environment (QORL_PASSWORD, then
  // QORL_BASIC_AUTH_PASSWORD); none when the login is switched off. Without a
  // password it makes one up from the system's secure random source (a failure
  // of that source aborts the process).
  static std::optional<Login> from_args(const qorl::Flags& flags);

  // Whether a request for `target` ("/path?query") with these headers may
  // pass: a public asset path, or the password in any of the three forms. A
  // broken Authorization header counts as none; the query is still tried.
  bool admits(std::string_view target, const http::Headers& headers) const;
};

// Equality of secrets in time that depends on the length alone: different
// lengths fail at once with no byte looked at; equal lengths combine every
// byte pair and decide at the end. `examined`, when given, receives the number
// of byte pairs combined.
bool secret_equals(std::string_view a, std::string_view b, size_t* examined = nullptr);

// The login layer: an admitted request goes on unchanged; any other is
// answered 401 with a Basic challenge, without reading its body.
http::Layer check(std::shared_ptr<const Login> login);

}  // namespace qorl::login
