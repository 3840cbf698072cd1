// Time and frames at a sample rate, in 64-bit arithmetic that cannot overflow in the life of a
// stream: whole seconds and the frames or nanoseconds within a second are converted apart, so
// no product exceeds rate x 10^9 (about 2^48 at 192 kHz) plus the seconds' own count.
#pragma once

#include <chrono>
#include <cstdint>

namespace zq::alsa {

// The time `frames` take to play at `rate` frames per second, rounded up to the nanosecond: a
// wake-up at that time finds them played.
[[nodiscard]] constexpr std::chrono::nanoseconds DurationOf(std::uint64_t frames,
                                                            std::uint32_t rate) noexcept {
  const std::uint64_t seconds = frames / rate;
  const std::uint64_t rest = frames % rate;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(
      seconds * 1'000'000'000ULL + (rest * 1'000'000'000ULL + rate - 1) / rate));
}

// The frames that `elapsed` holds at `rate` (rounded down).
[[nodiscard]] constexpr std::uint64_t FramesIn(std::chrono::nanoseconds elapsed,
                                               std::uint32_t rate) noexcept {
  if (elapsed.count() <= 0) {
    return 0;
  }
  const auto ns = static_cast<std::uint64_t>(elapsed.count());
  return ns / 1'000'000'000ULL * rate + ns % 1'000'000'000ULL * rate / 1'000'000'000ULL;
}

// A device's play position kept by the steady clock, for devices that do not keep time
// themselves (ALSA's null and file plugins): it runs from the first frame handed to it, and stops
// (waiting for the next) once everything handed over has been played.
class FrameClock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FrameClock(std::uint32_t rate) noexcept : rate_(rate) {}

  // Frames handed to the device up to now (the end of what it will play).
  [[nodiscard]] std::uint64_t Handed() const noexcept { return handed_; }

  // `frames` more frames are handed over at `now`; the clock starts if it had stopped.
  void Hand(std::uint64_t frames, Clock::time_point now) noexcept {
    if (Played(now) >= handed_) {
      start_ = now;
      base_ = handed_;
    }
    handed_ += frames;
  }

  // Frames played by `now`: never more than were handed over.
  [[nodiscard]] std::uint64_t Played(Clock::time_point now) const noexcept {
    const std::uint64_t played = base_ + FramesIn(now - start_, rate_);
    return played < handed_ ? played : handed_;
  }

  // When frame `position` (no later than Handed()) will have been played.
  [[nodiscard]] Clock::time_point When(std::uint64_t position) const noexcept {
    return start_ + std::chrono::duration_cast<Clock::duration>(
                        DurationOf(position > base_ ? position - base_ : 0, rate_));
  }

  // Forgets what was handed over (a reset), keeping the count: the clock is stopped.
  void Stop(Clock::time_point now) noexcept {
    start_ = now;
    base_ = handed_;
  }

  // Test seam: the count of frames handed over so far, as after a long life.
  void StartAt(std::uint64_t frames, Clock::time_point now) noexcept {
    handed_ = frames;
    Stop(now);
  }

 private:
  std::uint32_t rate_;
  std::uint64_t handed_ = 0;
  std::uint64_t base_ = 0;  // frames played when start_ was taken
  Clock::time_point start_{};
};

}  // namespace zq::alsa
