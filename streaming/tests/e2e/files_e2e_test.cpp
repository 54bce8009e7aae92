// The shared folder on the real server over a temporary root: listings
// (what is listed and how, hostile paths, the missing upload folder, the
// cap, transfers switched off), downloads of files and zipped folders over
// HTTP/1.1 and HTTP/2, checked with curl, unzip and Python's zipfile, and
// uploads (names, folders, limits, concurrent and broken uploads).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/net.h"
#include "support/noise.h"
#include "support/subprocess.h"
#include "support/threads.h"

// Last: it brings Xlib.
#include "support/server_on_xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string head;
  nlohmann::ordered_json body;
};

class FilesE2E : public testsupport::ServerOnXvfb {
 protected:
  void SetUp() override {
    ServerOnXvfb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = fs::canonical(dir_.path()) / "share";
    fs::create_directories(root_ / "sub" / "deeper");
    fs::create_directories(dir_.path() / "outside");
    std::ofstream(root_ / "a.txt") << "hello";
    std::ofstream(root_ / ".hidden") << "x";
    std::ofstream(root_ / "sub" / "b.bin") << std::string(1000, 'b');
    std::ofstream(dir_.path() / "outside" / "secret") << "secret";
    fs::create_symlink(root_ / "sub", root_ / "to-sub");
    fs::create_symlink(dir_.path() / "outside", root_ / "to-outside");
    fs::create_symlink(root_ / "nothing", root_ / "dangling");
    ASSERT_EQ(mkfifo((root_ / "pipe").c_str(), 0600), 0);
  }

  void serve(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--enable-basic-auth=false", "--files-root", root_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<testsupport::QorlServer>(
        args, std::map<std::string, std::optional<std::string>>{{"DISPLAY", x_->display()}});
    ASSERT_TRUE(server_->listening()) << server_->log();
  }

  Reply list(const std::string& query) {
    auto r = testsupport::curl({"-i", server_->url("/files/list" + query)});
    Reply out;
    const size_t split = r.out.find("\r\n\r\n");
    out.head = r.out.substr(0, split);
    for (char& c : out.head) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (out.head.size() > 12) out.status = std::stoi(out.head.substr(9, 3));
    if (split != std::string::npos) out.body = nlohmann::ordered_json::parse(r.out.substr(split + 4), nullptr, false);
    return out;
  }

  testsupport::TempDir dir_;
  fs::path root_;
};

// A whole reply as curl saw it.
struct Got {
  int exit = -1;
  std::string status;                                        // "200"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  // The names of the reply's headers that are among `names`, in order received.
  std::vector<std::string> order_of(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (std::find(names.begin(), names.end(), n) != names.end()) out.push_back(n);
    }
    return out;
  }
};

Got fetch(const std::string& url, bool http2, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"-i", "--max-time", "30", http2 ? "--http2-prior-knowledge" : "--http1.1"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  auto r = testsupport::curl(args);
  Got g;
  g.exit = r.status;
  // An interim "100 Continue" (curl asks for one before an upload) first.
  if (r.out.starts_with("HTTP/1.1 100")) r.out.erase(0, r.out.find("\r\n\r\n") + 4);
  const size_t split = r.out.find("\r\n\r\n");
  if (split == std::string::npos) return g;
  g.body = r.out.substr(split + 4);
  std::istringstream head(r.out.substr(0, split));
  std::string line;
  std::getline(head, line);
  if (line.size() > 9) g.status = line.substr(line.find(' ') + 1, 3);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    g.headers.emplace_back(name, line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  return g;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FilesE2E, AListingShowsFilesFoldersAndLinksThatStayInside) {
  serve();
  Reply r = list("");
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_NE(r.head.find("content-type: application/json"), std::string::npos);
  EXPECT_NE(r.head.find("cache-control: no-store"), std::string::npos);
  EXPECT_EQ(r.body["path"], "");
  std::map<std::string, nlohmann::ordered_json> by_name;
  for (const auto& e : r.body["entries"]) by_name[e["name"]] = e;
  std::vector<std::string> names;
  for (const auto& [name, e] : by_name) names.push_back(name);
  // No dotfile, link out, dangling link or pipe.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub", "to-sub"}));
  const auto& a = by_name["a.txt"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "dir", "size", "mtime"}));
  EXPECT_EQ(a["dir"], false);
  EXPECT_EQ(a["size"], 5);
  struct stat st {};
  ASSERT_EQ(stat((root_ / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(a["mtime"], uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1000000);
  EXPECT_EQ(by_name["to-sub"]["dir"], true);

  Reply sub = list("?path=sub");
  EXPECT_EQ(sub.body["path"], "sub");
  ASSERT_EQ(sub.body["entries"].size(), 2u);
  // Through a link, the path shown is the target's.
  EXPECT_EQ(list("?path=to-sub").body["path"], "sub");
  // The upload folder that is not there yet is an empty listing.
  EXPECT_EQ(list("?path=Downloads").body.dump(), R"({"path":"Downloads","entries":[]})");
}

TEST_F(FilesE2E, RefusalsAndHostilePaths) {
  serve();
  const struct {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"?path=a.txt", 404, "not a folder"},
      {"?path=nothing", 404, "not found"},
      {"?path=../outside", 400, "invalid path"},
      {"?path=%2e%2e%2foutside", 400, "invalid path"},
      {"?path=/etc", 400, "invalid path"},
      {"?path=sub%00x", 400, "invalid path"},
      {"?path=to-outside", 403, "outside the shared folder"},
      {"?path=pipe", 404, "not a folder"},
  };
  for (const auto& c : cases) {
    Reply r = list(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, (nlohmann::ordered_json{{"error", c.error}})) << c.query;
  }
}

TEST_F(FilesE2E, TransfersOffRefuseEveryListing) {
  serve({"--file-transfers", "none"});
  for (const char* q : {"", "?path=nothing"}) {
    Reply r = list(q);
    EXPECT_EQ(r.status, 403) << q;
    EXPECT_EQ(r.body, (nlohmann::ordered_json{{"error", "file transfer is disabled"}}));
  }
}

TEST_F(FilesE2E, AtMostFiveThousandEntries) {
  fs::create_directories(root_ / "many");
  for (int i = 0; i < 6000; ++i) std::ofstream(root_ / "many" / ("f" + std::to_string(i)));
  serve();
  Reply r = list("?path=many");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["entries"].size(), 5000u);
}

// ---- Downloads

TEST_F(FilesE2E, DownloadsOfFilesAsOneTable) {
  std::ofstream(root_ / "R\xc3\xa9sum\xc3\xa9 1.pdf") << "pdf";
  std::ofstream(root_ / "we\"ird\\na\tme") << "odd";
  std::ofstream(root_ / "empty");
  std::ofstream(root_ / "big.bin", std::ios::binary) << testsupport::noise(3 * 262144 + 17, 1);
  // A sibling whose name starts with the root's, reached through a link.
  fs::create_directories(dir_.path() / "share2");
  std::ofstream(dir_.path() / "share2" / "x") << "sibling";
  fs::create_symlink(dir_.path() / "share2", root_ / "to-sibling");
  serve();
  const std::string json = "application/json";
  const struct {
    std::string path;  // as sent, already encoded
    std::string status;
    std::string type;
    std::string body;          // the file's bytes, or the error JSON
    std::string disposition;   // for a 200
  } cases[] = {
      {"a.txt", "200", "application/octet-stream", "hello",
       "attachment; filename=\"a.txt\"; filename*=UTF-8''a.txt"},
      {"R%C3%A9sum%C3%A9%201.pdf", "200", "application/octet-stream", "pdf",
       "attachment; filename=\"R_sum_ 1.pdf\"; filename*=UTF-8''R%C3%A9sum%C3%A9%201.pdf"},
      {"we%22ird%5Cna%09me", "200", "application/octet-stream", "odd",
       "attachment; filename=\"we_ird_na_me\"; filename*=UTF-8''we%22ird%5Cna%09me"},
      {".hidden", "200", "application/octet-stream", "x",
       "attachment; filename=\".hidden\"; filename*=UTF-8''.hidden"},
      {"empty", "200", "application/octet-stream", "", "attachment; filename=\"empty\"; filename*=UTF-8''empty"},
      // Through a link: named after its target.
      {"to-sub/b.bin", "200", "application/octet-stream", std::string(1000, 'b'),
       "attachment; filename=\"b.bin\"; filename*=UTF-8''b.bin"},
      {"big.bin", "200", "application/octet-stream", read_file(root_ / "big.bin"),
       "attachment; filename=\"big.bin\"; filename*=UTF-8''big.bin"},
      // A pipe with no writer is refused without being opened.
      {"pipe", "400", json, R"({"error":"not a file"})", ""},
      {"nothing", "404", json, R"({"error":"not found"})", ""},
      {"../outside/secret", "400", json, R"({"error":"invalid path"})", ""},
      {"%2e%2e/outside/secret", "400", json, R"({"error":"invalid path"})", ""},
      {"%2Fetc%2Fpasswd", "400", json, R"({"error":"invalid path"})", ""},
      {"a.txt%00", "400", json, R"({"error":"invalid path"})", ""},
      {"to-outside/secret", "403", json, R"({"error":"outside the shared folder"})", ""},
      {"to-sibling/x", "403", json, R"({"error":"outside the shared folder"})", ""},
  };
  const std::vector<std::string> kOrder{"content-type", "cache-control", "content-disposition", "content-length"};
  for (bool http2 : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = c.path + (http2 ? " over HTTP/2" : " over HTTP/1.1");
      Got g = fetch(server_->url("/files/download?path=" + c.path), http2);
      EXPECT_EQ(g.exit, 0) << what;
      EXPECT_EQ(g.status, c.status) << what;
      EXPECT_EQ(g.header("content-type"), c.type) << what;
      EXPECT_EQ(g.body, c.body) << what;
      if (c.status != "200") continue;
      EXPECT_EQ(g.order_of(kOrder), kOrder) << what;
      EXPECT_EQ(g.header("cache-control"), "no-store") << what;
      EXPECT_EQ(g.header("content-disposition"), c.disposition) << what;
      EXPECT_EQ(g.header("content-length"), std::to_string(c.body.size())) << what;
      // HEAD: the same head, no body.
      Got head = fetch(server_->url("/files/download?path=" + c.path), http2, {"-I"});
      EXPECT_EQ(head.headers, g.headers) << what;
      EXPECT_EQ(head.body, "") << what;
    }
  }
}

TEST_F(FilesE2E, DownloadsOffAreRefusedBeforeThePathIsLookedAt) {
  for (const char* setting : {"upload", "none"}) {
    serve({"--file-transfers", setting});
    for (const char* path : {"a.txt", "../outside/secret", "sub"}) {
      Got g = fetch(server_->url(std::string("/files/download?path=") + path), false);
      EXPECT_EQ(g.status, "403") << setting << " " << path;
      EXPECT_EQ(g.body, R"({"error":"downloads are disabled"})") << setting << " " << path;
    }
  }
}

// What Python's zipfile reads of each entry: name, method (0 stored, 8
// Deflate), permission bits (octal) and date-time.
std::string zip_entries(const fs::path& zip) {
  auto r = testsupport::run(
      {"/usr/bin/python3", "-c",
       "import sys, zipfile\n"
       "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
       "    print(i.filename, i.compress_type, oct((i.external_attr >> 16) & 0o777), '%04d-%02d-%02d' % i.date_time[:3])\n",
       zip.string()});
  return r.out + r.err;
}

TEST_F(FilesE2E, AFolderIsAZipInTheOrderAndFormTheArchiveSays) {
  const fs::path docs = root_ / "Docs";
  fs::create_directories(docs / "c");
  fs::create_directories(docs / "e");
  for (const char* name : {"b.txt", "d.txt", "e/f.txt", "photo.JPG", "notes.Pdf", "README", "archive.tar", ".gz"}) {
    std::ofstream(docs / name) << "some text, some text, some text " << name;
  }
  std::ofstream(docs / "run.sh") << "#!/bin/sh\n";
  fs::permissions(docs / "run.sh", fs::perms(0755));
  std::ofstream(docs / "old.txt") << "old";
  utimbuf old{};
  old.modtime = 157766400;  // 1975-01-01
  old.actime = old.modtime;
  ASSERT_EQ(utime((docs / "old.txt").c_str(), &old), 0);
  // Links are left out, inside the shared folder or not; so are pipes.
  fs::create_symlink(root_ / "a.txt", docs / "link-in");
  fs::create_symlink(dir_.path() / "outside", docs / "link-out");
  ASSERT_EQ(mkfifo((docs / "fifo").c_str(), 0600), 0);
  fs::create_directories(root_ / "Empty");
  serve();

  std::string first;
  for (bool http2 : {false, true}) {
    const std::string what = http2 ? "HTTP/2" : "HTTP/1.1";
    Got g = fetch(server_->url("/files/download?path=Docs"), http2);
    ASSERT_EQ(g.exit, 0) << what;
    EXPECT_EQ(g.status, "200") << what;
    EXPECT_EQ(g.order_of({"content-type", "cache-control", "content-disposition"}),
              (std::vector<std::string>{"content-type", "cache-control", "content-disposition"}));
    EXPECT_EQ(g.header("content-type"), "application/zip");
    EXPECT_EQ(g.header("cache-control"), "no-store");
    EXPECT_EQ(g.header("content-disposition"), "attachment; filename=\"Docs.zip\"; filename*=UTF-8''Docs.zip");
    EXPECT_EQ(g.header("content-length"), std::nullopt) << what;
    if (!http2) {
      EXPECT_EQ(g.header("transfer-encoding"), "chunked");
    }
    if (first.empty()) {
      first = g.body;
    } else {
      EXPECT_EQ(g.body, first) << "the same archive on both protocols";
    }
  }
  const fs::path zip = dir_.path() / "Docs.zip";
  std::ofstream(zip, std::ios::binary) << first;
  auto unzip = testsupport::run({"/usr/bin/unzip", "-t", zip.string()});
  EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
  auto python = testsupport::run({"/usr/bin/python3", "-m", "zipfile", "-t", zip.string()});
  EXPECT_EQ(python.status, 0) << python.out << python.err;

  const std::string today = [] {
    char buf[16];
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    strftime(buf, sizeof buf, "%Y-%m-%d", &utc);
    return std::string(buf);
  }();
  const std::string expected = "Docs/ 0 0o755 1980-01-01\n"
                               "Docs/.gz 8 0o644 " + today + "\n"
                               "Docs/README 8 0o644 " + today + "\n"
                               "Docs/archive.tar 8 0o644 " + today + "\n"
                               "Docs/b.txt 8 0o644 " + today + "\n"
                               "Docs/d.txt 8 0o644 " + today + "\n"
                               "Docs/notes.Pdf 0 0o644 " + today + "\n"
                               "Docs/old.txt 8 0o644 1980-01-01\n"
                               "Docs/photo.JPG 0 0o644 " + today + "\n"
                               "Docs/run.sh 8 0o755 " + today + "\n"
                               "Docs/c/ 0 0o755 1980-01-01\n"
                               "Docs/e/ 0 0o755 1980-01-01\n"
                               "Docs/e/f.txt 8 0o644 " + today + "\n";
  // Folder entries carry the writer's default bits, rwxr-xr-x.
  EXPECT_EQ(zip_entries(zip), expected);

  Got empty = fetch(server_->url("/files/download?path=Empty"), false);
  const fs::path empty_zip = dir_.path() / "Empty.zip";
  std::ofstream(empty_zip, std::ios::binary) << empty.body;
  EXPECT_EQ(zip_entries(empty_zip), "Empty/ 0 0o755 1980-01-01\n");
  // HEAD gives the head and never starts the walk.
  Got head = fetch(server_->url("/files/download?path=Docs"), false, {"-I"});
  EXPECT_EQ(head.status, "200");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(server_->log().find("zipping"), std::string::npos) << server_->log();
}

TEST_F(FilesE2E, TheRootIsNamedAfterItsFolderOrHome) {
  serve();
  Got g = fetch(server_->url("/files/download"), false, {"-I"});
  EXPECT_EQ(g.header("content-disposition"), "attachment; filename=\"share.zip\"; filename*=UTF-8''share.zip");
  server_.reset();
  std::vector<std::string> args{"--enable-basic-auth=false", "--files-root", "/"};
  server_ = std::make_unique<testsupport::QorlServer>(
      args, std::map<std::string, std::optional<std::string>>{{"DISPLAY", x_->display()}});
  ASSERT_TRUE(server_->listening());
  // HEAD only: the head of a zip of "/" without walking it.
  Got home = fetch(server_->url("/files/download"), false, {"-I"});
  EXPECT_EQ(home.status, "200");
  EXPECT_EQ(home.header("content-disposition"), "attachment; filename=\"Home.zip\"; filename*=UTF-8''Home.zip");
  EXPECT_EQ(home.header("content-type"), "application/zip");
}

TEST_F(FilesE2E, AClientThatStopsReadingAZipSlowsNoOtherDownload) {
  // 48 MiB that is stored as it is: far more than the socket buffers and the
  // channel hold, so the writer waits on the stalled client.
  fs::create_directories(root_ / "photos");
  for (int i = 0; i < 6; ++i) {
    const fs::path photo = root_ / "photos" / ("p" + std::to_string(i) + ".jpg");
    std::ofstream(photo, std::ios::binary) << testsupport::noise(8 << 20, i);
  }
  const std::string file = testsupport::noise(16 << 20, 99);
  std::ofstream(root_ / "file.bin", std::ios::binary) << file;
  serve();

  const int stalled = testsupport::connect_loopback(server_->port());
  ASSERT_GE(stalled, 0);
  const int small_buffer = 4096;
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
  const std::string request = "GET /files/download?path=photos HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(stalled, request.data(), request.size(), 0), ssize_t(request.size()));

  // Meanwhile others download a file and a zip in full, on both protocols.
  for (bool http2 : {false, true}) {
    Got g = fetch(server_->url("/files/download?path=file.bin"), http2);
    EXPECT_EQ(g.exit, 0);
    EXPECT_TRUE(g.body == file) << "a download of " << g.body.size() << " bytes";
    Got zip = fetch(server_->url("/files/download?path=sub"), http2);
    EXPECT_EQ(zip.exit, 0);
    EXPECT_EQ(zip.body.substr(0, 2), "PK");
  }
  EXPECT_EQ(server_->log().find("zipping"), std::string::npos) << "the stalled zip is still waiting";

  // The stalled client goes: its writer ends with one warning.
  ::close(stalled);
  const std::string warning = "WARN  qorl::files] zipping " + (root_ / "photos").string() + ": download cancelled\n";
  EXPECT_TRUE(server_->wait_log(warning, std::chrono::seconds(30))) << server_->log();
  const std::string log = server_->log();
  EXPECT_EQ(log.find("zipping"), log.rfind("zipping")) << log;
}

// The server's blocking-pool threads, by their name.
size_t pool_threads(testsupport::QorlServer& server) {
  size_t n = 0;
  for (const auto& name : testsupport::thread_names(std::to_string(server.child().pid()))) n += name == "blocking";
  return n;
}

bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST_F(FilesE2E, TenStalledZipsLeaveListingsAndScreenshotsAnswering) {
  // 24 MiB stored as it is: more than the socket buffers and the channel
  // hold, so each writer waits on its client, holding its pool thread.
  fs::create_directories(root_ / "photos");
  for (int i = 0; i < 3; ++i) {
    std::ofstream(root_ / "photos" / ("p" + std::to_string(i) + ".jpg"), std::ios::binary)
        << testsupport::noise(8 << 20, i);
  }
  serve();
  std::vector<int> stalled;
  for (int i = 0; i < 10; ++i) {
    const int fd = testsupport::connect_loopback(server_->port());
    ASSERT_GE(fd, 0);
    const int small_buffer = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
    const std::string request = "GET /files/download?path=photos HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
    stalled.push_back(fd);
  }
  ASSERT_TRUE(within(20s, [&] { return pool_threads(*server_) >= 10; })) << "each zip has a thread of its own";

  // Beside them (curl gives each 20 s; the zips wait 60 s for their clients).
  Reply listing = list("?path=photos");
  EXPECT_EQ(listing.status, 200) << listing.head;
  EXPECT_EQ(listing.body["entries"].size(), 3u);
  const fs::path png = dir_.path() / "shot.png";
  auto shot = testsupport::curl({"-o", png.string(), "-w", "%{http_code}", server_->url("/screenshot")});
  EXPECT_EQ(shot.out, "200") << shot.err;
  EXPECT_EQ(server_->log().find("zipping"), std::string::npos) << "the zips still stall";

  // The clients go, their writers end, and the threads, idle, end too.
  for (int fd : stalled) ::close(fd);
  EXPECT_TRUE(within(60s, [&] { return pool_threads(*server_) == 0; }))
      << pool_threads(*server_) << " pool threads left";
}

// ---- Uploads

// Every ".part" file under `dir`: none may be left behind.
std::vector<std::string> part_files(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".part") found.push_back(e.path().string());
  }
  return found;
}

struct Put {
  std::string query;
  std::string body;
  std::string status;
  std::string reply;
  bool with_header = true;
};

Got put(const testsupport::QorlServer& server, const fs::path& scratch, const Put& p, bool http2) {
  const fs::path file = scratch / "body";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << p.body;
  std::vector<std::string> extra{"-T", file.string()};
  if (p.with_header) extra.insert(extra.end(), {"-H", "X-Qorl-Upload: 1"});
  return fetch(server.url("/files/upload" + p.query), http2, extra);
}

TEST_F(FilesE2E, UploadsAsOneTable) {
  fs::create_directories(dir_.path() / "scratch");
  std::ofstream(root_ / "Downloads-file");
  serve({"--max-upload-mb", "1"});
  const fs::path scratch = dir_.path() / "scratch";
  const std::string mib(1 << 20, 'm');
  const std::string long_name(256, 'n');
  // A name that fits but leaves no room for the temporary file's name.
  const std::string full_name(250, 'f');
  const std::vector<Put> cases = {
      {"?name=a.txt", "A", "403", R"({"error":"missing upload header"})", false},
      {"", "A", "400", R"({"error":"invalid file name"})"},
      {"?name=..", "A", "400", R"({"error":"invalid file name"})"},
      {"?name=a%2Fb", "A", "400", R"({"error":"invalid file name"})"},
      {"?name=a%5Cb", "A", "400", R"({"error":"invalid file name"})"},
      {"?name=a%09b", "A", "400", R"({"error":"invalid file name"})"},
      {"?name=%20%20", "A", "400", R"({"error":"invalid file name"})"},
      {"?name=" + long_name, "A", "400", R"({"error":"invalid file name"})"},
      {"?name=" + full_name, "A", "500", R"({"error":"cannot write: File name too long"})"},
      // The upload folder is made on the first upload.
      {"?name=%20report.pdf%20", "first", "200", R"({"path":"Downloads/report.pdf","size":5})"},
      {"?name=report.pdf", "second", "200", R"({"path":"Downloads/report (1).pdf","size":6})"},
      {"?name=report.pdf", "third", "200", R"({"path":"Downloads/report (2).pdf","size":5})"},
      {"?name=.env", "", "200", R"({"path":"Downloads/.env","size":0})"},
      {"?name=.env", "", "200", R"j({"path":"Downloads/.env (1)","size":0})j"},
      {"?name=archive.tar.gz", "x", "200", R"({"path":"Downloads/archive.tar.gz","size":1})"},
      {"?name=archive.tar.gz", "x", "200", R"({"path":"Downloads/archive.tar (1).gz","size":1})"},
      {"?name=f.txt&sub=a//b/", "f", "200", R"({"path":"Downloads/a/b/f.txt","size":1})"},
      {"?name=f.txt&sub=..", "f", "400", R"({"error":"invalid folder name"})"},
      {"?name=f.txt&sub=x%5Cy", "f", "400", R"({"error":"invalid folder name"})"},
      {"?name=f.txt&path=&sub=Downloads-file", "f", "409", R"({"error":"a file is in the way of the folder"})"},
      {"?name=f.txt&path=sub", "f", "200", R"({"path":"sub/f.txt","size":1})"},
      {"?name=f.txt&path=a.txt", "f", "404", R"({"error":"not a folder"})"},
      {"?name=f.txt&path=nothing", "f", "404", R"({"error":"not found"})"},
      {"?name=f.txt&path=..%2Foutside", "f", "400", R"({"error":"invalid path"})"},
      {"?name=f.txt&path=to-outside", "f", "403", R"({"error":"outside the shared folder"})"},
      {"?name=f.txt&path=&sub=to-outside", "f", "403", R"({"error":"outside the shared folder"})"},
      {"?name=exact.bin", mib, "200", R"({"path":"Downloads/exact.bin","size":1048576})"},
  };
  for (bool http2 : {false, true}) {
    for (const Put& c : cases) {
      const std::string what = c.query + (http2 ? " over HTTP/2" : " over HTTP/1.1");
      Got g = put(*server_, scratch, c, http2);
      EXPECT_EQ(g.status, c.status) << what;
      EXPECT_EQ(g.body, c.reply) << what;
      if (c.status == "200") {
        EXPECT_EQ(g.header("content-type"), "application/json") << what;
        EXPECT_EQ(g.header("cache-control"), std::nullopt) << what;
        const auto stored = nlohmann::json::parse(g.body)["path"].get<std::string>();
        EXPECT_EQ(read_file(root_ / stored), c.body) << what;
      }
    }
    // The second protocol gets the same names.
    fs::remove_all(root_ / "Downloads");
    fs::remove(root_ / "sub" / "f.txt");
  }
  // One byte over the limit (HTTP/1.1: curl reports an HTTP/2 reply that
  // comes before its upload ended as a stream error).
  Got over = put(*server_, scratch, {"?name=over.bin", mib + "!", "", ""}, false);
  EXPECT_EQ(over.status, "413");
  EXPECT_EQ(over.body, R"({"error":"file is too large"})");
  EXPECT_FALSE(fs::exists(root_ / "Downloads" / "over.bin"));
  EXPECT_EQ(part_files(root_), std::vector<std::string>{});
  EXPECT_TRUE(server_->wait_log("INFO  qorl::files] uploaded " + (root_ / "Downloads" / "report.pdf").string() +
                                " (5 bytes)\n"));
}

TEST_F(FilesE2E, UploadSwitchesRefuseEverything) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--read-only"}, R"({"error":"uploads are disabled"})"},
      {{"--file-transfers", "download"}, R"({"error":"uploads are disabled"})"},
      {{"--file-transfers", "none"}, R"({"error":"uploads are disabled"})"},
  };
  fs::create_directories(dir_.path() / "scratch");
  for (const auto& [flags, reply] : cases) {
    serve(flags);
    for (bool header : {true, false}) {
      Got g = put(*server_, dir_.path() / "scratch", {"?name=../x", "A", "", "", header}, false);
      EXPECT_EQ(g.status, "403") << flags[0];
      EXPECT_EQ(g.body, reply) << flags[0];
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "Downloads"));
}

TEST_F(FilesE2E, ConcurrentUploadsOfOneNameAllStay) {
  serve();
  const fs::path scratch = dir_.path() / "scratch";
  fs::create_directories(scratch);
  std::vector<std::unique_ptr<testsupport::Child>> uploads;
  std::set<std::string> sent;
  for (int i = 0; i < 8; ++i) {
    const std::string body = testsupport::noise(300000 + i, i);
    sent.insert(body);
    const fs::path file = scratch / ("body" + std::to_string(i));
    std::ofstream(file, std::ios::binary) << body;
    uploads.push_back(std::make_unique<testsupport::Child>(std::vector<std::string>{
        "/usr/bin/curl", "-sS", "--max-time", "30", "-T", file.string(), "-H", "X-Qorl-Upload: 1",
        i % 2 ? "--http2-prior-knowledge" : "--http1.1", server_->url("/files/upload?name=same.bin")}));
  }
  for (auto& u : uploads) {
    auto r = u->wait(std::chrono::seconds(40));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << r->err;
  }
  std::set<std::string> stored;
  for (const auto& e : fs::directory_iterator(root_ / "Downloads")) stored.insert(read_file(e.path()));
  EXPECT_EQ(stored.size(), 8u);
  EXPECT_TRUE(stored == sent) << "every upload stored whole, none over another";
  EXPECT_TRUE(fs::exists(root_ / "Downloads" / "same.bin"));
  EXPECT_TRUE(fs::exists(root_ / "Downloads" / "same (7).bin"));
}

TEST_F(FilesE2E, BrokenUploadsLeaveNothingBehind) {
  serve();
  const fs::path scratch = dir_.path() / "scratch";
  fs::create_directories(scratch);
  std::ofstream(scratch / "big", std::ios::binary) << testsupport::noise(8 << 20, 5);
  auto wait_for = [](auto done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done();
  };
  // A client killed mid-body, on each protocol.
  for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    testsupport::Child slow({"/usr/bin/curl", "-sS", "--limit-rate", "200K", "-T", (scratch / "big").string(), "-H",
                             "X-Qorl-Upload: 1", protocol, server_->url("/files/upload?name=killed.bin")});
    ASSERT_TRUE(wait_for([&] { return fs::exists(root_ / "Downloads") && !part_files(root_).empty(); }));
    kill(slow.pid(), SIGKILL);
    EXPECT_TRUE(wait_for([&] { return part_files(root_).empty(); })) << protocol;
  }
  // A client that goes quiet mid-body is given up after 30 s: the
  // connection is closed (there is nobody to answer).
  const int quiet = testsupport::connect_loopback(server_->port());
  const std::string head =
      "PUT /files/upload?name=quiet.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Qorl-Upload: 1\r\n"
      "Content-Length: 1000\r\n\r\n0123456789";
  ASSERT_EQ(::send(quiet, head.data(), head.size(), 0), ssize_t(head.size()));
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(quiet, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
  ::close(quiet);
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(wait_for([&] { return part_files(root_).empty(); }));
  EXPECT_FALSE(fs::exists(root_ / "Downloads" / "killed.bin"));
  EXPECT_FALSE(fs::exists(root_ / "Downloads" / "quiet.bin"));
}

TEST_F(FilesE2E, AnUploadFolderBehindALinkOutIsRefusedAndMakesNothingThere) {
  fs::create_symlink(dir_.path() / "outside", root_ / "up");
  serve({"--upload-dir", "up/inner"});
  fs::create_directories(dir_.path() / "scratch");
  Got g = put(*server_, dir_.path() / "scratch", {"?name=x.txt", "x", "", ""}, false);
  EXPECT_EQ(g.status, "403");
  EXPECT_EQ(g.body, R"({"error":"outside the shared folder"})");
  EXPECT_FALSE(fs::exists(dir_.path() / "outside" / "inner"));
  EXPECT_FALSE(fs::exists(dir_.path() / "outside" / "x.txt"));
}

}  // namespace
