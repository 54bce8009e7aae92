// The device API's base URL: what is refused, and the one form every
// exchange then builds its URLs on.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "devices/pairing.h"

namespace kavro::devices::pairing {
namespace {

const std::string kHttps = "The API URL must use https:// (http:// only for localhost).";

TEST(Pairing, BaseUrlNormalForm) {
  const struct {
    std::string given;
    std::string normal;  // or the error text
    bool ok;
  } cases[] = {
      {"https://api.kavro.dev", "https://api.kavro.dev", true},
      {"HTTPS://API.Kavro.DEV:443/v1//", "https://api.kavro.dev/v1", true},
      {"https://api.kavro.dev:8443/", "https://api.kavro.dev:8443", true},
      {"https://api.kavro.dev:0443", "https://api.kavro.dev", true},
      {"  https://api.kavro.dev/\n", "https://api.kavro.dev", true},
      {"https://api.kavro.dev/a/./b/../c", "https://api.kavro.dev/a/c", true},
      {"https:\\\\api.kavro.dev\\v1", "https://api.kavro.dev/v1", true},
      {"https://api.kavro.dev/?x=1", "https://api.kavro.dev/?x=1", true},
      {"http://localhost", "http://localhost", true},
      {"http://LOCALHOST:8080/", "http://localhost:8080", true},
      {"http://127.0.0.1:9/api///", "http://127.0.0.1:9/api", true},
      {"http://127.1:9", "http://127.0.0.1:9", true},
      {"http://0x7f000001", "http://127.0.0.1", true},
      {"http://127.0.0.2", kHttps, false},
      {"http://[::1]:8080", kHttps, false},
      {"http://api.kavro.dev", kHttps, false},
      {"http://localhost.example", kHttps, false},
      {"ftp://api.kavro.dev", kHttps, false},
      {"file:///etc/passwd", kHttps, false},
      {"mailto:x@example.com", kHttps, false},
      {"api.kavro.dev", "Invalid API URL: api.kavro.dev", false},
      {"", "Invalid API URL: ", false},
      {"https://", "Invalid API URL: https://", false},
      {"https://api.kavro.dev:99999", "Invalid API URL: https://api.kavro.dev:99999", false},
      {"https://256.256.256.256", "Invalid API URL: https://256.256.256.256", false},
      {"https://exa mple.com", "Invalid API URL: https://exa mple.com", false},
      {"1https://x", "Invalid API URL: 1https://x", false},
      // Percent-decoded hosts: what a host name can carry is kept, names
      // outside ASCII in their "xn--" form, the rest refused.
      {"https://API%2Dv2.kavro.dev", "https://api-v2.kavro.dev", true},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example", true},
      {"HTTPS://22%2222222AP/v.H.TT", "https://22\"22222ap/v.H.TT", true},
      {"https://a%7Bb.dev", "https://a{b.dev", true},
      {"https://b%C3%BCcher.example", "https://xn--bcher-kva.example", true},
      {"https://a%01b.dev", "Invalid API URL: https://a%01b.dev", false},
      {"https://a%25b.dev", "Invalid API URL: https://a%25b.dev", false},
      // Browsers' own examples of reading an address, and their forms.
      {"https:example.org", "https://example.org", true},
      {"https:///host", "https://host", true},
      {"https:/host/x", "https://host/x", true},
      {"https://////example.com///", "https://example.com", true},
      {"https://example.com/././foo", "https://example.com/foo", true},
      {"https://example.com/../foo", "https://example.com/foo", true},
      {"https://EXAMPLE.com/../x", "https://example.com/x", true},
      {"https://example.com/a b", "https://example.com/a%20b", true},
      {"https://example.com/[]?[]#[]", "https://example.com/[]?[]#[]", true},
      {"https://example/%?%#%", "https://example/%?%#%", true},
      {"https://example/%25?%25#%25", "https://example/%25?%25#%25", true},
      {"https://example.com/?a b'#c d", "https://example.com/?a%20b%27#c%20d", true},
      {"https://example.com/caf\xc3\xa9", "https://example.com/caf%C3%A9", true},
      {"https://user:password@example.org/", "https://user:password@example.org", true},
      {"https://a@b@example.org", "https://a%40b@example.org", true},
      {"https://fa\xc3\x9f.ExAmPlE/", "https://xn--fa-hia.example", true},
      {"https://0x7F.1/", "https://127.0.0.1", true},
      {"https://[0:0::1]:8443/", "https://[::1]:8443", true},
      {"https://[2001:DB8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]", true},
      {"https://[::ffff:127.0.0.1]", "https://[::ffff:7f00:1]", true},
      {"http://[0:0::1]", kHttps, false},
      {"ws://localhost", kHttps, false},
      {"https://ex ample.org/", "Invalid API URL: https://ex ample.org/", false},
      {"example", "Invalid API URL: example", false},
      {"https://example.com:demo", "Invalid API URL: https://example.com:demo", false},
      {"http://[www.example.com]/", "Invalid API URL: http://[www.example.com]/", false},
      {"https://user@/x", "Invalid API URL: https://user@/x", false},
      {"https://[1::2::3]", "Invalid API URL: https://[1::2::3]", false},
      {"ftp://", "Invalid API URL: ftp://", false},
  };
  for (const auto& c : cases) {
    auto got = normalize_api_base_url(c.given);
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.given << ": " << std::get<Error>(got).joined();
      EXPECT_EQ(std::get<std::string>(got), c.normal) << c.given;
    } else {
      ASSERT_TRUE(std::holds_alternative<Error>(got)) << c.given << " gave " << std::get<std::string>(got);
      EXPECT_EQ(std::get<Error>(got).joined(), c.normal) << c.given;
    }
  }
}

TEST(Pairing, DeviceNameAndRequest) {
  const struct {
    std::optional<std::string> given;
    std::string hostname;
    std::string name;
  } cases[] = {
      {std::nullopt, "studio.local", "studio"},
      {std::nullopt, "mac.LOCAL", "mac.LOCAL"},
      {std::nullopt, ".local", ""},
      {std::nullopt, "local", "local"},
      {std::nullopt, "a.local.local", "a.local"},
      {std::nullopt, "build-box", "build-box"},
      {"", "studio.local", ""},
      {"My Desk", "studio.local", "My Desk"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name(c.given, c.hostname), c.name) << c.hostname;

  PairRequest r{" AB-12 ", "studio", std::string(PLATFORM), "studio.local"};
  EXPECT_EQ(r.to_json(),
            R"({"code":" AB-12 ","name":"studio","platform":"linux","hostname":"studio.local","appVersion":"0.3.0"})");
  r.name = "caf\xc3\xa9 \"q\"";
  EXPECT_EQ(r.to_json(),
            "{\"code\":\" AB-12 \",\"name\":\"caf\xc3\xa9 \\\"q\\\"\",\"platform\":\"linux\",\"hostname\":"
            "\"studio.local\",\"appVersion\":\"0.3.0\"}");
  EXPECT_FALSE(machine_hostname().empty());
}

}  // namespace
}  // namespace kavro::devices::pairing
