// The zqsound command-line host through ALSA's file plugin: what it plays is what the file holds,
// to the last byte.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wav.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zqsound-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream conf(dir_ + "/asound.conf");
    conf << "pcm.!default { type file; slave.pcm { type null }; format \"raw\"; file \"" << dir_
         << "/out.raw\" }\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs zqsound with `args` against the file device; its exit code.
  int Run(const std::vector<std::string>& args) const {
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>(ZQ_CLI)};
      for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);  // NOLINT
      execv(ZQ_CLI, argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  [[nodiscard]] Bytes Played() const {
    std::ifstream out(dir_ + "/out.raw", std::ios::binary);
    return {std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>()};
  }

  std::string dir_;
};

struct FileCase {
  std::size_t bytes;  // not a whole number of 640-byte blocks
  std::uint16_t bits;
  bool pull;
};

class CliPlayTest : public CliTest, public ::testing::WithParamInterface<FileCase> {};

// Every byte of the file is heard, in order, the last partial block too, padded with the
// format's silence; a file shorter than two blocks as well.
TEST_P(CliPlayTest, AFileIsHeardToItsLastByte) {
  const FileCase& c = GetParam();
  zqtool::Wav wav;
  wav.bits = c.bits;
  for (std::size_t i = 0; i < c.bytes; ++i) {
    wav.data.push_back(static_cast<std::uint8_t>(i * 7 % 113 + 1));  // never silence
  }
  std::string error;
  ASSERT_TRUE(zqtool::WriteWav(dir_ + "/in.wav", wav, error)) << error;
  std::vector<std::string> args{"play", dir_ + "/in.wav", "--quiet"};
  if (c.pull) {
    args.emplace_back("--pull");
  }
  ASSERT_EQ(Run(args), 0);
  const Bytes played = Played();
  const auto at = std::search(played.begin(), played.end(), wav.data.begin(), wav.data.end());
  ASSERT_NE(at, played.end()) << "the whole file, in one piece";
  const std::uint8_t silence = c.bits == 8 ? 0x80 : 0;
  const auto rest = at + static_cast<std::ptrdiff_t>(wav.data.size());
  EXPECT_TRUE(std::all_of(rest, played.end(), [&](std::uint8_t b) { return b == silence; }))
      << "then the format's silence";
  EXPECT_TRUE(std::all_of(played.begin(), at, [&](std::uint8_t b) { return b == silence; }));
}

INSTANTIATE_TEST_SUITE_P(Files, CliPlayTest,
                         ::testing::Values(FileCase{640 * 25 + 160, 16, false},
                                           FileCase{640 * 25 + 160, 16, true},
                                           FileCase{1000, 16, false}, FileCase{1000, 16, true},
                                           FileCase{300, 8, false}, FileCase{640 * 3 + 5, 8, true}));

}  // namespace
