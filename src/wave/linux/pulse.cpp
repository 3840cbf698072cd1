// The backend for a PulseAudio server (PulseAudio itself, or PipeWire's pipewire-pulse) through
// libpulse's asynchronous API, loaded at run time: a threaded main loop, buffer attributes set
// by time, the server's interpolated timing.
//
// Every call into libpulse is made with the main loop's lock held; the loop's own thread runs
// only the state callbacks, which mark the stream lost. The bytes move on the core's thread,
// in Pump: what is queued goes to the server as soon as it is there (the server holds only what
// the caller has queued), and what was recorded comes from it.
#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "wave/linux/alsa_pcm.h"
#include "wave/linux/backend.h"
#include "wave/linux/frame_clock.h"
#include "wave/linux/verbose.h"

namespace zq::lx {
namespace {

// The libpulse calls the backend makes, looked up once in libpulse.so.0.
// clang-format off
#define ZQ_PULSE_CALLS(X) \
  X(pa_threaded_mainloop_new) \
  X(pa_threaded_mainloop_free) \
  X(pa_threaded_mainloop_start) \
  X(pa_threaded_mainloop_stop) \
  X(pa_threaded_mainloop_lock) \
  X(pa_threaded_mainloop_unlock) \
  X(pa_threaded_mainloop_get_api) \
  X(pa_mainloop_api_once) \
  X(pa_context_new) \
  X(pa_context_unref) \
  X(pa_context_connect) \
  X(pa_context_disconnect) \
  X(pa_context_get_state) \
  X(pa_context_set_state_callback) \
  X(pa_stream_new) \
  X(pa_stream_unref) \
  X(pa_stream_connect_playback) \
  X(pa_stream_connect_record) \
  X(pa_stream_disconnect) \
  X(pa_stream_get_state) \
  X(pa_stream_set_state_callback) \
  X(pa_stream_begin_write) \
  X(pa_stream_cancel_write) \
  X(pa_stream_write) \
  X(pa_stream_get_timing_info) \
  X(pa_stream_flush) \
  X(pa_stream_cork) \
  X(pa_stream_peek) \
  X(pa_stream_drop) \
  X(pa_stream_readable_size) \
  X(pa_stream_get_buffer_attr) \
  X(pa_stream_update_timing_info) \
  X(pa_operation_unref) \
  X(pa_operation_get_state) \
  X(pa_context_get_server_info)
// clang-format on

struct PulseCalls {
#define ZQ_DECLARE(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  ZQ_PULSE_CALLS(ZQ_DECLARE)
#undef ZQ_DECLARE
};

// libpulse, or null where it is not installed (or lacks a call): kept loaded for the process.
const PulseCalls* Pulse() {
  static const PulseCalls* const calls = []() -> const PulseCalls* {
    void* lib = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      return nullptr;
    }
    static PulseCalls loaded;
    bool whole = true;
#define ZQ_LOAD(name)                                                   \
  loaded.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
  whole = whole && loaded.name != nullptr;
    ZQ_PULSE_CALLS(ZQ_LOAD)
#undef ZQ_LOAD
    return whole ? &loaded : nullptr;
  }();
  return calls;
}

// The server takes (or hands over) about this much at a time, and mixes this far ahead.
constexpr auto kCycle = std::chrono::milliseconds(10);
constexpr auto kLook = std::chrono::milliseconds(2);  // how often an open looks at the state

pa_sample_format_t SampleOf(Sample sample) {
  switch (sample) {
    case Sample::kU8:
      return PA_SAMPLE_U8;
    case Sample::kS16:
      return PA_SAMPLE_S16LE;
    case Sample::kS24:
      return PA_SAMPLE_S24LE;
    case Sample::kS32:
      return PA_SAMPLE_S32LE;
  }
  return PA_SAMPLE_INVALID;
}

class PulseBackend final : public Backend {
 public:
  PulseBackend(const PulseCalls& pa, const Format& format, Source& source)
      : pa_(pa), format_(format), source_(source) {}
  ~PulseBackend() override { End(); }
  PulseBackend(const PulseBackend&) = delete;
  PulseBackend& operator=(const PulseBackend&) = delete;
  PulseBackend(PulseBackend&&) = delete;
  PulseBackend& operator=(PulseBackend&&) = delete;

  [[nodiscard]] const char* Name() const override { return "PulseAudio"; }

  MMRESULT Open(Clock::time_point deadline) override {
    loop_ = pa_.pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
      return MMSYSERR_NOMEM;
    }
    pa_mainloop_api* api = pa_.pa_threaded_mainloop_get_api(loop_);
    context_ = pa_.pa_context_new(api, "zqsound");
    if (context_ == nullptr) {
      return MMSYSERR_NOMEM;
    }
    pa_.pa_context_set_state_callback(context_, &PulseBackend::OnContext, this);
    if (pa_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return MMSYSERR_NODRIVER;  // no server to connect to
    }
    // The loop's thread runs as the core's does.
    pa_.pa_mainloop_api_once(
        api, [](pa_mainloop_api*, void*) { alsa::AskRealTime(); }, nullptr);
    if (pa_.pa_threaded_mainloop_start(loop_) < 0) {
      return MMSYSERR_NOMEM;
    }
    // Refused: no server here. No answer by the deadline: one that has stopped answering, which
    // no other backend would reach either.
    if (const int state = WaitFor([this] { return ContextState(); }, deadline); state <= 0) {
      return state < 0 ? MMSYSERR_NODRIVER : MMSYSERR_ERROR;
    }
    if (VerboseOn()) {
      SayServer(deadline);
    }
    Lock lock(pa_, loop_);
    const pa_sample_spec sampleFormat{SampleOf(format_.sample), format_.rate,
                                      static_cast<std::uint8_t>(format_.channels)};
    stream_ = pa_.pa_stream_new(context_, ServerStreamName(format_), &sampleFormat, nullptr);
    if (stream_ == nullptr) {
      return WAVERR_BADFORMAT;
    }
    pa_.pa_stream_set_state_callback(stream_, &PulseBackend::OnStream, this);
    const auto cycle = static_cast<std::uint32_t>(Bytes(kCycle));
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // The server asks for more once a cycle is free, and keeps (tlength - 2 minreq) / 2 in the
    // sink (PA_STREAM_ADJUST_LATENCY): 5 ms.
    attr.minreq = cycle;
    attr.tlength = 3 * cycle;
    // The stream starts once what the caller keeps queued is there, and after a lack waits for
    // it again: the server then never plays a stream dry and catches up (a sink that cannot
    // rewind what it already wrote would repeat it).
    attr.prebuf = attr.tlength - attr.minreq;
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY |
        (format_.capture ? PA_STREAM_START_CORKED : 0));
    int connected = 0;
    if (format_.capture) {
      attr.fragsize = cycle;
      connected = pa_.pa_stream_connect_record(stream_, nullptr, &attr, flags);
    } else {
      connected = pa_.pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr);
    }
    if (connected < 0) {
      return MMSYSERR_ERROR;
    }
    lock.Release();
    if (WaitFor([this] { return StreamState(); }, deadline) <= 0) {
      return MMSYSERR_ERROR;
    }
    lock.Again();
    if (const pa_buffer_attr* got = pa_.pa_stream_get_buffer_attr(stream_); got != nullptr) {
      // What the server keeps queued for the stream: its target length.
      cycleFrames_ = (format_.capture ? got->fragsize : got->tlength) / format_.frameBytes;
    }
    if (pa_operation* op = pa_.pa_stream_update_timing_info(stream_, nullptr, nullptr)) {
      pa_.pa_operation_unref(op);
    }
    return MMSYSERR_NOERROR;
  }

  [[nodiscard]] std::uint32_t CycleFrames() const override { return cycleFrames_; }
  [[nodiscard]] bool Lost() const override { return lost_.load(std::memory_order_acquire); }

  void Pump() override {
    const Lock lock(pa_, loop_);
    if (format_.capture) {
      Read();
    } else {
      Write();
      Look();
    }
  }

  bool Where(Position& position) override {
    if (!known_) {
      return false;
    }
    position = where_;
    return true;
  }

  void Flush() override {
    const Lock lock(pa_, loop_);
    if (pa_operation* op = pa_.pa_stream_flush(stream_, nullptr, nullptr)) {
      pa_.pa_operation_unref(op);
    }
    Look();
    skipped_ += taken_ - std::min(taken_, where_.frames);  // dropped: they count as read
    where_.frames = taken_;
  }

  void Run(bool on) override {
    const Lock lock(pa_, loop_);
    if (pa_operation* op = pa_.pa_stream_cork(stream_, on ? 0 : 1, nullptr, nullptr)) {
      pa_.pa_operation_unref(op);
    }
    // What the source recorded before the start is not the host's.
    if (on) {
      if (pa_operation* op = pa_.pa_stream_flush(stream_, nullptr, nullptr)) {
        pa_.pa_operation_unref(op);
      }
    }
  }

 private:
  class Lock {
   public:
    Lock(const PulseCalls& pa, pa_threaded_mainloop* loop) : pa_(pa), loop_(loop) { Again(); }
    ~Lock() { Release(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock(Lock&&) = delete;
    Lock& operator=(Lock&&) = delete;
    void Again() {
      pa_.pa_threaded_mainloop_lock(loop_);
      held_ = true;
    }
    void Release() {
      if (held_) {
        pa_.pa_threaded_mainloop_unlock(loop_);
        held_ = false;
      }
    }

   private:
    const PulseCalls& pa_;
    pa_threaded_mainloop* loop_;
    bool held_ = false;
  };

  [[nodiscard]] std::size_t Bytes(std::chrono::nanoseconds span) const {
    return alsa::FramesIn(span, format_.rate) * format_.frameBytes;
  }

  // 1 ready, 0 not yet, -1 failed.
  int ContextState() {
    const Lock lock(pa_, loop_);
    const pa_context_state_t state = pa_.pa_context_get_state(context_);
    return state == PA_CONTEXT_READY ? 1 : PA_CONTEXT_IS_GOOD(state) ? 0 : -1;
  }
  int StreamState() {
    const Lock lock(pa_, loop_);
    const pa_stream_state_t state = pa_.pa_stream_get_state(stream_);
    return state == PA_STREAM_READY ? 1 : PA_STREAM_IS_GOOD(state) ? 0 : -1;
  }
  // The loop runs on its own thread: the open looks at the state until it is settled. 1 ready,
  // -1 failed, 0 neither by the deadline.
  template <typename State>
  static int WaitFor(State state, Clock::time_point deadline) {
    for (;;) {
      const int now = state();
      if (now != 0 || Clock::now() >= deadline) {
        return now;
      }
      std::this_thread::sleep_for(kLook);
    }
  }

  // For the verbose channel: the server's name and version and its default devices, as it
  // says them (a round trip more, taken only for the channel).
  void SayServer(Clock::time_point deadline) {
    pa_operation* op = nullptr;
    {
      const Lock lock(pa_, loop_);
      op = pa_.pa_context_get_server_info(context_, &PulseBackend::OnServerInfo, this);
    }
    if (op == nullptr) {
      return;
    }
    const int done = WaitFor(
        [this, op] {
          const Lock lock(pa_, loop_);
          return pa_.pa_operation_get_state(op) == PA_OPERATION_RUNNING ? 0 : 1;
        },
        std::min(deadline, Clock::now() + std::chrono::milliseconds(200)));
    {
      const Lock lock(pa_, loop_);
      pa_.pa_operation_unref(op);
    }
    if (done > 0 && server_.said) {
      Verbose("PulseAudio: server %s %s, default sink %s, default source %s", server_.name.data(),
              server_.version.data(), server_.sink.data(), server_.source.data());
    }
  }
  static void OnServerInfo(pa_context* /*context*/, const pa_server_info* info, void* self) {
    auto* b = static_cast<PulseBackend*>(self);
    if (info == nullptr) {
      return;
    }
    auto copy = [](auto& into, const char* from) {
      std::snprintf(into.data(), into.size(), "%s", from != nullptr ? from : "(none)");
    };
    copy(b->server_.name, info->server_name);
    copy(b->server_.version, info->server_version);
    copy(b->server_.sink, info->default_sink_name);
    copy(b->server_.source, info->default_source_name);
    b->server_.said = true;
  }

  static void OnContext(pa_context* context, void* self) {
    auto* b = static_cast<PulseBackend*>(self);
    if (!PA_CONTEXT_IS_GOOD(b->pa_.pa_context_get_state(context))) {
      b->MarkLost();
    }
  }
  static void OnStream(pa_stream* stream, void* self) {
    auto* b = static_cast<PulseBackend*>(self);
    if (!PA_STREAM_IS_GOOD(b->pa_.pa_stream_get_state(stream))) {
      b->MarkLost();
    }
  }
  void MarkLost() {
    if (!lost_.exchange(true, std::memory_order_acq_rel)) {
      source_.Wake();
    }
  }

  // Everything queued goes to the server, written where it will be read from.
  void Write() {
    for (;;) {
      void* data = nullptr;
      auto room = static_cast<std::size_t>(-1);
      if (pa_.pa_stream_begin_write(stream_, &data, &room) < 0 || data == nullptr) {
        return;
      }
      const std::size_t n = source_.Take(static_cast<std::byte*>(data), room);
      if (n == 0) {
        pa_.pa_stream_cancel_write(stream_);
        return;
      }
      if (pa_.pa_stream_write(stream_, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        return;
      }
      taken_ += n / format_.frameBytes;
    }
  }

  // Where the server's mixer is: its read index as of the last timing report, and when that
  // was (on the wall clock the report is stamped by, moved to the monotonic one).
  void Look() {
    const pa_timing_info* timing = pa_.pa_stream_get_timing_info(stream_);
    if (timing == nullptr || timing->read_index_corrupt != 0 || timing->read_index < 0) {
      return;
    }
    timeval wall{};
    gettimeofday(&wall, nullptr);
    const auto age = std::chrono::seconds(wall.tv_sec - timing->timestamp.tv_sec) +
                     std::chrono::microseconds(wall.tv_usec - timing->timestamp.tv_usec);
    const auto read = static_cast<std::uint64_t>(timing->read_index) / format_.frameBytes;
    where_.frames = std::min(taken_, read + skipped_);
    where_.at = Clock::now() - std::chrono::duration_cast<Clock::duration>(age);
    where_.moving = timing->playing != 0;
    known_ = true;
  }

  void Read() {
    while (pa_.pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_.pa_stream_peek(stream_, &data, &n) < 0 || n == 0) {
        return;
      }
      if (data != nullptr) {  // null with a length: a hole, dropped
        source_.Recorded(static_cast<const std::byte*>(data), n);
      }
      pa_.pa_stream_drop(stream_);
    }
  }

  void End() {
    if (loop_ == nullptr) {
      return;
    }
    {
      const Lock lock(pa_, loop_);
      if (stream_ != nullptr) {
        pa_.pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_.pa_stream_disconnect(stream_);
        pa_.pa_stream_unref(stream_);
      }
      if (context_ != nullptr) {
        pa_.pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_.pa_context_disconnect(context_);
        pa_.pa_context_unref(context_);
      }
    }
    pa_.pa_threaded_mainloop_stop(loop_);
    pa_.pa_threaded_mainloop_free(loop_);
  }

  const PulseCalls& pa_;
  const Format format_;
  Source& source_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::atomic<bool> lost_{false};
  // What the server says of itself, for the verbose channel: written on the loop's thread
  // under its lock, read under it.
  struct {
    std::array<char, 64> name{};
    std::array<char, 32> version{};
    std::array<char, 128> sink{};
    std::array<char, 128> source{};
    bool said = false;
  } server_;
  std::uint32_t cycleFrames_ = 0;
  // The core thread's own: frames written, frames dropped by flushes, the position last seen.
  std::uint64_t taken_ = 0;
  std::uint64_t skipped_ = 0;
  Position where_;
  bool known_ = false;
};

}  // namespace

std::unique_ptr<Backend> MakePulse(const Format& format, Source& source) {
  const PulseCalls* pa = Pulse();
  if (pa == nullptr) {
    return nullptr;
  }
  return std::make_unique<PulseBackend>(*pa, format, source);
}

}  // namespace zq::lx
