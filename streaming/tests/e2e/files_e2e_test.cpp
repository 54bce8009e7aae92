// The shared folder's listing on the real server over a temporary root:
// what is listed and how, hostile paths, the missing upload folder, the cap,
// and transfers switched off.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Last: it brings Xlib.
#include "support/server_on_xvfb.h"

namespace {

namespace fs = std::filesystem;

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

}  // namespace
