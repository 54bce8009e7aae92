#include "devices/operations.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/env.h"
#include "support/qorl_server.h"

namespace kavro::devices::operations {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr size_t kLimit = 10 * 1024 * 1024;

// Runs an operation to its end on a pool of its own.
Result run(boost::asio::awaitable<Result> operation) {
  boost::asio::thread_pool pool(1);
  Result out = boost::asio::co_spawn(pool, std::move(operation), boost::asio::use_future).get();
  pool.join();
  return out;
}

// The answer as compact JSON, or the error's text.
std::string text(const Result& result) {
  if (auto* e = std::get_if<Error>(&result)) return e->joined();
  return std::get<Json>(result).dump();
}

std::string text(const std::variant<fs::path, Error>& result) {
  if (auto* e = std::get_if<Error>(&result)) return e->joined();
  return std::get<fs::path>(result).native();
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file of `size` zero bytes, made without writing them.
void put_sized(const fs::path& path, size_t size) {
  put(path, "");
  fs::resize_file(path, size);
}

// A fresh home folder per test: HOME names it until the test ends.
class Operations : public testing::Test {
 protected:
  // `pattern` with "{h}" standing for the home folder.
  std::string at_home(std::string pattern) const {
    replace_all(pattern, "{h}", home_.path().native());
    return pattern;
  }
  fs::path home() const { return home_.path(); }

  testsupport::TempDir home_;
  testsupport::ScopedEnv env_{"HOME", home_.path().native()};
};

// A user id that has no entry in the password database.
std::optional<uid_t> uid_without_entry() {
  for (uid_t uid = 3999000; uid < 3999100; ++uid) {
    if (!::getpwuid(uid)) return uid;
  }
  return std::nullopt;
}

// A copy of this test binary in a fresh folder that any user may enter,
// removed with it: the build folder may lie where only its owner can go
// (a checkout under /root, or in a folder made by mktemp -d).
class SharedCopy {
 public:
  SharedCopy() {
    std::string pattern = "/tmp/kavro-tests-XXXXXX";
    if (!::mkdtemp(pattern.data())) return;
    dir_ = pattern;
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, ec);
    const fs::path copy = dir_ / "kavro_tests";
    if (!ec && fs::copy_file("/proc/self/exe", copy, ec) && !ec) {
      fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec, ec);
      if (!ec) path_ = copy;
    }
  }
  ~SharedCopy() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  SharedCopy(const SharedCopy&) = delete;
  SharedCopy& operator=(const SharedCopy&) = delete;

  const fs::path& path() const { return path_; }  // empty when the copy failed

 private:
  fs::path dir_, path_;
};

// Runs one test of this binary again as a user without a password entry and
// expects it to pass there: permission checks do not apply to root, and
// root's own entry always gives a home folder.
void expect_passes_as_other_user(const std::string& test) {
  auto uid = uid_without_entry();
  ASSERT_TRUE(uid) << "every candidate user id has a password entry";
  const SharedCopy copy;
  ASSERT_FALSE(copy.path().empty()) << "could not copy the test binary to a shared folder";
  const std::string self = copy.path().native();
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0) {
      ::_exit(120);
    }
    // The working folder may be one this user cannot enter either.
    if (::chdir("/") != 0) ::_exit(122);
    ::execv(self.c_str(), argv);
    ::_exit(121);
  }
  ::close(fds[1]);
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0) output.append(buf, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
}

TEST(HomeFolder, ExpansionTable) {
  testsupport::ScopedEnv env("HOME", "/home/me");
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"~", "/home/me"},
      {"~/a/../b", "/home/me/b"},
      {"/tmp/./x/", "/tmp/x"},
      {"notes.txt", "/home/me/notes.txt"},
      {"", "/home/me"},
      {"/..", "/"},
      {"/a/../../..//b/.", "/b"},
      {"~\\docs", "/home/me/docs"},
      {"~ann/x", "/home/me/~ann/x"},
      {"~/", "/home/me"},
      {"./~/x/..", "/home/me/~"},
      {"../../..", "/"},
  };
  for (const auto& [path, expected] : rows) EXPECT_EQ(text(expand_home(path)), expected) << path;

  // "~" alone is the home folder exactly as given; anything longer is tidied.
  testsupport::ScopedEnv slash("HOME", "/home/me/./");
  EXPECT_EQ(text(expand_home("~")), "/home/me/./");
  EXPECT_EQ(text(expand_home("~/x")), "/home/me/x");
}

TEST(HomeFolder, EmptyOrUnsetHomeFallsBackToPasswordDatabase) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string db_home = pw->pw_dir;
  for (std::optional<std::string> home : {std::optional<std::string>(""), std::optional<std::string>()}) {
    testsupport::ScopedEnv env("HOME", home);
    EXPECT_EQ(text(home_dir()), db_home);
    EXPECT_EQ(text(expand_home("x/y")), (fs::path(db_home) / "x/y").lexically_normal().native());
  }
}

// Without a home folder every path fails, absolute ones too.
TEST(HomeFolder, NoHomeAnywhere) {
  if (::geteuid() == 0) return expect_passes_as_other_user("HomeFolder.NoHomeAnywhere");
  if (::getpwuid(::getuid())) GTEST_SKIP() << "this user has a password entry";
  const std::string no_home = "A system error occurred: uv_os_homedir returned ENOENT (no such file or directory)";
  for (std::optional<std::string> home : {std::optional<std::string>(""), std::optional<std::string>()}) {
    testsupport::ScopedEnv env("HOME", home);
    EXPECT_EQ(text(home_dir()), no_home);
    for (const char* path : {"/tmp", "~", "x"}) EXPECT_EQ(text(expand_home(path)), no_home) << path;
    EXPECT_EQ(text(run(read_file("/tmp"))), no_home);
    EXPECT_EQ(text(run(info("0.3.0"))), no_home);
  }
}

TEST(Base64, LenientDecodingTable) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"aGk", "hi"},
      {"aGk=", "hi"},
      {"aG k=\n", "hi"},
      {"a-_b", "\x6b\xef\xdb"},  // as "a+/b"
      {"a+/b", "\x6b\xef\xdb"},
      {"Q", ""},
      {"aGVsbG8", "hello"},
      {"aGVsbG8x", "hello1"},
      {"aGk=junk", "hi"},
      {"=aGk", ""},
      {"*a~G\xff\x80k!\t", "hi"},
      {"aGkx\nQ", "hi1"},  // a lone last character after the cleaning
      {"aGl", "hi"},       // the leftover bits of the last character ignored
      {"", ""},
  };
  for (const auto& [input, expected] : rows) {
    auto got = decode_base64_lenient(input);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << input;
    EXPECT_EQ(std::get<std::string>(got), expected) << input;
  }
}

// The content written is exactly what reading it back encodes again, in the
// standard alphabet with padding.
TEST_F(Operations, Base64RoundTrip) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"aGk", "aGk="}, {"aG k=\n", "aGk="}, {"a-_b", "a+/b"}, {"Q", ""}, {"YWJj", "YWJj"},
      {"/wA", "/wA="}, {"aGVsbG8", "aGVsbG8="}, {"", ""},
  };
  for (const auto& [written, read] : rows) {
    auto wrote = run(write_file("rt.bin", written));
    ASSERT_TRUE(std::holds_alternative<Json>(wrote)) << text(wrote);
    auto got = run(read_file("rt.bin"));
    ASSERT_TRUE(std::holds_alternative<Json>(got)) << text(got);
    EXPECT_EQ(std::get<Json>(got)["contentBase64"], read) << written;
    EXPECT_EQ(std::get<Json>(got)["size"], std::get<Json>(wrote)["size"]) << written;
  }
}

TEST_F(Operations, ReadFileTable) {
  put(home() / "hi.txt", "hi");
  put(home() / "empty.txt", "");
  put_sized(home() / "over.bin", kLimit + 1);
  fs::create_directory(home() / "docs");
  fs::create_symlink(home() / "hi.txt", home() / "link");
  ASSERT_EQ(::mkfifo((home() / "fifo").c_str(), 0600), 0);

  const std::vector<std::pair<std::string, std::string>> rows = {
      {"~/hi.txt", R"({"path":"{h}/hi.txt","size":2,"contentBase64":"aGk="})"},
      {"docs/../hi.txt", R"({"path":"{h}/hi.txt","size":2,"contentBase64":"aGk="})"},
      {"link", R"({"path":"{h}/link","size":2,"contentBase64":"aGk="})"},
      {"empty.txt", R"({"path":"{h}/empty.txt","size":0,"contentBase64":""})"},
      {"over.bin", "{h}/over.bin is larger than 10 MB"},
      {"docs", "{h}/docs is not a file"},
      {"fifo", "{h}/fifo is not a file"},
      {"/dev/null", "/dev/null is not a file"},
      {"missing.txt", "ENOENT: no such file or directory, stat '{h}/missing.txt'"},
      {"hi.txt/x", "ENOTDIR: not a directory, stat '{h}/hi.txt/x'"},
      {"a\0b"s, "file name contained an unexpected NUL byte, stat '{h}/a\0b'"s},
  };
  for (const auto& [path, expected] : rows) EXPECT_EQ(text(run(read_file(path))), at_home(expected)) << path;
}

TEST_F(Operations, ReadFileAtTheLimit) {
  put_sized(home() / "exact.bin", kLimit);
  auto got = run(read_file("exact.bin"));
  ASSERT_TRUE(std::holds_alternative<Json>(got)) << text(got);
  const Json& answer = std::get<Json>(got);
  EXPECT_EQ(answer["size"], kLimit);
  const std::string encoded = answer["contentBase64"];
  EXPECT_EQ(encoded.size(), (kLimit + 2) / 3 * 4);
  EXPECT_EQ(encoded.substr(encoded.size() - 8), "AAAAAA==");
  EXPECT_EQ(encoded.find_first_not_of("A="), std::string::npos);
}

TEST_F(Operations, UnreadableFileFailsAtOpen) {
  if (::geteuid() == 0) return expect_passes_as_other_user("Operations.UnreadableFileFailsAtOpen");
  put(home() / "secret.txt", "x");
  fs::permissions(home() / "secret.txt", fs::perms::none);
  EXPECT_EQ(text(run(read_file("secret.txt"))), at_home("EACCES: permission denied, open '{h}/secret.txt'"));
}

TEST_F(Operations, WriteFileTable) {
  put(home() / "plain.txt", "");
  put(home() / "old.txt", "a much longer old content");
  fs::create_directory(home() / "docs");
  struct Row {
    std::string path, content, expected;
    std::optional<std::string> written;  // the file's bytes afterwards
  };
  const std::vector<Row> rows = {
      {"new/dir/f.txt", "aGk", R"({"path":"{h}/new/dir/f.txt","size":2})", "hi"},
      {"~/old.txt", "aGk=", R"({"path":"{h}/old.txt","size":2})", "hi"},
      {"one.txt", "Q", R"({"path":"{h}/one.txt","size":0})", ""},
      {"plain.txt/sub/f.txt", "aGk", "ENOTDIR: not a directory, mkdir '{h}/plain.txt/sub'", std::nullopt},
      {"plain.txt/f.txt", "aGk", "EEXIST: file already exists, mkdir '{h}/plain.txt'", std::nullopt},
      {"plain.txt/a/b/f.txt", "aGk", "ENOTDIR: not a directory, mkdir '{h}/plain.txt/a/b'", std::nullopt},
      {"docs", "aGk", "EISDIR: illegal operation on a directory, open '{h}/docs'", std::nullopt},
      {"a\0b"s, "aGk", "file name contained an unexpected NUL byte, open '{h}/a\0b'"s, std::nullopt},
      {"n\0d/f"s, "aGk", "file name contained an unexpected NUL byte, mkdir '{h}/n\0d'"s, std::nullopt},
  };
  for (const Row& row : rows) {
    const Result got = run(write_file(row.path, row.content));
    EXPECT_EQ(text(got), at_home(row.expected)) << row.path;
    if (row.written && std::holds_alternative<Json>(got)) {
      EXPECT_EQ(slurp(std::get<Json>(got)["path"].get<std::string>()), *row.written) << row.path;
    }
  }
  EXPECT_FALSE(fs::exists(home() / "a"));
  EXPECT_FALSE(fs::exists(home() / "n"));
}

// A new file gets the permissions the process's file-creation mask leaves.
TEST_F(Operations, WriteFileModeFollowsUmask) {
  mode_t old = ::umask(027);
  auto got = run(write_file("m.txt", "aGk"));
  ::umask(old);
  ASSERT_TRUE(std::holds_alternative<Json>(got)) << text(got);
  EXPECT_EQ(fs::status(home() / "m.txt").permissions(), fs::perms(0640));
}

TEST_F(Operations, ListDirTable) {
  const fs::path order = home() / "order";
  fs::create_directories(order / "B");
  put(order / "a", "");
  put(order / "ab", "");
  put(order / "\xff", "");
  fs::create_directory_symlink(order / "B", order / "link");
  ASSERT_EQ(::mkfifo((order / "fifo").c_str(), 0600), 0);
  fs::create_directory(home() / "empty");
  put(home() / "notes.txt", "");

  const std::vector<std::pair<std::string, std::string>> rows = {
      {"order", R"({"path":"{h}/order","truncated":false,"entries":[)"
                R"({"name":"B","type":"directory"},{"name":"a","type":"file"},{"name":"ab","type":"file"},)"
                R"({"name":"fifo","type":"other"},{"name":"link","type":"symlink"},)"
                "{\"name\":\"\xEF\xBF\xBD\",\"type\":\"file\"}]}"},
      {"~/empty/", R"({"path":"{h}/empty","truncated":false,"entries":[]})"},
      {"order/link/..", R"({"path":"{h}/order","truncated":false,"entries":[)"
                        R"({"name":"B","type":"directory"},{"name":"a","type":"file"},{"name":"ab","type":"file"},)"
                        R"({"name":"fifo","type":"other"},{"name":"link","type":"symlink"},)"
                        "{\"name\":\"\xEF\xBF\xBD\",\"type\":\"file\"}]}"},
      {"notes.txt", "ENOTDIR: not a directory, scandir '{h}/notes.txt'"},
      {"missing", "ENOENT: no such file or directory, scandir '{h}/missing'"},
      {"e\0x"s, "file name contained an unexpected NUL byte, scandir '{h}/e\0x'"s},
  };
  for (const auto& [path, expected] : rows) EXPECT_EQ(text(run(list_dir(path))), at_home(expected)) << path;
}

TEST_F(Operations, ListDirKeepsTheFirst2000) {
  for (size_t count : {2000, 2001}) {
    const fs::path folder = home() / std::to_string(count);
    fs::create_directory(folder);
    // Made in reverse so that the answer's order is the sort's doing.
    for (size_t i = count; i-- > 0;) {
      std::string name = std::to_string(i);
      put(folder / ("f" + std::string(4 - name.size(), '0') + name), "");
    }
    auto got = run(list_dir(folder.native()));
    ASSERT_TRUE(std::holds_alternative<Json>(got)) << text(got);
    const Json& answer = std::get<Json>(got);
    EXPECT_EQ(answer["truncated"], count > 2000) << count;
    ASSERT_EQ(answer["entries"].size(), 2000u) << count;
    EXPECT_EQ(answer["entries"].front().dump(), R"({"name":"f0000","type":"file"})");
    EXPECT_EQ(answer["entries"].back().dump(), R"({"name":"f1999","type":"file"})");
  }
}

TEST_F(Operations, InfoTable) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  std::string arch = names.machine;
  if (arch == "x86_64") arch = "x64";
  if (arch == "aarch64") arch = "arm64";
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);

  const std::vector<std::pair<std::optional<std::string>, std::string>> shells = {
      {"/bin/bash", "/bin/bash"}, {std::nullopt, "/bin/sh"}, {"", "/bin/sh"}, {"/bin/\xff", "/bin/sh"}};
  for (const auto& [shell, expected] : shells) {
    testsupport::ScopedEnv env("SHELL", shell);
    EXPECT_EQ(default_shell().program, expected);
    EXPECT_EQ(default_shell().args, std::vector<std::string>{"-lc"});
    Json want = Json::object();
    want["platform"] = "linux";
    want["release"] = names.release;
    want["arch"] = arch;
    want["hostname"] = names.nodename;
    want["username"] = user->pw_name;
    want["homeDir"] = home().native();
    want["shell"] = expected;
    want["appVersion"] = "1.2.3-test";
    // Compared as text, so the keys' order counts too.
    EXPECT_EQ(text(run(info("1.2.3-test"))), want.dump());
  }
  EXPECT_EQ(os_release(), names.release);
}

// A home folder whose name is not UTF-8 cannot be put into an answer.
TEST_F(Operations, HomeThatIsNotUtf8) {
  testsupport::ScopedEnv env("HOME", home().native() + "/\xff");
  const std::string refused = "path contains invalid UTF-8 characters";
  EXPECT_EQ(text(run(info("0.3.0"))), refused);
  EXPECT_EQ(text(run(read_file("x"))), refused);
  EXPECT_EQ(text(run(list_dir("~"))), refused);
  EXPECT_EQ(text(run(write_file("x", "aGk"))), refused);
  EXPECT_FALSE(fs::exists(home() / "\xff"));
}

}  // namespace
}  // namespace kavro::devices::operations
