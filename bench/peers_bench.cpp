// CPU per second of 48 kHz stereo played through each client of a desktop's sound server, on a
// server of the benchmark's own (tests/linux: PulseAudio, or PipeWire where ZQ_DESKTOP_SERVER
// says pipewire, with WirePlumber and pipewire-pulse beside it), thread by thread:
//  - the library, pushed by a host thread as a voice program pushes (desktop_host.h), on the
//    backend that carries the server: libpulse on PulseAudio; pw_stream on PipeWire, and
//    libpulse to pipewire-pulse (ZQ_AUDIO_DRIVER=pulse) beside it; and pulled, a block at a
//    time, on the server's own backend, whose delay the peers' second buffers match;
//  - SDL2 on its pulseaudio driver, and on PipeWire on its pipewire driver too;
//  - PortAudio over ALSA's default PCM: the pulse plugin to PulseAudio, PipeWire's own ALSA
//    plugin on PipeWire.
// Each peer plays at its default buffer, and at the buffer that gives it about the library's
// delay (the constants below say how each was chosen).
//
// The clients take turns, every one once in each round, the order rotated one place a round, so
// that a slow spell of the shared machine falls on all of them alike. A turn opens the client,
// lets it settle (kSettle), measures a stretch, and closes it. A client's figures are those of
// the threads that came up from its turn's start (its library's, the server's client library's,
// a plugin's): the scheduler's run time (schedstat) and voluntary context switches (each a
// wake-up), per second of the stretch, for each thread and in all. The server kit's threads,
// which stand for the devices, and the host's pushing thread are not a client's: the pushing
// thread is reported apart.
//
// Every client plays the same audio: silence with a loud block every quarter of a second. The time
// from a block handed to the client (the host's store, a peer's callback) to its first frame
// out of the server's sink is each client's delay, measured in the same turns.
//
// Figures are the median over the turns, with its spread: the half-width of a 90% interval of
// the median by bootstrap (2 000 resamples of the turns). Prints one JSON object; bench/table.py
// makes the rows.
//
// Rounds: at least kLeastRounds, and as many more as end within the budget (from the first
// round's start, a round taking what the last one took).
//
// Arguments, all optional: `delays` (the sweep of each peer's buffers, DelaySweep, 3 rounds at
// least, instead of the comparison), the stretch in seconds, the budget in seconds.
#include <SDL2/SDL.h>
#include <portaudio.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_host.h"
#include "linux/pipewire_server.h"
#include "linux/pulse_server.h"
#include "zqsound.h"

namespace {

using zq::bench::Clock;
using zq::bench::Seconds;
using zq::bench::ThreadTimes;
using zq::desktop::Bytes;
using zq::desktop::SoundServer;

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;
constexpr std::size_t kFrameBytes = 4;
constexpr double kBytesPerSecond = kRate * kFrameBytes;

// A stream's start (the server's first requests, its buffer filled, the graph's quantum
// settling) is over well within 0.3 s: not measured.
constexpr double kSettle = 0.3;
constexpr double kStretch = 1.0;
constexpr double kBudget = 110;
constexpr int kLeastRounds = 8;
constexpr double kTurnMost = 20;  // seconds: a turn longer than this is a client that hangs

// The buffers at the library's delay: for each peer, the setting whose delay (a block handed
// to the client to its first frame out of the sink, as measured here) comes nearest the
// library's own, pulled, on the server's own backend: about 22 ms on PulseAudio (libpulse) and
// 35 to 38 ms on PipeWire (pw_stream, the graph at the 512 frames its 12 ms ask). From
// `zq_bench_peers delays` (one run of each server, 3 and 7 rounds, medians):
//  - SDL2's `samples` is the buffer its callback fills (a power of two), and its pulseaudio
//    driver asks that many frames as the stream's target length (PA_STREAM_ADJUST_LATENCY: the
//    server's buffer with the sink's latency in it). On PulseAudio 512, 1 024 and 2 048 samples
//    gave 18.6, 32 and 64 ms beside the library's 22.3: 512 (1 024 while the library's queue
//    held PulseAudio's whole target, 36 ms). Through pipewire-pulse, which asks a request of
//    256 frames at least, 256, 1 024 and 2 048 gave 39, 49 and 86 ms: 256. Its pipewire driver
//    asks `samples` as the stream's node latency, the graph's cycle: 256, 512 and 1 024 gave
//    27, 43 and 65 ms: 512, the cycle the library's stream asks too.
//  - PortAudio's suggested latency is ALSA's buffer time, which the pulse plugin asks of the
//    server as the target length and PipeWire's plugin as its queue. On PulseAudio 10, 15, 20,
//    30 and 40 ms gave 13.4, 19.7, 25.9, 38.7 and 51 ms: 15 ms. Through PipeWire's plugin 15,
//    20 and 30 ms gave 34, 36 and 50 ms: 20 ms.
// The delays through PipeWire include what its recorder of the sink holds (the kit's, the same
// for every client). Each client's delay is measured again beside its CPU and printed in the
// table, so that the match is seen in every run.
constexpr int kSdl2PulseAtDelay = 512;
constexpr int kSdl2PulseThroughPipewireAtDelay = 256;
constexpr int kSdl2PipewireAtDelay = 512;
constexpr double kPortAudioPulseAtDelay = 0.015;
constexpr double kPortAudioPipewireAtDelay = 0.020;

// ---- The audio ---------------------------------------------------------------------------------

// Silence with a loud block (160 frames, every sample 20 000) every quarter of a second: 48 000
// bytes, a whole number of 640-byte blocks.
constexpr std::uint64_t kMarkEvery = kRate / 4;
constexpr std::uint64_t kMarkFrames = 160;

Bytes MarkedAudio() {
  Bytes audio(kMarkEvery * kFrameBytes, 0);
  for (std::size_t i = 0; i < kMarkFrames * kChannels; ++i) {
    const auto v = static_cast<std::uint16_t>(20000);
    audio[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    audio[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return audio;
}
const Bytes g_audio = MarkedAudio();

// When each loud block was handed to the client, in order: written by one thread at a time
// (the host's, or the peer's callback thread), read once the client is closed.
std::array<Clock::time_point, 4096> g_handed{};
std::atomic<std::size_t> g_handedCount{0};

void NoteMarks(std::uint64_t fromFrame, std::uint64_t frames) {
  const std::uint64_t first = (fromFrame + kMarkEvery - 1) / kMarkEvery * kMarkEvery;
  for (std::uint64_t mark = first; mark < fromFrame + frames; mark += kMarkEvery) {
    const std::size_t at = g_handedCount.load(std::memory_order_relaxed);
    if (at < g_handed.size()) {
      g_handed[at] = Clock::now();
      g_handedCount.store(at + 1, std::memory_order_relaxed);
    }
  }
}

// A peer's callback: the next `bytes` of the audio, and the marks among them.
std::uint64_t g_given = 0;  // frames, the callback thread's own while a peer plays
void Fill(std::uint8_t* out, std::size_t bytes) {
  const std::uint64_t frames = bytes / kFrameBytes;
  NoteMarks(g_given, frames);
  std::size_t at = (g_given * kFrameBytes) % g_audio.size();
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t n = std::min(bytes - done, g_audio.size() - at);
    std::memcpy(out + done, g_audio.data() + at, n);
    done += n;
    at = 0;
  }
  g_given += frames;
}

// ---- Figures -----------------------------------------------------------------------------------

// The median and the half-width of its 90% bootstrap interval.
struct Spread {
  double median = NAN;
  double half = NAN;
  std::size_t n = 0;
};

Spread Summarise(const std::vector<double>& v) {
  Spread s;
  s.n = v.size();
  if (v.empty()) {
    return s;
  }
  s.median = zq::bench::Median(v);
  std::mt19937 random(12345);
  std::uniform_int_distribution<std::size_t> pick(0, v.size() - 1);
  std::vector<double> medians;
  std::vector<double> sample(v.size());
  constexpr int kResamples = 2000;
  medians.reserve(kResamples);
  for (int r = 0; r < kResamples; ++r) {
    for (double& x : sample) {
      x = v[pick(random)];
    }
    medians.push_back(zq::bench::Median(sample));
  }
  std::sort(medians.begin(), medians.end());
  const double lo = medians[static_cast<std::size_t>(0.05 * kResamples)];
  const double hi = medians[static_cast<std::size_t>(0.95 * kResamples) - 1];
  s.half = (hi - lo) / 2;
  return s;
}

// A thread's (or a client's threads') use over a stretch.
struct Use {
  double cpuNs = 0;
  double wakeups = 0;  // voluntary context switches
  double preempted = 0;
  unsigned threads = 0;
};

struct Turn {
  int round = 0;
  double seconds = 0;
  double busy = 0;  // the machine's CPUs, the fraction of their time not idle
  Use total;
  std::map<std::string, Use> byName;
  Use host;  // the pushing thread, where the client is pushed
  std::vector<double> delaysMs;
};

enum class Kind : std::uint8_t { kLibrary, kSdl2, kPortAudio };

struct Client {
  std::string key;
  std::string what;
  Kind kind = Kind::kLibrary;
  std::string driver;    // the library's ZQ_AUDIO_DRIVER (empty: its own choice), SDL2's driver
  bool pulled = false;   // the library: the host's function asked for each block
  bool atDelay = false;  // a peer at the buffer that gives it the library's delay
  int samples = 0;       // SDL2: 0 for its default
  double latency = -1;   // PortAudio: the suggested latency, < 0 for the device's default low one
  std::string buffer;    // what the client said it took, at its last turn
  std::string skipped;
  std::vector<Turn> turns;
};

// ---- A turn ------------------------------------------------------------------------------------

std::set<pid_t> g_kit;  // the threads before any client: this one and the server kit's
std::string g_mainName;

std::map<pid_t, ThreadTimes> ByTid(const std::vector<ThreadTimes>& threads) {
  std::map<pid_t, ThreadTimes> by;
  for (const ThreadTimes& t : threads) {
    by[t.tid] = t;
  }
  return by;
}

// A thread by its name and real-time priority: threads that name themselves nothing take their
// creator's name (PipeWire's data thread the name of the thread that made its context), and the
// priority tells them apart. Those of this thread's name are shown as unnamed.
std::string Label(const ThreadTimes& t) {
  std::string label = t.name == g_mainName ? "(unnamed)" : t.name;
  if (t.realTime > 0) {
    label += " [rt " + std::to_string(t.realTime) + "]";
  }
  return label;
}

// The machine's CPU time so far, all CPUs together (clock ticks): in all, and idle.
struct MachineTime {
  double total = 0;
  double idle = 0;
};
MachineTime Machine() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  stat >> cpu;
  MachineTime m;
  double v = 0;
  for (int field = 0; field < 8 && stat >> v; ++field) {
    m.total += v;
    m.idle += field == 3 || field == 4 ? v : 0;  // idle, iowait
  }
  return m;
}

Use Between(const ThreadTimes* before, const ThreadTimes& after) {
  Use u;
  u.cpuNs = static_cast<double>(after.runNs - (before != nullptr ? before->runNs : 0));
  u.wakeups = static_cast<double>(after.voluntary - (before != nullptr ? before->voluntary : 0));
  u.preempted =
      static_cast<double>(after.involuntary - (before != nullptr ? before->involuntary : 0));
  u.threads = 1;
  return u;
}

void Add(Use& into, const Use& u) {
  into.cpuNs += u.cpuNs;
  into.wakeups += u.wakeups;
  into.preempted += u.preempted;
  into.threads += u.threads;
}

// The loud blocks' first frames that came out of the sink between `from` and `to`, each matched
// with the last block handed before it came out (blocks are a quarter of a second apart, and no
// client delays by that much): the delays, in ms.
std::vector<double> MarkDelays(const Bytes& played,
                               const std::vector<SoundServer::Arrival>& arrivals,
                               const std::vector<Clock::time_point>& handed, Clock::time_point from,
                               Clock::time_point to) {
  std::vector<double> ms;
  bool quiet = true;
  auto arrival = arrivals.begin();
  for (std::size_t at = 0; at + kFrameBytes <= played.size(); at += kFrameBytes) {
    std::int16_t sample = 0;
    std::memcpy(&sample, played.data() + at, 2);
    const bool loud = std::abs(sample) > 10000;
    if (loud && quiet) {
      while (arrival != arrivals.end() && arrival->bytes <= at) {
        ++arrival;
      }
      if (arrival == arrivals.end() || arrival->at > to) {
        break;
      }
      const auto it = std::upper_bound(handed.begin(), handed.end(), arrival->at);
      if (arrival->at >= from && it != handed.begin()) {
        ms.push_back(std::chrono::duration<double, std::milli>(arrival->at - *(it - 1)).count());
      }
    }
    quiet = std::abs(sample) < 1000;
  }
  return ms;
}

// What the client's turn measured, from the threads before it began and at the stretch's two
// ends; `host` is the pushing thread (0: none).
void Account(Turn& turn, const std::map<pid_t, ThreadTimes>& before,
             const std::map<pid_t, ThreadTimes>& start, const std::map<pid_t, ThreadTimes>& end,
             pid_t host) {
  for (const auto& [tid, t] : end) {
    if (g_kit.count(tid) != 0) {
      continue;
    }
    const auto s = start.find(tid);
    const Use u = Between(s == start.end() ? nullptr : &s->second, t);
    if (tid == host) {
      turn.host = u;
      continue;
    }
    if (before.count(tid) != 0) {
      std::fprintf(stderr, "peers: thread %d (%s) from before the turn: not counted\n", tid,
                   t.name.c_str());
      continue;
    }
    Add(turn.total, u);
    Add(turn.byName[Label(t)], u);
  }
  for (const auto& [tid, t] : start) {
    if (end.count(tid) == 0 && g_kit.count(tid) == 0) {
      std::fprintf(stderr, "peers: thread %d (%s) ended within the stretch: its end not counted\n",
                   tid, t.name.c_str());
    }
  }
}

// What every client's turn has: the stretch measured once the client plays, its marks'
// delays, and the close.
class Stretch {
 public:
  Stretch(SoundServer& server, double seconds, pid_t host)
      : server_(server), seconds_(seconds), host_(host) {}
  Stretch(const Stretch&) = delete;
  Stretch& operator=(const Stretch&) = delete;
  Stretch(Stretch&&) = delete;
  Stretch& operator=(Stretch&&) = delete;
  ~Stretch() = default;

  // Settles, then measures; the client is still playing when it returns.
  void Measure(Turn& turn, const std::map<pid_t, ThreadTimes>& before) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kSettle));
    server_.TakePlayed();
    firstMark_ = g_handedCount.load();
    const MachineTime machineFrom = Machine();
    const auto start = ByTid(zq::bench::Threads());
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds_));
    const auto end = ByTid(zq::bench::Threads());
    turn.seconds = Seconds(Clock::now() - from);
    const MachineTime machineTo = Machine();
    turn.busy = 1 - (machineTo.idle - machineFrom.idle) / (machineTo.total - machineFrom.total);
    Account(turn, before, start, end, host_);
    startAt_ = from;
    endAt_ = from + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(turn.seconds));
  }
  // Once the client is closed: the delays of the marks that came out within the stretch.
  void Delays(Turn& turn) {
    std::vector<SoundServer::Arrival> arrivals;
    const Bytes played = server_.TakePlayed(&arrivals);
    const std::size_t last = std::min(g_handedCount.load(), g_handed.size());
    const std::vector<Clock::time_point> handed(g_handed.begin() + static_cast<long>(firstMark_),
                                                g_handed.begin() + static_cast<long>(last));
    turn.delaysMs = MarkDelays(played, arrivals, handed, startAt_, endAt_);
  }

 private:
  SoundServer& server_;
  double seconds_;
  pid_t host_;
  std::size_t firstMark_ = 0;
  Clock::time_point startAt_;
  Clock::time_point endAt_;
};

// The library's pulled host: the next block of the audio.
std::int32_t ZQ_STDCALL PullBlock(void* data, std::uint32_t count) {
  Fill(static_cast<std::uint8_t*>(data), count);
  return 0;
}

bool LibraryTurn(Client& c, SoundServer& server, double seconds, Turn& turn) {
  // NOLINTBEGIN(concurrency-mt-unsafe): no client's thread runs between turns
  if (c.driver.empty()) {
    unsetenv("ZQ_AUDIO_DRIVER");
  } else {
    setenv("ZQ_AUDIO_DRIVER", c.driver.c_str(), 1);
  }
  // NOLINTEND(concurrency-mt-unsafe)
  const auto before = ByTid(zq::bench::Threads());
  g_handedCount = 0;
  g_given = 0;
  const std::int32_t opened =
      ZQ_SoundOutOpen(c.pulled ? &PullBlock : nullptr, kChannels, 16, kRate, 0);
  if (opened != 0) {
    c.skipped = "ZQ_SoundOutOpen answered " + std::to_string(opened);
    return false;
  }
  if (c.pulled) {
    c.buffer = "pulled, a block at a time";
    Stretch stretch(server, seconds, 0);
    stretch.Measure(turn, before);
    ZQ_SoundOutClose();
    stretch.Delays(turn);
    return true;
  }
  std::atomic<pid_t> host{0};
  std::thread pusher([&] {
    host = gettid();
    pthread_setname_np(pthread_self(), "host-push");
    zq::bench::Push(g_audio, kSettle + seconds + 0.1, kBytesPerSecond,
                    std::numeric_limits<std::uint64_t>::max(),
                    [](std::uint64_t sent) { NoteMarks(sent / kFrameBytes, 640 / kFrameBytes); });
  });
  while (host == 0) {
    std::this_thread::yield();
  }
  Stretch stretch(server, seconds, host);
  stretch.Measure(turn, before);
  pusher.join();
  ZQ_SoundOutClose();
  stretch.Delays(turn);
  c.buffer = "pushed 8 blocks (27 ms) ahead of its clock";
  return true;
}

bool Sdl2Turn(Client& c, SoundServer& server, double seconds, Turn& turn) {
  const auto before = ByTid(zq::bench::Threads());
  // SDL_AudioInit with a driver's name is SDL_AUDIODRIVER set before SDL_Init: that driver alone.
  if (SDL_AudioInit(c.driver.c_str()) != 0) {
    c.skipped = std::string("SDL_AudioInit: ") + SDL_GetError();
    return false;
  }
  SDL_AudioSpec want{};
  SDL_AudioSpec have{};
  want.freq = kRate;
  want.format = AUDIO_S16SYS;
  want.channels = kChannels;
  want.samples = static_cast<Uint16>(c.samples);
  want.callback = [](void* /*user*/, Uint8* stream, int len) {
    Fill(stream, static_cast<std::size_t>(len));
  };
  g_handedCount = 0;
  g_given = 0;
  const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device == 0) {
    c.skipped = std::string("SDL_OpenAudioDevice: ") + SDL_GetError();
    SDL_AudioQuit();
    return false;
  }
  c.buffer = std::to_string(have.samples) + " samples (" +
             std::to_string(static_cast<int>(std::lround(1000.0 * have.samples / kRate))) + " ms)" +
             (c.samples == 0 ? ", its default" : "");
  SDL_PauseAudioDevice(device, 0);
  Stretch stretch(server, seconds, 0);
  stretch.Measure(turn, before);
  SDL_CloseAudioDevice(device);
  SDL_AudioQuit();
  stretch.Delays(turn);
  return true;
}

bool PortAudioTurn(Client& c, SoundServer& server, double seconds, Turn& turn) {
  const auto before = ByTid(zq::bench::Threads());
  if (const PaError e = Pa_Initialize(); e != paNoError) {
    c.skipped = std::string("Pa_Initialize: ") + Pa_GetErrorText(e);
    return false;
  }
  PaStreamParameters out{};
  out.device = Pa_GetDefaultOutputDevice();
  if (out.device == paNoDevice) {
    c.skipped = "PortAudio found no ALSA default output";
    Pa_Terminate();
    return false;
  }
  out.channelCount = kChannels;
  out.sampleFormat = paInt16;
  out.suggestedLatency =
      c.latency < 0 ? Pa_GetDeviceInfo(out.device)->defaultLowOutputLatency : c.latency;
  g_handedCount = 0;
  g_given = 0;
  PaStream* stream = nullptr;
  const PaError opened = Pa_OpenStream(
      &stream, nullptr, &out, kRate, paFramesPerBufferUnspecified, paNoFlag,
      [](const void* /*in*/, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
         PaStreamCallbackFlags, void*) -> int {
        Fill(static_cast<std::uint8_t*>(output), frames * kFrameBytes);
        return paContinue;
      },
      nullptr);
  if (opened != paNoError) {
    c.skipped = std::string("Pa_OpenStream on ALSA's default: ") + Pa_GetErrorText(opened);
    Pa_Terminate();
    return false;
  }
  std::ostringstream said;
  said << "suggested latency " << std::lround(out.suggestedLatency * 1000) << " ms"
       << (c.latency < 0 ? " (the device's default low)" : "") << ", said to be "
       << std::lround(Pa_GetStreamInfo(stream)->outputLatency * 1000) << " ms";
  c.buffer = said.str();
  Pa_StartStream(stream);
  Stretch stretch(server, seconds, 0);
  stretch.Measure(turn, before);
  Pa_AbortStream(stream);
  Pa_CloseStream(stream);
  Pa_Terminate();
  stretch.Delays(turn);
  return true;
}

// ---- Output ------------------------------------------------------------------------------------

std::string Number(double v) {
  if (std::isnan(v)) {
    return "null";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", v);
  return text;
}

std::string Quoted(const std::string& s) {
  std::string q = "\"";
  for (const char ch : s) {
    if (ch == '"' || ch == '\\') {
      q += '\\';
    }
    q += ch;
  }
  return q + "\"";
}

std::string SpreadJson(const std::vector<double>& v) {
  const Spread s = Summarise(v);
  return "{\"median\": " + Number(s.median) + ", \"spread\": " + Number(s.half) +
         ", \"n\": " + std::to_string(s.n) + "}";
}

// Per second of each turn: CPU in ms, wake-ups.
std::string UseJson(const std::vector<Turn>& turns,
                    const std::function<const Use*(const Turn&)>& of) {
  std::vector<double> cpu;
  std::vector<double> wakeups;
  std::vector<double> preempted;
  unsigned threads = 0;
  for (const Turn& t : turns) {
    const Use* u = of(t);
    const Use none;
    const Use& use = u != nullptr ? *u : none;
    cpu.push_back(use.cpuNs / 1e6 / t.seconds);
    wakeups.push_back(use.wakeups / t.seconds);
    preempted.push_back(use.preempted / t.seconds);
    threads = std::max(threads, use.threads);
  }
  return "{\"cpu_ms_per_s\": " + SpreadJson(cpu) + ", \"wakeups_per_s\": " + SpreadJson(wakeups) +
         ", \"preempted_per_s\": " + SpreadJson(preempted) +
         ", \"threads\": " + std::to_string(threads) + "}";
}

std::string ClientJson(const Client& c) {
  std::string json = "{\"key\": " + Quoted(c.key) + ", \"what\": " + Quoted(c.what) +
                     ", \"buffer\": " + Quoted(c.buffer) +
                     ", \"kind\": " + Quoted(c.kind == Kind::kLibrary ? "library" : "peer") +
                     ", \"at_delay\": " + (c.atDelay ? "true" : "false") +
                     ", \"pushed\": " + (c.kind == Kind::kLibrary && !c.pulled ? "true" : "false");
  if (!c.skipped.empty()) {
    return json + ", \"skipped\": " + Quoted(c.skipped) + "}";
  }
  json += ", \"turns\": " + std::to_string(c.turns.size());
  // Each turn's round and its CPU in ms per second, for ratios of turns in the same round.
  json += ", \"by_round\": [";
  for (std::size_t i = 0; i < c.turns.size(); ++i) {
    const Turn& t = c.turns[i];
    json += (i == 0 ? "[" : ", [") + std::to_string(t.round) + ", " +
            Number(t.total.cpuNs / 1e6 / t.seconds) + "]";
  }
  json += "]";
  json += ", \"total\": " + UseJson(c.turns, [](const Turn& t) { return &t.total; });
  if (c.kind == Kind::kLibrary && !c.pulled) {
    json += ", \"host\": " + UseJson(c.turns, [](const Turn& t) { return &t.host; });
  }
  std::set<std::string> names;
  std::vector<double> delays;
  for (const Turn& t : c.turns) {
    for (const auto& [name, use] : t.byName) {
      names.insert(name);
    }
    delays.insert(delays.end(), t.delaysMs.begin(), t.delaysMs.end());
  }
  json += ", \"delay_ms\": " + SpreadJson(delays);
  std::vector<double> busy;
  for (const Turn& t : c.turns) {
    busy.push_back(t.busy);
  }
  json += ", \"machine_busy\": " + SpreadJson(busy);
  json += ", \"by_thread\": {";
  bool first = true;
  for (const std::string& name : names) {
    json += (first ? "" : ", ") + Quoted(name) + ": " +
            UseJson(c.turns, [&name](const Turn& t) -> const Use* {
              const auto it = t.byName.find(name);
              return it == t.byName.end() ? nullptr : &it->second;
            });
    first = false;
  }
  return json + "}}";
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double a = 0;
  double b = 0;
  double c = 0;
  in >> a >> b >> c;
  return "[" + Number(a) + ", " + Number(b) + ", " + Number(c) + "]";
}

// The clients of a server, each a turn in every round.
struct Clients {
  std::vector<Client> list;
  std::vector<Client> notHere;  // skipped, with the reason
};

Client Library(const std::string& key, const std::string& what, const std::string& driver,
               bool pulled) {
  Client c;
  c.key = key;
  c.what = what;
  c.driver = driver;
  c.pulled = pulled;
  return c;
}

Client Sdl2(const std::string& driver, const std::string& route, int samples) {
  Client c;
  c.kind = Kind::kSdl2;
  c.driver = driver;
  c.samples = samples;
  c.key = "sdl2_" + driver + (samples == 0 ? "_default" : "_" + std::to_string(samples));
  c.what = "SDL2, " + driver + " driver" + route;
  return c;
}

Client PortAudio(bool pipewire, double latency) {
  Client c;
  c.kind = Kind::kPortAudio;
  c.latency = latency;
  const long ms = std::lround(latency * 1000);
  c.key =
      "portaudio_alsa" + (latency < 0 ? std::string("_default") : "_" + std::to_string(ms) + "ms");
  c.what = std::string("PortAudio, ALSA through ") +
           (pipewire ? "PipeWire's plugin" : "the pulse plugin");
  return c;
}

Client AtDelay(Client c) {
  c.atDelay = true;
  return c;
}

// The comparison: the library pushed (and pulled on the server's own backend, whose delay the
// peers' second buffers match), each peer at its default and at the library's delay.
Clients Comparison(bool pipewire) {
  Clients c;
  if (pipewire) {
    c.list = {Library("zq_pipewire_push", "the library, pw_stream", "", false),
              Library("zq_pipewire_pull", "the library, pw_stream", "", true),
              Library("zq_pulse_push", "the library, libpulse to pipewire-pulse", "pulse", false),
              Sdl2("pipewire", "", 0),
              AtDelay(Sdl2("pipewire", "", kSdl2PipewireAtDelay)),
              Sdl2("pulseaudio", " to pipewire-pulse", 0),
              AtDelay(Sdl2("pulseaudio", " to pipewire-pulse", kSdl2PulseThroughPipewireAtDelay)),
              PortAudio(true, -1),
              AtDelay(PortAudio(true, kPortAudioPipewireAtDelay))};
  } else {
    c.list = {Library("zq_pulse_push", "the library, libpulse", "", false),
              Library("zq_pulse_pull", "the library, libpulse", "", true),
              Sdl2("pulseaudio", "", 0),
              AtDelay(Sdl2("pulseaudio", "", kSdl2PulseAtDelay)),
              PortAudio(false, -1),
              AtDelay(PortAudio(false, kPortAudioPulseAtDelay))};
    Client sdl = Sdl2("pipewire", "", 0);
    sdl.key = "sdl2_pipewire";
    sdl.what = "SDL2, pipewire driver";
    sdl.skipped = "not on PulseAudio: the kit's PulseAudio runs no PipeWire";
    c.notHere.push_back(sdl);
  }
  return c;
}

// How each peer's delay follows its buffer, beside the library's own on each route: what the
// buffers at the library's delay above were chosen from.
Clients DelaySweep(bool pipewire) {
  Clients c;
  if (pipewire) {
    c.list = {Library("zq_pipewire_pull", "the library, pw_stream", "", true),
              Library("zq_pulse_pull", "the library, libpulse to pipewire-pulse", "pulse", true)};
    for (const int samples : {256, 512, 1024}) {
      c.list.push_back(Sdl2("pipewire", "", samples));
    }
    for (const int samples : {256, 1024, 2048}) {
      c.list.push_back(Sdl2("pulseaudio", " to pipewire-pulse", samples));
    }
  } else {
    c.list = {Library("zq_pulse_pull", "the library, libpulse", "", true)};
    for (const int samples : {512, 1024, 2048}) {
      c.list.push_back(Sdl2("pulseaudio", "", samples));
    }
  }
  for (const double latency : {0.010, 0.015, 0.020, 0.030, 0.040}) {
    c.list.push_back(PortAudio(pipewire, latency));
  }
  return c;
}

struct Run {
  std::string server;
  double seconds = 0;
  int rounds = 0;
  std::string loadBefore;
  unsigned helpersStartedAgain = 0;
  Clock::time_point began;
};

std::string Report(const Run& run, const Clients& clients, const std::string& stuck = "") {
  std::string json =
      "{\"server\": " + Quoted(run.server) + ", \"stretch_s\": " + Number(run.seconds) +
      ", \"settle_s\": " + Number(kSettle) + ", \"rounds\": " + std::to_string(run.rounds) +
      ", \"load_before\": " + run.loadBefore + ", \"load_after\": " + LoadAverage() +
      ", \"kit_helpers_started_again\": " + std::to_string(run.helpersStartedAgain) +
      ", \"seconds\": " + Number(Seconds(Clock::now() - run.began));
  if (!stuck.empty()) {
    json += ", \"stuck\": " + Quoted(stuck);
  }
  json += ", \"clients\": [";
  bool first = true;
  for (const std::vector<Client>* list : {&clients.list, &clients.notHere}) {
    for (const Client& c : *list) {
      json += (first ? "" : ", ") + ClientJson(c);
      first = false;
    }
  }
  return json + "]}\n";
}

void WriteAll(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) {
      return;
    }
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool sweep = !args.empty() && args[0] == "delays";
  if (sweep) {
    args.erase(args.begin());
  }
  const double seconds = !args.empty() ? std::atof(args[0].c_str()) : kStretch;
  const double budget = args.size() > 1 ? std::atof(args[1].c_str()) : kBudget;
  const int leastRounds = sweep ? 3 : kLeastRounds;
  // The figures go to standard output; what the server kit says (it prints there) goes to
  // standard error with the rest of the run's log.
  const int jsonOut = dup(1);
  dup2(2, 1);

  Run run;
  run.began = Clock::now();
  run.seconds = seconds;
  run.loadBefore = LoadAverage();
  char pattern[] = "/tmp/zqsound-bench-peers-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    return 1;
  }
  const std::string dir = pattern;
  // PipeWire with pipewire-pulse beside it, so that the library's libpulse route and SDL2's
  // pulseaudio driver reach it too; ALSA's default is PipeWire's own plugin there.
  const char* named = std::getenv("ZQ_DESKTOP_SERVER");  // NOLINT(concurrency-mt-unsafe)
  const bool pipewire = named != nullptr && std::string(named).rfind("pipewire", 0) == 0;
  run.server = pipewire ? "PipeWire" : "PulseAudio";
  std::unique_ptr<SoundServer> server;
  if (pipewire) {
    server = std::make_unique<zq::desktop::PipewireServer>(
        dir + "/s", zq::desktop::PipewireServer::Route::Pulse);
  } else {
    server = std::make_unique<zq::desktop::PulseServer>(dir + "/s");
  }
  server->UseAsDefault();
  if (pipewire) {
    std::ofstream(dir + "/asound.conf")
        << "pcm_type.pipewire { lib \"" << zq::desktop::PipewireServer::PluginPath() << "\" }\n"
        << "pcm.!default { type pipewire playback_node \"-1\" capture_node \"-1\" }\n";
    // NOLINTNEXTLINE(concurrency-mt-unsafe): before any thread of a client
    setenv("ALSA_CONFIG_PATH", (dir + "/asound.conf").c_str(), 1);
  }
  if (!server->Start({kRate, kChannels})) {
    std::fprintf(stderr, "peers: no %s server\n", server->Name().c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  {
    std::ifstream comm("/proc/self/comm");
    std::getline(comm, g_mainName);
  }
  for (const ThreadTimes& t : zq::bench::Threads()) {
    g_kit.insert(t.tid);
  }
  SDL_Init(0);
  Clients clients = sweep ? DelaySweep(pipewire) : Comparison(pipewire);

  // A client that does not come back from a call (SDL2's pulseaudio driver waits without end
  // for a server that stops asking) ends the run: the figures so far, and which client it was.
  std::atomic<std::int64_t> deadline{0};  // steady clock ns; 0: no turn
  std::atomic<const Client*> playing{nullptr};
  std::atomic<pid_t> watching{0};
  std::thread watchdog([&] {
    watching = gettid();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::int64_t due = deadline.load();
      if (due < 0) {
        return;
      }
      if (due > 0 && Clock::now().time_since_epoch().count() > due) {
        const Client* c = playing.load();
        const std::string stuck = c != nullptr ? c->key : "?";
        std::fprintf(stderr, "peers: %s's turn did not end within %.0f s: the run ends here\n",
                     stuck.c_str(), kTurnMost);
        WriteAll(jsonOut, Report(run, clients, stuck));
        std::error_code error;
        std::filesystem::remove_all(dir, error);
        _exit(3);  // the kit's processes end with this one
      }
    }
  });

  while (watching == 0) {
    std::this_thread::yield();
  }
  g_kit.insert(watching);  // the benchmark's own, as this thread is
  const auto roundsFrom = Clock::now();
  for (Clock::time_point last = roundsFrom;; ++run.rounds) {
    const auto now = Clock::now();
    if (run.rounds >= leastRounds && Seconds(now - roundsFrom) + Seconds(now - last) > budget) {
      break;
    }
    last = now;
    for (std::size_t i = 0; i < clients.list.size(); ++i) {
      Client& c = clients.list[(i + static_cast<std::size_t>(run.rounds)) % clients.list.size()];
      if (!c.skipped.empty()) {
        continue;
      }
      // The session manager sees the last client go before the next comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Turn turn;
      turn.round = run.rounds;
      const auto turnFrom = Clock::now();
      playing = &c;
      deadline = (turnFrom + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(kTurnMost)))
                     .time_since_epoch()
                     .count();
      const bool played = c.kind == Kind::kLibrary ? LibraryTurn(c, *server, seconds, turn)
                          : c.kind == Kind::kSdl2  ? Sdl2Turn(c, *server, seconds, turn)
                                                   : PortAudioTurn(c, *server, seconds, turn);
      deadline = 0;
      if (!played) {
        std::fprintf(stderr, "peers: %s skipped: %s\n", c.key.c_str(), c.skipped.c_str());
        continue;
      }
      std::fprintf(stderr,
                   "peers: round %d %-28s %6.2f ms/s %6.0f wake-ups/s, delay %.1f ms (turn %.2f s, "
                   "machine %.0f%% busy)\n",
                   run.rounds, c.key.c_str(), turn.total.cpuNs / 1e6 / turn.seconds,
                   turn.total.wakeups / turn.seconds, zq::bench::Median(turn.delaysMs),
                   Seconds(Clock::now() - turnFrom), 100 * turn.busy);
      for (const auto& [label, use] : turn.byName) {
        std::fprintf(stderr, "peers:   %-30s %u thread(s) %6.2f ms/s %6.0f wake-ups/s\n",
                     label.c_str(), use.threads, use.cpuNs / 1e6 / turn.seconds,
                     use.wakeups / turn.seconds);
      }
      c.turns.push_back(std::move(turn));
    }
  }
  deadline = -1;
  watchdog.join();
  SDL_Quit();
  run.helpersStartedAgain = server->HelpersStartedAgain();
  WriteAll(jsonOut, Report(run, clients));
  server.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
