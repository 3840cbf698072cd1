// What the Linux wave core asks of a sound server's client API (a backend), and what a backend
// may ask of the core.
//
// A backend opens one stream of the exact format on the server's default device, moves frames
// when the server asks for them, and says where the server is:
//  - playback: it takes the bytes to play from the core (Source::Take), in order, as the server
//    asks for them or as the core hands them over (Pump); it reports the frames the server's
//    mixer has read of them by a given time on the monotonic clock; the core carries that on to
//    now at the stream's rate, and never past what was taken (the cap is the core's alone);
//  - capture: it hands what the server recorded to the core (Source::Recorded), in order, once
//    the core has started it;
//  - it reports a stream or a connection lost, and never blocks longer than the deadline it is
//    given: a server that has stopped answering costs the caller time, not a thread.
// A backend calls the core from its own threads (a server's real-time thread among them) and
// from inside Pump, never with a lock of its own held that the core's calls into it take. Take
// and Recorded never wait, wake no thread and obtain no memory (handover.h): a real-time thread
// may call them; Wake takes the core's lock, and is for the backend's other threads.
//
// The three words, in one place:
//  - taken: frames Source::Take returned, counted from the backend's open. Silence a backend
//    plays of its own where nothing is queued is not taken, and no position counts it.
//  - Position::frames: how many of the taken frames the server has read (played, or dropped by
//    a flush) by Position::at. PipeWire: those taken before the cycle that called at `at` (the
//    cycle reads from there on). libpulse: the server's read index, as its timing report had
//    it at the report's time. ALSA: written less what the device still holds, at the last pump
//    (a card), or the steady clock's count from the first frame (the null and file plugins).
//    Position::moving: the server reads on at the stream's rate from there (PipeWire while
//    streaming, libpulse while its timing says playing); false where `frames` is already
//    reckoned to `at` and nothing is to be carried on (ALSA). Position::stalled: the server
//    has stopped asking while it played (PipeWire: no cycle for two cycles and 50 ms;
//    libpulse: the clock a target length past all it was given, and no request or report
//    since); the core then drops what is queued and hands it back at the stream's rate.
//  - CycleFrames(): what the server moves of the stream at a time, now, in the stream's frames:
//    the device's queue must cover it. PipeWire: the frames the graph's last cycle asked for
//    (its quantum at the stream's rate). libpulse: the target length the server keeps for the
//    stream (capture: its fragment). ALSA: a card's period; 0 for a plugin that takes what it
//    is given at once. It may change at any time (a quantum forced, a sink's latency, a move);
//    the core reads it at every look, from its own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "wave/wave_api.h"

namespace zq::lx {

using Clock = std::chrono::steady_clock;

enum class Sample { kU8, kS16, kS24, kS32 };

struct Format {
  bool capture = false;
  Sample sample = Sample::kS16;
  unsigned channels = 0;
  unsigned rate = 0;
  unsigned frameBytes = 0;
};

// The name a server shows for the stream (its mixer's list), the same through every server.
[[nodiscard]] constexpr const char* ServerStreamName(const Format& format) {
  return format.capture ? "zqsound input" : "zqsound output";
}

// The core's side, as a backend sees it.
class Source {
 public:
  // Playback: copies up to `most` bytes (whole frames) of what is queued and not yet taken into
  // `into`; the bytes copied.
  virtual std::size_t Take(std::byte* into, std::size_t most) = 0;
  // Capture: `bytes` recorded, in order.
  virtual void Recorded(const std::byte* from, std::size_t bytes) = 0;
  // Something the core should look at (recorded audio, a loss) is there now.
  virtual void Wake() = 0;

 protected:
  ~Source() = default;
};

// Where the server's mixer was: `frames` read (playback) by `at`; `moving` while it plays on
// (false before the stream runs, or while it waits for data).
struct Position {
  std::uint64_t frames = 0;
  Clock::time_point at{};
  bool moving = false;
  // The server has stopped asking for audio (stopped, starved) while it was playing: what is
  // queued goes nowhere, as while it is away, until it asks again.
  bool stalled = false;
};

class Backend {
 public:
  virtual ~Backend() = default;
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  Backend(Backend&&) = delete;
  Backend& operator=(Backend&&) = delete;

  [[nodiscard]] virtual const char* Name() const = 0;
  // Connects and opens the stream, before `deadline`: the wave services' answer.
  virtual MMRESULT Open(Clock::time_point deadline) = 0;
  // The server's cycle for this stream, in frames, as it is now (above); known once open.
  [[nodiscard]] virtual std::uint32_t CycleFrames() const = 0;
  [[nodiscard]] virtual bool Lost() const = 0;
  // On the core's thread, at each of its wake-ups: moves what the backend moves itself.
  virtual void Pump() = 0;
  // Playback: by when the core's thread must pump again for what waits to reach the device (a
  // backend that moves the frames in Pump while its device had no room for them all); max()
  // where the server's own threads take the frames, or ask and Wake the core.
  [[nodiscard]] virtual Clock::time_point NextPump(Clock::time_point now) const = 0;
  // Playback: false while the position is not known yet.
  virtual bool Where(Position& position) = 0;
  // Drops what the server holds of the stream (a reset); the frames taken so far count as read.
  virtual void Flush() = 0;
  // Capture runs (recorded audio comes to Source::Recorded) or stands.
  virtual void Run(bool on) = 0;
};

// The backends, in the order they are tried: those of the sound servers that answer here, then
// ALSA. `ZQ_AUDIO_DRIVER` names one alone (pipewire, pulse or alsa). PipeWire answers only where
// it carries the desktop's audio; MakePipewireNamed, for a user who named it, wherever its
// daemon answers.
std::unique_ptr<Backend> MakePipewire(const Format& format, Source& source);
std::unique_ptr<Backend> MakePipewireNamed(const Format& format, Source& source);
std::unique_ptr<Backend> MakePulse(const Format& format, Source& source);
std::unique_ptr<Backend> MakeAlsa(const Format& format, Source& source);

}  // namespace zq::lx
