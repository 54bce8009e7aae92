// The start-up's readings of the flag map.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/processors.h"
#include "server/lib.h"

namespace qorl {
namespace {

Flags flags_of(std::vector<std::string> words) { return parse_args(words); }

// The start-up's record as serve reads it, with 8 processors and a capture
// scale of 1.5 unless given.
StartupFlags startup_of(std::vector<std::string> words, unsigned processors = 8, double capture_scale = 1.5) {
  return read_startup_flags(flags_of(std::move(words)), processors, capture_scale);
}
video::VideoConfig video_of(std::vector<std::string> words, unsigned processors = 8) {
  return startup_of(std::move(words), processors).video;
}
// The shared folder as serve builds it: read, then its root made canonical.
files::Files files_of(std::vector<std::string> words) { return with_canonical_root(startup_of(std::move(words)).files); }
std::vector<std::string> names_of(std::vector<std::string> words) {
  StartupFlags s = startup_of(std::move(words));
  return certificate_names(s.addr, s.allowed_hosts);
}

TEST(Whole, DigitsWithOnePlusThatFit) {
  const std::vector<std::pair<std::string, std::optional<uint16_t>>> cases = {
      {"8080", 8080}, {"+8080", 8080}, {"0", 0},          {"65535", 65535}, {"65536", {}}, {"70000", {}},
      {"abc", {}},    {" 8080", {}},   {"8080 ", {}},     {"-1", {}},       {"++1", {}},   {"", {}},
      {"+", {}},      {"1.5", {}},     {"00080", 80},     {"99999999999999999999", {}},
  };
  for (const auto& [text, expected] : cases) {
    auto v = parse_whole(text, 65535);
    EXPECT_EQ(v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt, expected) << text;
  }
  EXPECT_EQ(whole_or<uint16_t>(std::nullopt, 6901), 6901);
  EXPECT_EQ(whole_or<uint16_t>("70000", 6901), 6901);
  EXPECT_EQ(parse_whole("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(parse_whole("18446744073709551616", UINT64_MAX), std::nullopt);
}

TEST(VideoFlags, DefaultsAndConversions) {
  auto c = video_of({}, 8);
  EXPECT_EQ(c.preset, "ultrafast");
  EXPECT_EQ(c.framerate, 60u);
  EXPECT_EQ(c.encoder_threads, 2u);
  EXPECT_EQ(c.convert_threads, 4u);
  EXPECT_EQ(c.crf, 24.0f);
  EXPECT_EQ(c.max_kbps, 30000u);
  EXPECT_EQ(c.min_kbps, 2000u);
  EXPECT_EQ(c.paintover_crf, 16.0f);
  EXPECT_EQ(c.paintover_burst, 3u);
  EXPECT_EQ(c.paintover_delay_ms, 150u);
  EXPECT_EQ(c.stripes, 1u);
  EXPECT_EQ(c.coalesce.count(), 0);
  EXPECT_FALSE(c.enable_resize);
  EXPECT_FALSE(c.adaptive_threads);

  // Encoder threads by processor count.
  const std::pair<unsigned, uint32_t> by_cores[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {8, 2},
                                                   {12, 3}, {16, 4}, {64, 4}};
  for (auto [cores, threads] : by_cores) EXPECT_EQ(video_of({}, cores).encoder_threads, threads) << cores;

  EXPECT_EQ(video_of({"--encoder-threads", "2.5"}, 8).encoder_threads, 2u);
  EXPECT_EQ(video_of({"--encoder-threads=-1"}, 16).encoder_threads, 4u);
  EXPECT_EQ(video_of({"--encoder-threads", "0"}, 8).encoder_threads, 0u);
  EXPECT_EQ(video_of({"--video-bitrate", "5000"}, 8).max_kbps, 5000u);
  EXPECT_EQ(video_of({"--max-kbps", "abc", "--video-bitrate", "5000"}, 8).max_kbps, 30000u);
  EXPECT_EQ(video_of({"--min-kbps", "1e12"}, 8).min_kbps, 4294967295u);
  // The frame rate stays within 1..240 as the desktop layer's does.
  const std::pair<const char*, uint32_t> framerates[] = {{"30", 30},  {"0", 1},      {"0.5", 1}, {"nan", 1},
                                                         {"240", 240}, {"1e9", 240}, {"abc", 60}};
  for (auto [text, fps] : framerates) EXPECT_EQ(video_of({"--framerate", text}, 8).framerate, fps) << text;
  EXPECT_EQ(video_of({"--paintover-delay-ms", "1e30"}, 8).paintover_delay_ms, UINT64_MAX);
  EXPECT_EQ(video_of({"--coalesce-us", "2500"}, 8).coalesce.count(), 2500);
  EXPECT_EQ(video_of({"--coalesce-us", "inf"}, 8).coalesce.count(), INT64_MAX);
  EXPECT_TRUE(video_of({"--enable-resize"}, 8).enable_resize);
  EXPECT_FALSE(video_of({"--enable-resize", "--read-only"}, 8).enable_resize);
  EXPECT_EQ(video_of({"--crf", "30-18"}, 8).crf, 18.0f);
}

// As under `taskset -c 0-3` on a larger machine: the default counts the
// processors the start-up thread may run on, and four of them (or fewer)
// give one encoder thread.
TEST(VideoFlags, EncoderThreadsFollowTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  uint32_t threads = 0;
  std::thread pinned([&] {
    cpu_set_t four;
    CPU_ZERO(&four);
    for (int i = 0, taken = 0; i < CPU_SETSIZE && taken < 4; ++i) {
      if (CPU_ISSET(i, &all)) CPU_SET(i, &four), ++taken;
    }
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof four, &four), 0);
    threads = read_startup_flags(flags_of({}), processors::available(), 1.0).video.encoder_threads;
  });
  pinned.join();
  EXPECT_EQ(threads, 1u);
}

TEST(StartupFlags, DefaultsAndPlainValues) {
  const StartupFlags d = startup_of({}, 8, 1.5);
  EXPECT_EQ(d.display, std::nullopt);
  EXPECT_EQ(d.addr, "127.0.0.1");
  EXPECT_EQ(d.port, 6901);
  EXPECT_TRUE(d.audio_enabled);
  EXPECT_EQ(d.clipboard, (ClipboardDirections{true, true}));
  EXPECT_EQ(d.resize_scale, 1.5);  // the capture scale when not given
  EXPECT_EQ(d.scroll_px_per_notch, 180);
  EXPECT_EQ(d.file_transfers, "upload,download");
  EXPECT_EQ(d.favicon, std::nullopt);
  EXPECT_EQ(d.max_record_seconds, 300);
  EXPECT_EQ(d.title, "Qorl Computer Stream");
  EXPECT_EQ(d.allowed_hosts, std::nullopt);
  EXPECT_EQ(d.allowed_origins, std::nullopt);

  // Reading opens nothing: a missing icon or folder is only refused or kept
  // as given at its own step.
  const StartupFlags g = startup_of({"--display", "2", "--addr", "::1", "--resize-scale", "0.5", "--favicon",
                                     "/no/such/icon.png", "--files-root", "/no/such/folder", "--title", "T",
                                     "--scroll-px-per-notch", "90", "--file-transfers", " download ",
                                     "--max-record-seconds", "inf", "--allowed-hosts", "a.test",
                                     "--allowed-origins", "https://b.test", "--enable-clipboard", "out"});
  EXPECT_EQ(g.display, "2");
  EXPECT_EQ(g.addr, "::1");
  EXPECT_EQ(g.resize_scale, 0.5);
  EXPECT_EQ(g.favicon, "/no/such/icon.png");
  EXPECT_EQ(g.files.root, "/no/such/folder");
  EXPECT_EQ(g.title, "T");
  EXPECT_EQ(g.scroll_px_per_notch, 90);
  EXPECT_EQ(g.file_transfers, " download ");
  EXPECT_TRUE(std::isinf(g.max_record_seconds));
  EXPECT_EQ(g.max_record_seconds_text, "inf");
  EXPECT_EQ(g.allowed_hosts, "a.test");
  EXPECT_EQ(g.allowed_origins, "https://b.test");
  EXPECT_EQ(g.clipboard, (ClipboardDirections{false, true}));
}

TEST(StartupFlags, PortIsWholeOrDefault) {
  const std::pair<std::string, uint16_t> cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"0", 0}, {"abc", 6901}, {"70000", 6901}, {" 8080", 6901}, {"-1", 6901},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(startup_of({"--port=" + text}).port, port) << text;
}

// --read-only is read once and reaches every part it limits.
TEST(StartupFlags, ReadOnlyAndResize) {
  struct Case {
    std::vector<std::string> words;
    bool read_only, enable_resize, resize_allowed, upload;
  };
  const Case cases[] = {
      {{}, false, false, false, true},
      {{"--enable-resize"}, false, true, true, true},
      {{"--read-only"}, true, false, false, false},
      {{"--enable-resize", "--read-only"}, true, true, false, false},
      {{"--enable-resize=on", "--read-only=yes"}, true, true, false, false},
      {{"--enable-resize=True", "--read-only=no"}, false, false, false, true},
  };
  for (const Case& c : cases) {
    const StartupFlags s = startup_of(c.words);
    const std::string words = ::testing::PrintToString(c.words);
    EXPECT_EQ(s.read_only, c.read_only) << words;
    EXPECT_EQ(s.enable_resize, c.enable_resize) << words;
    EXPECT_EQ(s.resize_allowed, c.resize_allowed) << words;
    EXPECT_EQ(s.video.enable_resize, c.resize_allowed) << words;
    EXPECT_EQ(s.files.upload, c.upload) << words;
    EXPECT_TRUE(s.files.download) << words;
  }
}

TEST(StartupFlags, AudioAndRounding) {
  const std::pair<std::vector<std::string>, bool> audio[] = {
      {{}, true}, {{"--audio-enabled", "True"}, false}, {{"--audio-enabled", "0"}, false},
      {{"--audio-enabled", "yes"}, true},
  };
  for (const auto& [words, on] : audio) EXPECT_EQ(startup_of(words).audio_enabled, on) << ::testing::PrintToString(words);

  // The bitrate is read as a number range's top and saturated to 32 bits.
  const std::pair<std::string, int32_t> bitrates[] = {
      {"", 128000}, {"64000", 64000}, {"32000-96000", 96000}, {"1e12", 2147483647}, {"x", 128000}, {"-5", 5},
  };
  for (const auto& [text, bitrate] : bitrates) {
    const auto words = text.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--audio-bitrate", text};
    EXPECT_EQ(startup_of(words).audio_bitrate, bitrate) << text;
  }
  const StartupFlags d = startup_of({});
  EXPECT_EQ(d.audio_device, "output.monitor");
  EXPECT_FALSE(d.microphone_enabled);
  EXPECT_EQ(d.microphone_device, std::nullopt);
  const StartupFlags m = startup_of({"--audio-device-name", "loopback.monitor", "--microphone-enabled",
                                     "--microphone-device", "Loopback"});
  EXPECT_EQ(m.audio_device, "loopback.monitor");
  EXPECT_TRUE(m.microphone_enabled);
  EXPECT_EQ(m.microphone_device, "Loopback");

  struct Case {
    std::vector<std::string> words;
    uint16_t corners;
    bool windows;
  };
  const Case rounding[] = {
      {{}, 0, false},
      {{"--round-corners", "8"}, 8, false},
      {{"--round-corners", "1e9"}, 65535, false},
      {{"--round-corners", "0.5"}, 0, false},
      {{"--round-windows", "Terminal:12"}, 0, true},
      {{"--round-windows", "Terminal"}, 0, false},
      {{"--round-windows", "a:x,b:+7"}, 0, true},
      {{"--round-windows", "a:70000,b: 7"}, 0, false},
      {{"--round-windows", "a:b:3"}, 0, true},  // cut at the last colon
  };
  for (const Case& c : rounding) {
    const StartupFlags s = startup_of(c.words);
    EXPECT_EQ(s.round_corners, c.corners) << ::testing::PrintToString(c.words);
    EXPECT_EQ(s.round_windows, c.windows) << ::testing::PrintToString(c.words);
  }
}

TEST(ClipboardFlag, ExactWords) {
  const std::vector<std::pair<std::optional<std::string>, ClipboardDirections>> cases = {
      {std::nullopt, {true, true}}, {"true", {true, true}},    {"in", {true, false}}, {"out", {false, true}},
      {"false", {false, false}},    {"1", {false, false}},     {"yes", {false, false}}, {"TRUE", {false, false}},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(clipboard_directions(value), expected) << value.value_or("<absent>");
  }
}

TEST(FilesFlags, Settings) {
  char root_template[] = "/tmp/kavro-files-XXXXXX";
  ASSERT_NE(mkdtemp(root_template), nullptr);
  std::string root = root_template;
  auto f = files_of({"--files-root", root, "--file-transfers", " upload , download ",
                                    "--upload-dir", "/Downloads/", "--max-upload-mb", "1.5"});
  EXPECT_TRUE(f.upload);
  EXPECT_TRUE(f.download);
  EXPECT_EQ(f.root, std::filesystem::canonical(root));
  EXPECT_EQ(f.upload_dir, "Downloads");
  EXPECT_EQ(f.max_upload, 1572864u);

  auto upper = files_of({"--files-root", root, "--file-transfers", "UPLOAD,Download"});
  EXPECT_FALSE(upper.upload);
  EXPECT_FALSE(upper.download);
  auto none = files_of({"--files-root", root, "--file-transfers", "none"});
  EXPECT_FALSE(none.upload || none.download);
  auto ro = files_of({"--files-root", root, "--read-only"});
  EXPECT_FALSE(ro.upload);
  EXPECT_TRUE(ro.download);
  // A folder that cannot be made canonical is used as given.
  auto missing = files_of({"--files-root", "/no/such/folder/x"});
  EXPECT_EQ(missing.root, "/no/such/folder/x");
  auto spaces = files_of({"--upload-dir", "//a b/c//"});
  EXPECT_EQ(spaces.upload_dir, "a b/c");
  EXPECT_EQ(files_of({"--upload-dir", "///"}).upload_dir, "");
  std::filesystem::remove_all(root);
}

TEST(CertificateNames, SortedWithoutDuplicates) {
  ::setenv("COMPUTERNAME", "Office-Mac", 1);
  ::unsetenv("HOSTNAME");
  auto names = names_of({"--addr", "0.0.0.0", "--allowed-hosts", ".example.com,*,Foo.test, ,localhost"});
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(names, (std::vector<std::string>{"*.example.com", "127.0.0.1", "::1", "Foo.test", "localhost",
                                             "office-mac"}));
  auto with_addr = names_of({"--addr", "my.host"});
  EXPECT_EQ(with_addr, (std::vector<std::string>{"127.0.0.1", "::1", "localhost", "my.host"}));
}

TEST(SignIn, UrlsAndLines) {
  EXPECT_EQ(page_url("http", "0.0.0.0", 8080), "http://localhost:8080/");
  EXPECT_EQ(page_url("http", "::", 1), "http://localhost:1/");
  EXPECT_EQ(page_url("https", "::1", 6901), "https://[::1]:6901/");
  EXPECT_EQ(page_url("http", "my.host", 7), "http://my.host:7/");
  EXPECT_EQ(sign_in_line(std::nullopt, "http://x:1/"),
            "login off (--enable-basic-auth=false): anyone who reaches http://x:1/ can use this desktop");
  login::Login given;
  given.password = "secret";
  EXPECT_EQ(sign_in_line(given, "http://x:1/"),
            "login on: sign in at http://x:1/ with the password, or open http://x:1/?token=<password>");
  login::Login made;
  made.password = "0123abcd";
  made.generated = true;
  EXPECT_EQ(sign_in_line(made, "http://x:1/"),
            "open http://x:1/?token=0123abcd to sign in (the password is 0123abcd; choose one with "
            "--basic-auth-password or QORL_PASSWORD)");
}

}  // namespace
}  // namespace qorl
