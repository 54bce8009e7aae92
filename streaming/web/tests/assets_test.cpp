#include "assets.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kNames[] = {
    "index.html", "client.js", "worker.js", "audio.js", "mic.js", "inter.woff2", "favicon.ico",
};

std::string_view asset(std::string_view name) {
  auto bytes = qorl::assets::get(name);
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string_view{};
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::uint32_t le16(std::string_view b, std::size_t at) {
  return std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}
std::uint32_t be32(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint8_t(b[at + 1]) << 16 |
         std::uint8_t(b[at + 2]) << 8 | std::uint8_t(b[at + 3]);
}

// A private folder for files handed to the command-line tools, removed with
// everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "assets_test.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  fs::path write(const std::string& name, std::string_view bytes) const {
    fs::path file = path / name;
    std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return file;
  }
};

TEST(Assets, EveryNameIsPresentAndNotEmpty) {
  for (const char* name : kNames) {
    auto bytes = qorl::assets::get(name);
    ASSERT_TRUE(bytes) << name;
    EXPECT_FALSE(bytes->empty()) << name;
  }
}

TEST(Assets, BytesAreTheProgramsOwnConstantData) {
  // Two look-ups see the very same bytes: nothing is copied per call.
  for (const char* name : kNames) {
    EXPECT_EQ(qorl::assets::get(name)->data(), qorl::assets::get(name)->data()) << name;
  }
}

TEST(Assets, UnknownNamesGiveNothing) {
  for (std::string_view name : {"", "index", "INDEX.HTML", "/index.html", "./client.js",
                                "../index.html", "favicon.ico.bak", "index.html ", "inter.woff",
                                "assets.h"}) {
    EXPECT_FALSE(qorl::assets::get(name)) << '"' << name << '"';
  }
  // A name with an embedded NUL is not a prefix match on its C string.
  EXPECT_FALSE(qorl::assets::get(std::string_view("mic.js\0x", 8)));
}

TEST(Assets, PageHasTheTitlePlaceholderInItsThreePlaces) {
  std::string_view page = asset("index.html");
  EXPECT_EQ(count(page, "{{title}}"), 3u);
  for (std::string_view place : {
           R"(<meta name="application-name" content="{{title}}">)",
           R"(<meta name="apple-mobile-web-app-title" content="{{title}}">)",
           R"(<title>{{title}}</title>)",
       }) {
    EXPECT_EQ(count(page, place), 1u) << place;
  }
  EXPECT_NE(page.find(R"(<meta charset="utf-8">)"), std::string_view::npos);
  EXPECT_NE(page.find(R"(<meta name="viewport")"), std::string_view::npos);
  EXPECT_NE(page.find(R"(<script src="client.js"></script>)"), std::string_view::npos);
}

TEST(Assets, WorkletsRegisterTheirProcessors) {
  EXPECT_NE(asset("audio.js").find("registerProcessor('pcm-player'"), std::string_view::npos);
  EXPECT_NE(asset("mic.js").find("registerProcessor('mic-capture'"), std::string_view::npos);
}

TEST(Assets, FontIsWoff2) {
  std::string_view font = asset("inter.woff2");
  ASSERT_GE(font.size(), 48u);  // the WOFF2 header
  EXPECT_EQ(font.substr(0, 4), "wOF2");
  EXPECT_EQ(be32(font, 8), font.size()) << "the header's length field";
}

TEST(Assets, FontKeepsTheVariationAxesAndOnlyLatin) {
  TempDir dir;
  fs::path font = dir.write("inter.woff2", asset("inter.woff2"));
  // The embedded font is subset, never instanced: it has every axis of the
  // font it was made from, the weight axis among them.
  const char* script =
      "import sys\n"
      "from fontTools.ttLib import TTFont\n"
      "def axes(path): return sorted(a.axisTag for a in TTFont(path)['fvar'].axes)\n"
      "f = TTFont(sys.argv[1])\n"
      "cmap = f.getBestCmap()\n"
      "print(axes(sys.argv[1]))\n"
      "print(axes(sys.argv[2]))\n"
      "print(' '.join(str(int(c in cmap)) for c in (0x41, 0xE9, 0x17E, 0x2014, 0x20AC, 0x2122, "
      "0x2192, 0x2212, 0x416, 0x3B1)))\n";
  auto r = testsupport::run({QORL_TEST_PYTHON, "-c", script, font.string(), QORL_TEST_SOURCE_FONT});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string embedded_axes, source_axes, coverage;
  std::getline(lines, embedded_axes);
  std::getline(lines, source_axes);
  std::getline(lines, coverage);
  EXPECT_NE(embedded_axes.find("'wght'"), std::string::npos) << embedded_axes;
  EXPECT_EQ(embedded_axes, source_axes);
  // A, é, ž, em dash, euro, trade mark, right arrow and minus are in; Cyrillic
  // zhe and Greek alpha are not.
  EXPECT_EQ(coverage, "1 1 1 1 1 1 1 1 0 0");
}

TEST(Assets, IconHoldsA16AndA32PixelPng) {
  std::string_view ico = asset("favicon.ico");
  ASSERT_GE(ico.size(), 6u + 2 * 16);
  EXPECT_EQ(le16(ico, 0), 0u);  // reserved
  EXPECT_EQ(le16(ico, 2), 1u);  // icon, not cursor
  ASSERT_EQ(le16(ico, 4), 2u);
  constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  const std::uint32_t sizes[] = {16, 32};
  for (int i = 0; i < 2; ++i) {
    std::size_t entry = 6 + 16 * i;
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(std::uint8_t(ico[entry]), sizes[i]);      // width
    EXPECT_EQ(std::uint8_t(ico[entry + 1]), sizes[i]);  // height
    EXPECT_EQ(le16(ico, entry + 4), 1u);                // planes
    EXPECT_EQ(le16(ico, entry + 6), 32u);               // bits per pixel
    std::uint32_t size = le32(ico, entry + 8), offset = le32(ico, entry + 12);
    ASSERT_LE(std::uint64_t(offset) + size, ico.size());
    std::string_view png = ico.substr(offset, size);
    ASSERT_GE(png.size(), 8u + 25);
    EXPECT_EQ(png.substr(0, 8), kPng);
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), sizes[i]);
    EXPECT_EQ(be32(png, 20), sizes[i]);
    EXPECT_EQ(std::uint8_t(png[24]), 8);  // bits per channel
    EXPECT_EQ(std::uint8_t(png[25]), 6);  // RGBA
  }
}

TEST(Assets, IconReadsAsTwoImagesToImageMagick) {
  TempDir dir;
  fs::path icon = dir.write("favicon.ico", asset("favicon.ico"));
  auto r = testsupport::run({QORL_TEST_IDENTIFY, "-format", "%wx%h %[channels]\n", icon.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "16x16 srgba\n32x32 srgba\n");
}

}  // namespace
