// zqsound: a host for the library on the command line, using only its six functions.
//
//   zqsound play FILE.wav [--chunk BYTES] [--jitter MS] [--burst N] [--pull] [--quiet]
//   zqsound record FILE.wav --seconds S [--rate HZ] [--channels N] [--bits N] [--quiet]
//   zqsound loop --seconds S [--rate HZ] [--channels N] [--bits N] [--quiet]
#include "zqsound.h"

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
  std::string command;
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
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "zqsound: %s\n", message.c_str());
  return 2;
}

// Reads a whole number within [low, high]; false for anything else.
bool Number(const char* text, std::uint64_t low, std::uint64_t high, std::uint64_t& value) {
  if (text == nullptr || *text == '\0') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-' || v < low || v > high) {
    return false;
  }
  value = v;
  return true;
}

bool Seconds(const char* text, double& value) {
  if (text == nullptr || *text == '\0') {
    return false;
  }
  char* end = nullptr;
  value = std::strtod(text, &end);
  return *end == '\0' && value > 0 && value <= 86400;
}

const char* kUsage =
    "usage: zqsound play FILE.wav [--chunk BYTES] [--jitter MS] [--burst N] [--pull] [--quiet]\n"
    "       zqsound record FILE.wav --seconds S [--rate HZ] [--channels N] [--bits N] [--quiet]\n"
    "       zqsound loop --seconds S [--rate HZ] [--channels N] [--bits N] [--quiet]\n";

// Parses the command line; an empty string is success, otherwise the error line.
std::string Parse(int argc, char** argv, Options& o) {
  if (argc < 2) {
    return "no command given";
  }
  o.command = argv[1];
  if (o.command != "play" && o.command != "record" && o.command != "loop") {
    return "unknown command '" + o.command + "'";
  }
  int i = 2;
  if (o.command != "loop") {
    if (i >= argc || argv[i][0] == '-') {
      return o.command + " needs a WAV file";
    }
    o.file = argv[i++];
  }
  for (; i < argc; ++i) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    std::uint64_t n = 0;
    auto number = [&](std::uint64_t low, std::uint64_t high, std::uint32_t& field) -> std::string {
      if (!Number(value, low, high, n)) {
        return flag + " takes a whole number from " + std::to_string(low) + " to " +
               std::to_string(high);
      }
      field = static_cast<std::uint32_t>(n);
      ++i;
      return "";
    };
    std::string error;
    if (flag == "--quiet") {
      o.quiet = true;
    } else if (flag == "--pull" && o.command == "play") {
      o.pull = true;
    } else if (flag == "--chunk" && o.command == "play") {
      error = number(1, 17920, o.chunk);
    } else if (flag == "--jitter" && o.command == "play") {
      error = number(0, 10000, o.jitterMs);
    } else if (flag == "--burst" && o.command == "play") {
      error = number(1, 1000, o.burst);
    } else if (flag == "--seconds" && o.command != "play") {
      if (!Seconds(value, o.seconds)) {
        return "--seconds takes a number of seconds above 0 (at most 86400)";
      }
      ++i;
    } else if (flag == "--rate" && o.command != "play") {
      error = number(1000, 192000, o.rate);
    } else if (flag == "--channels" && o.command != "play") {
      error = number(1, 8, o.channels);
    } else if (flag == "--bits" && o.command != "play") {
      error = number(8, 32, o.bits);
      if (error.empty() && o.bits % 8 != 0) {
        error = "--bits takes 8, 16, 24 or 32";
      }
    } else {
      return "unknown option '" + flag + "' for " + o.command;
    }
    if (!error.empty()) {
      return error;
    }
  }
  if (o.command != "play" && o.seconds <= 0) {
    return o.command + " needs --seconds";
  }
  return "";
}

class Progress {
 public:
  Progress(bool quiet, double total)
      : show_(!quiet && ZQ_ISATTY(ZQ_FILENO(stderr)) != 0), total_(total) {}
  void Update(double elapsed, std::uint64_t blocks) const {
    if (show_) {
      std::fprintf(stderr, "\r  %6.1f of %.1f s, %llu blocks ", elapsed, total_,
                   static_cast<unsigned long long>(blocks));
      std::fflush(stderr);
    }
  }
  ~Progress() {
    if (show_) {
      std::fputc('\n', stderr);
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
  if (wav.channels == 0 || wav.rate == 0 || wav.bits == 0 || wav.bits % 8 != 0) {
    return Fail(o.file + ": unsupported format (" + std::to_string(wav.channels) + " channels, " +
                std::to_string(wav.bits) + " bits, " + std::to_string(wav.rate) + " Hz)");
  }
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
  if (opened != 0) {
    return Fail("cannot open playback (result " + std::to_string(opened) + ")");
  }
  const Progress progress(o.quiet, total);
  const Clock::time_point start = Clock::now();
  std::uint64_t blocks = 0;
  if (o.pull) {
    while (g_interrupted == 0 && g_pull.offset.load() < wav.data.size()) {
      std::this_thread::sleep_for(50ms);
      progress.Update(Since(start), g_pull.blocks.load());
    }
    blocks = g_pull.blocks.load();
  } else {
    std::mt19937 random(42);
    std::uniform_int_distribution<std::uint32_t> jitter(0, o.jitterMs);
    const double chunkSeconds = static_cast<double>(o.chunk) / wav.BytesPerSecond();
    // Chunks arrive a little ahead of their time, as from a jitter buffer, so that a busy
    // machine delaying this thread does not starve the ring (at most 100 ms or 6 400 bytes, well
    // below the backlog that would be trimmed).
    const double lead = std::min(0.1, 6400.0 / wav.BytesPerSecond());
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
      progress.Update(Since(start), blocks);
    }
    // Let the backlog, the two queued blocks and what the device keeps ahead play out.
    const double tail = 4 * 640.0 / wav.BytesPerSecond() + 0.25;
    const auto end = start +
                     std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(padded) /
                                                           wav.BytesPerSecond() +
                                                       tail)) +
                     std::chrono::milliseconds(o.jitterMs);
    while (g_interrupted == 0 && Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ZQ_SoundOutClose();
  if (!o.quiet) {
    std::fprintf(stderr, "played %.2f s (%llu blocks)%s\n", total,
                 static_cast<unsigned long long>(blocks),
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

std::int32_t ZQ_STDCALL LoopBlock(const void* data, std::uint32_t count) {
  ZQ_SoundOutSetData(data, count);
  return 0;
}

int Capture(const Options& o, bool loop) {
  const std::uint32_t frameBytes = o.channels * o.bits / 8;
  g_recordLimit = static_cast<std::size_t>(o.seconds * o.rate) * frameBytes;
  g_recorded.reserve(g_recordLimit);
  if (loop) {
    const std::int32_t out = ZQ_SoundOutOpen(nullptr, static_cast<std::int32_t>(o.channels),
                                             static_cast<std::int32_t>(o.bits), o.rate, 0);
    if (out != 0) {
      return Fail("cannot open playback (result " + std::to_string(out) + ")");
    }
  }
  const std::int32_t in =
      ZQ_SoundInOpen(loop ? &LoopBlock : &RecordBlock, static_cast<std::int32_t>(o.channels),
                     static_cast<std::int32_t>(o.bits), o.rate, 0);
  if (in != 0) {
    ZQ_SoundOutClose();
    return Fail("cannot open capture (result " + std::to_string(in) + ")");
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
      progress.Update(
          Since(start),
          loop ? static_cast<std::uint64_t>(Since(start) * o.rate * frameBytes / 640) : have / 640);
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

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const std::string error = Parse(argc, argv, options);
  if (!error.empty()) {
    std::fprintf(stderr, "zqsound: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  if (options.command == "play") {
    return Play(options);
  }
  return Capture(options, options.command == "loop");
}
