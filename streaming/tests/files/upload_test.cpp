// The names an upload may take: which names are refused, and which free
// name a taken one becomes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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

}  // namespace
}  // namespace qorl::files
