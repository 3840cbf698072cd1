// The backend for a PulseAudio server (PulseAudio itself, or PipeWire's pipewire-pulse) through
// libpulse's asynchronous API, loaded at run time: a threaded main loop, buffer attributes set
// by time, and the server's own reports of where it is.
//
// Every call into libpulse is made with the main loop's lock held. The loop's own thread runs
// the callbacks: a state that marks the stream lost, new buffer attributes or a new sink that
// change the server's cycle, a new report, and the server's requests for audio, which it
// answers itself from what is queued (Source::Take, which never waits), as the server's own
// clients do: a request costs the loop one wake-up and the core none. Queued audio goes to the
// server as far as it has asked and no further, so that it holds no more than its target length
// and nothing piles up in the client. Where a request found less queued than it asked and the
// server is a request's worth short, the core's next look (Pump) gives it the rest.
//
// A server that stops asking (stopped, starved) while its last report said it was playing:
// once the position carried on by the clock is a target length past what the server was
// given, the position says so (stalled) and the audio goes nowhere, as while a server is away
// (stream.h): the core drops what is queued and hands the headers back at the stream's rate;
// the first request or report from the server ends it, and the server is given what the host
// queued from then on.
//
// Where the server is: its read index in each timing report, stamped on the monotonic clock
// when the report arrives (the report's own stamp is the wall clock, which steps), counted as
// what was taken less what the report says the server still held.
#include <dlfcn.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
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
  X(pa_stream_set_write_callback) \
  X(pa_stream_set_latency_update_callback) \
  X(pa_stream_set_buffer_attr_callback) \
  X(pa_stream_set_moved_callback) \
  X(pa_stream_writable_size) \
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
  X(pa_channel_map_init_extend) \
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

// The server asks for audio (or hands it over) once this much is free (or recorded).
constexpr auto kRequest = std::chrono::milliseconds(10);
// What the server's cycle is asked to be: on pipewire-pulse, the sink's latency for a playback
// stream (PA_STREAM_ADJUST_LATENCY), which it makes the stream's node latency, and so the whole
// graph's quantum where no client asks less (asked 5 ms, the graph ran at 256 frames and every
// client with it). PulseAudio itself mixes by its own timer and keeps three requests (30 ms):
// asked the 44 ms of pipewire-pulse's, the device needed 14 blocks queued at 48 kHz stereo rather
// than 13, and a host of 20 ms packets 10 ms ahead underran a block 100 ms into its stream in
// 6 runs of 24. A capture stream's fragments are this long on both.
constexpr auto kServerCycle = std::chrono::milliseconds(12);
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
      : pa_(pa),
        format_(format),
        source_(source),
        serverFrameBytes_(format.sample == Sample::kU8 ? 2 * format.channels : format.frameBytes) {}
  ~PulseBackend() override { End(); }
  PulseBackend(const PulseBackend&) = delete;
  PulseBackend& operator=(const PulseBackend&) = delete;
  PulseBackend(PulseBackend&&) = delete;
  PulseBackend& operator=(PulseBackend&&) = delete;

  [[nodiscard]] const char* Name() const override { return "PulseAudio"; }

  MMRESULT Open(Clock::time_point deadline) override {
    // libpulse's sample format record holds the channel count in a byte, and takes up to
    // PA_CHANNELS_MAX: a count beyond it is refused, never cut to what a byte keeps.
    if (format_.channels == 0 || format_.channels > PA_CHANNELS_MAX) {
      return WAVERR_BADFORMAT;
    }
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
    AskServer(deadline);
    Lock lock(pa_, loop_);
    // 8-bit audio goes to the server as 16-bit: pipewire-pulse fills what a stream lacks with
    // zero bytes, which in unsigned 8-bit is a full-scale step, not silence.
    const pa_sample_spec sampleFormat{SampleOf(Widened() ? Sample::kS16 : format_.sample),
                                      format_.rate, static_cast<std::uint8_t>(format_.channels)};
    // Past the positions libpulse names for a count (up to 8), the rest are auxiliary.
    pa_channel_map channels{};
    if (pa_.pa_channel_map_init_extend(&channels, format_.channels, PA_CHANNEL_MAP_DEFAULT) ==
        nullptr) {
      return WAVERR_BADFORMAT;
    }
    stream_ = pa_.pa_stream_new(context_, ServerStreamName(format_), &sampleFormat, &channels);
    if (stream_ == nullptr) {
      return WAVERR_BADFORMAT;
    }
    pa_.pa_stream_set_state_callback(stream_, &PulseBackend::OnStream, this);
    pa_.pa_stream_set_buffer_attr_callback(stream_, &PulseBackend::OnAttributes, this);
    pa_.pa_stream_set_moved_callback(stream_, &PulseBackend::OnMoved, this);
    if (!format_.capture) {
      pa_.pa_stream_set_write_callback(stream_, &PulseBackend::OnRequest, this);
      pa_.pa_stream_set_latency_update_callback(stream_, &PulseBackend::OnReport, this);
    }
    const auto request = static_cast<std::uint32_t>(Bytes(kRequest));
    requestBytes_ = request;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // The server asks for more once a request's worth is free, and keeps (tlength - 2 minreq)
    // / 2 in the sink (PA_STREAM_ADJUST_LATENCY): its cycle.
    attr.minreq = request;
    attr.tlength = onPipewire_ ? 2 * request + 2 * static_cast<std::uint32_t>(Bytes(kServerCycle))
                               : 3 * request;
    // The stream starts once what the caller keeps queued is there, and after a lack waits for
    // it again: the server then never plays a stream dry and catches up (a sink that cannot
    // rewind what it already wrote would repeat it).
    attr.prebuf = attr.tlength - attr.minreq;
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY |
        (format_.capture ? PA_STREAM_START_CORKED : 0));
    int connected = 0;
    if (format_.capture) {
      // Handed over a server's cycle at a time; pipewire-pulse makes it the node's latency.
      attr.fragsize = static_cast<std::uint32_t>(Bytes(kServerCycle));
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
    TakeAttributes();
    if (pa_operation* op = pa_.pa_stream_update_timing_info(stream_, nullptr, nullptr)) {
      pa_.pa_operation_unref(op);
    }
    return MMSYSERR_NOERROR;
  }

  [[nodiscard]] std::uint32_t CycleFrames() const override {
    return cycleFrames_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] bool Lost() const override { return lost_.load(std::memory_order_acquire); }

  void Pump() override {
    const Lock lock(pa_, loop_);
    if (format_.capture) {
      Read();
      return;
    }
    if (answered_) {
      answered_ = false;
      stopped_ = false;  // the server asks or reports again
    }
    // Where the server was left short by a request's worth or more, the host's audio goes now;
    // less waits for the server's next request, within a request's time, which takes it all.
    // (Written at every look, each write woke the loop to send it: with the device's queue
    // under the server's target, 194 wake-ups a second of the loop at 48 kHz stereo, not 122.)
    if (pa_.pa_stream_writable_size(stream_) >= requestBytes_) {
      Write();
    }
    if (reported_) {
      where_ = report_;
      reported_ = false;
      known_ = true;
    }
    const Clock::time_point now = Clock::now();
    // Looked at whenever the core does: while a header is out it looks at least when the
    // oldest is due, and with none out a stopped server holds up nothing.
    if (stopped_ || ServerStopped(now)) {
      stopped_ = true;
    }
  }

  // The server's requests are answered on the loop's thread, which wakes the core only where it
  // took the server to have stopped.
  [[nodiscard]] Clock::time_point NextPump(Clock::time_point /*now*/) const override {
    return Clock::time_point::max();
  }

  bool Where(Position& position) override {
    if (!known_) {
      return false;
    }
    position = where_;
    position.stalled = stopped_;
    return true;
  }

  void Flush() override {
    const Lock lock(pa_, loop_);
    if (pa_operation* op = pa_.pa_stream_flush(stream_, nullptr, nullptr)) {
      pa_.pa_operation_unref(op);
    }
    if (format_.capture) {
      return;
    }
    // Everything taken counts as read now: what the server held is dropped. It waits for its
    // prebuffer again. A report from before the flush that arrives after it cannot take the
    // position back.
    flushedAt_ = taken_;
    report_ = Position{taken_, Clock::now(), false};
    reported_ = false;
    where_ = report_;
    known_ = true;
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

  // The server's bytes of `span`.
  [[nodiscard]] std::size_t Bytes(std::chrono::nanoseconds span) const {
    return alsa::FramesIn(span, format_.rate) * serverFrameBytes_;
  }
  [[nodiscard]] bool Widened() const { return format_.sample == Sample::kU8; }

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
  void AskServer(Clock::time_point deadline) {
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
    // pipewire-pulse names itself "PulseAudio (on PipeWire x.y.z)".
    onPipewire_ =
        done > 0 && server_.said && std::strstr(server_.name.data(), "PipeWire") != nullptr;
    if (done > 0 && server_.said && VerboseOn()) {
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

  // ---- The loop's thread, with the loop's lock held ----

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
  // The server asks for audio: given what is queued, here. The core is woken only where it
  // took the server to have stopped.
  static void OnRequest(pa_stream* /*stream*/, std::size_t /*bytes*/, void* self) {
    auto* b = static_cast<PulseBackend*>(self);
    b->answered_ = true;
    b->Write();
    if (b->stopped_) {
      b->source_.Wake();
    }
  }
  // The server's target length changed, or the stream went to another sink (whose latency and
  // attributes are its own).
  static void OnAttributes(pa_stream* /*stream*/, void* self) {
    static_cast<PulseBackend*>(self)->TakeAttributes();
  }
  static void OnMoved(pa_stream* stream, void* self) {
    auto* b = static_cast<PulseBackend*>(self);
    b->TakeAttributes();
    if (pa_operation* op = b->pa_.pa_stream_update_timing_info(stream, nullptr, nullptr)) {
      b->pa_.pa_operation_unref(op);
    }
  }
  // A timing report: the server's read index, and what it held of the stream, as of now.
  static void OnReport(pa_stream* stream, void* self) {
    auto* b = static_cast<PulseBackend*>(self);
    const pa_timing_info* timing = b->pa_.pa_stream_get_timing_info(stream);
    if (timing == nullptr) {
      return;
    }
    b->TakeReport(*timing, Clock::now());
  }

  void TakeAttributes() {
    if (const pa_buffer_attr* got = pa_.pa_stream_get_buffer_attr(stream_); got != nullptr) {
      // What the server keeps queued for the stream: its target length, or the fragment it
      // hands over.
      targetFrames_ = (format_.capture ? got->fragsize : got->tlength) / serverFrameBytes_;
      // What it takes of that at once. PulseAudio mixes by its own timer from what the stream
      // holds, and asks a request's worth each time that much of its target is free: the
      // target less a request is what it draws on between two writes (at 48 kHz stereo 15 ms
      // of a 25 ms target, which took the device's queue from 12 blocks to 9, and from 3 to 2
      // at 16 kHz). pipewire-pulse takes a graph cycle at once and, once a cycle lacked, waits
      // for its prebuffer (the target less a request) before it plays again: held to the target
      // less a request, the device's queue came to no more than that prebuffer at a quantum's
      // raise, the stream stood waiting for audio the device had all written, and 821 ms went
      // silent; it keeps the whole target.
      lengthFrames_ =
          format_.capture || onPipewire_
              ? targetFrames_
              : (got->tlength - std::min(got->tlength, got->minreq)) / serverFrameBytes_;
      ChangeCycle();
    }
  }

  // What the server holds of the stream at the report's time is the write index (the server's,
  // with what was written since the report was asked for) less its read index; the position is
  // what was taken less that. A flush moves the server's write index back to its read index,
  // which this keeps right. A report libpulse knows is spoiled (an index changed while it was
  // on its way) is left.
  void TakeReport(const pa_timing_info& timing, Clock::time_point at) {
    // A stream that has not played yet is reported the sink's latency of before (230 ms on
    // a pipe sink that keeps a few milliseconds once it plays).
    if (timing.playing != 0) {
      const std::uint64_t sinkFrames =
          static_cast<std::uint64_t>(timing.sink_usec) * format_.rate / 1'000'000;
      sinkFrames_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(sinkFrames, UINT32_MAX));
      ChangeCycle();
    }
    if (timing.read_index_corrupt != 0 || timing.write_index_corrupt != 0) {
      return;
    }
    const std::int64_t held = std::max<std::int64_t>(0, timing.write_index - timing.read_index);
    const std::uint64_t heldFrames = static_cast<std::uint64_t>(held) / serverFrameBytes_;
    const std::uint64_t read = taken_ - std::min(taken_, heldFrames);
    report_ = Position{std::max(read, flushedAt_), at, timing.playing != 0};
    reported_ = true;
    answered_ = true;
    if (stopped_) {
      source_.Wake();
    }
  }

  // The server's cycle for the stream: what it keeps queued (its target length), or the sink's
  // latency where that is more (pipewire-pulse's graph at a larger quantum than the stream
  // asked for takes a quantum at a time).
  void ChangeCycle() {
    cycleFrames_.store(std::max(lengthFrames_, format_.capture ? 0 : sinkFrames_),
                       std::memory_order_relaxed);
  }

  // ---- With the loop's lock held: on its thread at a request, or the core's in Pump ----

  // What is queued goes to the server as far as it has asked, written where it will be read.
  void Write() {
    for (;;) {
      std::size_t room = pa_.pa_stream_writable_size(stream_);
      if (room == static_cast<std::size_t>(-1)) {
        return;  // the stream is not ready (going away)
      }
      room -= room % serverFrameBytes_;
      if (room == 0) {
        return;
      }
      void* data = nullptr;
      if (pa_.pa_stream_begin_write(stream_, &data, &room) < 0 || data == nullptr) {
        return;
      }
      const std::size_t n = Widened() ? TakeWidened(static_cast<std::byte*>(data), room)
                                      : source_.Take(static_cast<std::byte*>(data), room);
      if (n == 0) {
        pa_.pa_stream_cancel_write(stream_);
        return;
      }
      if (pa_.pa_stream_write(stream_, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        return;
      }
      taken_ += n / serverFrameBytes_;
      if (n < room) {
        return;  // nothing more queued
      }
    }
  }

  // 8-bit audio taken into the server's room as 16-bit; the server's bytes written.
  std::size_t TakeWidened(std::byte* into, std::size_t room) {
    std::array<std::byte, 1024> narrow{};
    const std::size_t chunk = narrow.size() / format_.frameBytes * format_.frameBytes;
    std::size_t written = 0;
    while (written < room) {
      const std::size_t want = std::min(chunk, (room - written) / 2);
      const std::size_t n = source_.Take(narrow.data(), want);
      for (std::size_t i = 0; i < n; ++i) {
        const auto wide = static_cast<std::int16_t>((std::to_integer<int>(narrow[i]) - 128) * 256);
        std::memcpy(into + written + 2 * i, &wide, sizeof wide);
      }
      written += 2 * n;
      if (n < want) {
        break;  // nothing more queued
      }
    }
    return written;
  }

  // Whether a server that was playing at its last report has stopped asking: the clock says
  // it has read a target length past all it was given.
  [[nodiscard]] bool ServerStopped(Clock::time_point now) const {
    if (!known_ || !where_.moving || now <= where_.at) {
      return false;
    }
    const std::uint64_t byClock = where_.frames + alsa::FramesIn(now - where_.at, format_.rate);
    return byClock > taken_ + std::max(targetFrames_, sinkFrames_);
  }

  void Read() {
    while (pa_.pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_.pa_stream_peek(stream_, &data, &n) < 0 || n == 0) {
        return;
      }
      if (data != nullptr && Widened()) {
        GiveNarrowed(static_cast<const std::byte*>(data), n);
      } else if (data != nullptr) {  // null with a length: a hole, dropped
        source_.Recorded(static_cast<const std::byte*>(data), n);
      }
      pa_.pa_stream_drop(stream_);
    }
  }

  // 16-bit audio from the server, to the core as the 8-bit it asked for.
  void GiveNarrowed(const std::byte* from, std::size_t bytes) {
    std::array<std::byte, 1024> narrow{};
    for (std::size_t at = 0; at + 1 < bytes;) {
      const std::size_t n = std::min(narrow.size(), (bytes - at) / 2);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t wide = 0;
        std::memcpy(&wide, from + at + 2 * i, sizeof wide);
        narrow[i] = static_cast<std::byte>((wide >> 8) + 128);
      }
      source_.Recorded(narrow.data(), n);
      at += 2 * n;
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
        pa_.pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_.pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
        pa_.pa_stream_set_buffer_attr_callback(stream_, nullptr, nullptr);
        pa_.pa_stream_set_moved_callback(stream_, nullptr, nullptr);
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
  const unsigned serverFrameBytes_;  // the server's frame: 16-bit where the stream is 8-bit
  bool onPipewire_ = false;          // the server is pipewire-pulse
  std::size_t requestBytes_ = 0;     // what the server asks for at a time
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
  // Read by the core at any time.
  std::atomic<std::uint32_t> cycleFrames_{0};
  // Under the loop's lock: the server's figures, frames written, the position taken when the
  // last flush dropped what the server held, the last report and whether the core has seen it.
  std::uint32_t targetFrames_ = 0;  // the server's target length (or fragment)
  std::uint32_t lengthFrames_ = 0;  // what it takes of it at once
  std::uint32_t sinkFrames_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t flushedAt_ = 0;
  Position report_;
  bool reported_ = false;
  bool answered_ = false;  // a request or a report since the core last looked
  // The server has stopped asking (written by the core in Pump; the loop wakes it once the
  // server asks or reports again).
  bool stopped_ = false;
  // The core thread's own: the position last seen.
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
