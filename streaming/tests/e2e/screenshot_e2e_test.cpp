// GET /screenshot on the real server over a private Xvfb: the PNG against
// what ImageMagick's import reads from the same screen, requests made
// together sharing one snapshot, and the change counter handed to /wait.
#include <png.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/subprocess.h"
// Last: it brings Xlib.
#include "support/server_on_xvfb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::QorlServer;

struct Shot {
  int status = 0;
  std::string head;  // lower case
  std::string body;
  std::optional<uint64_t> seq;
};

struct Rgb {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> pixels;
};

// Decodes a PNG file to 8-bit RGB; also says whether the file itself is
// 8-bit RGB without alpha.
std::optional<Rgb> decode(const std::string& file, bool* plain_rgb = nullptr) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return std::nullopt;
  if (plain_rgb) *plain_rgb = image.format == PNG_FORMAT_RGB;
  image.format = PNG_FORMAT_RGB;
  Rgb out{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

class ScreenshotE2E : public testsupport::ServerOnXvfb {
 protected:
  Shot shot(const std::string& method = "GET") {
    const auto file = dir_.path() / ("shot-" + std::to_string(++shots_));
    auto r = method == "HEAD" ? testsupport::curl({"-I", server_->url("/screenshot")})
                              : testsupport::curl({"-D", "-", "-o", file.string(), server_->url("/screenshot")});
    Shot s;
    s.head = r.out;
    for (char& c : s.head) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (s.head.size() > 12) s.status = std::stoi(s.head.substr(9, 3));
    std::ifstream f(file, std::ios::binary);
    s.body.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    const size_t at = s.head.find("x-qorl-seq: ");
    if (at != std::string::npos) s.seq = std::stoull(s.head.substr(at + 12));
    return s;
  }

  nlohmann::json wait(const std::string& query) {
    return nlohmann::json::parse(testsupport::curl({server_->url("/wait?" + query)}).out, nullptr, false);
  }

  testsupport::TempDir dir_;
  int shots_ = 0;
};

TEST_F(ScreenshotE2E, ThePngShowsTheScreenAsImportReadsIt) {
  // Flat blocks on even pixel boundaries (chroma is shared by pixel pairs).
  const unsigned long colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff, 0x202020, 0x80c040, 0xc04080, 0x000000};
  for (int i = 0; i < 8; ++i) fill((i % 4) * 160, (i / 4) * 240, 160, 240, colours[i]);
  ASSERT_EQ(wait("idle=300")["timed_out"], false);

  Shot s = shot();
  ASSERT_EQ(s.status, 200) << s.head;
  EXPECT_NE(s.head.find("content-type: image/png"), std::string::npos);
  EXPECT_NE(s.head.find("cache-control: no-store"), std::string::npos);
  ASSERT_TRUE(s.seq) << s.head;
  bool plain_rgb = false;
  auto ours = decode(s.body, &plain_rgb);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(plain_rgb) << "8-bit RGB, no alpha";
  EXPECT_EQ(ours->w, 640u);
  EXPECT_EQ(ours->h, 480u);

  const auto ref_path = dir_.path() / "import.png";
  auto r = testsupport::run({"/usr/bin/import", "-display", x_->display(), "-window", "root", ref_path.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream f(ref_path, std::ios::binary);
  auto ref = decode(std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(ref);
  ASSERT_EQ(ref->pixels.size(), ours->pixels.size());
  int worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < ours->pixels.size(); ++i) {
    const int d = std::abs(int(ours->pixels[i]) - int(ref->pixels[i]));
    if (d > worst) worst = d, at = i;
  }
  EXPECT_LE(worst, 4) << "at pixel " << at / 3 % 640 << "," << at / 3 / 640;
}

TEST_F(ScreenshotE2E, RequestsTogetherShareOneSnapshotAndItsSeqPairsWithWait) {
  ASSERT_EQ(wait("idle=300")["timed_out"], false);
  auto a = std::async(std::launch::async, [this] { return shot(); });
  auto b = std::async(std::launch::async, [this] { return shot(); });
  Shot sa = a.get(), sb = b.get();
  ASSERT_EQ(sa.status, 200);
  ASSERT_EQ(sb.status, 200);
  // Started together, they normally meet at one capture pass; on a busy
  // machine the second may come a pass later, still of the same still screen.
  EXPECT_EQ(sa.body, sb.body);
  EXPECT_EQ(sa.seq, sb.seq);

  // The screenshot's seq as "since": nothing after it on a still screen...
  const std::string since = std::to_string(*sa.seq);
  auto still = wait("change=1&timeout=500&since=" + since);
  EXPECT_EQ(still["timed_out"], true);
  EXPECT_EQ(still["changed"], false);
  // ...and a change after it is one.
  fill(100, 100, 40, 40, 0x336699);
  auto changed = wait("change=1&timeout=10000&region=90,90,60,60&since=" + since);
  EXPECT_EQ(changed["changed"], true);
  EXPECT_EQ(changed["timed_out"], false);
  Shot later = shot();
  ASSERT_TRUE(later.seq);
  EXPECT_GT(*later.seq, *sa.seq);
  EXPECT_EQ(shot("HEAD").status, 200);
}

}  // namespace
