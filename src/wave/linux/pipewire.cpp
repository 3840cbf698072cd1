// The backend for a PipeWire server through its own stream API (pw_stream), loaded at run time.
//
// The server's graph calls the stream once a cycle, on its real-time thread: playback hands over
// the frames the cycle asks for (the stream supplies every frame: silence where nothing is
// queued), capture takes what the cycle recorded. The position is where the cycle began reading,
// stamped with the time of the call; the core carries it on at the stream's rate, so a header
// goes back as the cycle's frames are played through, not when the graph took them.
#include <dlfcn.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "wave/linux/backend.h"
#include "wave/linux/frame_clock.h"

namespace zq::lx {
namespace {

// The libpipewire calls the backend makes, looked up once in libpipewire-0.3.so.0.
// clang-format off
#define ZQ_PIPEWIRE_CALLS(X) \
  X(pw_init) \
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
};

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
    if (whole) {
      loaded.pw_init(nullptr, nullptr);
    }
    return whole ? &loaded : nullptr;
  }();
  return calls;
}

// The node latency the stream asks of the graph. The graph rounds it down to a power of two
// frames at its own rate: 10 ms at 48 kHz (480 frames) ran it at 256 (5.3 ms a cycle), a
// deadline that a two-core machine with other work missed now and then, in every format (a gap
// heard, pushed or pulled). 12 ms runs it at 512 frames at 44.1 and 48 kHz (10.7 to 11.6 ms).
constexpr unsigned kLatencyMs = 12;
constexpr auto kLook = std::chrono::milliseconds(2);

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
  PipewireBackend(const PipewireCalls& pw, const Format& format, Source& source)
      : pw_(pw), format_(format), source_(source) {}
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
    context_ = pw_.pw_context_new(pw_.pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_ == nullptr || pw_.pw_thread_loop_start(loop_) < 0) {
      return MMSYSERR_NOMEM;
    }
    Lock lock(pw_, loop_);
    core_ = pw_.pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
      return MMSYSERR_NODRIVER;  // no PipeWire daemon here
    }
    pw_core_add_listener(core_, &coreHook_, &kCoreEvents, this);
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

  bool Where(Position& position) override {
    const std::scoped_lock guard(whereLock_);
    if (!known_) {
      return false;
    }
    position = where_;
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
    Lock(const PipewireCalls& pw, pw_thread_loop* loop) : pw_(pw), loop_(loop) {
      pw_.pw_thread_loop_lock(loop_);
    }
    ~Lock() { Release(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock(Lock&&) = delete;
    Lock& operator=(Lock&&) = delete;
    void Release() {
      if (held_) {
        pw_.pw_thread_loop_unlock(loop_);
        held_ = false;
      }
    }

   private:
    const PipewireCalls& pw_;
    pw_thread_loop* loop_;
    bool held_ = true;
  };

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
      std::uint64_t frames = d.maxsize / format_.frameBytes;
      if (b->requested != 0) {
        frames = std::min<std::uint64_t>(frames, b->requested);
      }
      cycleFrames_.store(static_cast<std::uint32_t>(frames), std::memory_order_relaxed);
      const std::size_t want = frames * format_.frameBytes;
      // Where this cycle begins reading, and when. The core holds the lock only to copy it: a
      // cycle that finds it held leaves the last one's, which the core carries on.
      if (whereLock_.try_lock()) {
        where_ = Position{taken_, Clock::now(), true};
        known_ = true;
        whereLock_.unlock();
      }
      const std::size_t got = source_.Take(bytes, want);
      taken_ += got / format_.frameBytes;
      // What the queue lacks is silence: the graph plays every frame it is given.
      std::memset(bytes + got, format_.sample == Sample::kU8 ? 0x80 : 0, want - got);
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
    return events;
  }();
  static constexpr pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = &PipewireBackend::OnCoreError;
    return events;
  }();

  const PipewireCalls& pw_;
  const Format format_;
  Source& source_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook coreHook_{};
  spa_hook streamHook_{};
  std::atomic<bool> streaming_{false};
  std::atomic<bool> lost_{false};
  std::atomic<std::uint32_t> cycleFrames_{0};
  // The cycle's thread's own: frames taken. What it publishes for Where, under whereLock_.
  std::uint64_t taken_ = 0;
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
  return std::make_unique<PipewireBackend>(*pw, format, source);
}

}  // namespace zq::lx
