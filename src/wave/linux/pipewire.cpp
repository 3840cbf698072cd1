// The backend for a PipeWire server through its own stream API (pw_stream), loaded at run time.
//
// The server's graph calls the stream once a cycle, on its real-time thread: playback hands over
// the frames the cycle asks for (the stream supplies every frame: silence where nothing is
// queued), capture takes what the cycle recorded. The position is where the cycle began reading,
// stamped with the time of the call; the core carries it on at the stream's rate, so a header
// goes back as the cycle's frames are played through, not when the graph took them.
//
// A PipeWire daemon that answers is not always the desktop's audio server: Ubuntu 22.04 runs
// one for screen sharing beside PulseAudio, with no session manager and no audio device, and a
// stream there is never linked. Before it opens a stream the backend scans the daemon's
// registry (one round trip): it takes the daemon only where a session manager runs (its
// "default" metadata, or its client) and a node the stream can be linked to is there (an audio
// sink for playback, an audio source for capture); otherwise it answers MMSYSERR_NODRIVER at
// once, and the next backend is tried. Where the user names PipeWire (MakePipewireNamed) the
// scan only informs.
#include <dlfcn.h>
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "wave/linux/backend.h"
#include "wave/linux/frame_clock.h"
#include "wave/linux/verbose.h"

namespace zq::lx {
namespace {

// The libpipewire calls the backend makes, looked up once in libpipewire-0.3.so.0.
// clang-format off
#define ZQ_PIPEWIRE_CALLS(X) \
  X(pw_init) \
  X(pw_get_library_version) \
  X(pw_proxy_destroy) \
  X(pw_thread_loop_new) \
  X(pw_thread_loop_destroy) \
  X(pw_thread_loop_start) \
  X(pw_thread_loop_stop) \
  X(pw_thread_loop_lock) \
  X(pw_thread_loop_unlock) \
  X(pw_thread_loop_get_loop) \
  X(pw_context_new) \
  X(pw_context_destroy) \
  X(pw_context_connect) \
  X(pw_core_disconnect) \
  X(pw_properties_new) \
  X(pw_stream_new) \
  X(pw_stream_destroy) \
  X(pw_stream_add_listener) \
  X(pw_stream_connect) \
  X(pw_stream_get_state) \
  X(pw_stream_dequeue_buffer) \
  X(pw_stream_queue_buffer) \
  X(pw_stream_set_active) \
  X(pw_stream_flush)
// clang-format on

struct PipewireCalls {
#define ZQ_DECLARE(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  ZQ_PIPEWIRE_CALLS(ZQ_DECLARE)
#undef ZQ_DECLARE
  // What the library loaded is (pw_get_library_version), and what it has of what the backend
  // reads: pw_buffer::requested exists from 0.3.49 (Ubuntu 22.04 ships 0.3.48, whose pw_buffer
  // ends before it: reading it there reads the stream's own bookkeeping).
  const char* version = "";
  bool requested = false;
  bool rtConfig = false;  // the real-time module is loaded by client-rt.conf (before 1.4)
};

// A version "major.minor.micro" as one number, 0 where it cannot be read.
constexpr unsigned Version(unsigned major, unsigned minor, unsigned micro) {
  return major * 1'000'000 + minor * 1'000 + micro;
}
unsigned VersionOf(const char* text) {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
  if (text == nullptr || std::sscanf(text, "%u.%u.%u", &major, &minor, &micro) < 2) {
    return 0;
  }
  return Version(major, minor, micro);
}
// The oldest libpipewire the backend takes (the stream API of the 0.3 series), the first with
// pw_buffer::requested, and the first whose plain client configuration loads the real-time
// module.
constexpr unsigned kOldestTaken = Version(0, 3, 0);
constexpr unsigned kRequestedSince = Version(0, 3, 49);
constexpr unsigned kRealTimeInClientConf = Version(1, 4, 0);

// libpipewire, or null where it is not installed, lacks a call, or is older than the backend
// takes: kept loaded for the process.
const PipewireCalls* Pipewire() {
  static const PipewireCalls* const calls = []() -> const PipewireCalls* {
    void* lib = dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      return nullptr;
    }
    static PipewireCalls loaded;
    bool whole = true;
#define ZQ_LOAD(name)                                                   \
  loaded.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
  whole = whole && loaded.name != nullptr;
    ZQ_PIPEWIRE_CALLS(ZQ_LOAD)
#undef ZQ_LOAD
    if (!whole) {
      return nullptr;
    }
    loaded.version = loaded.pw_get_library_version();
    if (loaded.version == nullptr) {
      loaded.version = "";
    }
    const unsigned version = VersionOf(loaded.version);
    if (version < kOldestTaken) {
      return nullptr;
    }
    loaded.requested = version >= kRequestedSince;
    loaded.rtConfig = version < kRealTimeInClientConf;
    loaded.pw_init(nullptr, nullptr);
    return &loaded;
  }();
  if (calls == nullptr) {
    Verbose("PipeWire: no libpipewire-0.3.so.0 this library can use here");
  }
  return calls;
}

// What the daemon's registry shows, gathered on its loop's thread until the scan's sync is
// answered (done): nothing is written after that.
struct Scan {
  std::atomic<bool> done{false};
  int seq = 0;
  bool sink = false;      // a node a playback stream can be linked to
  bool source = false;    // one a capture stream can be linked to
  bool defaults = false;  // a session manager's "default" metadata
  std::uint32_t defaultsId = SPA_ID_INVALID;
  std::array<char, 64> manager{};  // a session manager's client, by its name
  std::array<char, 64> serverName{};
  std::array<char, 32> serverVersion{};
};

// The default devices the "default" metadata names, read only for the verbose channel.
struct Defaults {
  std::atomic<bool> done{false};
  int seq = 0;
  std::array<char, 128> sink{};
  std::array<char, 128> source{};
};

template <std::size_t N>
void CopyInto(std::array<char, N>& into, std::string_view from) {
  const std::size_t n = std::min(from.size(), N - 1);
  std::memcpy(into.data(), from.data(), n);
  into[n] = '\0';
}

// A node's class, as a session manager links streams to it.
bool IsSink(std::string_view media) {
  return media.starts_with("Audio/Sink") || media == "Audio/Duplex";
}
bool IsSource(std::string_view media) {
  return media.starts_with("Audio/Source") || media == "Audio/Duplex";
}

// The node latency the stream asks of the graph. The graph rounds it down to a power of two
// frames at its own rate: 12 ms runs it at 512 frames at 44.1 and 48 kHz (10.7 to 11.6 ms).
// 10 ms (480 frames) runs the whole graph at 256, 5.3 ms a cycle, which a busy machine does not
// keep: a real-time thread there now and then wakes 3 to 8 ms late, with no lock in the way,
// and the graph then skips a cycle, a gap for every client of it (pw-play at 10 ms had gaps
// too); at 512 frames a wake that late costs nothing. The core's queue at 256-frame cycles (a
// cycle, its 10 ms between looks and a block) also leaves a look only 3 to 4 ms to be late by
// at the worst phase, 5 to 6 ms at 512.
constexpr unsigned kLatencyMs = 12;
constexpr auto kLook = std::chrono::milliseconds(2);
// Beyond two cycles with no call, how long before a graph counts as stopped.
constexpr auto kStalledAfter = std::chrono::milliseconds(50);
constexpr auto kCloseLook = std::chrono::microseconds(100);
constexpr auto kCloseLooks = std::chrono::milliseconds(20);
// The default devices are asked only for the verbose channel: a daemon slow to say them costs
// the open no more than this.
constexpr auto kDefaultsWait = std::chrono::milliseconds(200);

spa_audio_format FormatOf(Sample sample) {
  switch (sample) {
    case Sample::kU8:
      return SPA_AUDIO_FORMAT_U8;
    case Sample::kS16:
      return SPA_AUDIO_FORMAT_S16_LE;
    case Sample::kS24:
      return SPA_AUDIO_FORMAT_S24_LE;
    case Sample::kS32:
      return SPA_AUDIO_FORMAT_S32_LE;
  }
  return SPA_AUDIO_FORMAT_UNKNOWN;
}

class PipewireBackend final : public Backend {
 public:
  PipewireBackend(const PipewireCalls& pw, const Format& format, Source& source, bool named)
      : pw_(pw), format_(format), source_(source), named_(named) {}
  ~PipewireBackend() override { End(); }
  PipewireBackend(const PipewireBackend&) = delete;
  PipewireBackend& operator=(const PipewireBackend&) = delete;
  PipewireBackend(PipewireBackend&&) = delete;
  PipewireBackend& operator=(PipewireBackend&&) = delete;

  [[nodiscard]] const char* Name() const override { return "PipeWire"; }

  MMRESULT Open(Clock::time_point deadline) override {
    loop_ = pw_.pw_thread_loop_new("zqsound-pw", nullptr);
    if (loop_ == nullptr) {
      return MMSYSERR_NOMEM;
    }
    // Before 1.4 the client configuration that loads PipeWire's real-time module is a file of
    // its own, which pw-play and other audio clients name; without it the graph's thread for
    // the stream runs as it was started, at the library's thread's priority, behind a host's
    // function called there. Where that file is missing, the plain one.
    context_ = pw_.pw_context_new(
        pw_.pw_thread_loop_get_loop(loop_),
        pw_.rtConfig ? pw_.pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr)
                     : nullptr,
        0);
    if (context_ == nullptr && pw_.rtConfig) {
      context_ = pw_.pw_context_new(pw_.pw_thread_loop_get_loop(loop_), nullptr, 0);
    }
    if (context_ == nullptr || pw_.pw_thread_loop_start(loop_) < 0) {
      return MMSYSERR_NOMEM;
    }
    Lock lock(pw_, loop_);
    core_ = pw_.pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
      Verbose("PipeWire: no daemon answers here");
      return MMSYSERR_NODRIVER;
    }
    pw_core_add_listener(core_, &coreHook_, &kCoreEvents, this);
    // What the daemon holds: every global comes before the answer to a sync sent after asking.
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_ == nullptr) {
      return MMSYSERR_NOMEM;
    }
    pw_registry_add_listener(registry_, &registryHook_, &kRegistryEvents, this);
    scan_.seq = pw_core_sync(core_, PW_ID_CORE, 0);
    lock.Release();
    if (const MMRESULT waited = WaitFor(scan_.done, deadline); waited != MMSYSERR_NOERROR) {
      return waited;
    }
    if (!Carries()) {
      return MMSYSERR_NODRIVER;
    }
    lock.Again();
    const std::string latency =
        std::to_string(format_.rate * kLatencyMs / 1000) + "/" + std::to_string(format_.rate);
    pw_properties* props = pw_.pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, format_.capture ? "Capture" : "Playback",
        PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_APP_NAME, "zqsound", PW_KEY_NODE_NAME, "zqsound",
        PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
    stream_ = pw_.pw_stream_new(core_, ServerStreamName(format_), props);
    if (stream_ == nullptr) {
      return MMSYSERR_NOMEM;
    }
    pw_.pw_stream_add_listener(stream_, &streamHook_, &kStreamEvents, this);
    std::array<std::uint8_t, 1024> space{};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(space.data(), space.size());
    spa_audio_info_raw info{};
    info.format = FormatOf(format_.sample);
    info.rate = format_.rate;
    info.channels = format_.channels;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
        (format_.capture ? PW_STREAM_FLAG_INACTIVE : 0));
    if (pw_.pw_stream_connect(stream_, format_.capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                              PW_ID_ANY, flags, params, 1) < 0) {
      return WAVERR_BADFORMAT;
    }
    lock.Release();
    // Streaming, and for playback through a first cycle, which says how much a cycle takes.
    for (;;) {
      if (lost_.load()) {
        return MMSYSERR_ERROR;
      }
      if (streaming_.load() && (format_.capture || cycleFrames_.load() != 0)) {
        break;
      }
      if (Clock::now() >= deadline) {
        return MMSYSERR_ERROR;  // a server that does not answer
      }
      std::this_thread::sleep_for(kLook);
    }
    return MMSYSERR_NOERROR;
  }

  [[nodiscard]] std::uint32_t CycleFrames() const override {
    const std::uint32_t cycle = cycleFrames_.load();
    return cycle != 0 ? cycle : format_.rate * kLatencyMs / 1000;
  }
  [[nodiscard]] bool Lost() const override { return lost_.load(std::memory_order_acquire); }
  void Pump() override {}
  // The graph's thread takes the frames as it runs.
  [[nodiscard]] Clock::time_point NextPump(Clock::time_point /*now*/) const override {
    return Clock::time_point::max();
  }

  bool Where(Position& position) override {
    const std::scoped_lock guard(whereLock_);
    if (!known_) {
      return false;
    }
    position = where_;
    // A graph that runs calls every cycle: none for two of them and a margin, and it has
    // stopped (the daemon stopped, or starved).
    const auto cycle =
        std::chrono::duration_cast<Clock::duration>(alsa::DurationOf(CycleFrames(), format_.rate));
    position.stalled = Clock::now() - where_.at > 2 * cycle + kStalledAfter;
    return true;
  }

  void Flush() override {
    const Lock lock(pw_, loop_);
    pw_.pw_stream_flush(stream_, false);
  }

  void Run(bool on) override {
    const Lock lock(pw_, loop_);
    pw_.pw_stream_set_active(stream_, on);
  }

 private:
  class Lock {
   public:
    Lock(const PipewireCalls& pw, pw_thread_loop* loop) : pw_(pw), loop_(loop) { Again(); }
    ~Lock() { Release(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock(Lock&&) = delete;
    Lock& operator=(Lock&&) = delete;
    void Again() {
      pw_.pw_thread_loop_lock(loop_);
      held_ = true;
    }
    void Release() {
      if (held_) {
        pw_.pw_thread_loop_unlock(loop_);
        held_ = false;
      }
    }

   private:
    const PipewireCalls& pw_;
    pw_thread_loop* loop_;
    bool held_ = false;
  };

  // The loop answers on its own thread: the open looks until `done`, the core's error or the
  // deadline (a daemon that has stopped answering, which no other backend would reach either).
  MMRESULT WaitFor(const std::atomic<bool>& done, Clock::time_point deadline) const {
    const Clock::time_point start = Clock::now();
    for (;;) {
      if (done.load(std::memory_order_acquire)) {
        return MMSYSERR_NOERROR;
      }
      if (lost_.load()) {
        return MMSYSERR_NODRIVER;  // the daemon went away, or refused the client
      }
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        return MMSYSERR_ERROR;
      }
      // A daemon answers a round trip in well under a millisecond: looked at closely at first,
      // so that the scan costs the open no more than that.
      std::this_thread::sleep_for(now - start < kCloseLooks ? kCloseLook : kLook);
    }
  }

  // Whether the daemon carries the desktop's audio, by the scan, and what the channel says of it.
  bool Carries() {
    const char* way = format_.capture ? "capture" : "playback";
    const bool node = format_.capture ? scan_.source : scan_.sink;
    const bool manager = scan_.defaults || scan_.manager[0] != '\0';
    const char* manager_name = scan_.manager[0] != '\0' ? scan_.manager.data()
                               : scan_.defaults         ? "its default metadata"
                                                        : "none";
    Verbose("PipeWire: server %s %s (library %s%s), session manager: %s, audio %s: %s",
            scan_.serverName.data(), scan_.serverVersion.data(), pw_.version,
            pw_.requested ? "" : ", without pw_buffer::requested: the cycle from the graph's clock",
            manager_name, format_.capture ? "source" : "sink", node ? "found" : "none");
    if (node && manager) {
      if (VerboseOn()) {
        SayDefaults();
      }
      return true;
    }
    const char* why = !manager && !node ? "no session manager and no audio device"
                      : !manager        ? "no session manager, which would link the stream"
                      : format_.capture ? "no audio source to record from"
                                        : "no audio sink to play to";
    if (named_) {
      Verbose(
          "PipeWire: %s: named by ZQ_AUDIO_DRIVER, so used for %s all the same (a stream "
          "nothing links never starts: the open fails after its deadline)",
          why, way);
      return true;
    }
    Verbose("PipeWire: passed over for %s: it does not carry the desktop's audio here (%s)", way,
            why);
    return false;
  }

  // The default sink and source, as the session manager's metadata names them (a round trip
  // more, taken only for the channel).
  void SayDefaults() {
    if (scan_.defaultsId == SPA_ID_INVALID) {
      return;
    }
    Lock lock(pw_, loop_);
    auto* metadata = static_cast<pw_metadata*>(pw_registry_bind(
        registry_, scan_.defaultsId, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (metadata == nullptr) {
      return;
    }
    spa_hook hook{};
    pw_metadata_add_listener(metadata, &hook, &kMetadataEvents, this);
    defaults_.seq = pw_core_sync(core_, PW_ID_CORE, 0);
    lock.Release();
    const bool answered = WaitFor(defaults_.done, Clock::now() + kDefaultsWait) == MMSYSERR_NOERROR;
    lock.Again();
    spa_hook_remove(&hook);
    pw_.pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
    lock.Release();
    if (answered) {
      Verbose("PipeWire: default sink %s, default source %s",
              defaults_.sink[0] != '\0' ? defaults_.sink.data() : "(none)",
              defaults_.source[0] != '\0' ? defaults_.source.data() : "(none)");
    }
  }

  // On the loop's thread: the daemon's own name and version.
  static void OnCoreInfo(void* self, const pw_core_info* info) {
    auto* b = static_cast<PipewireBackend*>(self);
    if (b->scan_.done.load(std::memory_order_relaxed) || info == nullptr) {
      return;
    }
    CopyInto(b->scan_.serverName, info->name != nullptr ? info->name : "");
    CopyInto(b->scan_.serverVersion, info->version != nullptr ? info->version : "");
  }
  static void OnCoreDone(void* self, std::uint32_t id, int seq) {
    auto* b = static_cast<PipewireBackend*>(self);
    if (id != PW_ID_CORE) {
      return;
    }
    if (seq == b->scan_.seq) {
      b->scan_.done.store(true, std::memory_order_release);
    } else if (seq == b->defaults_.seq) {
      b->defaults_.done.store(true, std::memory_order_release);
    }
  }
  static void OnGlobal(void* self, std::uint32_t id, std::uint32_t /*permissions*/,
                       const char* type, std::uint32_t /*version*/, const spa_dict* props) {
    auto* b = static_cast<PipewireBackend*>(self);
    Scan& scan = b->scan_;
    if (scan.done.load(std::memory_order_relaxed) || type == nullptr || props == nullptr) {
      return;
    }
    const std::string_view kind = type;
    if (kind == PW_TYPE_INTERFACE_Node) {
      if (const char* media = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS)) {
        scan.sink = scan.sink || IsSink(media);
        scan.source = scan.source || IsSource(media);
      }
    } else if (kind == PW_TYPE_INTERFACE_Metadata) {
      const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
      if (name != nullptr && std::string_view(name) == "default") {
        scan.defaults = true;
        scan.defaultsId = id;
      }
    } else if (kind == PW_TYPE_INTERFACE_Client) {
      const char* name = spa_dict_lookup(props, PW_KEY_APP_NAME);
      if (name != nullptr && (std::string_view(name) == "WirePlumber" ||
                              std::string_view(name) == "pipewire-media-session")) {
        CopyInto(scan.manager, name);
      }
    }
  }
  // A default device's value is JSON, {"name":"..."}: the name alone is kept.
  static int OnMetadata(void* self, std::uint32_t subject, const char* key, const char* /*type*/,
                        const char* value) {
    auto* b = static_cast<PipewireBackend*>(self);
    if (subject != PW_ID_CORE || key == nullptr || value == nullptr ||
        b->defaults_.done.load(std::memory_order_relaxed)) {
      return 0;
    }
    const std::string_view k = key;
    std::array<char, 128>* into = k == "default.audio.sink"     ? &b->defaults_.sink
                                  : k == "default.audio.source" ? &b->defaults_.source
                                                                : nullptr;
    if (into == nullptr) {
      return 0;
    }
    std::string_view v = value;
    constexpr std::string_view kName = "\"name\":\"";
    if (const std::size_t at = v.find(kName); at != std::string_view::npos) {
      v.remove_prefix(at + kName.size());
      v = v.substr(0, v.find('"'));
    }
    CopyInto(*into, v);
    return 0;
  }

  static void OnState(void* self, pw_stream_state /*old*/, pw_stream_state state,
                      const char* /*error*/) {
    auto* b = static_cast<PipewireBackend*>(self);
    if (state == PW_STREAM_STATE_STREAMING ||
        (state == PW_STREAM_STATE_PAUSED && b->format_.capture)) {
      b->streaming_.store(true);  // linked (capture is linked inactive, until it runs)
    } else if (state == PW_STREAM_STATE_ERROR ||
               (state == PW_STREAM_STATE_UNCONNECTED && b->streaming_.load())) {
      b->MarkLost();
    }
  }
  static void OnCoreError(void* self, std::uint32_t id, int /*seq*/, int res,
                          const char* /*message*/) {
    if (id == PW_ID_CORE && res == -EPIPE) {
      static_cast<PipewireBackend*>(self)->MarkLost();  // the daemon went away
    }
  }
  void MarkLost() {
    if (!lost_.exchange(true, std::memory_order_acq_rel)) {
      source_.Wake();
    }
  }

  static void OnProcess(void* self) { static_cast<PipewireBackend*>(self)->Process(); }

  // The graph's position (its clock's cycle), shared with the daemon while the stream runs.
  static void OnIoChanged(void* self, std::uint32_t id, void* area, std::uint32_t size) {
    if (id == SPA_IO_Position) {
      static_cast<PipewireBackend*>(self)->position_.store(
          size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr,
          std::memory_order_release);
    }
  }

  // On the graph's real-time thread: the frames this cycle asks of the stream, at most `most`.
  // From 0.3.49 the stream says (pw_buffer::requested); before, the graph's clock does: its
  // cycle in the stream's rate, the fractions carried on so that the cycles add up to the rate.
  std::uint64_t CycleAsked(const pw_buffer& b, std::uint64_t most) {
    if (pw_.requested) {
      return b.requested != 0 ? std::min<std::uint64_t>(most, b.requested) : most;
    }
    const spa_io_position* position = position_.load(std::memory_order_acquire);
    if (position == nullptr || position->clock.rate.denom == 0 || position->clock.duration == 0) {
      return std::min<std::uint64_t>(most, format_.rate * kLatencyMs / 1000);
    }
    const spa_io_clock& clock = position->clock;
    const std::uint64_t scaled =
        clock.duration * format_.rate * std::max<std::uint32_t>(clock.rate.num, 1) + carried_;
    carried_ = scaled % clock.rate.denom;
    return std::min<std::uint64_t>(most, std::max<std::uint64_t>(scaled / clock.rate.denom, 1));
  }

  // On the graph's real-time thread, once a cycle.
  void Process() {
    pw_buffer* b = pw_.pw_stream_dequeue_buffer(stream_);
    if (b == nullptr) {
      return;  // none free this cycle: not a loss
    }
    spa_data& d = b->buffer->datas[0];
    if (d.data == nullptr) {
      pw_.pw_stream_queue_buffer(stream_, b);
      return;
    }
    auto* bytes = static_cast<std::byte*>(d.data);
    if (format_.capture) {
      const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
      source_.Recorded(bytes + offset, size);
    } else {
      const std::uint64_t frames = CycleAsked(*b, d.maxsize / format_.frameBytes);
      cycleFrames_.store(static_cast<std::uint32_t>(frames), std::memory_order_relaxed);
      const std::size_t want = frames * format_.frameBytes;
      const Clock::time_point now = Clock::now();
      const std::size_t got = source_.Take(bytes, want);
      // What the queue lacks is silence: the graph plays every frame it is given. It goes where
      // it joins the silence the last cycle ended in, if it did: a cycle that grows asks more
      // than is queued, and PipeWire runs the next one at once, at the old cycle's time, so the
      // change costs one gap rather than two a few milliseconds apart.
      const std::size_t lack = want - got;
      const std::size_t before = endedSilent_ ? lack : 0;
      if (before > 0 && got > 0) {
        std::memmove(bytes + before, bytes, got);
      }
      std::memset(bytes + (before > 0 ? 0 : got), format_.sample == Sample::kU8 ? 0x80 : 0, lack);
      endedSilent_ = lack > 0 && before == 0;
      // Where this cycle begins reading the queue, and when: after the silence put first. The
      // core holds the lock only to copy it: a cycle that finds it held leaves the last one's,
      // which the core carries on.
      if (whereLock_.try_lock()) {
        where_ = Position{taken_,
                          now + std::chrono::duration_cast<Clock::duration>(
                                    alsa::DurationOf(before / format_.frameBytes, format_.rate)),
                          true};
        known_ = true;
        whereLock_.unlock();
      }
      taken_ += got / format_.frameBytes;
      d.chunk->offset = 0;
      d.chunk->stride = static_cast<std::int32_t>(format_.frameBytes);
      d.chunk->size = static_cast<std::uint32_t>(want);
    }
    pw_.pw_stream_queue_buffer(stream_, b);
  }

  void End() {
    if (loop_ == nullptr) {
      return;
    }
    {
      const Lock lock(pw_, loop_);
      if (stream_ != nullptr) {
        pw_.pw_stream_destroy(stream_);
      }
      if (registry_ != nullptr) {
        spa_hook_remove(&registryHook_);
        pw_.pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
      }
      if (core_ != nullptr) {
        pw_.pw_core_disconnect(core_);
      }
    }
    pw_.pw_thread_loop_stop(loop_);
    if (context_ != nullptr) {
      pw_.pw_context_destroy(context_);
    }
    pw_.pw_thread_loop_destroy(loop_);
  }

  static constexpr pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &PipewireBackend::OnState;
    events.process = &PipewireBackend::OnProcess;
    events.io_changed = &PipewireBackend::OnIoChanged;
    return events;
  }();
  static constexpr pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.info = &PipewireBackend::OnCoreInfo;
    events.done = &PipewireBackend::OnCoreDone;
    events.error = &PipewireBackend::OnCoreError;
    return events;
  }();
  static constexpr pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &PipewireBackend::OnGlobal;
    return events;
  }();
  static constexpr pw_metadata_events kMetadataEvents = [] {
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = &PipewireBackend::OnMetadata;
    return events;
  }();

  const PipewireCalls& pw_;
  const Format format_;
  Source& source_;
  const bool named_;  // ZQ_AUDIO_DRIVER names PipeWire: the scan informs, and decides nothing
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook coreHook_{};
  spa_hook registryHook_{};
  spa_hook streamHook_{};
  Scan scan_;
  Defaults defaults_;
  std::atomic<spa_io_position*> position_{nullptr};
  std::uint64_t carried_ = 0;  // the cycle's thread's own: the clock's fraction of a frame
  std::atomic<bool> streaming_{false};
  std::atomic<bool> lost_{false};
  std::atomic<std::uint32_t> cycleFrames_{0};
  // The cycle's thread's own: frames taken, and whether the last cycle ended in silence. What it
  // publishes for Where, under whereLock_.
  std::uint64_t taken_ = 0;
  bool endedSilent_ = false;
  std::mutex whereLock_;
  Position where_;
  bool known_ = false;
};

}  // namespace

std::unique_ptr<Backend> MakePipewire(const Format& format, Source& source) {
  const PipewireCalls* pw = Pipewire();
  if (pw == nullptr) {
    return nullptr;
  }
  return std::make_unique<PipewireBackend>(*pw, format, source, false);
}

std::unique_ptr<Backend> MakePipewireNamed(const Format& format, Source& source) {
  const PipewireCalls* pw = Pipewire();
  if (pw == nullptr) {
    return nullptr;
  }
  return std::make_unique<PipewireBackend>(*pw, format, source, true);
}

}  // namespace zq::lx
