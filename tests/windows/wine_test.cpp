// zqsound.dll as a Windows host sees it, on the platform's own winmm (run under Wine).
//
// Suites: Dll (needs no sound device), NoServer (run while no sound server is up), Platform (run
// with a PulseAudio server whose default sink writes to $ZQ_SINK_FILE and whose default source
// plays the 16-bit counter $ZQ_FEED_FILE in a loop).
#include <gtest/gtest.h>

#include "soak_capture.h"
#include "zqsound.h"

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#ifndef DBG_PRINTEXCEPTION_C
#define DBG_PRINTEXCEPTION_C 0x40010006
#endif

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;
constexpr std::size_t kBlock = 640;

// The diagnostic channel, read in-process: OutputDebugStringA raises DBG_PRINTEXCEPTION_C.
std::mutex g_linesLock;
Lines g_lines;

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == DBG_PRINTEXCEPTION_C &&
      info->ExceptionRecord->NumberParameters >= 2) {
    const auto* text =
        reinterpret_cast<const char*>(info->ExceptionRecord->ExceptionInformation[1]);
    const std::scoped_lock guard(g_linesLock);
    g_lines.emplace_back(text);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

Lines TakeLines() {
  const std::scoped_lock guard(g_linesLock);
  Lines lines;
  lines.swap(g_lines);
  return lines;
}

// The six functions, found by name in the loaded DLL.
struct Api {
  HMODULE dll = nullptr;
  decltype(&ZQ_SoundInClose) InClose = nullptr;
  decltype(&ZQ_SoundInOpen) InOpen = nullptr;
  decltype(&ZQ_SoundOutClearBuf) OutClearBuf = nullptr;
  decltype(&ZQ_SoundOutClose) OutClose = nullptr;
  decltype(&ZQ_SoundOutOpen) OutOpen = nullptr;
  decltype(&ZQ_SoundOutSetData) OutSetData = nullptr;
};
Api g_api;

template <typename F>
void Resolve(F& field, const char* name) {
  field = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(g_api.dll, name)));
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    AddVectoredExceptionHandler(1, &OnException);
    g_api.dll = LoadLibraryA("zqsound.dll");
    ASSERT_NE(g_api.dll, nullptr) << "LoadLibrary(zqsound.dll) failed: " << GetLastError();
    Resolve(g_api.InClose, "ZQ_SoundInClose");
    Resolve(g_api.InOpen, "ZQ_SoundInOpen");
    Resolve(g_api.OutClearBuf, "ZQ_SoundOutClearBuf");
    Resolve(g_api.OutClose, "ZQ_SoundOutClose");
    Resolve(g_api.OutOpen, "ZQ_SoundOutOpen");
    Resolve(g_api.OutSetData, "ZQ_SoundOutSetData");
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

class DllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_api.OutOpen, nullptr);
    TakeLines();
  }
  void TearDown() override {
    g_api.InClose();
    g_api.OutClose();
    TakeLines();
  }
};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A Unix path as this Windows process reaches it.
std::string Dos(const std::string& unixPath) {
  std::string path = "Z:" + unixPath;
  for (char& c : path) {
    c = c == '/' ? '\\' : c;
  }
  return path;
}

Bytes ReadFrom(const std::string& unixPath, std::size_t offset) {
  std::ifstream in(Dos(unixPath), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t SizeOf(const std::string& unixPath) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExA(Dos(unixPath).c_str(), GetFileExInfoStandard, &data) == 0) {
    return 0;
  }
  return data.nFileSizeLow;
}

// 16-bit mono tone, never exactly 0 so that it stands out from the sink's idle silence.
Bytes Tone(double hz, double seconds, std::uint32_t rate = 8000) {
  const auto n = static_cast<std::size_t>(seconds * rate);
  Bytes bytes(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    auto v = static_cast<std::int16_t>(
        std::lround(10000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
    v = v == 0 ? 1 : v;
    std::memcpy(&bytes[2 * i], &v, 2);
  }
  return bytes;
}

struct Heard {
  double seconds = 0;
  double hz = 0;             // over the time it sounded
  double silentSeconds = 0;  // quiet stretches longer than a millisecond inside it (dropouts)
  std::size_t firstSample = 0;
};

// Where the sound is in 8 kHz 16-bit output, how long, at what frequency, and how much of it
// dropped out.
Heard Analyse(const Bytes& out) {
  std::vector<std::int16_t> s(out.size() / 2);
  std::memcpy(s.data(), out.data(), s.size() * 2);
  auto loud = [&](std::size_t i) { return std::abs(s[i]) > 300; };
  std::size_t first = s.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (loud(i)) {
      first = std::min(first, i);
      last = i;
    }
  }
  Heard h;
  if (first >= last) {
    return h;
  }
  std::size_t crossings = 0;
  std::size_t firstCrossing = 0;
  std::size_t lastCrossing = 0;
  std::size_t quiet = 0;
  std::size_t silent = 0;  // between the first and the last crossing
  for (std::size_t i = first + 1; i <= last; ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (crossings == 0) {
        firstCrossing = i;
        silent = 0;
      }
      lastCrossing = i;
      ++crossings;
    }
    if (loud(i)) {
      if (quiet > 8) {
        silent += quiet;
        h.silentSeconds += static_cast<double>(quiet) / 8000;
      }
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  h.seconds = static_cast<double>(last - first + 1) / 8000;
  const std::size_t sounding =
      lastCrossing - firstCrossing - std::min(silent, lastCrossing - firstCrossing);
  h.hz =
      crossings > 1 && sounding > 0 ? (crossings - 1) * 8000.0 / static_cast<double>(sounding) : 0;
  h.firstSample = first;
  return h;
}

// A tone heard at its frequency (within 1 %), and whole but for at most one dropout of a block
// (40 ms). Wine's own pulse driver, under a busy spell of the machine, drops about 20 ms now and
// then (seen in 2 of 5 runs of the suite, not under 30 busy loops): more than that, or a
// dropout in every tone, is this library's.
void ExpectTone(const Heard& heard, double hz) {
  EXPECT_NEAR(heard.hz, hz, hz / 100);
  EXPECT_LE(heard.silentSeconds, 0.040) << "dropped out for " << heard.silentSeconds << " s";
  if (heard.silentSeconds > 0) {
    std::printf("tone at %.0f Hz: dropped out for %.1f ms\n", hz, heard.silentSeconds * 1000);
  }
}

// ---------------------------------------------------------------------------------------------
// The DLL itself: exports and calling convention.

struct ExportCase {
  const char* name;
  WORD ordinal;
};

TEST_F(DllTest, EachNameAndItsOrdinalResolveToTheSameFunction) {
  const ExportCase cases[] = {{"ZQ_SoundInClose", 1},     {"ZQ_SoundInOpen", 2},
                              {"ZQ_SoundOutClearBuf", 3}, {"ZQ_SoundOutClose", 4},
                              {"ZQ_SoundOutOpen", 5},     {"ZQ_SoundOutSetData", 6}};
  for (const ExportCase& c : cases) {
    const FARPROC byName = GetProcAddress(g_api.dll, c.name);
    const FARPROC byOrdinal = GetProcAddress(g_api.dll, MAKEINTRESOURCEA(c.ordinal));
    EXPECT_NE(byName, nullptr) << c.name;
    EXPECT_EQ(byName, byOrdinal) << c.name << " @" << c.ordinal;
  }
  EXPECT_EQ(GetProcAddress(g_api.dll, MAKEINTRESOURCEA(7)), nullptr);
  EXPECT_EQ(GetProcAddress(g_api.dll, "DllMain"), nullptr);
  EXPECT_EQ(GetProcAddress(g_api.dll, "_ZQ_SoundOutOpen@20"), nullptr) << "names are undecorated";
}

#if defined(__i386__)
// Calls `fn` with `count` 32-bit arguments and reports how far the stack pointer moved: a stdcall
// function removes its own arguments, so the answer is 0.
extern "C" std::int32_t zq_call_counting_stack(void* fn, std::int32_t count,
                                               const std::uint32_t* args, std::int32_t* moved);
asm(R"(
  .text
  .globl _zq_call_counting_stack
_zq_call_counting_stack:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  movl 12(%ebp), %ecx
  movl 16(%ebp), %esi
  movl %esp, %ebx
1:
  testl %ecx, %ecx
  jz 2f
  decl %ecx
  pushl (%esi,%ecx,4)
  jmp 1b
2:
  call *8(%ebp)
  movl %esp, %ecx
  subl %ebx, %ecx
  movl 20(%ebp), %edx
  movl %ecx, (%edx)
  movl %ebx, %esp
  popl %esi
  popl %ebx
  popl %ebp
  ret
)");

TEST_F(DllTest, StdcallFunctionsRemoveTheirOwnArguments) {
  static const std::uint8_t byte = 0;
  struct Case {
    void* fn;
    std::vector<std::uint32_t> args;
    std::int32_t result;
  };
  const Case cases[] = {
      {reinterpret_cast<void*>(g_api.InClose), {}, 0},
      {reinterpret_cast<void*>(g_api.InOpen), {0, 1, 16, 8000, 0x5A5A5A5A}, 1},
      {reinterpret_cast<void*>(g_api.OutClearBuf), {}, 1},
      {reinterpret_cast<void*>(g_api.OutSetData),
       {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&byte)), 1},
       1},
      {reinterpret_cast<void*>(g_api.OutClose), {}, 0},
      // Opens playback when a device is there, or fails with the platform's code; either way
      // the five arguments are gone.
      {reinterpret_cast<void*>(g_api.OutOpen), {0, 1, 16, 8000, 0x5A5A5A5A}, -1},
      {reinterpret_cast<void*>(g_api.OutClose), {}, 0},
  };
  for (const Case& c : cases) {
    std::int32_t moved = 123;
    const std::int32_t result = zq_call_counting_stack(
        c.fn, static_cast<std::int32_t>(c.args.size()), c.args.data(), &moved);
    EXPECT_EQ(moved, 0) << "after a call with " << c.args.size() << " arguments";
    if (c.result >= 0) {
      EXPECT_EQ(result, c.result);
    }
  }
}
#endif

TEST_F(DllTest, ClosedStreamsAnswerWithTheirCodesAndLines) {
  const std::uint8_t byte = 0;
  EXPECT_EQ(g_api.OutSetData(&byte, 1), 1);
  EXPECT_EQ(TakeLines(), Lines{"not open sound out device"});
  EXPECT_EQ(g_api.OutSetData(nullptr, 1), 1);
  EXPECT_EQ(TakeLines(), Lines{"not open sound out device"}) << "the open mark is tested first";
  EXPECT_EQ(g_api.OutClearBuf(), 1);
  EXPECT_EQ(g_api.InClose(), 0);
  EXPECT_EQ(g_api.InOpen(nullptr, 1, 16, 8000, 0), 1);
  EXPECT_EQ(TakeLines(), Lines{});
  EXPECT_EQ(g_api.OutClose(), 0);
  EXPECT_EQ(TakeLines(), (Lines{"ZQ_SoundOutClose enter.", "ZQ_SoundOutClose exit"}));
}

std::int32_t ZQ_STDCALL IgnoreIn(const void*, std::uint32_t) { return 0; }

// ---------------------------------------------------------------------------------------------
// With no sound server the platform has no device: its own codes come back.

TEST_F(DllTest, NoServerOpensFailWithThePlatformsCode) {
  const std::int32_t out = g_api.OutOpen(nullptr, 1, 16, 8000, 0);
  EXPECT_NE(out, 0);
  EXPECT_NE(out, 1);
  EXPECT_EQ(TakeLines(), (Lines{"ZQ_SoundOutClose enter.", "ZQ_SoundOutClose exit"}));
  const std::int32_t in = g_api.InOpen(&IgnoreIn, 1, 16, 8000, 0);
  EXPECT_NE(in, 0);
  EXPECT_NE(in, 1);
  EXPECT_EQ(TakeLines(), Lines{});
  const std::uint8_t byte = 0;
  EXPECT_EQ(g_api.OutSetData(&byte, 1), 1) << "playback stays closed";
  std::printf("platform codes without a server: playback %d, capture %d\n", out, in);
}

// ---------------------------------------------------------------------------------------------
// On a sound server.

using PlatformTest = DllTest;

TEST_F(PlatformTest, OpenStreamsAnswerWithTheirCodesAndLines) {
  ASSERT_EQ(g_api.OutOpen(nullptr, 1, 16, 8000, 0), 0);
  EXPECT_EQ(g_api.OutOpen(nullptr, 1, 16, 8000, 0), 0);
  const std::uint8_t bytes[64] = {};
  EXPECT_EQ(g_api.OutSetData(bytes, sizeof bytes), 0);
  EXPECT_EQ(g_api.OutSetData(nullptr, 4), 1);
  EXPECT_EQ(g_api.OutClearBuf(), 0);
  EXPECT_EQ(TakeLines(), Lines{"receive sound data error"});
  ASSERT_EQ(g_api.InOpen(&IgnoreIn, 1, 16, 8000, 0), 0);
  EXPECT_EQ(g_api.InOpen(&IgnoreIn, 1, 16, 8000, 0), 1);
  EXPECT_EQ(TakeLines(), Lines{"ZQ_SoundInOpen OK."});
  EXPECT_EQ(g_api.InClose(), 0);
  EXPECT_EQ(g_api.OutClose(), 0);
  EXPECT_EQ(TakeLines(), (Lines{"ZQ_SoundOutClose enter.", "ZQ_SoundOutClose exit"}));
}

// 0 bits per sample: playback refuses the frame itself (it holds no byte) with the platform's
// code, before any device; capture asks the platform, which refuses it, and the close runs.
TEST_F(PlatformTest, FormatThePlatformRejectsReturnsItsCodeAndAValidOpenFollows) {
  const std::int32_t out = g_api.OutOpen(nullptr, 1, 0, 8000, 0);
  EXPECT_EQ(out, 32) << "WAVERR_BADFORMAT";
  EXPECT_TRUE(TakeLines().empty());
  EXPECT_EQ(g_api.InOpen(&IgnoreIn, 1, 0, 8000, 0), 32);
  EXPECT_EQ(g_api.OutOpen(nullptr, 1, 64, 8000, 0), 32) << "the platform's own refusal";
  EXPECT_EQ(TakeLines(), (Lines{"ZQ_SoundOutClose enter.", "ZQ_SoundOutClose exit"}));
  EXPECT_EQ(g_api.OutOpen(nullptr, 1, 16, 8000, 0), 0);
  EXPECT_EQ(g_api.InOpen(&IgnoreIn, 1, 16, 8000, 0), 0);
}

// A 24-bit frame (3 or 6 bytes) does not divide a 640-byte block: refused with the platform's
// code for a format it cannot take, before any device is opened, and a 16-bit open follows.
TEST_F(PlatformTest, TwentyFourBitPlaybackIsRefusedAndASixteenBitOpenFollows) {
  EXPECT_EQ(g_api.OutOpen(nullptr, 1, 24, 48000, 0), 32);
  EXPECT_EQ(g_api.OutOpen(nullptr, 2, 24, 44100, 0), 32);
  EXPECT_TRUE(TakeLines().empty()) << "refused before anything was opened";
  EXPECT_EQ(g_api.OutOpen(nullptr, 1, 16, 8000, 0), 0);
}

// Unsigned 8-bit audio is silent at 0x80. The server hears it as 16-bit, where 0x80 is 0 and 0x00
// a full-scale -32768: the opening blocks and the underrun after the tone must be at the
// midpoint, with no step anywhere.
TEST_F(PlatformTest, EightBitToneStartsAndEndsAtTheMidpoint) {
  const std::string sink = Env("ZQ_SINK_FILE");
  ASSERT_FALSE(sink.empty());
  Bytes tone(8000);  // one second of 8 kHz 8-bit mono, about a third of full scale
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::uint8_t>(
        128 +
        std::lround(40 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 8000)));
  }
  const std::size_t from = SizeOf(sink);
  ASSERT_EQ(g_api.OutOpen(nullptr, 1, 8, 8000, 0), 0);  // a block is 80 ms
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0, i = 0; at < tone.size(); at += kBlock, ++i) {
    std::this_thread::sleep_until(start + i * 80ms);
    ASSERT_EQ(g_api.OutSetData(tone.data() + at,
                               static_cast<std::uint32_t>(std::min(kBlock, tone.size() - at))),
              0);
  }
  std::this_thread::sleep_for(600ms);  // the tone, then underrun blocks
  ASSERT_EQ(g_api.OutClose(), 0);
  std::this_thread::sleep_for(300ms);
  const Bytes out = ReadFrom(sink, from);
  std::vector<std::int16_t> samples(out.size() / 2);
  std::memcpy(samples.data(), out.data(), samples.size() * 2);
  ASSERT_GT(samples.size(), 8000U);
  // The tone is the stretch of samples between 300 and 20 000 in size. Once close has stopped
  // feeding the device, Wine fills what it plays itself (the x64 build with 0x00 bytes), so only
  // the opening and the underrun blocks right after the tone, up to 300 ms, are judged.
  auto toneSample = [](std::int16_t v) { return std::abs(v) > 300 && std::abs(v) < 20000; };
  auto fullScale = [](std::int16_t v) { return v < -20000 || v > 20000; };
  const auto begin = std::find_if(samples.begin(), samples.end(), toneSample);
  ASSERT_NE(begin, samples.end()) << "the tone was heard";
  const auto end = std::find_if(samples.rbegin(), samples.rend(), toneSample).base();
  const auto startStep = std::find_if(samples.begin(), begin, fullScale);
  EXPECT_EQ(startStep, begin) << "a full-scale step at the start, sample "
                              << (startStep - samples.begin());
  const auto after = end + std::min<std::ptrdiff_t>(2400, samples.end() - end);
  const auto endStep = std::find_if(end, after, fullScale);
  EXPECT_EQ(endStep, after) << "a full-scale step in the underrun after the tone, sample "
                            << (endStep - samples.begin());
  ExpectTone(Analyse(Bytes(out.begin(), out.begin() + 2 * (end - samples.begin()))), 440);
}

// The two silent blocks at the start are not judged here: the sink's file grows behind a pipe
// buffer and the server's latency, so its size at the open says nothing of when the open was.
// The scripted device and the ALSA file plugin show them exactly.
TEST_F(PlatformTest, PushedToneIsHeardAtItsFrequencyAndLength) {
  const std::string sink = Env("ZQ_SINK_FILE");
  ASSERT_FALSE(sink.empty());
  const Bytes tone = Tone(440, 1.6);
  const std::size_t from = SizeOf(sink);
  ASSERT_EQ(g_api.OutOpen(nullptr, 1, 16, 8000, 0), 0);
  // Network-like arrival: a block every 40 ms, starting at once.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0, i = 0; at < tone.size(); at += kBlock, ++i) {
    std::this_thread::sleep_until(start + i * 40ms);
    ASSERT_EQ(g_api.OutSetData(tone.data() + at, static_cast<std::uint32_t>(kBlock)), 0);
  }
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(g_api.OutClose(), 0);
  std::this_thread::sleep_for(300ms);
  const Bytes out = ReadFrom(sink, from);
  const Heard heard = Analyse(out);
  ExpectTone(heard, 440);
  EXPECT_NEAR(heard.seconds, 1.6, 0.12) << "within three blocks";
}

// ---------------------------------------------------------------------------------------------
// The formats a host can rely on: a 2-second 440 Hz tone in each format, stored 20 ms every
// 20 ms (push) or pulled, and the dropouts heard at the server per second of tone (at most one
// in the two seconds, 0.5 a second). `tests/windows/run formats` runs it alone and prints the
// table.

struct TableFormat {
  std::uint32_t rate;
  std::uint16_t channels;
  std::uint16_t bits;
};

Bytes ToneIn(const TableFormat& f, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * f.rate);
  Bytes bytes;
  for (std::size_t i = 0; i < frames; ++i) {
    const double x = std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / f.rate);
    for (std::uint16_t c = 0; c < f.channels; ++c) {
      if (f.bits == 8) {
        bytes.push_back(static_cast<std::uint8_t>(128 + std::lround(40 * x)));
      } else {
        const auto v =
            static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(10000 * x)));
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
      }
    }
  }
  return bytes;
}

const Bytes* g_tableTone = nullptr;
std::size_t g_tableAt = 0;
std::uint8_t g_tableSilence = 0;

std::int32_t ZQ_STDCALL PullTable(void* data, std::uint32_t count) {
  auto* out = static_cast<std::uint8_t*>(data);
  for (std::uint32_t i = 0; i < count; ++i, ++g_tableAt) {
    out[i] = g_tableAt < g_tableTone->size() ? (*g_tableTone)[g_tableAt] : g_tableSilence;
  }
  return 0;
}

// Stretches of silence longer than a millisecond inside the tone, in the server's 8 kHz output
// (those less than 50 ms apart taken for one): where each begins (seconds from the tone's start)
// and how long it is.
struct Dropout {
  double at = 0;
  double seconds = 0;
};

std::vector<Dropout> Dropouts(const Bytes& out) {
  std::vector<std::int16_t> s(out.size() / 2);
  std::memcpy(s.data(), out.data(), s.size() * 2);
  std::size_t first = 0;
  while (first < s.size() && std::abs(s[first]) < 300) {
    ++first;
  }
  std::size_t last = s.size();
  while (last > first && std::abs(s[last - 1]) < 300) {
    --last;
  }
  std::vector<Dropout> gaps;
  std::size_t quiet = 0;
  for (std::size_t i = first; i < last; ++i) {
    if (std::abs(s[i]) < 300) {
      ++quiet;
      continue;
    }
    if (quiet >= 8) {
      const double at = static_cast<double>(i - quiet - first) / 8000;
      const double seconds = static_cast<double>(quiet) / 8000;
      if (!gaps.empty() && at - (gaps.back().at + gaps.back().seconds) < 0.050) {
        gaps.back().seconds = at + seconds - gaps.back().at;  // one dropout, a sample or two in it
      } else {
        gaps.push_back({at, seconds});
      }
    }
    quiet = 0;
  }
  return gaps;
}

TEST_F(PlatformTest, EveryFormatPlaysWithoutDropouts) {
  const std::string sink = Env("ZQ_SINK_FILE");
  ASSERT_FALSE(sink.empty());
  const TableFormat formats[] = {{8000, 1, 16},  {8000, 1, 8},   {8000, 2, 16},  {11025, 1, 16},
                                 {16000, 1, 16}, {22050, 1, 16}, {22050, 2, 8},  {22050, 2, 16},
                                 {32000, 1, 16}, {44100, 1, 16}, {44100, 2, 16}, {48000, 1, 16},
                                 {48000, 2, 8},  {48000, 2, 16}};
  constexpr double kSeconds = 2;
  constexpr double kSettle = 0.3;
  std::ptrdiff_t judgedDropouts = 0;
  double judgedSeconds = 0;
  // One 2-second play of the tone in a format: the dropouts heard, printed as a row of the table.
  auto play = [&](const TableFormat& f, const Bytes& tone, bool pull) {
    const std::size_t frame = f.channels * f.bits / 8U;
    g_tableTone = &tone;
    g_tableAt = 0;
    g_tableSilence = f.bits == 8 ? 0x80 : 0;
    const std::size_t from = SizeOf(sink);
    EXPECT_EQ(g_api.OutOpen(pull ? &PullTable : nullptr, f.channels, f.bits, f.rate, 0), 0);
    const auto start = std::chrono::steady_clock::now();
    if (!pull) {
      const std::size_t packet = f.rate / 50 * frame;  // 20 ms
      for (std::size_t at = 0, i = 0; at < tone.size(); at += packet, ++i) {
        std::this_thread::sleep_until(start + i * 20ms);
        g_api.OutSetData(tone.data() + at,
                         static_cast<std::uint32_t>(std::min(packet, tone.size() - at)));
      }
    }
    std::this_thread::sleep_until(start + 2500ms);
    g_api.OutClose();
    std::this_thread::sleep_for(300ms);
    const std::vector<Dropout> gaps = Dropouts(ReadFrom(sink, from));
    std::printf("format table: %u Hz, %u ch, %u bit, %s: %.1f dropouts/s, block %.1f ms", f.rate,
                f.channels, f.bits, pull ? "pull" : "push",
                static_cast<double>(gaps.size()) / kSeconds,
                640.0 * 1000 / static_cast<double>(frame * f.rate));
    for (const Dropout& gap : gaps) {
      std::printf("; %.1f ms at %.3f s", gap.seconds * 1000, gap.at);
    }
    std::printf("\n");
    // Judged from kSettle into the tone to its end: under Wine x64 a new stream drops 5 ms once
    // within its first 0.3 s in most formats, with 40 or 60 ms queued alike (not x86, not at
    // 80 ms); and after the tone an 8-bit stream's underrun before its close reads as
    // full-scale (Wine fills it with zero bytes, not the 8-bit midpoint).
    return std::count_if(gaps.begin(), gaps.end(), [&](const Dropout& gap) {
      return gap.at >= kSettle && gap.at < kSeconds;
    });
  };
  // Beyond the queue, Wine's pulse driver drops 5 to 25 ms now and then in any format, about
  // once in 15 to 30 s of audio on an idle machine, and in bursts on a busy one: under twice as
  // many busy loops as cores, 5 ms at 8 kHz 8-bit with 160 ms queued as at 48 kHz stereo with
  // 40 ms, on both architectures; a burst of the machine's (a virtual machine's stolen time)
  // has dropped 4 to 7 in each of the rows played over 10 s, and in their plays again right
  // after them. A row may have two; one with more is played again once the table is done, away
  // from the time of its first play, and judged by that play. A queue too short for its format
  // drops in every play (two 3.3 ms blocks queued dropped out 38 to 50 times a second).
  struct Row {
    TableFormat format;
    bool pull;
    std::ptrdiff_t dropouts;
  };
  std::vector<Row> rows;
  for (const TableFormat& f : formats) {
    const Bytes tone = ToneIn(f, kSeconds);
    for (const bool pull : {false, true}) {
      rows.push_back({f, pull, play(f, tone, pull)});
    }
  }
  for (Row& row : rows) {
    if (row.dropouts > 2) {
      std::printf(
          "format table: %ld dropouts in the play of %u Hz, %u ch, %u bit, %s: played "
          "again\n",
          static_cast<long>(row.dropouts), row.format.rate, row.format.channels, row.format.bits,
          row.pull ? "pull" : "push");
      row.dropouts = play(row.format, ToneIn(row.format, kSeconds), row.pull);
    }
    judgedDropouts += row.dropouts;
    judgedSeconds += kSeconds - kSettle;
    EXPECT_LE(row.dropouts, 2) << row.format.rate << " Hz, " << row.format.channels << " ch, "
                               << row.format.bits << " bit, " << (row.pull ? "pulled" : "pushed");
  }
  const double perSecond = static_cast<double>(judgedDropouts) / judgedSeconds;
  std::printf(
      "format table: %ld dropouts in %.1f s of tone after its first %.1f s, %.2f a second\n",
      static_cast<long>(judgedDropouts), judgedSeconds, kSettle, perSecond);
  EXPECT_LE(perSecond, 0.25);
}

// A host that stores 8 blocks (27 ms) ahead of its own clock at 48 kHz stereo, where a host
// sits in the ring's window at this format (trimmed above 15 blocks, dry below one), is heard
// whole through Wine's late start. Under Wine through PulseAudio the first block queued at open
// comes back late, 17 to 19 ms behind, and the ring once cut what a host 40 ms ahead had stored
// meanwhile: 33 ms, its trim, at the start of every play (the start itself is followed by the
// playback stream's own tests). At 40 ms ahead, 3 blocks below the trim, a lag of Wine's of
// 10 ms later in the play cut the same 33 ms on a virtual machine losing 5 % of its time to
// others, in 1 of 8 fresh clones. A cut leaves no silence: the time the tone sounded, less its
// dropouts, shows it.
// Not under Wine x64 with this server's 8 kHz sink: there its first blocks come back three
// every 16 ms, not 10, for about 340 ms, so a host keeping to its clock fills the ring to its
// capacity and chunks are dropped whole (45 to 57 ms of the tone); to a sink at the stream's own
// rate, as a desktop's is, the first block comes back after 13 ms and then three every 10 ms,
// on both architectures, and `zqsound play` is heard whole there.
TEST_F(PlatformTest, AHostAheadOfItsClockAt48kStereoIsHeardWhole) {
#if defined(_WIN64)
  GTEST_SKIP() << "Wine x64 takes a new stream slower than real time for 340 ms at this sink";
#endif
  const std::string sink = Env("ZQ_SINK_FILE");
  ASSERT_FALSE(sink.empty());
  const Bytes tone = ToneIn({48000, 2, 16}, 1.0);
  const std::size_t from = SizeOf(sink);
  ASSERT_EQ(g_api.OutOpen(nullptr, 2, 16, 48000, 0), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto block = std::chrono::microseconds(10000 / 3);  // 640 bytes
  for (std::size_t at = 0, i = 0; at < tone.size(); at += kBlock, ++i) {
    std::this_thread::sleep_until(start + block * (static_cast<int>(i) - 8));
    ASSERT_EQ(g_api.OutSetData(tone.data() + at, static_cast<std::uint32_t>(kBlock)), 0);
  }
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(g_api.OutClose(), 0);
  std::this_thread::sleep_for(300ms);
  const Heard heard = Analyse(ReadFrom(sink, from));
  ExpectTone(heard, 440);
  std::printf("tone at 48 kHz stereo, 8 blocks ahead: %.4f s sounded, %.4f s of it dropouts\n",
              heard.seconds, heard.silentSeconds);
  EXPECT_NEAR(heard.seconds - heard.silentSeconds, 1.0, 0.012) << "33 ms short is the trim's cut";
}

std::atomic<int> g_pulls{0};
std::atomic<bool> g_pullWrongSize{false};
std::atomic<DWORD> g_pullThread{0};
std::atomic<std::size_t> g_pullAt{0};
const Bytes* g_pullTone = nullptr;

std::int32_t ZQ_STDCALL PullTone(void* data, std::uint32_t count) {
  g_pullWrongSize = g_pullWrongSize || count != kBlock;
  g_pullThread = GetCurrentThreadId();
  ++g_pulls;
  const std::size_t at = g_pullAt.load();
  const std::size_t n =
      at < g_pullTone->size() ? std::min<std::size_t>(count, g_pullTone->size() - at) : 0;
  std::memcpy(data, g_pullTone->data() + at, n);
  std::memset(static_cast<std::uint8_t*>(data) + n, 0, count - n);
  g_pullAt = at + n;
  return 0;
}

TEST_F(PlatformTest, PullModeAsksForEveryBlockOnAPlatformThreadAndIsHeard) {
  const std::string sink = Env("ZQ_SINK_FILE");
  const Bytes tone = Tone(660, 1.2);
  g_pullTone = &tone;
  g_pulls = 0;
  g_pullAt = 0;
  const std::size_t from = SizeOf(sink);
  ASSERT_EQ(g_api.OutOpen(&PullTone, 1, 16, 8000, 0), 0);
  std::this_thread::sleep_for(1600ms);
  ASSERT_EQ(g_api.OutClose(), 0);
  EXPECT_FALSE(g_pullWrongSize);
  EXPECT_NE(g_pullThread.load(), GetCurrentThreadId());
  EXPECT_NEAR(g_pulls.load(), 40, 6) << "one call per 40 ms block";
  std::this_thread::sleep_for(300ms);
  const Heard heard = Analyse(ReadFrom(sink, from));
  ExpectTone(heard, 660);
  EXPECT_NEAR(heard.seconds, 1.2, 0.12);
}

std::mutex g_recordLock;
Bytes g_recorded;
std::vector<std::uint32_t> g_recordCounts;

std::int32_t ZQ_STDCALL Record(const void* data, std::uint32_t count) {
  const std::scoped_lock guard(g_recordLock);
  const auto* p = static_cast<const std::uint8_t*>(data);
  g_recorded.insert(g_recorded.end(), p, p + count);
  g_recordCounts.push_back(count);
  return 0;
}

// The source plays a 16-bit counter, one count a frame (each channel the same): what is
// recorded must count on without a gap. The pipe source under Wine's pulse driver sometimes skips
// within the first two blocks of a new stream (seen with the command-line recorder too, never
// later in a stream), so those are not judged.
void ExpectContiguousCounter(const Bytes& recorded, std::size_t channels = 1) {
  constexpr std::size_t kSettle = 3 * kBlock;
  const std::size_t frame = 2 * channels;
  ASSERT_GE(recorded.size(), kSettle + 2 * frame);
  auto sample = [&](std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, recorded.data() + at, 2);
    return v;
  };
  std::uint16_t previous = sample(kSettle);
  std::size_t breaks = 0;
  std::string where;
  for (std::size_t i = kSettle + frame; i + frame <= recorded.size(); i += frame) {
    const std::uint16_t v = sample(i);
    bool broken = v != static_cast<std::uint16_t>(previous + 1);
    for (std::size_t c = 1; c < channels; ++c) {
      broken = broken || sample(i + 2 * c) != v;
    }
    if (broken && breaks++ < 8) {
      // Where, and what came there after what (a skip, or channels out of step).
      char at[64];
      std::snprintf(at, sizeof at, " %lu (%u after %u)", static_cast<unsigned long>(i / frame),
                    unsigned{v}, unsigned{previous});
      where += at;
    }
    previous = v;
  }
  EXPECT_EQ(breaks, 0U) << "breaks at frames" << where << " of " << recorded.size() / frame;
}

TEST_F(PlatformTest, CaptureDeliversContiguousBlocksUntilCloseAndNothingAfter) {
  {
    const std::scoped_lock guard(g_recordLock);
    g_recorded.clear();
    g_recordCounts.clear();
  }
  ASSERT_EQ(g_api.InOpen(&Record, 1, 16, 8000, 0), 0);
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(g_api.InClose(), 0);
  std::size_t atClose = 0;
  {
    const std::scoped_lock guard(g_recordLock);
    atClose = g_recorded.size();
    for (const std::uint32_t count : g_recordCounts) {
      EXPECT_EQ(count, kBlock);
    }
    ExpectContiguousCounter(g_recorded);
  }
  EXPECT_GE(atClose, 15 * kBlock);
  std::this_thread::sleep_for(300ms);
  const std::scoped_lock guard(g_recordLock);
  EXPECT_EQ(g_recorded.size(), atClose) << "nothing after close";
}

TEST_F(PlatformTest, BothStreamsAtOnce) {
  const std::string sink = Env("ZQ_SINK_FILE");
  {
    const std::scoped_lock guard(g_recordLock);
    g_recorded.clear();
    g_recordCounts.clear();
  }
  const Bytes tone = Tone(550, 0.6);
  const std::size_t from = SizeOf(sink);
  ASSERT_EQ(g_api.InOpen(&Record, 1, 16, 8000, 0), 0);
  ASSERT_EQ(g_api.OutOpen(nullptr, 1, 16, 8000, 0), 0);
  // Two blocks (80 ms) every 80 ms by the clock, as they arrive: a sleep after each store would
  // fall further behind the device with every late wake-up on a busy machine. The first two
  // arrive together, so that the host keeps one store ahead, as a jitter buffer does: storing
  // just in time leaves it 40 ms of slack on a slow machine.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0, i = 0; at < tone.size(); at += 2 * kBlock, ++i) {
    std::this_thread::sleep_until(start + (i == 0 ? 0 : i - 1) * 80ms);
    // The tone is 7.5 pairs long: its last store is the one block left.
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(2 * kBlock, tone.size() - at));
    ASSERT_EQ(g_api.OutSetData(tone.data() + at, count), 0);
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(g_api.InClose(), 0);
  ASSERT_EQ(g_api.OutClose(), 0);
  std::this_thread::sleep_for(300ms);
  ExpectTone(Analyse(ReadFrom(sink, from)), 550);
  const std::scoped_lock guard(g_recordLock);
  EXPECT_GE(g_recorded.size(), 10 * kBlock);
  ExpectContiguousCounter(g_recorded);
}

// At 1 000 samples per second two queued blocks outlast the 300 ms close wait: close must take
// them back from the device before it releases the ring.
TEST_F(PlatformTest, CloseAtALowRateTakesTheBlocksBackBeforeReleasing) {
  ASSERT_EQ(g_api.OutOpen(nullptr, 1, 16, 1000, 0), 0);
  const Bytes tone = Tone(100, 2.0, 1000);
  ASSERT_EQ(g_api.OutSetData(tone.data(), 4000), 0);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(g_api.OutClose(), 0);
  ASSERT_EQ(g_api.OutOpen(nullptr, 1, 16, 8000, 0), 0)
      << "the device was closed and can be opened again";
}

std::size_t ThreadCount() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  std::size_t n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more != FALSE;
       more = Thread32Next(snapshot, &entry)) {
    n += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
  }
  CloseHandle(snapshot);
  return n;
}

// Asks the script that runs this program a question, through files in $ZQ_ASK_DIR.
std::string AskRunner(const std::string& question) {
  const std::string dir = Env("ZQ_ASK_DIR");
  if (dir.empty()) {
    return "";
  }
  const std::string answer = Dos(dir + "/answer");
  DeleteFileA(answer.c_str());
  {
    std::ofstream ask(Dos(dir + "/question.tmp"));
    ask << question << "\n";
  }
  MoveFileA(Dos(dir + "/question.tmp").c_str(), Dos(dir + "/question").c_str());
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(answer);
    std::string text;
    if (std::getline(in, text)) {
      return text;
    }
  }
  return "no answer";
}

// Each capture format a host can rely on, from a source at its own rate: every block whole, the
// counter unbroken. (Two buffers queued lost a third of 48 kHz stereo here: blocks of 3.3 ms
// do not cover the time the platform takes to hand one back.)
struct CaptureCase {
  const char* source;
  std::uint32_t rate;
  std::int32_t channels;
};

TEST_F(PlatformTest, CaptureAtEachRateRecordsEveryFrame) {
  const CaptureCase cases[] = {
      {"zqin", 8000, 1}, {"zqin16", 16000, 1}, {"zqin44", 44100, 2}, {"zqin48", 48000, 2}};
  for (const CaptureCase& c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_EQ(AskRunner(std::string("source ") + c.source), "ok");
    {
      const std::scoped_lock guard(g_recordLock);
      g_recorded.clear();
      g_recordCounts.clear();
    }
    ASSERT_EQ(g_api.InOpen(&Record, c.channels, 16, c.rate, 0), 0);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(g_api.InClose(), 0);
    const std::scoped_lock guard(g_recordLock);
    const double seconds = static_cast<double>(g_recorded.size()) / (2.0 * c.channels * c.rate);
    std::printf("capture (wine): %u Hz, %d ch: %.2f s recorded in %zu blocks\n", c.rate, c.channels,
                seconds, g_recordCounts.size());
    EXPECT_GT(seconds, 1.0);
    EXPECT_TRUE(std::all_of(g_recordCounts.begin(), g_recordCounts.end(),
                            [](std::uint32_t n) { return n == kBlock; }));
    ExpectContiguousCounter(g_recorded, static_cast<std::size_t>(c.channels));
  }
  EXPECT_EQ(AskRunner("source zqin"), "ok");
}

TEST_F(PlatformTest, TwoHundredOpenCloseCyclesLeaveNothingBehind) {
  // A cycle first, so that what the platform starts once for the process is counted.
  ASSERT_EQ(g_api.OutOpen(nullptr, 1, 16, 8000, 0), 0);
  ASSERT_EQ(g_api.InOpen(&IgnoreIn, 1, 16, 8000, 0), 0);
  g_api.InClose();
  g_api.OutClose();
  const std::size_t threads = ThreadCount();
  std::atomic<bool> failed{false};
  zq::soak::late = 0;
  zq::soak::blocks = 0;
  // One thread per stream, as a host may use them; both close waits then overlap. Audio flows:
  // capture stays open for two blocks each time, and the host stores and clears while playback
  // is open.
  std::thread capture([&] {
    for (int i = 0; i < 200; ++i) {
      zq::soak::closed = false;
      failed = failed || g_api.InOpen(&zq::soak::Record, 1, 16, 8000, 0) != 0;
      std::this_thread::sleep_for(80ms);
      g_api.InClose();
      zq::soak::closed = true;  // a block reaching the host from now on came after the close
    }
  });
  const Bytes chunk = Tone(440, 0.16);
  for (int i = 0; i < 200; ++i) {
    failed = failed || g_api.OutOpen(nullptr, 1, 16, 8000, 0) != 0;
    failed =
        failed || g_api.OutSetData(chunk.data(), static_cast<std::uint32_t>(chunk.size())) != 0;
    failed = failed || g_api.OutClearBuf() != 0;
    failed =
        failed || g_api.OutSetData(chunk.data(), static_cast<std::uint32_t>(chunk.size())) != 0;
    g_api.OutClose();
  }
  capture.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(zq::soak::late.load(), 0) << "recorded blocks after close";
  EXPECT_GT(zq::soak::blocks.load(), 100) << "audio was flowing";
  // Wine's own threads come and go by one or two (3 -> 4 and 5 -> 4 were seen); a thread left
  // behind by each cycle would add 200.
  EXPECT_LE(ThreadCount(), threads + 2);
  std::printf("soak (wine): 200 cycles of both streams, %ld blocks recorded, threads %zu -> %zu\n",
              zq::soak::blocks.load(), threads, ThreadCount());
  // Still running: the sound server must hold no stream of ours.
  EXPECT_EQ(AskRunner("streams"), "0 0") << "sink inputs and source outputs left at the server";
  // Playback still works.
  const std::string sink = Env("ZQ_SINK_FILE");
  const Bytes tone = Tone(440, 0.4);
  const std::size_t from = SizeOf(sink);
  ASSERT_EQ(g_api.OutOpen(nullptr, 1, 16, 8000, 0), 0);
  ASSERT_EQ(g_api.OutSetData(tone.data(), static_cast<std::uint32_t>(tone.size())), 0);
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(g_api.OutClose(), 0);
  std::this_thread::sleep_for(300ms);
  ExpectTone(Analyse(ReadFrom(sink, from)), 440);
}

}  // namespace
