#include "server/tls.h"

#include "base/c_handle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/log.h"

namespace qorl::tls {
namespace {

namespace fs = std::filesystem;

using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, Free<GENERAL_NAME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>>;
using Ia5Ptr = std::unique_ptr<ASN1_IA5STRING, Free<ASN1_IA5STRING_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Free<BASIC_CONSTRAINTS_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO_free>>;
void ossl_free(void* p) { OPENSSL_free(p); }
template <class T>
using OsslPtr = std::unique_ptr<T, Free<ossl_free>>;

// An internal failure's text, kept apart from results that are texts too.
struct Failure {
  std::string text;
};

constexpr const char* kTarget = "qorl::tls";
constexpr std::string_view kFileName = "qorl-tls.pem";
constexpr std::string_view kAlpn = "http/1.1";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Drains OpenSSL's error queue into one line of reasons, oldest first, so a
// failure never leaves stale errors behind for the next call to misreport.
std::string ssl_error(std::string_view fallback) {
  std::string out;
  std::string last;
  while (unsigned long e = ERR_get_error()) {
    std::string text;
    if (const char* reason = ERR_reason_error_string(e)) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
    if (text == last) continue;
    if (!out.empty()) out += "; ";
    out += text;
    last = std::move(text);
  }
  return out.empty() ? std::string(fallback) : out;
}

// Reads a whole file.
std::variant<std::string, Failure> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{errno_text(errno)};
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Failure{errno_text(err)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

struct PemBlock {
  std::string label;
  std::string header;
  std::vector<unsigned char> der;
};

// Walks the PEM blocks of a text; text between blocks is ignored, as PEM
// files often carry comments.
class PemReader {
 public:
  explicit PemReader(const std::string& text) {
    if (text.size() <= static_cast<size_t>(INT_MAX)) {
      bio_.reset(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    }
  }

  // The next block, nullopt at the end, or the error text of a malformed block.
  std::variant<std::optional<PemBlock>, std::string> next() {
    if (!bio_) return ssl_error("the file is too large");
    ERR_clear_error();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio_.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return std::optional<PemBlock>{};
      }
      return ssl_error("malformed PEM section");
    }
    OsslPtr<char> name_owner(name);
    OsslPtr<char> header_owner(header);
    OsslPtr<unsigned char> data_owner(data);
    PemBlock block{name, header ? header : "", std::vector<unsigned char>(data, data + len)};
    return std::optional<PemBlock>(std::move(block));
  }

 private:
  BioPtr bio_;
};

// Every certificate of the file, in order.
std::variant<std::vector<X509Ptr>, std::string> read_chain(const std::string& path) {
  auto text = read_file(path);
  if (auto* err = std::get_if<Failure>(&text)) return err->text;
  std::vector<X509Ptr> chain;
  PemReader reader(std::get<0>(text));
  for (;;) {
    auto next = reader.next();
    if (auto* err = std::get_if<std::string>(&next)) return *err;
    auto& block = std::get<0>(next);
    if (!block) break;
    if (block->label != "CERTIFICATE") continue;
    ERR_clear_error();
    const unsigned char* p = block->der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
    if (!cert) return ssl_error("malformed certificate");
    chain.push_back(std::move(cert));
  }
  return chain;
}

// The first private key of the file, in PKCS#8, PKCS#1 (RSA) or SEC1 (EC) form.
std::variant<PkeyPtr, std::string> read_key(const std::string& path) {
  auto text = read_file(path);
  if (auto* err = std::get_if<Failure>(&text)) return err->text;
  PemReader reader(std::get<0>(text));
  for (;;) {
    auto next = reader.next();
    if (auto* err = std::get_if<std::string>(&next)) return *err;
    auto& block = std::get<0>(next);
    if (!block) return std::string("no private key in it");
    const auto& label = block->label;
    if (label != "PRIVATE KEY" && label != "RSA PRIVATE KEY" && label != "EC PRIVATE KEY") continue;
    ERR_clear_error();
    const unsigned char* p = block->der.data();
    const long len = static_cast<long>(block->der.size());
    PkeyPtr key;
    if (label == "PRIVATE KEY") {
      Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
      if (info) key.reset(EVP_PKCS82PKEY(info.get()));
    } else {
      key.reset(d2i_PrivateKey(label == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr, &p, len));
    }
    if (!key) return ssl_error("malformed private key");
    return key;
  }
}

// Answers ALPN with "http/1.1" when the client offers it. A client that
// offers only other protocols is refused with the no_application_protocol
// alert: agreeing to nothing would let it expect a protocol we never chose.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == kAlpn) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::variant<Config, std::string> make_config(const std::vector<X509Ptr>& chain, EVP_PKEY* key) {
  const std::string prefix = "the certificate and key don't work together: ";
  if (chain.empty()) return prefix + "no certificate found";
  ERR_clear_error();
  Config config;
  try {
    config = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    ERR_clear_error();
    return prefix + e.what();
  }
  SSL_CTX* ctx = config->native_handle();
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  ok = ok && SSL_CTX_use_certificate(ctx, chain.front().get()) == 1;
  for (size_t i = 1; ok && i < chain.size(); ++i) ok = SSL_CTX_add1_chain_cert(ctx, chain[i].get()) == 1;
  ok = ok && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  if (!ok) return prefix + ssl_error("unusable certificate or key");
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  return config;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// One subjectAltName entry: an IP address when the name parses as one,
// otherwise a DNS name (which must be ASCII).
std::variant<GeneralNamePtr, std::string> alt_name(const std::string& name) {
  unsigned char ip[16];
  int ip_len = 0;
  if (name.find('\0') == std::string::npos) {
    if (inet_pton(AF_INET, name.c_str(), ip) == 1) {
      ip_len = 4;
    } else if (inet_pton(AF_INET6, name.c_str(), ip) == 1) {
      ip_len = 16;
    }
  }
  GeneralNamePtr entry(GENERAL_NAME_new());
  if (!entry) return ssl_error("out of memory");
  if (ip_len > 0) {
    OctetsPtr octets(ASN1_OCTET_STRING_new());
    if (!octets || ASN1_OCTET_STRING_set(octets.get(), ip, ip_len) != 1) return ssl_error("out of memory");
    GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, octets.release());
    return entry;
  }
  if (!is_ascii(name)) return fmt::format("\"{}\" is neither an IP address nor ASCII text", name);
  Ia5Ptr dns(ASN1_IA5STRING_new());
  if (!dns || ASN1_STRING_set(dns.get(), name.data(), static_cast<int>(name.size())) != 1) {
    return ssl_error("out of memory");
  }
  GENERAL_NAME_set0_value(entry.get(), GEN_DNS, dns.release());
  return entry;
}

// The self-signed certificate and its key as one PEM text: certificate,
// then the key in PKCS#8 form.
std::variant<std::string, Failure> make_certificate(const std::vector<std::string>& names) {
  ERR_clear_error();
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Failure{ssl_error("key generation failed")};

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return Failure{ssl_error("out of memory")};

  // A random serial: browsers refuse a certificate whose issuer and serial
  // match an earlier, different one, and a deleted file makes a new one
  // under the same subject.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Failure{ssl_error("no random serial number")};
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x40);
  BignumPtr serial_bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!serial_bn || !BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get()))) {
    return Failure{ssl_error("out of memory")};
  }

  NamePtr subject(X509_NAME_new());
  if (!subject ||
      X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("qorl self-signed certificate"), -1, -1,
                                 0) != 1 ||
      X509_set_subject_name(cert.get(), subject.get()) != 1 ||
      X509_set_issuer_name(cert.get(), subject.get()) != 1) {
    return Failure{ssl_error("cannot set the subject name")};
  }

  // Fixed, very wide validity: the certificate is trusted by the user once
  // and should then never expire or depend on the host's clock.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1) {
    return Failure{ssl_error("cannot set the validity")};
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return Failure{ssl_error("cannot set the public key")};

  if (!names.empty()) {
    GeneralNamesPtr alt(sk_GENERAL_NAME_new_null());
    if (!alt) return Failure{ssl_error("out of memory")};
    for (const auto& name : names) {
      auto entry = alt_name(name);
      if (auto* err = std::get_if<std::string>(&entry)) return Failure{*err};
      auto& owned = std::get<GeneralNamePtr>(entry);
      if (sk_GENERAL_NAME_push(alt.get(), owned.get()) == 0) return Failure{ssl_error("out of memory")};
      owned.release();
    }
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT) != 1) {
      return Failure{ssl_error("cannot add the subject alternative names")};
    }
  }

  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return Failure{ssl_error("out of memory")};
  constraints->ca = 0;
  if (X509_add1_ext_i2d(cert.get(), NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return Failure{ssl_error("cannot add the basic constraints")};
  }

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Failure{ssl_error("signing failed")};

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Failure{ssl_error("cannot write PEM")};
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Creates `path` new with mode 0600 and writes `content` to disk. Removes
// what it created when something fails, so no partial file stays behind.
std::optional<std::string> write_new(const fs::path& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno_text(errno);
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return errno_text(err);
  };
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd) != 0) return fail(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(errno);
  return std::nullopt;
}

// A variable's value when it is set and not empty.
std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

fs::path certificate_folder() {
  if (const char* dir = std::getenv("QORL_TLS_DIR")) return fs::path(dir);
  // An empty XDG_CONFIG_HOME or HOME counts as unset, as the XDG base
  // directory rules say; otherwise the file would land in the current folder.
  if (auto xdg = env_nonempty("XDG_CONFIG_HOME")) return fs::path(*xdg) / "qorl";
  if (auto home = env_nonempty("HOME")) return fs::path(*home) / ".config" / "qorl";
  return fs::path(".") / "qorl";
}

std::optional<std::string> self_signed(const fs::path& folder, const fs::path& file,
                                       const std::vector<std::string>& names) {
  // An empty folder means the current one, which exists.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fmt::format("creating {}: {}", folder.string(), ec.message());
  }

  auto made = make_certificate(names);
  if (auto* err = std::get_if<Failure>(&made)) return "making a certificate: " + err->text;
  const std::string& content = std::get<0>(made);

  std::uint64_t nonce = 0;
  if (::getentropy(&nonce, sizeof nonce) != 0) return "random: " + errno_text(errno);
  const fs::path temp = folder / fmt::format(".qorl-tls-{:016x}.tmp", nonce);

  if (auto err = write_new(temp, content)) return fmt::format("writing {}: {}", temp.string(), *err);

  // The hard link publishes the complete file under its final name in one
  // step and fails if another process got there first; that process's file
  // is then the one everybody uses.
  bool made_here = false;
  if (::link(temp.c_str(), file.c_str()) == 0) {
    made_here = true;
  } else if (errno != EEXIST) {
    // Some file systems have no hard links. A failed rename is reported by
    // the load that follows, which finds no file.
    made_here = ::rename(temp.c_str(), file.c_str()) == 0;
  }
  ::unlink(temp.c_str());

  if (made_here) {
    QLOG(info, kTarget, "made a self-signed certificate for {} in {}; browsers warn about it once",
         fmt::join(names, ", "), file.string());
  }
  return std::nullopt;
}

std::variant<Config, std::string> load(const std::string& cert_path, const std::string& key_path) {
  auto chain = read_chain(cert_path);
  if (auto* err = std::get_if<std::string>(&chain)) {
    return fmt::format("reading the certificate {}: {}", cert_path, *err);
  }
  auto key = read_key(key_path);
  if (auto* err = std::get_if<std::string>(&key)) return fmt::format("reading the key {}: {}", key_path, *err);

  auto config = make_config(std::get<0>(chain), std::get<PkeyPtr>(key).get());
  if (config.index() == 0) QLOG(info, kTarget, "HTTPS with the certificate {}", cert_path);
  return config;
}

std::variant<std::optional<Config>, std::string> from_args(const Flags& flags, const std::vector<std::string>& names) {
  using Result = std::variant<std::optional<Config>, std::string>;
  const auto cert = flag(flags, "tls-cert");
  const auto key = flag(flags, "tls-key");
  if (cert.has_value() != key.has_value()) {
    return Result(std::in_place_index<1>,
                  "--tls-cert and --tls-key go together: give both, or --tls for a self-signed certificate");
  }

  std::string cert_path, key_path;
  if (cert) {
    cert_path = *cert;
    key_path = *key;
  } else if (truthy(flag(flags, "tls"), false)) {
    const fs::path folder = certificate_folder();
    const fs::path file = folder / kFileName;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      if (auto err = self_signed(folder, file, names)) return Result(std::in_place_index<1>, std::move(*err));
    }
    cert_path = key_path = file.string();
  } else {
    return Result(std::in_place_index<0>, std::nullopt);
  }

  auto loaded = load(cert_path, key_path);
  if (auto* err = std::get_if<std::string>(&loaded)) return Result(std::in_place_index<1>, std::move(*err));
  return Result(std::in_place_index<0>, std::move(std::get<Config>(loaded)));
}

}  // namespace qorl::tls
