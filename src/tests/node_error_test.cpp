#include "devices/node_error.h"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::devices::node_error {
namespace {

// The file-system form with a code, the form without one (an errno the table
// leaves out, or a failure of the program's own), and paths that are not
// UTF-8.
TEST(NodeError, FileSystemTexts) {
  struct Row {
    IoError error;
    std::string call;
    std::string path;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {IoError::from_errno(ENOENT), "open", "/tmp/x", "ENOENT: no such file or directory, open '/tmp/x'"},
      {IoError::from_errno(EACCES), "mkdir", "/root/a", "EACCES: permission denied, mkdir '/root/a'"},
      {IoError::from_errno(ENOTDIR), "scandir", "/tmp/n.txt", "ENOTDIR: not a directory, scandir '/tmp/n.txt'"},
      // Looked up by name, whatever number the system gives it.
      {IoError::from_errno(EAGAIN), "open", "/tmp/x", "EAGAIN: resource temporarily unavailable, open '/tmp/x'"},
      {IoError::from_errno(ENOTEMPTY), "open", "/d", "ENOTEMPTY: directory not empty, open '/d'"},
      {IoError::from_errno(EPIPE), "open", "/tmp/x", "Broken pipe (os error " + std::to_string(EPIPE) + "), open '/tmp/x'"},
      {IoError::own("background task failed"), "stat", "/tmp/x", "background task failed, stat '/tmp/x'"},
      {IoError::from_errno(ENOENT), "stat", "/tmp/\xff'q", "ENOENT: no such file or directory, stat '/tmp/\xEF\xBF\xBD'q'"},
  };
  for (const Row& row : rows) {
    Error e = fs_error(row.error, row.call, row.path);
    EXPECT_EQ(e.chain, std::vector<std::string>{row.expected});
  }
}

TEST(NodeError, SpawnAndSystemTexts) {
  EXPECT_EQ(spawn_error(IoError::from_errno(ENOENT), "/bin/zsh").joined(), "spawn /bin/zsh ENOENT");
  EXPECT_EQ(spawn_error(IoError::from_errno(ENOEXEC), "/bin/zsh").joined(),
            "spawn /bin/zsh Exec format error (os error " + std::to_string(ENOEXEC) + ")");
  EXPECT_EQ(spawn_error(IoError::own("no shell"), "/bin/sh").joined(), "spawn /bin/sh no shell");
  for (const char* lookup : {"uv_os_homedir", "uv_os_get_passwd"}) {
    Error e = system_error(lookup);
    EXPECT_EQ(e.chain, std::vector<std::string>{std::string("A system error occurred: ") + lookup +
                                                " returned ENOENT (no such file or directory)"});
  }
}

TEST(NodeError, CodesAndDescriptions) {
  struct Row {
    IoError error;
    std::optional<std::string> code;
  };
  const std::vector<Row> rows = {
      {IoError::from_errno(ENOENT), "ENOENT"},   {IoError::from_errno(ELOOP), "ELOOP"},
      {IoError::from_errno(ECANCELED), "ECANCELED"}, {IoError::from_errno(0), std::nullopt},
      {IoError::from_errno(EPIPE), std::nullopt}, {IoError::from_errno(EMSGSIZE), std::nullopt},
      {IoError::from_errno(-1), std::nullopt},   {IoError::own("ENOENT"), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(code(row.error), row.code) << row.error.os << " " << row.error.message;

  EXPECT_EQ(description("EISDIR"), "illegal operation on a directory");
  EXPECT_EQ(description("EFAULT"), "bad address in system call argument");
  for (const char* other : {"", "EPIPE", "enoent", "ENOENT "}) EXPECT_EQ(description(other), "unknown error") << other;

  EXPECT_EQ(own_text(IoError::from_errno(EACCES)), "Permission denied (os error " + std::to_string(EACCES) + ")");
  EXPECT_EQ(own_text(IoError::own("failed to write whole buffer")), "failed to write whole buffer");
}

}  // namespace
}  // namespace kavro::devices::node_error
