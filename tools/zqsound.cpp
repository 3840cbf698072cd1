// zqsound: a host for the library on the command line, using only its six functions.
//
//   zqsound play FILE.wav [--chunk BYTES] [--jitter MS] [--burst N] [--pull] [--quiet] [--verbose]
//   zqsound record FILE.wav --seconds S [--rate HZ] [--channels N] [--bits N] [--quiet] [--verbose]
//   zqsound loop --seconds S [--rate HZ] [--channels N] [--bits N] [--quiet] [--verbose]
//   zqsound info [--rate HZ] [--channels N] [--bits N]
//   zqsound --help | --version
//
// --verbose turns the library's verbose channel on (ZQ_VERBOSE=1: which backend each open took
// and why, the server and its default devices, on standard error); info opens each stream once
// with it on, and prints what the library said on standard output.
#include "zqsound.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "wav.h"

#if defined(_WIN32)
#include <io.h>
#define ZQ_ISATTY _isatty
#define ZQ_FILENO _fileno
#else
#include <unistd.h>
#define ZQ_ISATTY isatty
#define ZQ_FILENO fileno
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

volatile std::sig_atomic_t g_interrupted = 0;
void OnInterrupt(int /*signal*/) { g_interrupted = 1; }

struct Options {
  std::string file;
  std::uint32_t chunk = 640;
  std::uint32_t jitterMs = 0;
  std::uint32_t burst = 1;
  bool pull = false;
  double seconds = 0;
  std::uint32_t rate = 8000;
  std::uint32_t channels = 1;
  std::uint32_t bits = 16;
  bool quiet = false;
  bool verbose = false;
};

// The library's verbose channel, read from the environment at each of its lines.
void AskVerbose() {
#if defined(_WIN32)
  _putenv_s("ZQ_VERBOSE", "1");
#else
  setenv("ZQ_VERBOSE", "1", 1);  // NOLINT(concurrency-mt-unsafe): before any stream opens
#endif
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "zqsound: %s\n", message.c_str());
  return 2;
}

// An open that failed, in words, with the library's result.
std::string CannotOpen(const char* stream, std::int32_t result) {
  const char* why = nullptr;
  switch (result) {
    case 1:
      why = "refused, or the sound server did not answer";
      break;
    case 2:
      why = "no device that can be opened";
      break;
    case 4:
      why = "the device is busy";
      break;
    case 7:
      why = "out of memory";
      break;
    default:
      break;
  }
  return std::string("cannot open ") + stream + " (" +
         (why != nullptr ? std::string(why) + ", " : "") + "result " + std::to_string(result) + ")";
}

// A bar on standard error while audio flows, when it is a terminal: elapsed and total time and
// what happened so far. It is cleared when done; the summary line follows on its own. Nothing
// when standard error is not a terminal, nothing at all with --quiet.
class Progress {
 public:
  Progress(bool quiet, double total)
      : show_(!quiet && ZQ_ISATTY(ZQ_FILENO(stderr)) != 0), total_(total) {}
  void Update(double elapsed, const std::string& what) const {
    if (!show_) {
      return;
    }
    constexpr int kWidth = 30;
    const double share = total_ > 0 ? std::min(1.0, elapsed / total_) : 0;
    const int done = static_cast<int>(share * kWidth);
    const std::string bar = std::string(static_cast<std::size_t>(done), '#') +
                            std::string(static_cast<std::size_t>(kWidth - done), '.');
    std::fprintf(stderr, "\r\033[K[%s] %5.1f / %.1f s  %s", bar.c_str(), elapsed, total_,
                 what.c_str());
    std::fflush(stderr);
  }
  ~Progress() {
    if (show_) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
    }
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  Progress(Progress&&) = delete;
  Progress& operator=(Progress&&) = delete;

 private:
  bool show_;
  double total_;
};

std::string Blocks(std::uint64_t n, const char* what) {
  return std::to_string(n) + (n == 1 ? " block " : " blocks ") + what;
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Pull mode reads the file from here.
struct PullSource {
  const std::vector<std::uint8_t>* data = nullptr;
  std::atomic<std::size_t> offset{0};
  std::atomic<std::uint64_t> blocks{0};
};
PullSource g_pull;

std::uint8_t g_silence = 0;  // the format's silence byte

std::int32_t ZQ_STDCALL PullBlock(void* out, std::uint32_t count) {
  const std::vector<std::uint8_t>& data = *g_pull.data;
  const std::size_t at = g_pull.offset.load();
  const std::size_t n = at < data.size() ? std::min<std::size_t>(count, data.size() - at) : 0;
  std::memcpy(out, data.data() + at, n);
  std::memset(static_cast<std::uint8_t*>(out) + n, g_silence, count - n);
  g_pull.offset.store(at + n);
  g_pull.blocks.fetch_add(1);
  return 0;
}

int Play(const Options& o) {
  zqtool::Wav wav;
  std::string error;
  if (!zqtool::ReadWav(o.file, wav, error)) {
    return Fail(error);
  }
  // The library plays 8, 16 and 32-bit integers; what it cannot, or what a player should not
  // hand on as it is (float samples, 24-bit frames that do not divide a block), becomes 16-bit.
  const std::string converted = zqtool::ToSixteenBit(wav);
  const double total = static_cast<double>(wav.data.size()) / wav.BytesPerSecond();
  // The library plays whole blocks, and starts once two are buffered: the last chunk is padded
  // with the format's silence to a whole block, and to two at least, so that every file is
  // heard to its last byte.
  g_silence = wav.bits <= 8 ? 0x80 : 0;
  const std::size_t padded = std::max<std::size_t>((wav.data.size() + 639) / 640 * 640, 1280);
  wav.data.resize(padded, g_silence);
  g_pull.data = &wav.data;
  const std::int32_t opened =
      ZQ_SoundOutOpen(o.pull ? &PullBlock : nullptr, wav.channels, wav.bits, wav.rate, 0);
  if (opened == 32) {
    return Fail(o.file + ": " + std::to_string(wav.channels) + " channels of " +
                std::to_string(wav.bits) + " bits at " + std::to_string(wav.rate) +
                " Hz cannot be played (a frame must divide the 640-byte block; result 32)");
  }
  if (opened != 0) {
    return Fail(CannotOpen("playback", opened));
  }
  const Progress progress(o.quiet, total);
  const Clock::time_point start = Clock::now();
  std::uint64_t blocks = 0;
  if (o.pull) {
    while (g_interrupted == 0 && g_pull.offset.load() < wav.data.size()) {
      std::this_thread::sleep_for(50ms);
      progress.Update(Since(start), Blocks(g_pull.blocks.load(), "pulled"));
    }
    blocks = g_pull.blocks.load();
  } else {
    std::mt19937 random(42);
    std::uniform_int_distribution<std::uint32_t> jitter(0, o.jitterMs);
    const double chunkSeconds = static_cast<double>(o.chunk) / wav.BytesPerSecond();
    // Chunks arrive a little ahead of their time, as from a jitter buffer, so that a busy
    // machine delaying this thread does not starve the ring: 100 ms, or 8 blocks where that is
    // less. The ring holds about the lead and two blocks when the device takes one, and cuts a
    // backlog of more than 15: 8 leaves about 5 blocks (16 ms at 48 kHz stereo) on each side.
    const double lead = std::min(0.1, 8 * 640.0 / wav.BytesPerSecond());
    std::size_t at = 0;
    for (std::uint64_t index = 0; at < wav.data.size() && g_interrupted == 0;) {
      // A burst of chunks arrives together, at the time of its last chunk plus jitter.
      const std::uint64_t last = index + o.burst;
      const auto due = start +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           std::max(0.0, chunkSeconds * static_cast<double>(last) - lead))) +
                       std::chrono::milliseconds(jitter(random));
      std::this_thread::sleep_until(due);
      for (; index < last && at < wav.data.size(); ++index) {
        const std::size_t n = std::min<std::size_t>(o.chunk, wav.data.size() - at);
        ZQ_SoundOutSetData(wav.data.data() + at, static_cast<std::uint32_t>(n));
        at += n;
      }
      blocks = at / 640;
      progress.Update(Since(start), Blocks(blocks, "stored"));
    }
    // Let the backlog, the blocks queued at the device and what it keeps ahead play out. A
    // device that started late leaves up to the ring's capacity, 28 blocks, waiting in the ring
    // for the stream's life (1.12 s at 8 kHz mono, where a PulseAudio null sink with a recorder
    // on its monitor left 12): the wait covers them, so that a late start never costs the end.
    const double tail = (28 + 4) * 640.0 / wav.BytesPerSecond() + 0.25;
    const auto end = start +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         static_cast<double>(padded) / wav.BytesPerSecond() + tail)) +
                     std::chrono::milliseconds(o.jitterMs);
    while (g_interrupted == 0 && Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ZQ_SoundOutClose();
  if (!o.quiet) {
    std::fprintf(stderr, "played %.2f s (%llu blocks, %u Hz, %u ch, %u bit%s)%s\n", total,
                 static_cast<unsigned long long>(blocks), wav.rate, wav.channels, wav.bits,
                 converted.empty() ? "" : (", converted from " + converted).c_str(),
                 g_interrupted != 0 ? ", interrupted" : "");
  }
  return g_interrupted != 0 ? 130 : 0;
}

std::mutex g_recordLock;
std::vector<std::uint8_t> g_recorded;
std::size_t g_recordLimit = 0;

std::int32_t ZQ_STDCALL RecordBlock(const void* data, std::uint32_t count) {
  const std::scoped_lock guard(g_recordLock);
  const auto* p = static_cast<const std::uint8_t*>(data);
  const std::size_t room = g_recordLimit - std::min(g_recordLimit, g_recorded.size());
  g_recorded.insert(g_recorded.end(), p, p + std::min<std::size_t>(count, room));
  return 0;
}

// Loop: the first blocks recorded are held back until about 25 ms of audio is in hand, then
// stored together; every later block is stored as it comes. Through a sound server capture
// hands blocks over, and playback takes them, 10 to 20 ms at a time, so that what the ring holds
// swings by several blocks at 48 kHz stereo: looped with no margin, the ring ran dry about once
// in every other 4-s loop there (3 ms of silence); with 20 ms held, through pipewire-pulse
// (capture in lumps of 20 ms between ones of 10), it still did by a millisecond in 3 of 6 loops.
// 25 ms keeps the ring about halfway to where it trims (15 blocks). Where a block lasts 20 ms
// or more, nothing is held. Capture hands blocks over on one thread, one at a time.
std::vector<std::uint8_t> g_held;  // reserved before capture starts
std::size_t g_holdBytes = 0;

std::int32_t ZQ_STDCALL LoopBlock(const void* data, std::uint32_t count) {
  if (g_held.size() < g_holdBytes) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    g_held.insert(g_held.end(), p, p + count);
    if (g_held.size() >= g_holdBytes) {
      ZQ_SoundOutSetData(g_held.data(), static_cast<std::uint32_t>(g_held.size()));
    }
    return 0;
  }
  ZQ_SoundOutSetData(data, count);
  return 0;
}

int Capture(const Options& o, bool loop) {
  const std::uint32_t frameBytes = o.channels * o.bits / 8;
  g_recordLimit = static_cast<std::size_t>(o.seconds * o.rate) * frameBytes;
  g_recorded.reserve(g_recordLimit);
  if (loop) {
    const std::size_t perSecond = std::size_t{o.rate} * frameBytes;
    const std::size_t margin = perSecond * 20 / 1000 <= 640 ? 0 : perSecond * 25 / 1000;
    g_holdBytes = std::max<std::size_t>(1, (margin + 639) / 640) * 640;
    g_held.reserve(g_holdBytes + 640);
    const std::int32_t out = ZQ_SoundOutOpen(nullptr, static_cast<std::int32_t>(o.channels),
                                             static_cast<std::int32_t>(o.bits), o.rate, 0);
    if (out != 0) {
      return Fail(CannotOpen("playback", out));
    }
  }
  const std::int32_t in =
      ZQ_SoundInOpen(loop ? &LoopBlock : &RecordBlock, static_cast<std::int32_t>(o.channels),
                     static_cast<std::int32_t>(o.bits), o.rate, 0);
  if (in != 0) {
    ZQ_SoundOutClose();
    return Fail(CannotOpen("capture", in));
  }
  {
    const Progress progress(o.quiet, o.seconds);
    const Clock::time_point start = Clock::now();
    // A device delivers its first block a little after it starts: a second's grace for the rest.
    const double limit = loop ? o.seconds : o.seconds + 1.0;
    while (g_interrupted == 0 && Since(start) < limit) {
      std::this_thread::sleep_for(50ms);
      std::size_t have = 0;
      {
        const std::scoped_lock guard(g_recordLock);
        have = g_recorded.size();
      }
      progress.Update(Since(start), loop ? Blocks(static_cast<std::uint64_t>(Since(start) * o.rate *
                                                                             frameBytes / 640),
                                                  "looped")
                                         : Blocks(have / 640, "recorded"));
      if (!loop && have >= g_recordLimit) {
        break;
      }
    }
  }
  ZQ_SoundInClose();
  ZQ_SoundOutClose();
  if (!loop) {
    zqtool::Wav wav;
    wav.channels = static_cast<std::uint16_t>(o.channels);
    wav.bits = static_cast<std::uint16_t>(o.bits);
    wav.rate = o.rate;
    {
      const std::scoped_lock guard(g_recordLock);
      wav.data = g_recorded;
    }
    std::string error;
    if (!zqtool::WriteWav(o.file, wav, error)) {
      return Fail(error);
    }
    const double got = static_cast<double>(wav.data.size()) / (o.rate * frameBytes);
    if (g_interrupted == 0 && wav.data.size() < g_recordLimit) {
      std::fprintf(stderr, "zqsound: recorded %.1f s of %.1f s to %s: the device went away\n", got,
                   o.seconds, o.file.c_str());
      return 1;
    }
    if (!o.quiet) {
      std::fprintf(stderr, "recorded %.1f s (%zu bytes) to %s\n", got, wav.data.size(),
                   o.file.c_str());
    }
  }
  return g_interrupted != 0 ? 130 : 0;
}

// Each stream opened once, in the format given, with the library's channel on: what it says of
// the backend it took, the server and its defaults is this command's output (standard error
// joins standard output). 0 where both opened.
int Info(const Options& o) {
  AskVerbose();
#if !defined(_WIN32)
  std::fflush(stdout);
  dup2(STDOUT_FILENO, STDERR_FILENO);
#endif
  const auto channels = static_cast<std::int32_t>(o.channels);
  const auto bits = static_cast<std::int32_t>(o.bits);
  const std::int32_t out = ZQ_SoundOutOpen(nullptr, channels, bits, o.rate, 0);
  if (out == 0) {
    ZQ_SoundOutClose();
  }
  std::printf("playback: %s\n", out == 0 ? "opened" : CannotOpen("playback", out).c_str());
  std::fflush(stdout);
  const std::int32_t in = ZQ_SoundInOpen(&RecordBlock, channels, bits, o.rate, 0);
  if (in == 0) {
    ZQ_SoundInClose();
  }
  std::printf("capture: %s\n", in == 0 ? "opened" : CannotOpen("capture", in).c_str());
  return out == 0 && in == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) try {
  Options o;
  CLI::App app{"zqsound: plays, records and loops PCM audio through libzqsound", "zqsound"};
  app.set_version_flag("--version", std::string("zqsound ") + ZQ_VERSION);
  app.require_subcommand(0, 1);
  auto quiet = [&o](CLI::App* command) {
    command->add_flag("--quiet", o.quiet, "print nothing but errors");
    command->add_flag("--verbose", o.verbose,
                      "the library says which backend it took and why, on standard error");
  };
  auto shape = [&o](CLI::App* command) {
    command->add_option("--rate", o.rate, "samples per second")->check(CLI::Range(1000, 192000));
    command->add_option("--channels", o.channels, "channels")->check(CLI::Range(1, 8));
    command->add_option("--bits", o.bits, "bits per sample")->check(CLI::IsMember({8, 16, 24, 32}));
  };
  auto format = [&o, &shape](CLI::App* command) {
    command->add_option("--seconds", o.seconds, "how long")
        ->required()
        ->check(CLI::Range(0.001, 86400.0));
    shape(command);
  };
  CLI::App* play = app.add_subcommand("play", "play a WAV file (PCM or float, any rate)");
  play->add_option("FILE", o.file, "the WAV file")->required();
  play->add_option("--chunk", o.chunk, "bytes stored at a time (push mode)")
      ->check(CLI::Range(1, 17920));
  play->add_option("--jitter", o.jitterMs, "up to this many ms late, at random")
      ->check(CLI::Range(0, 10000));
  play->add_option("--burst", o.burst, "chunks that arrive together")->check(CLI::Range(1, 1000));
  play->add_flag("--pull", o.pull, "let the library ask for every block instead");
  quiet(play);
  CLI::App* record = app.add_subcommand("record", "record into a WAV file (plain PCM)");
  record->add_option("FILE", o.file, "the WAV file to write")->required();
  format(record);
  quiet(record);
  CLI::App* loop = app.add_subcommand("loop", "play what is recorded, as it is recorded");
  format(loop);
  quiet(loop);
  CLI::App* info = app.add_subcommand(
      "info", "open each stream once and print which backend the library took, and why");
  shape(info);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (info->parsed()) {
    return Info(o);
  }
  if (o.verbose) {
    AskVerbose();
  }
  if (!play->parsed() && !record->parsed() && !loop->parsed()) {
    std::fprintf(stderr,
                 "zqsound: a command is needed: play, record, loop or info\n"
                 "Run with --help for more information.\n");
    return 2;
  }
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  if (play->parsed()) {
    return Play(o);
  }
  return Capture(o, loop->parsed());
} catch (const std::exception& e) {
  std::fprintf(stderr, "zqsound: %s\n", e.what());
  return 2;
}
