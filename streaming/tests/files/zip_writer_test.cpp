// The streaming ZIP writer: archives that unzip and Python's zipfile accept
// with the entries, order, methods, permission bits and times asked for;
// ZIP64 for a large file and for more than 65,535 entries; a file that grows
// past 4 GiB without ZIP64 ends the archive with an error. And a folder
// walked into it: order, what is left out, methods by extension.
#include "files/zip_writer.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files/zip_folder.h"
#include "support/subprocess.h"

namespace {

namespace files = qorl::files;

class FileSink : public files::ZipSink {
 public:
  explicit FileSink(const std::string& path) : out_(path, std::ios::binary) {}
  std::optional<std::string> write(std::span<const uint8_t> b) override {
    out_.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return std::nullopt;
  }
  std::optional<std::string> flush() override {
    out_.flush();
    ++flushes;
    return std::nullopt;
  }
  int flushes = 0;

 private:
  std::ofstream out_;
};

// Counts the bytes and keeps the last few kilobytes (the central directory).
class CountingSink : public files::ZipSink {
 public:
  std::optional<std::string> write(std::span<const uint8_t> b) override {
    total += b.size();
    tail.insert(tail.end(), b.begin(), b.end());
    if (tail.size() > 8192) tail.erase(tail.begin(), tail.end() - 4096);
    return std::nullopt;
  }
  std::optional<std::string> flush() override { return std::nullopt; }
  uint64_t total = 0;
  std::vector<uint8_t> tail;
};

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string temp_path(const char* name) {
  return std::string("/tmp/kavro-zip-") + std::to_string(getpid()) + "-" + name;
}

// Python's view of the archive: each entry's name, method, mode, time and
// content length, after zipfile's own test of every member.
nlohmann::json python_view(const std::string& path) {
  const char* script = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
print(json.dumps({"bad": bad, "entries": [
  {"name": i.filename, "method": i.compress_type, "mode": (i.external_attr >> 16) & 0o777,
   "time": list(i.date_time), "size": i.file_size} for i in z.infolist()]}))
)";
  auto r = testsupport::run({"/usr/bin/python3", "-c", script, path});
  EXPECT_EQ(r.status, 0) << r.err;
  return nlohmann::json::parse(r.out, nullptr, false);
}

TEST(ZipWriter, AnArchiveOfFoldersAndFilesAsAsked) {
  const std::string path = temp_path("a.zip");
  {
    FileSink sink(path);
    files::ZipWriter z(sink);
    const auto t = files::dos_time(1700000000);  // 2023-11-14 22:13:20 UTC
    ASSERT_FALSE(z.add_directory("name/", files::DosTime{}));
    ASSERT_FALSE(z.start_file("name/b.txt", {true, 1, 0644, t, false}));
    const std::string text(100000, 'x');
    ASSERT_FALSE(z.write(bytes(text)));
    ASSERT_FALSE(z.start_file("name/photo.JPG", {false, 0, 0600, t, false}));
    ASSERT_FALSE(z.write(bytes("not really a picture")));
    ASSERT_FALSE(z.start_file("name/empty", {true, 1, 0644, files::dos_time(-5), false}));
    ASSERT_FALSE(z.add_directory("name/e/", files::DosTime{}));
    ASSERT_FALSE(z.start_file("name/e/f \xC3\xA9.sh", {true, 1, 0755, t, true}));  // ZIP64 from the start
    ASSERT_FALSE(z.write(bytes("#!/bin/sh\n")));
    ASSERT_FALSE(z.finish());
    EXPECT_GE(sink.flushes, 5) << "one flush per file entry's end";
  }
  auto t = testsupport::run({"/usr/bin/unzip", "-t", path});
  EXPECT_EQ(t.status, 0) << t.out << t.err;
  auto view = python_view(path);
  EXPECT_TRUE(view["bad"].is_null());
  const std::vector<std::tuple<std::string, int, int, std::vector<int>, int>> want{
      {"name/", 0, 0755, {1980, 1, 1, 0, 0, 0}, 0},
      {"name/b.txt", 8, 0644, {2023, 11, 14, 22, 13, 20}, 100000},
      {"name/photo.JPG", 0, 0600, {2023, 11, 14, 22, 13, 20}, 20},
      {"name/empty", 8, 0644, {1980, 1, 1, 0, 0, 0}, 0},
      {"name/e/", 0, 0755, {1980, 1, 1, 0, 0, 0}, 0},
      {"name/e/f \xC3\xA9.sh", 8, 0755, {2023, 11, 14, 22, 13, 20}, 10},
  };
  ASSERT_EQ(view["entries"].size(), want.size()) << view.dump();
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& e = view["entries"][i];
    const auto& [name, method, mode, time, size] = want[i];
    EXPECT_EQ(e["name"], name);
    EXPECT_EQ(e["method"], method) << name;
    EXPECT_EQ(e["mode"], mode) << name;
    EXPECT_EQ(e["time"].get<std::vector<int>>(), time) << name;
    EXPECT_EQ(e["size"], size) << name;
  }
  std::remove(path.c_str());
}

TEST(ZipWriter, DosTimes) {
  const struct {
    int64_t unix;
    uint16_t time, date;
  } cases[] = {
      {315532800, 0, (0 << 9) | (1 << 5) | 1},                              // 1980-01-01 00:00:00
      {315532799, 0, (0 << 9) | (1 << 5) | 1},                              // 1979: the earliest
      {1700000000, uint16_t(22 << 11 | 13 << 5 | 10), uint16_t(43 << 9 | 11 << 5 | 14)},
      {4354819200, 0, (0 << 9) | (1 << 5) | 1},                             // 2108: too late
  };
  for (const auto& c : cases) {
    const auto d = files::dos_time(c.unix);
    EXPECT_EQ(d.time, c.time) << c.unix;
    EXPECT_EQ(d.date, c.date) << c.unix;
  }
}

TEST(ZipWriter, MoreThan65535EntriesUseZip64Records) {
  const std::string path = temp_path("many.zip");
  {
    FileSink sink(path);
    files::ZipWriter z(sink);
    for (int i = 0; i < 70000; ++i) ASSERT_FALSE(z.add_directory("d" + std::to_string(i) + "/", {}));
    ASSERT_FALSE(z.finish());
  }
  auto r = testsupport::run({"/usr/bin/python3", "-c",
                             "import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))", path});
  EXPECT_EQ(r.out, "70000\n") << r.err;
  std::remove(path.c_str());
}

TEST(ZipWriter, SizesPast4GiB) {
  const std::vector<uint8_t> mib(1 << 20, 0);
  const uint64_t past = (uint64_t(1) << 32) + (1 << 20);  // 4 GiB + 1 MiB
  {
    // Announced as large: ZIP64 sizes in the descriptor and the central directory.
    CountingSink sink;
    files::ZipWriter z(sink);
    ASSERT_FALSE(z.start_file("big", {false, 0, 0644, {}, true}));
    for (uint64_t n = 0; n < past; n += mib.size()) ASSERT_FALSE(z.write(mib));
    ASSERT_FALSE(z.finish());
    EXPECT_GT(sink.total, past);
    // The central header's ZIP64 field holds the real size.
    const std::vector<uint8_t> want{0x01, 0x00, 16, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00};
    auto at = std::search(sink.tail.begin(), sink.tail.end(), want.begin(), want.end());
    EXPECT_NE(at, sink.tail.end()) << "ZIP64 extra with 4 GiB + 1 MiB";
  }
  {
    // Not announced: the archive cannot describe it and ends with an error.
    CountingSink sink;
    files::ZipWriter z(sink);
    ASSERT_FALSE(z.start_file("grew", {false, 0, 0644, {}, false}));
    for (uint64_t n = 0; n < past; n += mib.size()) ASSERT_FALSE(z.write(mib));
    auto e = z.finish();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, "\"grew\" grew past 4 GiB while it was zipped");
  }
}

TEST(ZipFolder, EntriesInOrderWithTheirMethodsModesAndTimes) {
  namespace fs = std::filesystem;
  const fs::path dir = temp_path("tree");
  fs::create_directories(dir / "c");
  fs::create_directories(dir / "e");
  auto put = [&](const std::string& rel, const std::string& content) { std::ofstream(dir / rel) << content; };
  for (const char* f : {"b.txt", "d.txt", "e/f.txt", ".hidden", "photo.JPG", "notes.Pdf", "README", "archive.tar", ".gz"})
    put(f, std::string("content of ") + f);
  fs::create_symlink(dir / "b.txt", dir / "link");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::permissions(dir / "README", fs::perms(0755));
  const struct timeval old[2] = {{0, 0}, {86400 * 365, 0}};  // 1971
  ASSERT_EQ(utimes((dir / "d.txt").c_str(), old), 0);

  const std::string path = temp_path("tree.zip");
  {
    FileSink sink(path);
    ASSERT_FALSE(files::write_zip(dir, "name", sink));
  }
  auto view = python_view(path);
  EXPECT_TRUE(view["bad"].is_null());
  std::vector<std::string> names;
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& e : view["entries"]) {
    names.push_back(e["name"]);
    by_name[e["name"]] = e;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"name/", "name/.gz", "name/.hidden", "name/README", "name/archive.tar",
                                             "name/b.txt", "name/d.txt", "name/notes.Pdf", "name/photo.JPG",
                                             "name/c/", "name/e/", "name/e/f.txt"}));
  for (const char* stored : {"name/photo.JPG", "name/notes.Pdf"}) EXPECT_EQ(by_name[stored]["method"], 0) << stored;
  for (const char* deflated : {"name/b.txt", "name/README", "name/archive.tar", "name/.gz"})
    EXPECT_EQ(by_name[deflated]["method"], 8) << deflated;
  EXPECT_EQ(by_name["name/README"]["mode"], 0755);
  EXPECT_EQ(by_name["name/d.txt"]["time"].get<std::vector<int>>(), (std::vector<int>{1980, 1, 1, 0, 0, 0}));
  EXPECT_EQ(testsupport::run({"/usr/bin/unzip", "-t", path}).status, 0);
  fs::remove_all(dir);
  std::remove(path.c_str());
}

TEST(ZipFolder, AnEmptyFolderIsItsOwnEntry) {
  namespace fs = std::filesystem;
  const fs::path dir = temp_path("empty");
  fs::create_directories(dir);
  const std::string path = temp_path("empty.zip");
  {
    FileSink sink(path);
    ASSERT_FALSE(files::write_zip(dir, "Home", sink));
  }
  auto view = python_view(path);
  ASSERT_EQ(view["entries"].size(), 1u);
  EXPECT_EQ(view["entries"][0]["name"], "Home/");
  fs::remove_all(dir);
  std::remove(path.c_str());
}

TEST(ZipFolder, StoredExtensions) {
  const std::pair<const char*, bool> cases[] = {
      {"photo.JPG", true}, {"notes.Pdf", true}, {"a.tar.GZ", true}, {"x.woff2", true},
      {"notes.txt", false}, {"README", false}, {"archive.tar", false}, {".gz", false}, {"gz", false},
  };
  for (const auto& [name, stored] : cases) EXPECT_EQ(files::stored_extension(name), stored) << name;
}

TEST(ZipFolder, AFilePast4GiBIsWrittenAsZip64) {
  namespace fs = std::filesystem;
  const fs::path dir = temp_path("sparse");
  fs::create_directories(dir);
  // Sparse: 5 GiB to read, nothing on disk. Stored (".iso") so no Deflate time.
  auto r = testsupport::run({"/usr/bin/truncate", "-s", "5G", (dir / "disk.iso").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ofstream(dir / "notes.txt") << "after the big one";
  CountingSink sink;
  ASSERT_FALSE(files::write_zip(dir, "big", sink));
  const uint64_t five = uint64_t(5) << 30;
  EXPECT_GT(sink.total, five);
  // 5 GiB in little-endian among the central directory's ZIP64 fields, and
  // the ZIP64 end records.
  const std::vector<uint8_t> size{0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00};
  EXPECT_NE(std::search(sink.tail.begin(), sink.tail.end(), size.begin(), size.end()), sink.tail.end());
  const std::vector<uint8_t> zip64_end{0x50, 0x4b, 0x06, 0x06};
  EXPECT_NE(std::search(sink.tail.begin(), sink.tail.end(), zip64_end.begin(), zip64_end.end()), sink.tail.end());
  fs::remove_all(dir);
}

}  // namespace
