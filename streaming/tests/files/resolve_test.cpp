// The shared folder's confinement on a real temporary tree: what a client's
// path resolves to, links in and out, and every refusal with its status.
#include "files/files.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using qorl::files::Files;

class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavro-files-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    base_ = fs::canonical(tmpl);
    root_ = base_ / "ann";
    fs::create_directories(root_ / "a" / "b");
    fs::create_directories(root_ / "Docs");
    fs::create_directories(base_ / "anna");
    std::ofstream(root_ / "a" / "b" / "f.txt") << "x";
    std::ofstream(base_ / "anna" / "x") << "secret";
    fs::create_symlink(root_ / "a" / "b" / "f.txt", root_ / "Docs" / "in");
    fs::create_symlink("/etc", root_ / "Docs" / "out");
    fs::create_symlink(base_ / "anna" / "x", root_ / "Docs" / "sibling");
    files_.root = root_;
    files_.upload_dir = "Downloads";
  }
  void TearDown() override { fs::remove_all(base_); }

  // The resolved path, or the error's status and body.
  std::string resolved(std::string_view rel, bool must_exist = true) {
    auto r = files_.resolve(rel, must_exist);
    if (auto* p = std::get_if<fs::path>(&r)) return p->string();
    const auto& e = std::get<qorl::http::Response>(r);
    return std::to_string(e.status) + " " + std::string(e.body);
  }

  fs::path base_, root_;
  Files files_;
};

TEST_F(Resolve, PathsInsideTheSharedFolder) {
  const std::string root = root_.string(), file = (root_ / "a/b/f.txt").string();
  const struct {
    std::string rel, want;
  } cases[] = {
      {"", root},
      {".", root},
      {"./", root},
      {"a/./b//f.txt", file},
      {"a/b/f.txt/", file},
      {"Docs/in", file},  // a link inside is followed
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.rel), c.want) << c.rel;
}

TEST_F(Resolve, Refusals) {
  const std::string invalid = R"(400 {"error":"invalid path"})", outside = R"(403 {"error":"outside the shared folder"})",
                    missing = R"(404 {"error":"not found"})";
  const struct {
    std::string rel, want;
  } cases[] = {
      {"../x", invalid},
      {"a/../a", invalid},  // even when it would stay inside
      {"/etc", invalid},
      {"//", invalid},
      {std::string("a\0b", 3), invalid},
      {"%2e%2e/x", missing},  // not decoded here: a name like any other
      {"Docs/out", outside},
      {"Docs/out/passwd", outside},
      {"Docs/sibling", outside},  // "anna" begins with "ann" but is not inside
      {"nothing", missing},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.rel), c.want) << c.rel;
  // Without must_exist a missing path is the built one, not canonical.
  EXPECT_EQ(resolved("Downloads", false), (root_ / "Downloads").string());
  EXPECT_EQ(resolved("../Downloads", false), invalid);
}

TEST(Inside, ComponentByComponent) {
  EXPECT_TRUE(qorl::files::inside("/Users/ann", "/Users/ann"));
  EXPECT_TRUE(qorl::files::inside("/Users/ann/x", "/Users/ann"));
  EXPECT_FALSE(qorl::files::inside("/Users/anna/x", "/Users/ann"));
  EXPECT_FALSE(qorl::files::inside("/Users", "/Users/ann"));
  EXPECT_TRUE(qorl::files::inside("/etc", "/"));
}

}  // namespace
