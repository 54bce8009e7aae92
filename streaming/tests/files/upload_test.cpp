// The names an upload may take: which names are refused, and which free
// name a taken one becomes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "files/upload.h"

namespace qorl::files {
namespace {

namespace fs = std::filesystem;

TEST(Upload, CleanNames) {
  const struct {
    std::string given;
    std::optional<std::string> cleaned;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"  spaced name.txt \t", "spaced name.txt"},
      {"\xe2\x80\x83wide space\xe3\x80\x80", "wide space"},  // Unicode spaces trimmed
      {"R\xc3\xa9sum\xc3\xa9", "R\xc3\xa9sum\xc3\xa9"},
      {".env", ".env"},
      {"...", "..."},
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(256, 'a'), std::nullopt},
      {std::string(127, 'a') + "\xc3\xa9", std::string(127, 'a') + "\xc3\xa9"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {" .. ", std::nullopt},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\x7f" "b", std::nullopt},
      {"a\xc2\x85" "b", std::nullopt},  // U+0085, a C1 control
      {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},  // U+00A0 inside stays
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.given), c.cleaned) << c.given;
}

TEST(Upload, FreeNames) {
  const fs::path dir = fs::temp_directory_path() / ("kavro-unique-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const char* taken : {"report.pdf", "report (1).pdf", ".env", "archive.tar.gz", "README", "folder"}) {
    if (std::string(taken) == "folder") {
      fs::create_directories(dir / taken);
    } else {
      std::ofstream(dir / taken);
    }
  }
  // A dangling link takes its name too.
  fs::create_symlink(dir / "nowhere", dir / "link.txt");
  const std::pair<const char*, const char*> cases[] = {
      {"new.txt", "new.txt"},          {"report.pdf", "report (2).pdf"},    {".env", ".env (1)"},
      {"archive.tar.gz", "archive.tar (1).gz"}, {"README", "README (1)"}, {"folder", "folder (1)"},
      {"link.txt", "link (1).txt"},
  };
  for (const auto& [name, free] : cases) EXPECT_EQ(unique(dir, name), dir / free) << name;
  fs::remove_all(dir);
}

// Stand-ins for renameat2 on file systems that lack RENAME_NOREPLACE, and
// one that refuses the move outright.
int refused_einval(const char*, const char*) { return EINVAL; }
int refused_enosys(const char*, const char*) { return ENOSYS; }
int refused_eacces(const char*, const char*) { return EACCES; }
// Another upload takes the free name just before this one's move (once).
std::atomic<bool> competitor_due{false};
int taken_meanwhile(const char*, const char* to) {
  if (competitor_due.exchange(false)) std::ofstream(to) << "theirs";
  return EINVAL;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The final move of an upload: without RENAME_NOREPLACE it falls back to a
// hard link and the removal of the temporary name, still never replacing a
// file and still taking the next free name when the name is taken.
TEST(Upload, TheFinalMoveNeverReplacesAFile) {
  const struct {
    const char* what;
    RenameNoReplace rename;
    std::vector<const char*> there;  // files in the folder beforehand
    bool competitor;
    const char* saved;  // the name it got, or nullptr
    const char* error;
  } cases[] = {
      {"renameat2", rename_no_replace, {}, false, "report.pdf", nullptr},
      {"renameat2, the name taken", rename_no_replace, {"report.pdf"}, false, "report (1).pdf", nullptr},
      {"no RENAME_NOREPLACE (EINVAL)", refused_einval, {}, false, "report.pdf", nullptr},
      {"no renameat2 (ENOSYS), the name taken", refused_enosys, {"report.pdf"}, false, "report (1).pdf", nullptr},
      {"EINVAL, the free name taken meanwhile", taken_meanwhile, {}, true, "report (1).pdf", nullptr},
      {"a refusal", refused_eacces, {}, false, nullptr, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = fs::temp_directory_path() / ("kavro-save-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    for (const char* name : c.there) std::ofstream(dir / "in" / name) << "theirs";
    const fs::path part = dir / ".part";
    std::ofstream(part) << "ours";
    competitor_due = c.competitor;

    auto saved = save_new(part, dir / "in", "report.pdf", c.rename);
    if (c.saved) {
      ASSERT_TRUE(std::holds_alternative<fs::path>(saved)) << std::get<std::string>(saved);
      EXPECT_EQ(std::get<fs::path>(saved), dir / "in" / c.saved);
      EXPECT_EQ(read(dir / "in" / c.saved), "ours");
      EXPECT_FALSE(fs::exists(part)) << "the temporary name is gone";
      if (!c.there.empty() || c.competitor) {
        EXPECT_EQ(read(dir / "in" / "report.pdf"), "theirs");
      }
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(saved));
      EXPECT_EQ(std::get<std::string>(saved), c.error);
      EXPECT_EQ(read(part), "ours");
      EXPECT_FALSE(fs::exists(dir / "in" / "report.pdf"));
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace qorl::files
