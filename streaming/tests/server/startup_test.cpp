// The start-up's readings of the flag map.
#include <gtest/gtest.h>

#include <cstdlib>

#include "server/lib.h"

namespace qorl {
namespace {

Flags flags_of(std::vector<std::string> words) { return parse_args(words); }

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
  auto c = video_config({}, 8);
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
  for (auto [cores, threads] : by_cores) EXPECT_EQ(video_config({}, cores).encoder_threads, threads) << cores;

  EXPECT_EQ(video_config(flags_of({"--encoder-threads", "2.5"}), 8).encoder_threads, 2u);
  EXPECT_EQ(video_config(flags_of({"--encoder-threads=-1"}), 16).encoder_threads, 4u);
  EXPECT_EQ(video_config(flags_of({"--encoder-threads", "0"}), 8).encoder_threads, 0u);
  EXPECT_EQ(video_config(flags_of({"--video-bitrate", "5000"}), 8).max_kbps, 5000u);
  EXPECT_EQ(video_config(flags_of({"--max-kbps", "abc", "--video-bitrate", "5000"}), 8).max_kbps, 30000u);
  EXPECT_EQ(video_config(flags_of({"--min-kbps", "1e12"}), 8).min_kbps, 4294967295u);
  EXPECT_EQ(video_config(flags_of({"--framerate", "nan"}), 8).framerate, 0u);
  EXPECT_EQ(video_config(flags_of({"--coalesce-us", "2500"}), 8).coalesce.count(), 2500);
  EXPECT_EQ(video_config(flags_of({"--coalesce-us", "inf"}), 8).coalesce.count(), INT64_MAX);
  EXPECT_TRUE(video_config(flags_of({"--enable-resize"}), 8).enable_resize);
  EXPECT_FALSE(video_config(flags_of({"--enable-resize", "--read-only"}), 8).enable_resize);
  EXPECT_EQ(video_config(flags_of({"--crf", "30-18"}), 8).crf, 18.0f);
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
  auto f = files_settings(flags_of({"--files-root", root, "--file-transfers", " upload , download ",
                                    "--upload-dir", "/Downloads/", "--max-upload-mb", "1.5"}));
  EXPECT_TRUE(f.upload);
  EXPECT_TRUE(f.download);
  EXPECT_EQ(f.root, std::filesystem::canonical(root));
  EXPECT_EQ(f.upload_dir, "Downloads");
  EXPECT_EQ(f.max_upload, 1572864u);

  auto upper = files_settings(flags_of({"--files-root", root, "--file-transfers", "UPLOAD,Download"}));
  EXPECT_FALSE(upper.upload);
  EXPECT_FALSE(upper.download);
  auto none = files_settings(flags_of({"--files-root", root, "--file-transfers", "none"}));
  EXPECT_FALSE(none.upload || none.download);
  auto ro = files_settings(flags_of({"--files-root", root, "--read-only"}));
  EXPECT_FALSE(ro.upload);
  EXPECT_TRUE(ro.download);
  // A folder that cannot be made canonical is used as given.
  auto missing = files_settings(flags_of({"--files-root", "/no/such/folder/x"}));
  EXPECT_EQ(missing.root, "/no/such/folder/x");
  auto spaces = files_settings(flags_of({"--upload-dir", "//a b/c//"}));
  EXPECT_EQ(spaces.upload_dir, "a b/c");
  EXPECT_EQ(files_settings(flags_of({"--upload-dir", "///"})).upload_dir, "");
  std::filesystem::remove_all(root);
}

TEST(CertificateNames, SortedWithoutDuplicates) {
  ::setenv("COMPUTERNAME", "Office-Mac", 1);
  ::unsetenv("HOSTNAME");
  auto names = certificate_names(flags_of({"--addr", "0.0.0.0", "--allowed-hosts", ".example.com,*,Foo.test, ,localhost"}));
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(names, (std::vector<std::string>{"*.example.com", "127.0.0.1", "::1", "Foo.test", "localhost",
                                             "office-mac"}));
  auto with_addr = certificate_names(flags_of({"--addr", "my.host"}));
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
