#include "devices/credentials.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/env.h"

namespace kavro::devices {

void PrintTo(const Error& e, std::ostream* os) { *os << e.joined(); }

namespace protocol {
void PrintTo(const StoredDevice& d, std::ostream* os) {
  *os << "{" << d.device_id << ", " << d.name << ", " << d.api_base_url << ", " << d.token << "}";
}
}  // namespace protocol

namespace store {
namespace {

namespace fs = std::filesystem;
using protocol::StoredDevice;

const StoredDevice kOld{"dev-1", "studio", "https://api.example.test", "old-secret-token"};
const StoredDevice kNew{"dev-2", "studio \"2\"", "https://api.example.test/v2", "new-secret-token"};

// A fresh folder per test, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "kavro-cred-XXXXXX").native();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets the process's file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string device_json(std::string_view extra_before = "", std::string_view token = "\"t0k\"") {
  return "{" + std::string(extra_before) +
         R"("deviceId":"d1","name":"mac","apiBaseUrl":"https://api.example.test","token":)" +
         std::string(token) + "}";
}

// Whatever can sit at device.json, and what loading it gives. Unreadability by
// permissions cannot be set up here: the tests run as root, who reads any
// file; an open that fails (a link to itself) stands in for it.
TEST(CredentialStore, LoadTable) {
  const StoredDevice d1{"d1", "mac", "https://api.example.test", "t0k"};
  enum class Setup { Missing, Content, Folder, LinkLoop, Fifo };
  struct Case {
    const char* what;
    Setup setup;
    std::string content;
    std::optional<StoredDevice> expected;
  };
  const std::vector<Case> cases = {
      {"missing file", Setup::Missing, "", std::nullopt},
      {"a folder in its place", Setup::Folder, "", std::nullopt},
      {"open fails (link to itself)", Setup::LinkLoop, "", std::nullopt},
      // Read without waiting for a writer that never comes.
      {"a pipe in its place", Setup::Fifo, "", std::nullopt},
      {"larger than any credentials file", Setup::Content, device_json(R"("pad":")" + std::string(1 << 20, 'x') + R"(",)"),
       std::nullopt},
      {"empty file", Setup::Content, "", std::nullopt},
      {"white space only", Setup::Content, " \n", std::nullopt},
      {"bad JSON", Setup::Content, R"({"deviceId":"d1",)", std::nullopt},
      {"not an object", Setup::Content, R"(["d1","mac","https://api.example.test","t0k"])", std::nullopt},
      {"not UTF-8", Setup::Content, device_json(R"("x":"\xff",)"), std::nullopt},
      {"byte-order mark", Setup::Content, "\xEF\xBB\xBF" + device_json(), std::nullopt},
      {"token not a string", Setup::Content, device_json("", "5"), std::nullopt},
      {"token null", Setup::Content, device_json("", "null"), std::nullopt},
      {"name missing", Setup::Content,
       R"({"deviceId":"d1","apiBaseUrl":"https://api.example.test","token":"t0k"})", std::nullopt},
      {"key given twice", Setup::Content, device_json(R"("token":"t0k",)"), std::nullopt},
      {"empty token", Setup::Content, device_json("", "\"\""), std::nullopt},
      {"encrypted true", Setup::Content, device_json(R"("encrypted":true,)"), std::nullopt},
      {"encrypted not a boolean", Setup::Content, device_json(R"("encrypted":"no",)"), std::nullopt},
      {"a second object after it", Setup::Content, device_json() + "{}", std::nullopt},
      {"text after it", Setup::Content, device_json() + " x", std::nullopt},
      {"plain record", Setup::Content, device_json(), d1},
      {"white space after it", Setup::Content, device_json() + " \t\r\n", d1},
      {"encrypted false", Setup::Content, device_json(R"("encrypted":false,)"), d1},
      {"extra keys of any kind, unknown ones twice", Setup::Content,
       device_json(R"("x":{"deep":[1,null]},"x":2,"version":"9",)"), d1},
      {"empty id and odd URL are not checked", Setup::Content,
       R"({"deviceId":"","name":"","apiBaseUrl":"not a url","token":"t"})",
       StoredDevice{"", "", "not a url", "t"}},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    auto store = CredentialStore::in_folder(tmp.path());
    switch (c.setup) {
      case Setup::Missing: break;
      case Setup::Content: write_bytes(store.path(), c.content); break;
      case Setup::Folder: fs::create_directory(store.path()); break;
      case Setup::LinkLoop: fs::create_symlink("device.json", store.path()); break;
      case Setup::Fifo: ASSERT_EQ(::mkfifo(store.path().c_str(), 0600), 0); break;
    }
    EXPECT_EQ(store.load(), c.expected) << c.what;
  }
}

// The refusal texts that say why a text is not a record, and that no value,
// the token least of all, is ever quoted in them.
TEST(CredentialStore, RecordRefusals) {
  struct Case {
    std::string text;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {R"({"deviceId":"d","name":"n","apiBaseUrl":"u"})", "missing field `token`"},
      {R"({"token":"secret","deviceId":"d","name":"n","apiBaseUrl":"u","name":"m"})",
       "duplicate field `name`"},
      {R"({"deviceId":"d","name":"n","apiBaseUrl":"u","token":7})",
       "invalid type for field `token`: expected a string"},
      {R"("secret")", "invalid type: expected struct StoredDevice"},
      {R"({"token":"secret)", "not valid JSON at byte 17"},
      {R"({"deviceId":"d","name":"n","apiBaseUrl":"u","token":"secret","n":1e999})", "number out of range"},
  };
  for (const auto& c : cases) {
    auto got = protocol::read_stored_device(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.text;
    EXPECT_EQ(std::get<std::string>(got), c.refusal) << c.text;
  }
  auto file = read_stored_file(R"({"deviceId":"d","name":"n","apiBaseUrl":"u","token":"t","encrypted":1})");
  ASSERT_TRUE(std::holds_alternative<std::string>(file));
  EXPECT_EQ(std::get<std::string>(file), "invalid type for field `encrypted`: expected a boolean");
}

TEST(CredentialStore, ConfigFolderOrder) {
  using S = ConfigSources;
  const std::string no_home = "Could not determine the home directory";
  struct Case {
    S sources;
    std::string expected;  // a path, or the error text
  };
  const std::vector<Case> cases = {
      {{"/cfg", "/xdg", "/home/me", "/pw"}, "/cfg"},
      {{"rel/cfg", std::nullopt, std::nullopt, std::nullopt}, "rel/cfg"},
      {{"~/cfg", std::nullopt, std::nullopt, std::nullopt}, "~/cfg"},
      {{"/raw\xff", std::nullopt, std::nullopt, std::nullopt}, "/raw\xff"},
      {{"", "/xdg", "/home/me", "/pw"}, "/xdg/kavro-device"},
      {{std::nullopt, "/xdg", "/home/me", "/pw"}, "/xdg/kavro-device"},
      {{"", "", "/Users/me", "/pw"}, "/Users/me/.config/kavro-device"},
      {{std::nullopt, std::nullopt, "/Users/me", std::nullopt}, "/Users/me/.config/kavro-device"},
      {{"", "", "", "/pw"}, "/pw/.config/kavro-device"},
      {{std::nullopt, std::nullopt, std::nullopt, "/pw"}, "/pw/.config/kavro-device"},
      {{"", "", "", ""}, no_home},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, no_home},
  };
  for (const auto& c : cases) {
    auto got = config_dir_from(c.sources);
    std::string text = std::holds_alternative<fs::path>(got) ? std::get<fs::path>(got).native()
                                                            : std::get<Error>(got).joined();
    EXPECT_EQ(text, c.expected) << c.expected;
  }

  // The same order over the real environment; the password database gives
  // this user's home when HOME is empty.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  struct EnvCase {
    std::optional<std::string> device, xdg, home;
    std::string expected;
  };
  const std::vector<EnvCase> env_cases = {
      {"/cfg", "/xdg", "/h", "/cfg"},
      {"", "/xdg", "/h", "/xdg/kavro-device"},
      {std::nullopt, std::nullopt, "/Users/me", "/Users/me/.config/kavro-device"},
      {"", "", "", std::string(pw->pw_dir) + "/.config/kavro-device"},
  };
  for (const auto& c : env_cases) {
    testsupport::ScopedEnv env(
        {{"KAVRO_DEVICE_CONFIG_DIR", c.device}, {"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}});
    auto got = default_config_dir();
    ASSERT_TRUE(std::holds_alternative<fs::path>(got)) << c.expected;
    EXPECT_EQ(std::get<fs::path>(got).native(), c.expected);
    EXPECT_EQ(CredentialStore::in_folder(std::get<fs::path>(got)).path(), fs::path(c.expected) / "device.json");
  }
}

// New folders 0700 and the file 0600 whatever the umask allows, the temporary
// file 0600 from its creation, an older 0644 file narrowed, an existing
// folder left as it was, and the exact bytes.
TEST(CredentialStore, SaveModesAndBytes) {
  ScopedUmask no_mask(0);
  TempFolder tmp;
  fs::create_directory(tmp.path() / "kept");
  ::chmod((tmp.path() / "kept").c_str(), 0755);
  auto store = CredentialStore::in_folder(tmp.path() / "kept" / "a" / "b");

  std::vector<mode_t> temp_modes;
  auto watch_temp = [&](SavePoint point) {
    if (point != SavePoint::TempCreated) return;
    for (const auto& e : fs::directory_iterator(store.path().parent_path())) {
      if (e.path().filename().native().starts_with(".device.json.tmp-")) temp_modes.push_back(mode_of(e.path()));
    }
  };
  ASSERT_EQ(store.save(kOld, watch_temp), std::nullopt);
  EXPECT_EQ(temp_modes, std::vector<mode_t>{0600});
  EXPECT_EQ(mode_of(tmp.path() / "kept"), 0755u);
  EXPECT_EQ(mode_of(tmp.path() / "kept" / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "kept" / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(store.path()), 0600u);

  // Each save replaces the content whole; a file left 0644 comes back 0600.
  struct Saved {
    StoredDevice device;
    std::string bytes;
  };
  const std::vector<Saved> saves = {
      {kOld,
       "{\n"
       "  \"deviceId\": \"dev-1\",\n"
       "  \"name\": \"studio\",\n"
       "  \"apiBaseUrl\": \"https://api.example.test\",\n"
       "  \"token\": \"old-secret-token\"\n"
       "}"},
      {{"id\n\t\x01", "Mac \"Pro\" \\ é", "u/", "tok"},
       "{\n"
       "  \"deviceId\": \"id\\n\\t\\u0001\",\n"
       "  \"name\": \"Mac \\\"Pro\\\" \\\\ é\",\n"
       "  \"apiBaseUrl\": \"u/\",\n"
       "  \"token\": \"tok\"\n"
       "}"},
  };
  for (const auto& saved : saves) {
    ::chmod(store.path().c_str(), 0644);
    ASSERT_EQ(store.save(saved.device), std::nullopt);
    EXPECT_EQ(mode_of(store.path()), 0600u);
    EXPECT_EQ(read_bytes(store.path()), saved.bytes);
    EXPECT_EQ(store.load(), saved.device);
  }
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.path().parent_path()), fs::directory_iterator()), 1);

  ASSERT_EQ(store.clear(), std::nullopt);
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_EQ(store.clear(), std::nullopt);
  EXPECT_EQ(store.load(), std::nullopt);
}

// A device.json that links elsewhere stays a link; the file it points at
// (through a chain of relative and absolute links) gets the new content.
TEST(CredentialStore, SaveThroughSymbolicLink) {
  TempFolder tmp;
  fs::create_directories(tmp.path() / "cfg");
  fs::create_directories(tmp.path() / "real");
  const fs::path real = tmp.path() / "real" / "creds.json";
  write_bytes(real, "old");
  fs::create_symlink(real, tmp.path() / "real" / "hop");
  fs::create_symlink("../real/hop", tmp.path() / "cfg" / "device.json");
  auto store = CredentialStore::in_folder(tmp.path() / "cfg");

  ASSERT_EQ(store.save(kNew), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(store.path()));
  EXPECT_EQ(fs::read_symlink(store.path()), "../real/hop");
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "real" / "hop"));
  EXPECT_EQ(read_bytes(real), to_file_text(kNew));
  EXPECT_EQ(mode_of(real), 0600u);
  EXPECT_EQ(store.load(), kNew);

  // Clearing removes the link, not the file it points at.
  ASSERT_EQ(store.clear(), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(store.path())));
  EXPECT_TRUE(fs::exists(real));
}

// Failures as the chain the command prints, naming the folder or device.json,
// the cause in the system's words, and never the token.
TEST(CredentialStore, ErrorChains) {
  TempFolder tmp;
  const std::string root = tmp.path().native();
  write_bytes(tmp.path() / "file", "x");
  fs::create_directories(tmp.path() / "taken" / "device.json" / "inside");
  fs::create_directories(tmp.path() / "nonempty" / "device.json" / "inside");

  struct Case {
    fs::path folder;
    bool clear;  // clear instead of save
    std::string expected;
  };
  const std::vector<Case> cases = {
      {tmp.path() / "file" / "sub", false, "Could not create " + root + "/file/sub: Not a directory (os error 20)"},
      {tmp.path() / "file", false, "Could not create " + root + "/file: File exists (os error 17)"},
      {tmp.path() / "taken", false,
       "Could not write " + root + "/taken/device.json: Is a directory (os error 21)"},
      {tmp.path() / "nonempty", true,
       "Could not delete " + root + "/nonempty/device.json: Is a directory (os error 21)"},
      {tmp.path() / "file" / "sub", true, "Could not delete " + root + "/file/sub/device.json: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto store = CredentialStore::in_folder(c.folder);
    auto err = c.clear ? store.clear() : store.save(kNew);
    ASSERT_TRUE(err.has_value()) << c.expected;
    EXPECT_EQ(err->joined(), c.expected);
    EXPECT_EQ(err->chain.size(), 2u) << c.expected;
    EXPECT_EQ(err->joined().find(kNew.token), std::string::npos);
  }
  // A failed save leaves nothing behind in the folder it tried.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "taken"), fs::directory_iterator()), 1);
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
  EXPECT_EQ(display_path("/a/\xff" "b"), "/a/\xEF\xBF\xBD" "b");
}

// The file, read after a save died, holds exactly the old or the new record.
void expect_old_or_new(const CredentialStore& store, const std::string& when) {
  std::string bytes = read_bytes(store.path());
  EXPECT_TRUE(bytes == to_file_text(kOld) || bytes == to_file_text(kNew)) << when << ": " << bytes;
  auto loaded = store.load();
  EXPECT_TRUE(loaded == kOld || loaded == kNew) << when;
}

// A save killed at each of its steps, then at random moments of a child that
// saves over and over, never leaves the credentials lost or broken.
TEST(CredentialStore, SaveSurvivesBeingKilled) {
  TempFolder tmp;
  auto store = CredentialStore::in_folder(tmp.path());
  for (SavePoint at : {SavePoint::TempCreated, SavePoint::Written, SavePoint::Synced, SavePoint::Renamed}) {
    ASSERT_EQ(store.save(kOld), std::nullopt);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      store.save(kNew, [at](SavePoint p) {
        if (p == at) ::raise(SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::string when = "killed at step " + std::to_string(static_cast<int>(at));
    EXPECT_EQ(read_bytes(store.path()), to_file_text(at == SavePoint::Renamed ? kNew : kOld)) << when;
    expect_old_or_new(store, when);
  }

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> micros(0, 3000);
  for (int round = 0; round < 150; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) store.save(i % 2 ? kOld : kNew);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(micros(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    expect_old_or_new(store, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace store
}  // namespace kavro::devices
