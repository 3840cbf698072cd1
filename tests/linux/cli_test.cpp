// The zqsound command-line host through ALSA's file plugin: what it plays is what the file holds,
// to the last byte.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wav.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives each test a directory of its own with an ALSA configuration whose default device writes
// what it is played to a file. A test puts its input in dir_, calls Run to start the real program
// in a child process, and then compares exit code, printed text or Played() with what it expects.
// Only the child gets the configuration, so the test process's own environment stays as it was.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal: mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/zqsound-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream conf(dir_ + "/asound.conf");
    // The raw string stops just after an opening quote; the path and the closing quote follow,
    // giving file "/tmp/zqsound-cli-.../out.raw". The null slave discards the audio, so no sound
    // card is needed, and the raw format adds no header, so the file holds sample bytes alone.
    conf << R"(pcm.!default { type file; slave.pcm { type null }; format "raw"; file ")" << dir_
         << "/out.raw\" }\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs zqsound with `args` against the file device; its exit code, with what it printed.
  int Run(const std::vector<std::string>& args, std::string* out = nullptr,
          std::string* err = nullptr) const {
    const std::string outPath = dir_ + "/stdout.txt";
    const std::string errPath = dir_ + "/stderr.txt";
    const pid_t pid = fork();
    if (pid == 0) {
      // These pointers borrow from args, which outlives the execv that reads them; the list must
      // end in a null pointer.
      std::vector<char*> argv{const_cast<char*>(ZQ_CLI)};
      for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      // Set after the fork, so it reaches the program about to run and not the tests.
      setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);  // NOLINT
      if (std::freopen(outPath.c_str(), "w", stdout) == nullptr ||
          std::freopen(errPath.c_str(), "w", stderr) == nullptr) {
        // _exit, not exit: the child is a copy of the test process and must not run its exit
        // handlers or flush its buffered output a second time. 126 means the redirection failed,
        // 127 that the program could not be started.
        _exit(126);
      }
      execv(ZQ_CLI, argv.data());
      _exit(127);
    }
    int status = 0;
    // The output files and out.raw are complete only once the child has ended, so this wait comes
    // before any reading.
    waitpid(pid, &status, 0);
    auto read = [](const std::string& path) {
      std::ifstream in(path);
      return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    };
    if (out != nullptr) {
      *out = read(outPath);
    }
    if (err != nullptr) {
      *err = read(errPath);
    }
    // -1 stands for a child ended by a signal, which has no exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Call after Run has returned. A device file that was never created reads as empty.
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
    // The values run from 1 to 113 (i = 16 gives 113, i = 17 gives 7), so neither 0 nor 0x80
    // occurs. The pattern repeats every 113 bytes, which does not divide 640: a block lost or
    // played twice puts the rest out of step, and the search below fails.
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
  // 8-bit samples are unsigned with their midpoint at 0x80; 16-bit samples are signed, so silence
  // is zero bytes.
  const std::uint8_t silence = c.bits == 8 ? 0x80 : 0;
  const auto rest = at + static_cast<std::ptrdiff_t>(wav.data.size());
  EXPECT_TRUE(std::all_of(rest, played.end(), [&](std::uint8_t b) { return b == silence; }))
      << "then the format's silence";
  EXPECT_TRUE(std::all_of(played.begin(), at, [&](std::uint8_t b) { return b == silence; }));
}

// Against 640-byte blocks: 16160 bytes is 25 blocks and 160 over, 1000 is one and 360 over, 300 is
// less than one, and 1925 is three and 5 over.
INSTANTIATE_TEST_SUITE_P(Files, CliPlayTest,
                         ::testing::Values(FileCase{640 * 25 + 160, 16, false},
                                           FileCase{640 * 25 + 160, 16, true},
                                           FileCase{1000, 16, false}, FileCase{1000, 16, true},
                                           FileCase{300, 8, false},
                                           FileCase{640 * 3 + 5, 8, true}));

// The conventions of a command-line tool: help and version on standard output with 0, a usage
// error on standard error, not 0, naming what was wrong.
struct UsageCase {
  std::vector<std::string> args;
  bool ok;
  const char* says;  // found in standard output when ok, else in standard error
};

class CliUsageTest : public CliTest, public ::testing::WithParamInterface<UsageCase> {};

// Both streams are checked: the expected text must be on the right one and the other must stay
// empty.
TEST_P(CliUsageTest, AnswersAsCommandLineToolsDo) {
  const UsageCase& c = GetParam();
  std::string out;
  std::string err;
  const int code = Run(c.args, &out, &err);
  if (c.ok) {
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_TRUE(err.empty()) << err;
  } else {
    EXPECT_NE(code, 0);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_TRUE(out.empty()) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsageTest,
    ::testing::Values(
        UsageCase{{"--help"}, true, "Usage: zqsound"}, UsageCase{{"-h"}, true, "Subcommands:"},
        UsageCase{{"play", "--help"}, true, "Usage: zqsound play"},
        UsageCase{{"record", "-h"}, true, "--seconds"},
        UsageCase{{"--version"}, true, "zqsound " ZQ_VERSION},
        UsageCase{{}, false, "a command is needed"}, UsageCase{{"bogus"}, false, "bogus"},
        UsageCase{{"play"}, false, "FILE is required"},
        UsageCase{{"play", "a.wav", "--chunk", "0"}, false, "--chunk"},
        UsageCase{{"record", "a.wav"}, false, "--seconds"},
        UsageCase{{"record", "a.wav", "--seconds", "2", "--bits", "12"}, false, "--bits"},
        UsageCase{{"loop", "--seconds", "1", "--frobnicate"}, false, "--frobnicate"},
        UsageCase{{"info", "-h"}, true, "which backend"},
        UsageCase{{"info", "--bits", "12"}, false, "--bits"},
        UsageCase{{"play", "/nonexistent.wav"}, false, "cannot open"}));

// The files editors write: WAVE_FORMAT_EXTENSIBLE with a float or 24-bit integer sub-format, or
// plain float. Each is played as 16-bit, the same tone.
Bytes Extensible(std::uint16_t subTag, std::uint16_t bits, std::uint16_t channels,
                 const Bytes& data, bool extensible) {
  Bytes out;
  // Appends the low n bytes of v, lowest first, as RIFF stores numbers: put(40, 4) gives 28 00 00
  // 00.
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  };
  // 16 bytes of basic fields; the extensible form adds a 2-byte length and the 22 bytes it counts.
  const std::uint32_t fmtSize = extensible ? 40 : 16;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // Counts everything after this field. For 24000 bytes of extensible data: 4 + 8 + 40 + 8 + 24000
  // = 24060, in a file of 24068.
  put(4 + 8 + fmtSize + 8 + static_cast<std::uint32_t>(data.size()), 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(fmtSize, 4);
  // The extensible form hides the real format behind 0xFFFE; a reader finds it only in the
  // sub-format further on.
  put(extensible ? 0xFFFE : subTag, 2);
  put(channels, 2);
  put(8000, 4);
  put(8000U * channels * bits / 8, 4);
  put(channels * bits / 8U, 2);
  put(bits, 2);
  if (extensible) {
    // The 22 bytes that follow: 2 of valid bits, 4 of speaker mask, 16 of GUID.
    put(22, 2);
    put(bits, 2);
    // Speaker mask: front left and front right for stereo, front centre otherwise.
    put(channels == 2 ? 3 : 4, 4);
    put(subTag, 2);  // the GUID: the format tag, then the fixed tail
    for (const std::uint8_t b :
         {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) {
      out.push_back(b);
    }
  }
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  // No pad byte is written after the data, so its length must be even, as 800, 24000 and 32000
  // are.
  put(static_cast<std::uint32_t>(data.size()), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

struct EditorCase {
  std::uint16_t tag;  // 1 integer PCM, 3 float
  std::uint16_t bits;
  bool extensible;
  const char* summary;
};

class CliEditorFileTest : public CliTest, public ::testing::WithParamInterface<EditorCase> {};

TEST_P(CliEditorFileTest, PlaysAsSixteenBitTheSameTone) {
  const EditorCase& c = GetParam();
  constexpr std::size_t kFrames = 8000;
  Bytes data;
  Bytes expected;  // the same tone as 16-bit
  for (std::size_t i = 0; i < kFrames; ++i) {
    const double x = 0.5 * std::sin(2 * 3.14159265358979 * 440 * static_cast<double>(i) / 8000);
    // Frame 1, for example: x is about 0.16937, v16 is 5550 (0x15AE), and expected gets AE 15. The
    // 24-bit file then holds 00 AE 15, the 32-bit integer one 00 00 AE 15.
    const auto v16 = static_cast<std::int16_t>(std::lround(x * 32767));
    expected.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v16) & 0xFF));
    expected.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v16) >> 8));
    if (c.tag == 3) {
      // Taken from x, not from the rounded v16: the player's own scaling and rounding must arrive
      // at the same 16-bit value, since the comparison below is exact.
      const auto f = static_cast<float>(x);
      std::uint8_t b[4];
      std::memcpy(b, &f, 4);
      data.insert(data.end(), b, b + 4);
    } else {
      // The 16-bit value in the top bytes, the rest zero: exactly the same tone.
      for (std::uint16_t k = 2; k < c.bits / 8; ++k) {
        data.push_back(0);
      }
      data.push_back(expected[expected.size() - 2]);
      data.push_back(expected.back());
    }
  }
  const Bytes file = Extensible(c.tag, c.bits, 1, data, c.extensible);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Run starts the program.
  std::ofstream(dir_ + "/editor.wav", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  std::string err;
  ASSERT_EQ(Run({"play", dir_ + "/editor.wav"}, nullptr, &err), 0) << err;
  EXPECT_NE(err.find(c.summary), std::string::npos) << err;
  const Bytes played = Played();
  // The search starts at the second frame: the first is sin 0, two zero bytes that look the same
  // as silence before the tone.
  const auto at = std::search(played.begin(), played.end(), expected.begin() + 2, expected.end());
  EXPECT_NE(at, played.end()) << "heard as the same tone, in 16-bit";
}

INSTANTIATE_TEST_SUITE_P(Files, CliEditorFileTest,
                         ::testing::Values(EditorCase{3, 32, true, "converted from 32-bit float"},
                                           EditorCase{3, 32, false, "converted from 32-bit float"},
                                           EditorCase{1, 24, true, "converted from 24-bit integer"},
                                           EditorCase{1, 32, true,
                                                      "converted from 32-bit integer"}));

TEST_F(CliTest, FilesThatCannotBePlayedAreRefusedWithAReason) {
  // Tag 6 stands only in the sub-format here, so naming A-law in the refusal takes reading past
  // the outer 0xFFFE.
  const Bytes alaw = Extensible(6, 8, 1, Bytes(800, 0xD5), true);
  std::ofstream(dir_ + "/alaw.wav", std::ios::binary)
      .write(reinterpret_cast<const char*>(alaw.data()), static_cast<std::streamsize>(alaw.size()));
  std::string err;
  EXPECT_NE(Run({"play", dir_ + "/alaw.wav"}, nullptr, &err), 0);
  EXPECT_NE(err.find("A-law"), std::string::npos) << err;
}

// The library's verbose channel is off unless asked: play says which backend it took with
// --verbose (or ZQ_VERBOSE=1 in its environment), and nothing of it without.
struct VerboseCase {
  std::vector<std::string> args;
  const char* environment;  // ZQ_VERBOSE's value, or null for none
  bool says;
};

class CliVerboseTest : public CliTest, public ::testing::WithParamInterface<VerboseCase> {};

TEST_P(CliVerboseTest, PlaySaysWhichBackendItTookOnlyWhenAsked) {
  const VerboseCase& c = GetParam();
  zqtool::Wav wav;
  wav.data.assign(1280, 0);
  std::string error;
  ASSERT_TRUE(zqtool::WriteWav(dir_ + "/quiet.wav", wav, error)) << error;
  std::vector<std::string> args{"play", dir_ + "/quiet.wav"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // NOLINTBEGIN(concurrency-mt-unsafe): the child inherits it; no thread of the library's here
  if (c.environment != nullptr) {
    setenv("ZQ_VERBOSE", c.environment, 1);
  }
  std::string err;
  const int code = Run(args, nullptr, &err);
  unsetenv("ZQ_VERBOSE");
  // NOLINTEND(concurrency-mt-unsafe)
  ASSERT_EQ(code, 0) << err;
  const bool says =
      err.find("zqsound: playback 8000 Hz, 1 ch, 16-bit: on ALSA\n") != std::string::npos;
  EXPECT_EQ(says, c.says) << err;
  if (!c.says) {
    EXPECT_EQ(err.find("zqsound: "), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliVerboseTest,
                         ::testing::Values(VerboseCase{{"--verbose"}, nullptr, true},
                                           VerboseCase{{}, "1", true},
                                           VerboseCase{{}, nullptr, false},
                                           VerboseCase{{}, "0", false},
                                           VerboseCase{{"--quiet"}, nullptr, false}));

// info opens each stream once with the channel on and prints what the library said, on
// standard output: here ALSA alone (the tests' driver), playback to the file, capture from one.
TEST_F(CliTest, InfoSaysWhichBackendEachStreamTakes) {
  std::ofstream(dir_ + "/in.raw", std::ios::binary) << std::string(64000, '\0');
  std::ofstream conf(dir_ + "/asound.conf");
  conf << R"(pcm.!default { type file; slave.pcm { type null }; format "raw"; file ")" << dir_
       << R"(/out.raw"; infile ")" << dir_ << "/in.raw\" }\n";
  conf.close();
  std::string out;
  std::string err;
  ASSERT_EQ(Run({"info", "--rate", "16000"}, &out, &err), 0) << out << err;
  for (const char* line :
       {"zqsound: playback 16000 Hz, 1 ch, 16-bit: ZQ_AUDIO_DRIVER=alsa: that backend alone\n",
        "zqsound: playback 16000 Hz, 1 ch, 16-bit: on ALSA\n", "playback: opened\n",
        "zqsound: capture 16000 Hz, 1 ch, 16-bit: on ALSA\n", "capture: opened\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << " in:\n" << out;
  }
  EXPECT_TRUE(err.empty()) << err;
}

// Where a stream cannot be opened, info says so and fails: here no ALSA default at all.
TEST_F(CliTest, InfoSaysWhatCouldNotBeOpened) {
  std::ofstream(dir_ + "/asound.conf", std::ios::trunc) << "# no default PCM\n";
  std::string out;
  ASSERT_EQ(Run({"info"}, &out), 2) << out;
  EXPECT_NE(out.find("playback: cannot open playback (no device that can be opened, result 2)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("capture: cannot open capture"), std::string::npos) << out;
  EXPECT_NE(out.find("zqsound: capture 8000 Hz, 1 ch, 16-bit: ALSA answered 2"), std::string::npos)
      << out;
}

}  // namespace
