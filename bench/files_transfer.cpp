// Transfers with the shared folder on the real server against the tools a
// user would otherwise reach for, on the same files in the same run: one
// large file downloaded through curl against `cat` of it, a folder of mixed
// files (text that compresses, photos that do not) as a streamed zip
// against `zip -1 -r` of the same tree, and the large file uploaded against
// `dd` writing it into the same folder. Files are read once beforehand so
// every contender reads from the page cache.
//
//   files_transfer [--mib 512] [--tries 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/noise.h"
#include "support/qorl_server.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Text that deflates about as well as source code does.
std::string text(size_t n, uint32_t seed) {
  static const char* words[] = {"static", "const", "return", "if", "(", ")", "{", "}", "std::string", "value",
                                "size_t", "for", "auto", "&", "=", ";", "\n", "  ", "count", "buffer"};
  std::string s;
  s.reserve(n);
  uint32_t x = seed * 2654435761u + 7;
  while (s.size() < n) {
    x = x * 1664525u + 1013904223u;
    s += words[(x >> 16) % 20];
    s += ' ';
  }
  s.resize(n);
  return s;
}

// The best of `tries` runs of `argv`, in seconds; 0 when it failed.
double best_of(const std::vector<std::string>& argv, int tries) {
  double best = 0;
  for (int i = 0; i < tries; ++i) {
    testsupport::RunOptions o;
    o.timeout = std::chrono::minutes(5);
    const auto start = Clock::now();
    auto r = testsupport::run(argv, o);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.status != 0) {
      std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
      return 0;
    }
    best = best == 0 ? s : std::min(best, s);
  }
  return best;
}

std::vector<std::string> shell(const std::string& command) { return {"/bin/sh", "-c", command}; }

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 512;
  int tries = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::string(argv[i]) == "--tries") tries = std::atoi(argv[i + 1]);
  }
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "share";
  const fs::path tree = root / "tree";
  fs::create_directories(tree / "photos");
  fs::create_directories(tree / "src" / "deep");
  {
    std::ofstream big(root / "big.bin", std::ios::binary);
    const std::string block = testsupport::noise(1 << 20, 1);
    for (size_t i = 0; i < mib; ++i) big << block;
  }
  // Half photos (stored as they are), half text in many files.
  const size_t half = mib / 2 << 20;
  for (size_t i = 0, done = 0; done < half; ++i, done += 4 << 20) {
    const fs::path photo = tree / "photos" / ("p" + std::to_string(i) + ".jpg");
    std::ofstream(photo, std::ios::binary) << testsupport::noise(4 << 20, i + 2);
  }
  for (size_t i = 0, done = 0; done < half; ++i, done += 256 << 10) {
    const fs::path folder = i % 2 ? tree / "src" : tree / "src" / "deep";
    std::ofstream(folder / ("f" + std::to_string(i) + ".cpp")) << text(256 << 10, i);
  }
  testsupport::run(shell("cat -- '" + root.string() + "'/big.bin '" + tree.string() + "'/*/* '" + tree.string() +
                         "'/src/deep/* > /dev/null"));

  testsupport::QorlServer server({"--enable-basic-auth=false", "--audio-enabled=false", "--files-root", root.string()});
  if (!server.listening()) {
    std::fprintf(stderr, "the server did not start:\n%s\n", server.log().c_str());
    return 1;
  }
  const std::string big_url = server.url("/files/download?path=big.bin");
  const std::string zip_url = server.url("/files/download?path=tree");
  const double cat = best_of(shell("cat '" + (root / "big.bin").string() + "' > /dev/null"), tries);
  const double h1 = best_of({"/usr/bin/curl", "-sS", "--http1.1", "-o", "/dev/null", big_url}, tries);
  const double h2 = best_of({"/usr/bin/curl", "-sS", "--http2-prior-knowledge", "-o", "/dev/null", big_url}, tries);
  const double zip = best_of(shell("cd '" + root.string() + "' && zip -1 -r -q - tree > /dev/null"), tries);
  const double zh1 = best_of({"/usr/bin/curl", "-sS", "--http1.1", "-o", "/dev/null", zip_url}, tries);
  const std::string big = (root / "big.bin").string();
  const std::string uploads = (root / "Downloads").string();
  fs::create_directories(uploads);
  const double dd = best_of(shell("dd if='" + big + "' of='" + uploads + "/dd.bin' bs=1M status=none && rm '" +
                                  uploads + "/dd.bin'"),
                            tries);
  auto put = [&](const char* protocol) {
    return best_of(shell("curl -sS -f " + std::string(protocol) + " -o /dev/null -H 'X-Qorl-Upload: 1' -T '" + big +
                         "' '" + server.url("/files/upload?name=up.bin") + "' && rm '" + uploads + "/up.bin'"),
                   tries);
  };
  const double u1 = put("--http1.1");
  const double u2 = put("--http2-prior-knowledge");

  auto rate = [&](double s) { return s > 0 ? double(mib) / s : 0.0; };
  std::printf("file download, %zu MiB (best of %d):\n", mib, tries);
  std::printf("  cat              %8.0f MiB/s\n", rate(cat));
  std::printf("  kavro HTTP/1.1   %8.0f MiB/s   time x%.2f of cat\n", rate(h1), cat > 0 ? h1 / cat : 0);
  std::printf("  kavro HTTP/2     %8.0f MiB/s   time x%.2f of cat\n", rate(h2), cat > 0 ? h2 / cat : 0);
  std::printf("zipped folder, %zu MiB (half photos, half text):\n", mib);
  std::printf("  zip -1 -r        %8.0f MiB/s\n", rate(zip));
  std::printf("  kavro HTTP/1.1   %8.0f MiB/s   time x%.2f of zip\n", rate(zh1), zip > 0 ? zh1 / zip : 0);
  std::printf("file upload, %zu MiB:\n", mib);
  std::printf("  dd bs=1M         %8.0f MiB/s\n", rate(dd));
  std::printf("  kavro HTTP/1.1   %8.0f MiB/s   time x%.2f of dd\n", rate(u1), dd > 0 ? u1 / dd : 0);
  std::printf("  kavro HTTP/2     %8.0f MiB/s   time x%.2f of dd\n", rate(u2), dd > 0 ? u2 / dd : 0);
  return 0;
}
