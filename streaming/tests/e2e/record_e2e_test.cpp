// Recordings on the real server over a private Xvfb: GET /record and the
// start/stop pair give MP4 files that ffprobe reads as H.264 at the streamed
// size and that ffmpeg decodes without error; the refusals and their texts;
// text copied on the desktop ("close") does not end a recording; a /record
// whose caller is killed leaves the hub (and /stats) at once, on HTTP/1.1
// and HTTP/2.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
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

struct Got {
  int status = 0;
  std::string type;
  std::string disposition;
  std::filesystem::path file;
  std::string body;  // small replies only
};

class RecordE2E : public testsupport::ServerOnXvfb {
 protected:
  Got call(const std::string& method, const std::string& path) {
    const auto file = dir_.path() / ("reply-" + std::to_string(++calls_));
    auto r = testsupport::curl({"-X", method, "-o", file.string(), "-w", "%{http_code} %{content_type}",
                                server_->url(path), "-D", (dir_.path() / "head").string()});
    Got g;
    g.status = std::atoi(r.out.c_str());
    g.type = r.out.substr(r.out.find(' ') + 1);
    g.file = file;
    std::ifstream h(dir_.path() / "head");
    for (std::string line; std::getline(h, line);)
      if (line.rfind("content-disposition: ", 0) == 0 || line.rfind("Content-Disposition: ", 0) == 0)
        g.disposition = line.substr(21, line.find_last_not_of("\r") - 20);
    std::ifstream f(file, std::ios::binary);
    g.body.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return g;
  }

  // Keeps the screen changing while `busy` is set (a recording gets frames).
  void animate(std::atomic<bool>& busy) {
    for (int i = 0; busy; ++i) {
      fill((i * 37) % 600, (i * 23) % 440, 40, 40, 0x102030u * unsigned(i % 7 + 1));
      std::this_thread::sleep_for(30ms);
    }
  }

  // ffprobe's view of an MP4 file's video stream, and whether ffmpeg
  // decodes the whole file without a complaint.
  void expect_clip(const std::filesystem::path& file, double seconds, double slack) {
    auto probe = testsupport::run({"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json",
                                   file.string()});
    ASSERT_EQ(probe.status, 0) << probe.err;
    auto j = nlohmann::json::parse(probe.out);
    ASSERT_FALSE(j["streams"].empty());
    EXPECT_EQ(j["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(j["streams"][0]["width"], 640);
    EXPECT_EQ(j["streams"][0]["height"], 480);
    const double duration = std::stod(j["format"]["duration"].get<std::string>());
    EXPECT_NEAR(duration, seconds, slack);
    auto decode = testsupport::run({"/usr/bin/ffmpeg", "-v", "error", "-xerror", "-i", file.string(), "-f", "null", "-"});
    EXPECT_EQ(decode.status, 0) << decode.err;
    // Frame times are the capture's, in milliseconds: two frames can be
    // closer than ffmpeg's default 1/60 s output tick, which it reports; in
    // the file's own time base nothing is wrong.
    auto exact = testsupport::run({"/usr/bin/ffmpeg", "-v", "error", "-xerror", "-i", file.string(), "-enc_time_base",
                                   "-1", "-f", "null", "-"});
    EXPECT_EQ(exact.status, 0) << exact.err;
    EXPECT_EQ(exact.err, "");
  }

  testsupport::TempDir dir_;
  int calls_ = 0;
};

// GET /record gives an MP4 of the stream as long as asked. A length that is
// no plain decimal number counts as absent: "0x1", which a lenient reading
// takes for 1 s, records the default 5 s.
TEST_F(RecordE2E, ARecordingIsAnMp4OfTheStreamAsLongAsAsked) {
  const struct {
    const char* query;
    double seconds, slack;
  } cases[] = {{"seconds=2", 2.0, 0.5}, {"seconds=0x1", 5.0, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::atomic<bool> busy{true};
    std::thread painter([&] { animate(busy); });
    Got g = call("GET", std::string("/record?") + c.query);
    busy = false;
    painter.join();
    ASSERT_EQ(g.status, 200) << g.body << server_->log();
    EXPECT_EQ(g.type, "video/mp4");
    EXPECT_EQ(g.disposition, "inline; filename=\"qorl.mp4\"");
    expect_clip(g.file, c.seconds, c.slack);
  }
}

TEST_F(RecordE2E, StartAndStopAndTheirRefusals) {
  std::atomic<bool> busy{true};
  std::thread painter([&] { animate(busy); });
  Got started = call("POST", "/record/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"id":1,"max_seconds":300})");
  std::this_thread::sleep_for(1500ms);
  Got stopped = call("POST", "/record/stop?id=1");
  busy = false;
  painter.join();
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  expect_clip(stopped.file, 1.5, 1.0);
  EXPECT_TRUE(server_->wait_log("recording 1 started"));
  EXPECT_TRUE(server_->wait_log("recording 1 stopped"));

  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } refusals[] = {
      {"POST", "/record/stop?id=1", 404, R"({"error":"no such recording"})"},  // stopped already
      {"POST", "/record/stop", 404, R"({"error":"no such recording"})"},
      {"POST", "/record/stop?id=0", 404, R"({"error":"no such recording"})"},
      {"POST", "/record/stop?id=abc", 404, R"({"error":"no such recording"})"},
      {"GET", "/record?seconds=0", 400, R"({"error":"seconds must be positive"})"},
      {"GET", "/record?seconds=-1", 400, R"({"error":"seconds must be positive"})"},
      {"GET", "/record?seconds=nan", 400, R"({"error":"seconds must be positive"})"},
      {"GET", "/record/start", 405, ""},
  };
  for (const auto& r : refusals) {
    Got g = call(r.method, r.path);
    EXPECT_EQ(g.status, r.status) << r.method << " " << r.path;
    if (*r.body) {
      EXPECT_EQ(g.body, r.body) << r.path;
    }
  }
  // The next id follows on.
  Got again = call("POST", "/record/start");
  EXPECT_EQ(again.body, R"({"id":2,"max_seconds":300})");
}

TEST_F(RecordE2E, TextCopiedOnTheDesktopDoesNotEndARecording) {
  std::atomic<bool> busy{true};
  std::thread painter([&] { animate(busy); });
  auto clip = std::async(std::launch::async, [this] { return call("GET", "/record?seconds=3"); });
  std::this_thread::sleep_for(1s);
  // The clipboard thread sends every client {"t":"clip","d":"close"}.
  auto copy = testsupport::run({"/bin/sh", "-c",
                                "printf close | exec xclip -display " + x_->display() +
                                    " -selection clipboard >/dev/null 2>&1"});
  ASSERT_EQ(copy.status, 0) << copy.err;
  Got g = clip.get();
  busy = false;
  painter.join();
  ASSERT_EQ(g.status, 200) << g.body;
  expect_clip(g.file, 3.0, 0.5);
}

TEST_F(RecordE2E, ARecordingWhoseCallerIsKilledEndsWithIt) {
  // The clients /stats lists: the recording is one while it runs.
  const auto clients = [&] {
    auto r = testsupport::curl({server_->url("/stats")});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_object() ? j["clients"].size() : size_t(99);
  };
  const auto within = [&](std::chrono::seconds limit, size_t n) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (clients() == n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    testsupport::Child caller({"/usr/bin/curl", "-sS", "--noproxy", "*", protocol, "-o", "/dev/null",
                               server_->url("/record?seconds=30")});
    ASSERT_TRUE(within(20s, 1)) << "the recording shows in /stats";
    caller.kill(SIGKILL);
    caller.wait(10s);
    // Far sooner than its 30 s: it went with its caller.
    EXPECT_TRUE(within(15s, 0)) << server_->log();
  }
}

TEST_F(RecordE2E, AStripedStreamCannotBeRecorded) {
  server_ = std::make_unique<testsupport::QorlServer>(
      std::vector<std::string>{"--enable-basic-auth=false", "--stripes", "2"},
      std::map<std::string, std::optional<std::string>>{{"DISPLAY", x_->display()}});
  ASSERT_TRUE(server_->listening()) << server_->log();
  // The stripes are known once the pipeline is built: a /wait has settled by then.
  testsupport::curl({server_->url("/wait?idle=0")});
  const char* refusal = R"x({"error":"recording needs a single-stripe stream (--stripes 1)"})x";
  for (const char* method : {"GET", "POST"}) {
    Got g = call(method, std::string(method) == "GET" ? "/record?seconds=1" : "/record/start");
    EXPECT_EQ(g.status, 409) << method;
    EXPECT_EQ(g.body, refusal) << method;
  }
}

}  // namespace
