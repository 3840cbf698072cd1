// The layer's clock arithmetic, far into a stream's life: no product may overflow before the
// frame count itself could.
#include "wave/linux/frame_clock.h"

#include <gtest/gtest.h>

namespace zq::alsa {
namespace {

using namespace std::chrono_literals;

// Frames past which frames x 10^9 no longer fits in 64 bits: 4.4 days at 48 kHz.
constexpr std::uint64_t kOverflowFrames = ~std::uint64_t{0} / 1'000'000'000ULL;

struct Case {
  std::uint64_t frames;
  std::uint32_t rate;
  std::chrono::nanoseconds duration;
};

class DurationTest : public ::testing::TestWithParam<Case> {};

TEST_P(DurationTest, FramesAndTimeConvertBothWaysWithoutOverflow) {
  const Case& c = GetParam();
  EXPECT_EQ(DurationOf(c.frames, c.rate), c.duration);
  EXPECT_EQ(FramesIn(c.duration, c.rate), c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, DurationTest,
    ::testing::Values(Case{0, 8000, 0ns}, Case{320, 8000, 40ms}, Case{48000, 48000, 1s},
                      Case{160, 48000, 3333334ns},
                      Case{(kOverflowFrames + 1) / 8000 * 8000 + 8000, 8000,
                           std::chrono::seconds((kOverflowFrames + 1) / 8000 + 1)},
                      Case{(kOverflowFrames + 1000) / 48000 * 48000, 48000,
                           std::chrono::seconds((kOverflowFrames + 1000) / 48000)}));

TEST(DurationTest, PastTheOverflowPointTimeKeepsGrowingOneSecondPerRateFrames) {
  for (const std::uint32_t rate : {8000U, 44100U, 48000U, 192000U}) {
    const std::uint64_t frames = kOverflowFrames - 5;
    for (std::uint64_t step = 0; step < 20; ++step) {
      const auto later = DurationOf(frames + step * rate + rate, rate);
      const auto earlier = DurationOf(frames + step * rate, rate);
      EXPECT_EQ(later - earlier, 1s) << rate << " Hz, step " << step;
    }
  }
}

// A clock that has run without a break for longer than 2^64 / 10^9 frames still puts the next
// block a block's time ahead, not in the past.
TEST(FrameClockTest, AClockRunningPastTheOverflowPointStillPacesBlocks) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  FrameClock clock(8000);
  clock.Hand(kOverflowFrames + 1000, t0);  // handed at once: the clock runs from t0
  const auto late = clock.When(kOverflowFrames);
  EXPECT_EQ(late - t0, DurationOf(kOverflowFrames, 8000));
  EXPECT_GT(late - t0, std::chrono::hours(24 * 26)) << "26.7 days at 8 kHz";
  EXPECT_EQ(clock.Played(late), kOverflowFrames);
  EXPECT_EQ(clock.When(kOverflowFrames + 320) - late, 40ms);
}

TEST(FrameClockTest, StopsWhenAllHandedOverIsPlayedAndStartsAgainWithTheNext) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  FrameClock clock(8000);
  clock.StartAt(kOverflowFrames, t0);  // a long life behind it
  clock.Hand(320, t0);
  EXPECT_EQ(clock.Played(t0 + 20ms), kOverflowFrames + 160);
  EXPECT_EQ(clock.Played(t0 + 1s), kOverflowFrames + 320) << "never past what it was handed";
  clock.Hand(320, t0 + 1s);  // after running dry: from now
  EXPECT_EQ(clock.When(kOverflowFrames + 640), t0 + 1s + 40ms);
}

}  // namespace
}  // namespace zq::alsa
