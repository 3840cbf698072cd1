// libzqsound.so on a desktop's route (ALSA's pulse plugin to a PulseAudio server of the
// benchmark's own, playing into a pipe sink on the system clock), in one run:
//  - dropouts per minute of 48 kHz stereo and 8 kHz mono with the CPUs oversubscribed twice by
//    busy loops that the benchmark starts, bounds in time and ends by id;
//  - the layer's added output latency: from a block handed to the layer (pulled from the host)
//    to its first frame written to the server's stream, and the delay ALSA reports behind it;
//  - the layer's own wake-ups per second at 8 kHz mono.
// The CPU comparison with SDL2 and PortAudio is peers_bench.cpp's.
// Prints one JSON object with every figure; bench/table.py turns it into table rows.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desktop_host.h"
#include "linux/pipewire_server.h"
#include "zqsound.h"

namespace {

using zq::bench::Clock;
using zq::bench::Median;
using zq::bench::Push;
using zq::desktop::Bytes;
using zq::desktop::SoundServer;

// ---- The host's side ----------------------------------------------------------------------

const Bytes* g_audio = nullptr;
std::atomic<std::size_t> g_at{0};
std::atomic<std::uint32_t> g_marker{0};
constexpr std::size_t kMarks = 1 << 16;
std::array<Clock::time_point, kMarks> g_pulledAt{};
bool g_mark = false;
zq::bench::Pushed g_pushed;  // the pushing host's last run

// Pull mode: the next piece of the tone; with marking on, the block's first sample carries its
// number, so that the write to ALSA can be matched to the hand-over.
std::int32_t ZQ_STDCALL Pull(void* data, std::uint32_t count) {
  const std::size_t at = g_at.load();
  const std::size_t n = std::min<std::size_t>(count, g_audio->size() - at % g_audio->size());
  std::memcpy(data, g_audio->data() + at % g_audio->size(), n);
  std::memset(static_cast<std::uint8_t*>(data) + n, 1, count - n);
  g_at.store(at + count);
  if (g_mark) {
    const std::uint32_t mark = g_marker.fetch_add(1) % kMarks;
    const auto value = static_cast<std::uint16_t>(mark | 0x8000);
    std::memcpy(data, &value, 2);
    g_pulledAt[mark] = Clock::now();
  }
  return 0;
}

// ---- What the layer writes to ALSA: interposed here, passed on ------------------------------

std::vector<double> g_handoverMs;
std::vector<double> g_delayMs;
unsigned g_rate = 48000;
bool g_probeDelay = false;  // ALSA's delay at every write

}  // namespace

extern "C" snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer,
                                            snd_pcm_uframes_t size) {
  using Write = snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
  static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "snd_pcm_writei"));
  const snd_pcm_sframes_t n = real(pcm, buffer, size);
  if (g_probeDelay && n > 0) {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm, &delay) == 0) {
      g_delayMs.push_back(1000.0 * static_cast<double>(delay) / g_rate);
    }
  }
  std::uint16_t first = 0;
  std::memcpy(&first, buffer, 2);
  if (g_mark && n > 0 && (first & 0x8000) != 0) {
    const Clock::time_point pulled = g_pulledAt[first & 0x7FFF];
    if (pulled != Clock::time_point{}) {
      g_handoverMs.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - pulled).count());
      g_pulledAt[first & 0x7FFF] = Clock::time_point{};
      snd_pcm_sframes_t delay = 0;
      if (snd_pcm_delay(pcm, &delay) == 0) {
        g_delayMs.push_back(1000.0 * static_cast<double>(delay) / g_rate);
      }
    }
  }
  return n;
}

namespace {

// Busy loops, twice as many as cores, for `seconds` at most; ended by id.
class Load {
 public:
  explicit Load(double seconds) {
    const long n = 2 * sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        alarm(static_cast<unsigned>(seconds) + 5);  // bounded even if this process dies
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        volatile unsigned long spin = 0;
        while (Clock::now() < end) {
          spin = spin + 1;
        }
        _exit(0);
      }
      pids_.push_back(pid);
    }
  }
  ~Load() {
    for (const pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
  Load(Load&&) = delete;
  Load& operator=(Load&&) = delete;

 private:
  std::vector<pid_t> pids_;
};

struct Format {
  unsigned rate;
  unsigned channels;
};

// Dropouts in `seconds` of a tone played under load, through the server.
std::size_t Dropouts(SoundServer& server, const Format& f, double seconds, bool pull) {
  const Bytes tone = zq::desktop::Tone(f.rate, f.channels, seconds);
  g_audio = &tone;
  g_at = 0;
  server.TakePlayed();
  std::size_t gaps = 0;
  {
    const Load load(seconds + 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (ZQ_SoundOutOpen(pull ? &Pull : nullptr, static_cast<std::int32_t>(f.channels), 16, f.rate,
                        0) != 0) {
      return ~std::size_t{0};
    }
    if (pull) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    } else {
      g_pushed = Push(tone, seconds, f.rate * f.channels * 2.0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ZQ_SoundOutClose();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  gaps = zq::desktop::Listen(server.TakePlayed(), f.rate, f.channels, server.Quiet()).gapsAt.size();
  return gaps;
}

// The same under the same load played by the server's own client as the desktop tests start it
// (pw-play asking the node latency of the library's stream, paplay its target length through
// pipewire-pulse): what the server does to every client, beside what the library adds.
std::size_t NativeDropouts(SoundServer& server, const Format& f, double seconds,
                           const std::string& dir) {
  const std::string wav = dir + "/native.wav";
  zq::desktop::WriteWav(wav, zq::desktop::Tone(f.rate, f.channels, seconds), f.rate, f.channels);
  server.TakePlayed();
  {
    const Load load(seconds + 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t player = server.StartNativePlayer(wav);
    if (player <= 0 ||
        zq::desktop::EndOf(player,
                           Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds + 5))) != 0) {
      return ~std::size_t{0};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::filesystem::remove(wav);
  return zq::desktop::Listen(server.TakePlayed(), f.rate, f.channels, server.Quiet()).gapsAt.size();
}

// A pushed 48 kHz stereo tone's start: the audio lost (its 3 s less what was heard) and the
// time from its first store to its first frame out of the sink, the graph at `quantum` frames
// (0: as it goes), the median of five plays.
struct LateStart {
  double lostMs = NAN;
  double delayMs = NAN;
};
LateStart PushedStart(SoundServer& server, unsigned quantum) {
  constexpr double kSeconds = 3;
  const Bytes tone = zq::desktop::Tone(48000, 2, kSeconds);
  std::vector<double> lost;
  std::vector<double> delay;
  for (int play = 0; play < 5; ++play) {
    server.Stop();
    zq::desktop::SinkFormat format{48000, 2};
    format.quantum = quantum;
    if (!server.Start(format)) {
      return {};
    }
    server.TakePlayed();
    if (ZQ_SoundOutOpen(nullptr, 2, 16, 48000, 0) != 0) {
      return {};
    }
    g_audio = &tone;
    const auto start = Clock::now();
    Push(tone, kSeconds + 1, 48000 * 4.0, tone.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ZQ_SoundOutClose();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<SoundServer::Arrival> arrivals;
    const Bytes played = server.TakePlayed(&arrivals);
    const zq::desktop::Heard heard = zq::desktop::Listen(played, 48000, 2, server.Quiet());
    lost.push_back((kSeconds - heard.seconds) * 1e3);
    std::size_t first = 0;
    while (first + 4 <= played.size()) {
      std::int16_t sample = 0;
      std::memcpy(&sample, played.data() + first, 2);
      if (std::abs(sample) > server.Quiet()) {
        break;
      }
      first += 4;
    }
    for (const SoundServer::Arrival& a : arrivals) {
      if (a.bytes > first) {
        delay.push_back(std::chrono::duration<double, std::milli>(a.at - start).count());
        break;
      }
    }
  }
  return {Median(lost), Median(delay)};
}

// ---- Latency at the sink ---------------------------------------------------------------------

// Pull mode: every quarter second the host's function gives a loud block (every sample 20 000)
// among silent ones, and notes when it was called.
std::vector<Clock::time_point> g_loudAt;  // capacity reserved before the stream opens
std::atomic<std::uint64_t> g_pulls{0};
std::uint64_t g_loudEvery = 1;

std::int32_t ZQ_STDCALL PullMarked(void* data, std::uint32_t count) {
  const bool loud = g_pulls.fetch_add(1) % g_loudEvery == g_loudEvery - 1;
  auto* samples = static_cast<std::int16_t*>(data);
  std::fill(samples, samples + count / 2, static_cast<std::int16_t>(loud ? 20000 : 0));
  if (loud && g_loudAt.size() < g_loudAt.capacity()) {
    g_loudAt.push_back(Clock::now());
  }
  return 0;
}

struct SinkLatency {
  double medianMs = NAN;
  double maxMs = NAN;
  double alsaDelayMs = NAN;  // median of ALSA's delay at the layer's writes
};

// From the host's function being called for a loud block to that block's first frame coming out
// of the server's sink (its pipe, read on the system clock), pull mode, the server at the
// stream's own format.
SinkLatency LatencyAtTheSink(SoundServer& server, const Format& f, double seconds) {
  SinkLatency result;
  server.Stop();
  if (!server.Start({f.rate, f.channels})) {
    return result;
  }
  g_loudAt.clear();
  g_loudAt.reserve(4096);
  g_pulls = 0;
  g_loudEvery = std::max<std::uint64_t>(1, f.rate * f.channels * 2 / 4 / 640);
  g_rate = f.rate;
  g_delayMs.clear();
  server.TakePlayed();
  g_probeDelay = true;
  if (ZQ_SoundOutOpen(&PullMarked, static_cast<std::int32_t>(f.channels), 16, f.rate, 0) != 0) {
    return result;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ZQ_SoundOutClose();
  g_probeDelay = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<SoundServer::Arrival> arrivals;
  const Bytes played = server.TakePlayed(&arrivals);
  // The loud blocks' first frames, in order: a loud sample after a silent frame.
  const std::size_t frameBytes = std::size_t{2} * f.channels;
  std::vector<double> ms;
  bool quiet = true;
  std::size_t mark = 0;
  auto arrival = arrivals.begin();
  for (std::size_t at = 0; at + 2 <= played.size() && mark < g_loudAt.size(); at += frameBytes) {
    std::int16_t sample = 0;
    std::memcpy(&sample, played.data() + at, 2);
    const bool loud = std::abs(sample) > 10000;
    if (loud && quiet) {
      while (arrival != arrivals.end() && arrival->bytes <= at) {
        ++arrival;
      }
      if (arrival == arrivals.end()) {
        break;
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(arrival->at - g_loudAt[mark++]).count());
    }
    quiet = std::abs(sample) < 1000;
  }
  if (!ms.empty()) {
    result.medianMs = Median(ms);
    result.maxMs = *std::max_element(ms.begin(), ms.end());
  }
  result.alsaDelayMs = Median(g_delayMs);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const double loadSeconds = argc > 1 ? std::atof(argv[1]) : 30;
  char pattern[] = "/tmp/zqsound-bench-desktop-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    return 1;
  }
  const std::string dir = pattern;
  std::string json = "{";
  auto add = [&](const std::string& key, double value) {
    json += (json.size() > 1 ? ", " : "") + ("\"" + key + "\": ") +
            (std::isnan(value) ? std::string("null") : std::to_string(value));
  };
  // "routes": what waits at the device, the dropouts under load and a late start, not the
  // layer's hand-over and wake-ups (which are measured on PulseAudio).
  const bool routesOnly = argc > 2 && std::string(argv[2]) == "routes";
  {
    // ZQ_DESKTOP_SERVER picks the server and route, as for the desktop tests (PulseAudio unless
    // told: pipewire, pipewire-pulse).
    const std::unique_ptr<SoundServer> owner = zq::desktop::MakeDesktopServer(dir + "/a");
    SoundServer& server = *owner;
    server.UseAsDefault();
    // What waits at the device, pull mode: from the host's function to the sink, and ALSA's delay.
    for (const Format f : {Format{8000, 1}, Format{16000, 1}, Format{48000, 2}}) {
      const std::string tag = std::to_string(f.rate / 1000) + "k" + std::to_string(f.channels);
      const SinkLatency latency = LatencyAtTheSink(server, f, 6);
      add("sink_latency_ms_median_" + tag, latency.medianMs);
      add("sink_latency_ms_max_" + tag, latency.maxMs);
      add("alsa_delay_ms_median_" + tag, latency.alsaDelayMs);
    }
    // Dropouts under load, at each format, push mode (a host thread storing) and pull mode.
    for (const Format f : {Format{48000, 2}, Format{8000, 1}}) {
      server.Stop();
      if (!server.Start({f.rate, f.channels})) {
        std::fprintf(stderr, "no %s server\n", server.Name().c_str());
        return 1;
      }
      const std::string tag = std::to_string(f.rate / 1000) + "k" + std::to_string(f.channels);
      const std::size_t native = NativeDropouts(server, f, loadSeconds, dir);
      add("native_dropouts_per_min_" + tag,
          native == ~std::size_t{0} ? NAN : static_cast<double>(native) * 60 / loadSeconds);
      for (const bool pull : {false, true}) {
        const std::size_t gaps = Dropouts(server, f, loadSeconds, pull);
        add("dropouts_per_min_" + tag + (pull ? "_pull" : "_push"),
            static_cast<double>(gaps) * 60 / loadSeconds);
        if (!pull) {
          add("host_late_ms_max_" + tag, g_pushed.lateMs);
          add("host_dry_stores_" + tag, static_cast<double>(g_pushed.dryStores));
        }
      }
    }
    add("load_seconds", loadSeconds);
    if (routesOnly) {
      // A host 40 ms ahead of its clock pushing 48 kHz stereo into a graph held at 2048 frames,
      // which takes a stream that joins it a quantum or two late: what is lost, and how much
      // later the audio comes out than with the graph as it goes.
      for (const unsigned quantum : {0U, 2048U}) {
        const LateStart late = PushedStart(server, quantum);
        const std::string tag = quantum == 0 ? "" : "_q" + std::to_string(quantum);
        add("start_lost_ms" + tag, late.lostMs);
        add("start_delay_ms" + tag, late.delayMs);
      }
      json += "}";
      std::printf("%s\n", json.c_str());
      std::filesystem::remove_all(dir);
      return 0;
    }

    // Added latency at 48 kHz stereo, pull mode: hand-over to the write into the server's stream.
    server.Stop();
    server.Start({48000, 2});
    const Bytes tone = zq::desktop::Tone(48000, 2, 2);
    g_audio = &tone;
    g_rate = 48000;
    g_delayMs.clear();
    g_mark = true;
    ZQ_SoundOutOpen(&Pull, 2, 16, 48000, 0);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ZQ_SoundOutClose();
    g_mark = false;
    std::vector<double> sorted = g_handoverMs;
    std::sort(sorted.begin(), sorted.end());
    add("handover_ms_median", Median(g_handoverMs));
    add("handover_ms_max", sorted.empty() ? NAN : sorted.back());
    add("handover_blocks", static_cast<double>(g_handoverMs.size()));
    add("alsa_delay_ms_median", Median(g_delayMs));

    // The layer's own wake-ups at 8 kHz mono (its thread, by name).
    server.Stop();
    server.Start({8000, 1});
    const Bytes low = zq::desktop::Tone(8000, 1, 2);
    g_audio = &low;
    ZQ_SoundOutOpen(&Pull, 1, 16, 8000, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before = zq::bench::SwitchesOf("zqsound-out");
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const long after = zq::bench::SwitchesOf("zqsound-out");
    ZQ_SoundOutClose();
    add("wakeups_per_s_8k1", static_cast<double>(after - before) / 4);
  }
  std::filesystem::remove_all(dir);
  json += "}";
  std::printf("%s\n", json.c_str());
  return 0;
}
