#include <gtest/gtest.h>

#include <sstream>

#include "base/help.h"

namespace qorl::help {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Help, PrintsOnceWithHelpWinningOverVersion) {
  struct Case {
    std::vector<std::string> words;
    std::string printed;  // "help", "version" or ""
  };
  const Case cases[] = {
      {{"--title", "-h"}, "help"},
      {{"-V", "--help"}, "help"},
      {{"--help", "-V"}, "help"},
      {{"-h", "-h", "--help"}, "help"},
      {{"-V"}, "version"},
      {{"--port", "1", "--version", "-V"}, "version"},
      {{"--help=1"}, ""},
      {{"-hV"}, ""},
      {{"-v"}, ""},
      {{"--HELP"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    bool printed = print_if_asked(c.words);
    std::string out = ::testing::internal::GetCapturedStdout();
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(printed, !c.printed.empty());
    const std::string expected = c.printed == "help" ? text() : c.printed == "version" ? "qorl 0.4.1\n" : "";
    EXPECT_EQ(out, expected);
  }
}

TEST(Help, TextLayout) {
  const std::string help = text();
  auto lines = lines_of(help);
  ASSERT_GT(lines.size(), 80u);
  EXPECT_EQ(lines[0], "qorl 0.4.1: low-latency desktop streaming for the browser.");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Usage: qorl [--flag=value]...");
  EXPECT_EQ(help.find("ADDR_DEFAULT"), std::string::npos);
  EXPECT_NE(help.find("\n  --addr, --port                listen address (default 127.0.0.1, 6901)\n"),
            std::string::npos);
  // The three blocks each begin with an empty line.
  EXPECT_NE(help.find("\n\nDesktop (this Mac's screen):\n  --display "), std::string::npos);
  EXPECT_NE(help.find("\n\nFiles and recordings:\n  --file-transfers "), std::string::npos);
  // Names too long for the column stand alone; the description follows on 32 spaces.
  EXPECT_NE(help.find("\n  --paintover-crf, --paintover-burst, --paintover-delay-ms\n" + std::string(32, ' ') +
                      "sharpening once the screen goes still\n"),
            std::string::npos);
  EXPECT_NE(help.find("\n  --convert-threads, --coalesce-us\n" + std::string(32, ' ') + "tuning (default 4, 0)\n"),
            std::string::npos);
  EXPECT_NE(help.find("%LOCALAPPDATA%\\qorl or\n"), std::string::npos);
  EXPECT_NE(help.find("\n\n  -h, --help                    print this and exit\n"
                      "  -V, --version                 print the version and exit\n\n"
                      "Agents and scripts can use GET /screenshot, /record and /wait; see\n"),
            std::string::npos);
  EXPECT_EQ(help.back(), '\n');
  EXPECT_EQ(lines.back().find("https://"), 0u);

  // Every flag row puts its description at column 32.
  for (const auto& line : lines) {
    if (line.rfind("  -", 0) != 0) continue;
    size_t gap = line.find("  ", 2);
    if (gap == std::string::npos) continue;  // names alone on their line
    EXPECT_EQ(line.find_first_not_of(' ', gap), 32u) << line;
  }
  for (const char* name : {"--addr", "--title", "--favicon", "--allowed-hosts", "--allowed-origins", "--tls-cert",
                           "--enable-basic-auth", "--basic-auth-password", "--basic-auth-user", "--framerate",
                           "--crf", "--max-kbps", "--preset", "--encoder-threads", "--adaptive-threads",
                           "--stripes", "--display", "--capture-scale", "--max-capture-pixels",
                           "--enable-clipboard", "--audio-enabled", "--audio-bitrate", "--microphone-enabled",
                           "--microphone-device", "--enable-resize", "--resize-scale", "--read-only",
                           "--show-cursor", "--scroll-px-per-notch", "--file-transfers", "--files-root",
                           "--upload-dir", "--max-upload-mb", "--max-record-seconds"}) {
    EXPECT_NE(help.find(std::string("  ") + name), std::string::npos) << name;
  }
  // Flags that are read but deliberately not listed.
  for (const char* hidden : {"--video-bitrate", "--audio-device-name", "--round-corners", "--round-windows"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  }
}

}  // namespace
}  // namespace qorl::help
