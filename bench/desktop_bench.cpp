// libzqsound.so on a desktop's route (ALSA's pulse plugin to a PulseAudio server of the
// benchmark's own, playing into a pipe sink on the system clock), in one run:
//  - dropouts per minute of 48 kHz stereo and 8 kHz mono with the CPUs oversubscribed twice by
//    busy loops that the benchmark starts, bounds in time and ends by id;
//  - the layer's added output latency: from a block handed to the layer (pulled from the host)
//    to its first frame written to the server's stream, and the delay ALSA reports behind it;
//  - the layer's own wake-ups per second at 8 kHz mono;
//  - what waits at the device: a pulled block to its first frame out of the sink, at 8 kHz mono,
//    16 kHz mono and 48 kHz stereo, with SDL2's beside it at its default buffer.
// The CPU comparison with SDL2 and PortAudio is peers_bench.cpp's.
// Prints one JSON object with every figure; bench/table.py turns it into table rows.
#include <SDL2/SDL.h>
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

}  // namespace

extern "C" snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer,
                                            snd_pcm_uframes_t size) {
  using Write = snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
  static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "snd_pcm_writei"));
  const snd_pcm_sframes_t n = real(pcm, buffer, size);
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

// ---- What waits at the device: a pulled block to its first frame out of the sink -----------
//
// Every half second of audio (and a block: below) the host's function, or SDL2's callback in
// its turn, starts its block with a mark: a burst of a 1 kHz tone, a block long (640 bytes: 40 ms
// at 8 kHz mono, 3.3 ms at 48 kHz stereo), in silence, and notes when it was called. A server that
// resamples the stream to its graph's rate and mixes it to the sink's channels keeps a burst's
// shape: its onset moves by the resampler's delay and nothing else. The sink's output is read at
// the sink's own rate and channels (PipeWire's graph runs at a desktop's 48 kHz stereo whatever the
// stream's format; PulseAudio's pipe sink at the stream's), each burst found where its loudest
// channel first reaches half the burst's peak, and matched to the latest mark handed over
// before it was heard (so delays up to the half second between marks are told apart).
constexpr double kMarkEvery = 0.5;  // seconds of audio from one mark to the next
constexpr double kMarking = 8;      // seconds of marks; then a second of silence, and the close
constexpr double kBurstHertz = 1000;
constexpr double kBurstLevel = 16000;
constexpr std::size_t kMostMarks = 64;

// The marks of one play: written by the audio thread that fills the blocks (the library's, or
// SDL2's), read once the stream is closed.
struct Marks {
  unsigned rate = 8000;
  unsigned channels = 1;
  std::atomic<bool> on{false};
  std::uint64_t frames = 0;  // handed out so far: the audio thread's own
  std::uint64_t next = 0;    // where the next mark goes
  std::array<Clock::time_point, kMostMarks> at{};
  std::atomic<std::size_t> count{0};
};
Marks g_marks;

void ArmMarks(const Format& f) {
  g_marks.rate = f.rate;
  g_marks.channels = f.channels;
  g_marks.frames = 0;
  g_marks.next = static_cast<std::uint64_t>(kMarkEvery * f.rate);
  g_marks.count = 0;
  g_marks.on = true;
}

// The next `bytes` of audio: silence, or where a mark is due, the burst at its start.
void FillMarked(std::uint8_t* into, std::size_t bytes) {
  std::memset(into, 0, bytes);
  const std::size_t frames = bytes / (2 * g_marks.channels);
  const std::size_t n = g_marks.count.load(std::memory_order_relaxed);
  if (g_marks.on.load(std::memory_order_relaxed) && g_marks.frames >= g_marks.next &&
      n < kMostMarks) {
    g_marks.at[n] = Clock::now();
    const std::size_t burst = std::min<std::size_t>(frames, 640 / (2 * g_marks.channels));
    for (std::size_t i = 0; i < burst; ++i) {
      const auto v = static_cast<std::int16_t>(
          kBurstLevel * std::cos(2 * M_PI * kBurstHertz * static_cast<double>(i) / g_marks.rate));
      for (unsigned c = 0; c < g_marks.channels; ++c) {
        std::memcpy(into + 2 * (i * g_marks.channels + c), &v, 2);
      }
    }
    // Half a second and a block on: where the library hands back several blocks a look (three
    // at 48 kHz stereo, where a pulled block then waits behind one to three fewer), the marks
    // fall on each place in turn, rather than always the same.
    g_marks.next +=
        static_cast<std::uint64_t>(kMarkEvery * g_marks.rate) + 640 / (2 * g_marks.channels);
    g_marks.count.store(n + 1, std::memory_order_release);
  }
  g_marks.frames += frames;
}

std::int32_t ZQ_STDCALL PullMarked(void* data, std::uint32_t count) {
  FillMarked(static_cast<std::uint8_t*>(data), count);
  return 0;
}

struct SinkDelay {
  double medianMs = NAN;
  double maxMs = NAN;
  std::size_t found = 0;
  std::size_t sent = 0;
};

// When each burst came out of the sink: the reader's read that brought its onset, and the
// onset's place in that read at the sink's rate (a read is what the sink put out at once: a
// cycle of PipeWire's graph, a block of the pipe sink, taken within the reader's 2 ms).
std::vector<Clock::time_point> Onsets(const Bytes& played,
                                      const std::vector<SoundServer::Arrival>& arrivals,
                                      const Format& sink) {
  const std::size_t frameBytes = 2 * std::size_t{sink.channels};
  const std::size_t frames = played.size() / frameBytes;
  auto level = [&](std::size_t frame) {
    int most = 0;
    for (unsigned c = 0; c < sink.channels; ++c) {
      std::int16_t v = 0;
      std::memcpy(&v, played.data() + frame * frameBytes + 2 * c, 2);
      most = std::max(most, std::abs(static_cast<int>(v)));
    }
    return most;
  };
  // The longest burst (40 ms), and the ringing a resampler leaves at its edges.
  const std::size_t burst = sink.rate / 25;
  const std::size_t edge = sink.rate / 200;
  std::vector<Clock::time_point> heard;
  for (std::size_t at = 0; at < frames; ++at) {
    if (level(at) <= kBurstLevel / 4) {
      continue;
    }
    int peak = 0;
    for (std::size_t i = at; i < std::min(frames, at + burst); ++i) {
      peak = std::max(peak, level(i));
    }
    std::size_t onset = at > edge ? at - edge : 0;
    while (level(onset) < peak / 2) {
      ++onset;
    }
    const auto read = std::upper_bound(
        arrivals.begin(), arrivals.end(), onset * frameBytes,
        [](std::size_t byte, const SoundServer::Arrival& a) { return byte < a.bytes; });
    if (read == arrivals.end()) {
      break;
    }
    const std::size_t readFrom = read == arrivals.begin() ? 0 : std::prev(read)->bytes;
    heard.push_back(read->at +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(onset - readFrom / frameBytes) / sink.rate)));
    at = onset + burst + edge;
  }
  return heard;
}

// The marks of the play just closed against what the sink put out since `TakePlayed`.
SinkDelay Heard(SoundServer& server, const Format& sink) {
  std::vector<SoundServer::Arrival> arrivals;
  const Bytes played = server.TakePlayed(&arrivals);
  SinkDelay result;
  result.sent = g_marks.count.load(std::memory_order_acquire);
  const auto* marks = g_marks.at.data();
  std::vector<bool> matched(result.sent, false);
  std::vector<double> ms;
  for (const Clock::time_point at : Onsets(played, arrivals, sink)) {
    const auto* later = std::upper_bound(marks, marks + result.sent, at);
    if (later == marks) {
      continue;  // heard before any mark: not one of them
    }
    const auto mark = static_cast<std::size_t>(later - marks - 1);
    if (!matched[mark]) {
      matched[mark] = true;
      ms.push_back(std::chrono::duration<double, std::milli>(at - marks[mark]).count());
    }
  }
  result.found = ms.size();
  if (!ms.empty()) {
    result.medianMs = Median(ms);
    result.maxMs = *std::max_element(ms.begin(), ms.end());
  }
  return result;
}

// The server started afresh for a play, its sink where it is heard: PipeWire's graph (the
// server with a quantum) at a desktop's 48 kHz stereo, PulseAudio's pipe sink at the stream's
// own format. The sink's format, or 0 channels where the server did not come up.
Format StartForMarks(SoundServer& server, const Format& f) {
  const Format sink = server.HasQuantum() ? Format{48000, 2} : f;
  server.Stop();
  if (!server.Start({sink.rate, sink.channels})) {
    std::fprintf(stderr, "no %s server\n", server.Name().c_str());
    return {sink.rate, 0};
  }
  server.TakePlayed();
  return sink;
}

// A play's marks: `kMarking` seconds of them, a second of silence for the last to come out, and
// the play ended by `close`; what the sink put out meanwhile is then read.
template <typename Close>
SinkDelay PlayMarks(SoundServer& server, const Format& sink, Close close) {
  std::this_thread::sleep_for(std::chrono::duration<double>(kMarking));
  g_marks.on = false;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  close();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return Heard(server, sink);
}

// The library pulled: from the host's function called for a marked block to its first frame out
// of the sink.
SinkDelay LibraryDelay(SoundServer& server, const Format& f) {
  const Format sink = StartForMarks(server, f);
  if (sink.channels == 0) {
    return {};
  }
  ArmMarks(f);
  if (ZQ_SoundOutOpen(&PullMarked, static_cast<std::int32_t>(f.channels), 16, f.rate, 0) != 0) {
    return {};
  }
  return PlayMarks(server, sink, [] { ZQ_SoundOutClose(); });
}

// SDL2 the same way, at its own default buffer (`samples` 0: about 46 ms, rounded up to a power
// of two frames), on the driver of the server's protocol: pulseaudio through the pulse socket,
// pipewire on PipeWire's own. From its callback's fill of a marked buffer to the buffer's first
// frame out of the sink; `frames` says the buffer SDL2 chose.
SinkDelay Sdl2Delay(SoundServer& server, const Format& f, int& frames) {
  const Format sink = StartForMarks(server, f);
  if (sink.channels == 0) {
    return {};
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no SDL thread yet
  setenv("SDL_AUDIODRIVER", server.ThroughThePulseSocket() ? "pulseaudio" : "pipewire", 1);
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    std::fprintf(stderr, "SDL2: %s\n", SDL_GetError());
    return {};
  }
  SDL_AudioSpec want{};
  SDL_AudioSpec have{};
  want.freq = static_cast<int>(f.rate);
  want.format = AUDIO_S16SYS;
  want.channels = static_cast<Uint8>(f.channels);
  want.samples = 0;
  want.callback = [](void* /*user*/, Uint8* stream, int len) {
    FillMarked(stream, static_cast<std::size_t>(len));
  };
  ArmMarks(f);
  const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device == 0) {
    std::fprintf(stderr, "SDL2: %s\n", SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return {};
  }
  frames = have.samples;
  SDL_PauseAudioDevice(device, 0);
  return PlayMarks(server, sink, [device] {
    SDL_CloseAudioDevice(device);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  });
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
  // "delay": what waits at the device alone, the rest left out.
  const bool delayOnly = argc > 2 && std::string(argv[2]) == "delay";
  {
    // ZQ_DESKTOP_SERVER picks the server and route, as for the desktop tests (PulseAudio unless
    // told: pipewire, pipewire-pulse).
    const std::unique_ptr<SoundServer> owner = zq::desktop::MakeDesktopServer(dir + "/a");
    SoundServer& server = *owner;
    server.UseAsDefault();
    // What waits at the device, pull mode: from a block handed to the host to its first frame
    // out of the sink, the library's and SDL2's, each on a server of its own.
    for (const Format f : {Format{8000, 1}, Format{16000, 1}, Format{48000, 2}}) {
      const std::string tag = std::to_string(f.rate / 1000) + "k" + std::to_string(f.channels);
      int sdlFrames = 0;
      for (const bool sdl : {false, true}) {
        const SinkDelay delay = sdl ? Sdl2Delay(server, f, sdlFrames) : LibraryDelay(server, f);
        const std::string who = sdl ? "sdl2_sink" : "sink";
        add(who + "_latency_ms_median_" + tag, delay.medianMs);
        add(who + "_latency_ms_max_" + tag, delay.maxMs);
        add(who + "_marks_found_" + tag, static_cast<double>(delay.found));
        add(who + "_marks_sent_" + tag, static_cast<double>(delay.sent));
      }
      add("sdl2_sink_buffer_frames_" + tag, sdlFrames);
    }
    if (delayOnly) {
      json += "}";
      std::printf("%s\n", json.c_str());
      std::filesystem::remove_all(dir);
      return 0;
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
