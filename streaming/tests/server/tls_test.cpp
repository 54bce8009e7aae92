#include "server/tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "support/env.h"
#include "support/subprocess.h"

namespace qorl::tls {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

const std::string kLoneFlag =
    "--tls-cert and --tls-key go together: give both, or --tls for a self-signed certificate";

// A fresh folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "qorl-tls-test-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

using testsupport::ScopedEnv;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

testsupport::RunResult openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  return testsupport::run(args);
}

// An EC P-256 key (PKCS#8) and a certificate for it.
struct Pair {
  fs::path cert;
  fs::path key;
};
Pair make_pair(const TempDir& dir, const std::string& name) {
  Pair p{dir / (name + ".crt"), dir / (name + ".key")};
  auto r = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    p.key.string(), "-out", p.cert.string(), "-subj", "/CN=" + name, "-days", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  return p;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string error_of(const std::variant<std::optional<Config>, std::string>& r) {
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  return "";
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Settings s;
    s.color = log::ColorMode::Never;
    log::install(s);  // the first test installs it; colour codes would hide the log texts
  }
};

TEST_F(Tls, LoneCertificateOrKeyFlagIsRefused) {
  TempDir tmp;
  ScopedEnv env{{"QORL_TLS_DIR", (tmp / "certs").string()}};
  const Flags cases[] = {
      {{"tls-cert", "a.pem"}},
      {{"tls-key", "b.pem"}},
      {{"tls-cert", "a.pem"}, {"tls", "true"}},
      {{"tls-key", "b.pem"}, {"tls", "1"}},
  };
  for (const auto& flags : cases) {
    EXPECT_EQ(error_of(from_args(flags, {"localhost"})), kLoneFlag);
  }
  EXPECT_FALSE(fs::exists(tmp / "certs"));
}

TEST_F(Tls, PlainHttpUnlessTlsIsExactlyTrue) {
  TempDir tmp;
  ScopedEnv env{{"QORL_TLS_DIR", (tmp / "certs").string()}};
  for (const char* value : {"TRUE", "True", "0", "false", "", "2", " true"}) {
    auto r = from_args({{"tls", value}}, {"localhost"});
    ASSERT_EQ(r.index(), 0u) << value;
    EXPECT_FALSE(std::get<0>(r).has_value()) << value;
  }
  auto r = from_args({}, {"localhost"});
  ASSERT_EQ(r.index(), 0u);
  EXPECT_FALSE(std::get<0>(r).has_value());
  EXPECT_FALSE(fs::exists(tmp / "certs"));

  for (const char* value : {"1", "on", "yes", "true"}) {
    auto on = from_args({{"tls", value}}, {"localhost"});
    ASSERT_EQ(on.index(), 0u) << value << ": " << error_of(on);
    EXPECT_TRUE(std::get<0>(on).has_value()) << value;
  }
}

TEST_F(Tls, GivenFilesWinOverTlsAndLeaveTheFolderAlone) {
  TempDir tmp;
  ScopedEnv env{{"QORL_TLS_DIR", (tmp / "certs").string()}};
  Pair p = make_pair(tmp, "given");
  ::testing::internal::CaptureStderr();
  auto r = from_args({{"tls-cert", p.cert.string()}, {"tls-key", p.key.string()}, {"tls", "true"}}, {"localhost"});
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.index(), 0u) << error_of(r);
  ASSERT_TRUE(std::get<0>(r).has_value());
  EXPECT_TRUE(*std::get<0>(r));
  EXPECT_FALSE(fs::exists(tmp / "certs"));
  EXPECT_NE(log.find("INFO  qorl::tls] HTTPS with the certificate " + p.cert.string() + "\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("made a self-signed"), std::string::npos) << log;
}

TEST_F(Tls, CertificateFolderChoice) {
  struct Case {
    std::optional<std::string> qorl_tls_dir, xdg_config_home, home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/srv/certs", "/xdg", "/home/u", "/srv/certs"},
      {"", "/xdg", "/home/u", ""},  // empty is used as it is: the current folder
      {std::nullopt, "/xdg", "/home/u", "/xdg/qorl"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/qorl"},
      {std::nullopt, "", "/home/u", "/home/u/.config/qorl"},  // empty XDG_CONFIG_HOME counts as unset
      {std::nullopt, std::nullopt, std::nullopt, "./qorl"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"QORL_TLS_DIR", c.qorl_tls_dir}, {"XDG_CONFIG_HOME", c.xdg_config_home}, {"HOME", c.home}};
    EXPECT_EQ(certificate_folder(), c.expected) << c.expected;
  }
}

TEST_F(Tls, MakesTheCertificateInQorlTlsDir) {
  TempDir tmp;
  const fs::path folder = tmp / "a/b/c";  // missing parents are made
  ScopedEnv env{{"QORL_TLS_DIR", folder.string()}, {"XDG_CONFIG_HOME", (tmp / "xdg").string()}};
  ::testing::internal::CaptureStderr();
  auto r = from_args({{"tls", "true"}}, {"localhost", "127.0.0.1"});
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.index(), 0u) << error_of(r);
  ASSERT_TRUE(std::get<0>(r).has_value());
  const fs::path file = folder / "qorl-tls.pem";
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"qorl-tls.pem"});
  EXPECT_FALSE(fs::exists(tmp / "xdg"));
  EXPECT_NE(log.find("INFO  qorl::tls] made a self-signed certificate for localhost, 127.0.0.1 in " + file.string() +
                     "; browsers warn about it once\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO  qorl::tls] HTTPS with the certificate " + file.string() + "\n"), std::string::npos) << log;
}

TEST_F(Tls, MakesTheCertificateUnderXdgConfigHome) {
  TempDir tmp;
  ScopedEnv env{{"QORL_TLS_DIR", std::nullopt}, {"XDG_CONFIG_HOME", (tmp / "xdg").string()},
              {"HOME", (tmp / "home").string()}};
  auto r = from_args({{"tls", "yes"}}, {"localhost"});
  ASSERT_EQ(r.index(), 0u) << error_of(r);
  EXPECT_TRUE(fs::is_regular_file(tmp / "xdg/qorl/qorl-tls.pem"));
  EXPECT_EQ(folder_entries(tmp / "xdg/qorl"), std::vector<std::string>{"qorl-tls.pem"});
  EXPECT_FALSE(fs::exists(tmp / "home"));
}

TEST_F(Tls, SelfSignedCertificateContents) {
  TempDir tmp;
  const fs::path file = tmp / "qorl-tls.pem";
  ASSERT_EQ(self_signed(tmp.path(), file, {"127.0.0.1", "localhost", "::1", "my-host.local", "*.example.com"}),
            std::nullopt);

  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // One certificate block directly followed by one PKCS#8 key block.
  const std::string pem = read_file(file);
  const std::string end_cert = "-----END CERTIFICATE-----\n";
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  const size_t cert_end = pem.find(end_cert);
  ASSERT_NE(cert_end, std::string::npos);
  EXPECT_EQ(pem.substr(cert_end + end_cert.size()).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pem.find("BEGIN CERTIFICATE", cert_end), std::string::npos);
  EXPECT_TRUE(pem.ends_with("-----END PRIVATE KEY-----\n"));

  auto text = openssl({"x509", "-noout", "-text", "-in", file.string()});
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* expected : {
           "IP Address:127.0.0.1, DNS:localhost, IP Address:0:0:0:0:0:0:0:1, DNS:my-host.local, DNS:*.example.com\n",
           "Not Before: Jan  1 00:00:00 1975 GMT",
           "Not After : Jan  1 00:00:00 4096 GMT",
           "NIST CURVE: P-256",
           "Signature Algorithm: ecdsa-with-SHA256",
           "CA:FALSE",
           "Version: 3 (0x2)",
       }) {
    EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
  }
  // 1975 fits UTCTime; 4096 needs GeneralizedTime.
  auto asn1 = openssl({"asn1parse", "-in", file.string()});
  ASSERT_EQ(asn1.status, 0) << asn1.err;
  EXPECT_NE(asn1.out.find(":750101000000Z"), std::string::npos) << asn1.out;
  EXPECT_NE(asn1.out.find("GENERALIZEDTIME   :40960101000000Z"), std::string::npos) << asn1.out;

  // The key is the certificate's own.
  auto cert_pub = openssl({"x509", "-noout", "-pubkey", "-in", file.string()});
  auto key_pub = openssl({"pkey", "-pubout", "-in", file.string()});
  ASSERT_EQ(key_pub.status, 0) << key_pub.err;
  EXPECT_EQ(cert_pub.out, key_pub.out);

  // A certificate made again gets another serial number, so browsers that
  // saw the first accept the second.
  const fs::path other = tmp / "other.pem";
  ASSERT_EQ(self_signed(tmp.path(), other, {"localhost"}), std::nullopt);
  auto s1 = openssl({"x509", "-noout", "-serial", "-in", file.string()});
  auto s2 = openssl({"x509", "-noout", "-serial", "-in", other.string()});
  EXPECT_NE(s1.out, s2.out);
}

TEST_F(Tls, SecondStartReusesTheFileWhateverTheNames) {
  TempDir tmp;
  ScopedEnv env{{"QORL_TLS_DIR", tmp.path().string()}};
  const fs::path file = tmp / "qorl-tls.pem";
  auto first = from_args({{"tls", "true"}}, {"localhost"});
  ASSERT_EQ(first.index(), 0u) << error_of(first);
  const std::string bytes = read_file(file);

  ::testing::internal::CaptureStderr();
  auto second = from_args({{"tls", "true"}}, {"other-name", "10.0.0.1"});
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(second.index(), 0u) << error_of(second);
  EXPECT_EQ(read_file(file), bytes);
  EXPECT_EQ(log.find("made a self-signed"), std::string::npos) << log;
  EXPECT_NE(log.find("HTTPS with the certificate " + file.string()), std::string::npos) << log;
  EXPECT_EQ(folder_entries(tmp.path()), std::vector<std::string>{"qorl-tls.pem"});

  // Deleting the file makes a new certificate at the next start.
  fs::remove(file);
  ::testing::internal::CaptureStderr();
  auto third = from_args({{"tls", "true"}}, {"other-name"});
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(third.index(), 0u) << error_of(third);
  EXPECT_NE(read_file(file), bytes);
  EXPECT_NE(log.find("made a self-signed certificate for other-name in "), std::string::npos) << log;
  EXPECT_EQ(folder_entries(tmp.path()), std::vector<std::string>{"qorl-tls.pem"});
}

TEST_F(Tls, SelfSignedKeepsAFileThatAppearedMeanwhile) {
  // Another process won the race: its file stays, and nothing is logged as made.
  TempDir tmp;
  const fs::path file = tmp / "qorl-tls.pem";
  write_file(file, "theirs");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(self_signed(tmp.path(), file, {"localhost"}), std::nullopt);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(file), "theirs");
  EXPECT_EQ(log.find("made a self-signed"), std::string::npos) << log;
  EXPECT_EQ(folder_entries(tmp.path()), std::vector<std::string>{"qorl-tls.pem"});
}

TEST_F(Tls, NameThatIsNeitherIpNorAsciiFails) {
  TempDir tmp;
  ScopedEnv env{{"QORL_TLS_DIR", tmp.path().string()}};
  const std::string err = error_of(from_args({{"tls", "true"}}, {"localhost", "b\xc3\xbc" "cher.example"}));
  EXPECT_EQ(err.rfind("making a certificate: ", 0), 0u) << err;
  EXPECT_GT(err.size(), std::string("making a certificate: ").size());
  EXPECT_TRUE(folder_entries(tmp.path()).empty());
}

TEST_F(Tls, UnusableFolderFails) {
  TempDir tmp;
  write_file(tmp / "plain-file", "x");
  const fs::path folder = tmp / "plain-file/certs";
  ScopedEnv env{{"QORL_TLS_DIR", folder.string()}};
  const std::string err = error_of(from_args({{"tls", "true"}}, {"localhost"}));
  EXPECT_EQ(err.rfind("creating " + folder.string() + ": ", 0), 0u) << err;
  EXPECT_GT(err.size(), ("creating " + folder.string() + ": ").size());

  const auto direct = self_signed(folder, folder / "qorl-tls.pem", {"localhost"});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->rfind("creating " + folder.string() + ": ", 0), 0u) << *direct;
}

TEST_F(Tls, FolderThatTakesNoFilesFailsWithTheTemporaryFile) {
  // /proc exists but takes no new files, not even from root.
  const auto err = self_signed("/proc", "/proc/qorl-tls.pem", {"localhost"});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("writing /proc/.qorl-tls-", 0), 0u) << *err;
  const std::string name = err->substr(std::string("writing /proc/").size());
  EXPECT_EQ(name.find(".tmp: "), std::string(".qorl-tls-").size() + 16) << *err;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 10), 26u) << *err;
  EXPECT_FALSE(fs::exists("/proc/qorl-tls.pem"));
}

TEST_F(Tls, MismatchedCertificateAndKeyFail) {
  TempDir tmp;
  Pair a = make_pair(tmp, "a");
  Pair b = make_pair(tmp, "b");
  auto rsa = openssl({"genrsa", "-traditional", "-out", (tmp / "rsa.key").string(), "2048"});
  ASSERT_EQ(rsa.status, 0) << rsa.err;
  const std::string prefix = "the certificate and key don't work together: ";

  for (const fs::path& key : {b.key, tmp / "rsa.key"}) {
    auto r = load(a.cert.string(), key.string());
    ASSERT_EQ(r.index(), 1u) << key;
    const std::string& err = std::get<1>(r);
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_GT(err.size(), prefix.size()) << err;
  }

  // The same through --tls: a stored file whose key belongs to another certificate.
  write_file(tmp / "qorl-tls.pem", read_file(a.cert) + read_file(b.key));
  ScopedEnv env{{"QORL_TLS_DIR", tmp.path().string()}};
  const std::string err = error_of(from_args({{"tls", "true"}}, {"localhost"}));
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
}

TEST_F(Tls, UnreadableOrMalformedFiles) {
  TempDir tmp;
  Pair good = make_pair(tmp, "good");
  const std::string cert_text = read_file(good.cert);
  const std::string key_text = read_file(good.key);
  write_file(tmp / "bad-base64.pem", "-----BEGIN CERTIFICATE-----\nnot*base64!\n-----END CERTIFICATE-----\n");
  write_file(tmp / "no-end.pem", cert_text.substr(0, cert_text.size() / 2));
  write_file(tmp / "bad-der.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  write_file(tmp / "bad-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  write_file(tmp / "bad-then-key.pem",
             "-----BEGIN EC PRIVATE KEY-----\nnot*base64!\n-----END EC PRIVATE KEY-----\n" + key_text);
  fs::create_directory(tmp / "folder");

  struct Case {
    fs::path cert, key;
    std::string prefix;
  };
  auto c = [](const fs::path& p) { return "reading the certificate " + p.string() + ": "; };
  auto k = [](const fs::path& p) { return "reading the key " + p.string() + ": "; };
  const Case cases[] = {
      {tmp / "missing.pem", good.key, c(tmp / "missing.pem") + "No such file or directory"},
      {tmp / "folder", good.key, c(tmp / "folder") + "Is a directory"},
      {tmp / "bad-base64.pem", good.key, c(tmp / "bad-base64.pem")},
      {tmp / "no-end.pem", good.key, c(tmp / "no-end.pem")},
      {tmp / "bad-der.pem", good.key, c(tmp / "bad-der.pem")},
      {good.cert, tmp / "missing.key", k(tmp / "missing.key") + "No such file or directory"},
      {good.cert, good.cert, k(good.cert)},  // a certificate but no key
      {good.cert, tmp / "bad-key.pem", k(tmp / "bad-key.pem")},
      {good.cert, tmp / "bad-then-key.pem", k(tmp / "bad-then-key.pem")},
      {good.cert, tmp / "no-end.pem", k(tmp / "no-end.pem")},
  };
  for (const auto& cs : cases) {
    auto r = load(cs.cert.string(), cs.key.string());
    ASSERT_EQ(r.index(), 1u) << cs.prefix;
    const std::string& err = std::get<1>(r);
    EXPECT_EQ(err.rfind(cs.prefix, 0), 0u) << err;
    EXPECT_NE(err.back(), ' ') << err;  // a reason follows
  }
}

TEST_F(Tls, LoadsEveryKeyFormAndTheWholeChain) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::vector<std::string> keygen;
    std::string block;
  };
  const Case cases[] = {
      {"pkcs8", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out"}, "PRIVATE KEY"},
      {"pkcs1", {"genrsa", "-traditional", "-out"}, "RSA PRIVATE KEY"},
      {"sec1", {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out"}, "EC PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    const fs::path key = tmp / (c.name + ".key");
    const fs::path cert = tmp / (c.name + ".crt");
    auto args = c.keygen;
    args.push_back(key.string());
    auto gen = openssl(args);
    ASSERT_EQ(gen.status, 0) << gen.err;
    ASSERT_NE(read_file(key).find("-----BEGIN " + c.block + "-----"), std::string::npos) << c.name;
    auto req = openssl({"req", "-new", "-x509", "-key", key.string(), "-out", cert.string(), "-subj", "/CN=x",
                        "-days", "1"});
    ASSERT_EQ(req.status, 0) << req.err;
    auto r = load(cert.string(), key.string());
    EXPECT_EQ(r.index(), 0u) << c.name << ": " << (r.index() ? std::get<1>(r) : "");
  }

  // A chain file with words around its blocks: every certificate is kept, in order.
  Pair leaf = make_pair(tmp, "leaf");
  Pair extra = make_pair(tmp, "extra");
  write_file(tmp / "chain.pem", "leaf:\n" + read_file(leaf.cert) + "issuer:\n" + read_file(extra.cert) + "end\n");
  auto r = load((tmp / "chain.pem").string(), leaf.key.string());
  ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
  STACK_OF(X509)* chain = nullptr;
  ASSERT_EQ(SSL_CTX_get0_chain_certs(std::get<0>(r)->native_handle(), &chain), 1);
  ASSERT_NE(chain, nullptr);
  ASSERT_EQ(sk_X509_num(chain), 1);
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(sk_X509_value(chain, 0)), subject, sizeof subject);
  EXPECT_STREQ(subject, "/CN=extra");

  // A file with no certificate at all cannot serve.
  r = load(leaf.key.string(), leaf.key.string());
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r).rfind("the certificate and key don't work together: ", 0), 0u) << std::get<1>(r);
}

// Accepts one TLS connection on loopback with the configuration under test
// and records how the handshake went.
class OneShotServer {
 public:
  struct Outcome {
    bool accepted = false;
    boost::system::error_code handshake;
    std::string alpn;
    int version = 0;
  };

  explicit OneShotServer(Config config)
      : config_(std::move(config)),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        stream_(io_, *config_) {
    port_ = acceptor_.local_endpoint().port();
    acceptor_.async_accept(stream_.next_layer(), [this](boost::system::error_code ec) {
      if (ec) return;
      outcome_.accepted = true;
      stream_.async_handshake(asio::ssl::stream_base::server, [this](boost::system::error_code ec) {
        outcome_.handshake = ec;
        if (ec) return;
        const unsigned char* proto = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
        outcome_.alpn.assign(reinterpret_cast<const char*>(proto), len);
        outcome_.version = SSL_version(stream_.native_handle());
        // Keep the connection until the client goes.
        stream_.async_read_some(asio::buffer(buf_), [](boost::system::error_code, size_t) {});
      });
    });
    thread_ = std::thread([this] { io_.run_for(std::chrono::seconds(30)); });
  }
  ~OneShotServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  unsigned short port() const { return port_; }
  // Waits until the connection is over.
  Outcome outcome() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

 private:
  Config config_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  char buf_[256];
  unsigned short port_ = 0;
  Outcome outcome_;
  std::thread thread_;
};

TEST_F(Tls, HandshakeOnLoopback) {
  TempDir tmp;
  ScopedEnv env{{"QORL_TLS_DIR", tmp.path().string()}};
  auto r = from_args({{"tls", "true"}}, {"localhost", "127.0.0.1"});
  ASSERT_EQ(r.index(), 0u) << error_of(r);
  ASSERT_TRUE(std::get<0>(r).has_value());
  const Config config = *std::get<0>(r);
  const std::string file = (tmp / "qorl-tls.pem").string();

  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string alpn;      // the server's choice
    std::string expected;  // in the client's output
    std::string server_error;
  };
  const Case cases[] = {
      {{"-alpn", "h2,http/1.1"}, true, "http/1.1", "ALPN protocol: http/1.1", ""},
      {{"-alpn", "http/1.1", "-tls1_2"}, true, "http/1.1", "Protocol  : TLSv1.2", ""},
      {{"-tls1_3"}, true, "", "No ALPN negotiated", ""},
      // Nothing we speak is offered: refused rather than silently agreed.
      {{"-alpn", "h2"}, false, "", "", "no application protocol"},
      // Versions below 1.2 are refused by the server itself.
      {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, "", "", "unsupported protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    OneShotServer server(config);
    std::vector<std::string> argv{"/usr/bin/openssl", "s_client", "-connect",
                                  "127.0.0.1:" + std::to_string(server.port()), "-servername", "localhost",
                                  "-CAfile", file, "-verify_hostname", "localhost", "-verify_return_error"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto client = testsupport::run(argv);
    auto outcome = server.outcome();
    ASSERT_TRUE(outcome.accepted);
    if (c.ok) {
      EXPECT_EQ(client.status, 0) << client.out << client.err;
      EXPECT_FALSE(outcome.handshake) << outcome.handshake.message();
      EXPECT_EQ(outcome.alpn, c.alpn);
      EXPECT_TRUE(outcome.version == TLS1_2_VERSION || outcome.version == TLS1_3_VERSION) << outcome.version;
      EXPECT_NE(client.out.find(c.expected), std::string::npos) << client.out;
      EXPECT_NE(client.out.find("Verify return code: 0 (ok)"), std::string::npos) << client.out;
    } else {
      EXPECT_TRUE(outcome.handshake);
      EXPECT_NE(outcome.handshake.message().find(c.server_error), std::string::npos) << outcome.handshake.message();
    }
  }

  // The certificate also names the loopback address.
  OneShotServer server(config);
  auto client = testsupport::run({"/usr/bin/openssl", "s_client", "-connect",
                                  "127.0.0.1:" + std::to_string(server.port()), "-CAfile", file, "-verify_ip",
                                  "127.0.0.1", "-verify_return_error", "-alpn", "http/1.1"});
  auto outcome = server.outcome();
  EXPECT_FALSE(outcome.handshake) << outcome.handshake.message();
  EXPECT_EQ(client.status, 0) << client.out << client.err;
  EXPECT_NE(client.out.find("Verify return code: 0 (ok)"), std::string::npos) << client.out;
}

}  // namespace
}  // namespace qorl::tls
