// Whatever a host passes, the exports answer with a result code: no crash, no read past the
// host's buffer (the address sanitizer watches), no write outside the library's storage.
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "playback/playback_stream.h"
#include "support.h"

namespace zq::test {
namespace {

std::int32_t ZQ_STDCALL Fill(void* data, std::uint32_t count) {
  std::memset(data, 0x21, count);
  return 0;
}

struct CountCase {
  std::size_t buffer;  // bytes the host really has; a count above the capacity is never read
  std::uint32_t count;
  bool kept;  // into an empty ring in push mode
};

// {buffer, count, kept}; an odd count is not a whole 16-bit frame.
const CountCase kCounts[] = {
    {1, 0, false},          {1, 1, true},      {3, 3, true},      {641, 641, true},
    {17920, 17920, true},   {1, 17921, false}, {1, 65536, false}, {1, 0x80000000U, false},
    {1, 0xFFFFFFFFU, false}};

enum class State : std::uint8_t { Closed, Push, Pull };

class HostileSetDataTest : public DeviceTest, public ::testing::WithParamInterface<State> {};

TEST_P(HostileSetDataTest, EveryCountGivesACodeAndOnlyWhatFitsIsKept) {
  const State state = GetParam();
  if (state != State::Closed) {
    ASSERT_EQ(ZQ_SoundOutOpen(state == State::Pull ? &Fill : nullptr, 1, 16, 8000, 0), 0);
  }
  const std::int32_t open = state == State::Closed ? 1 : 0;
  PlaybackRing& ring = playback::RingForTest();
  for (const CountCase& c : kCounts) {
    SCOPED_TRACE(c.count);
    // Exactly the bytes the host owns, so that a read past them is caught.
    const auto buffer = std::make_unique<std::uint8_t[]>(c.buffer);
    std::memset(buffer.get(), 0x5C, c.buffer);
    const std::uint64_t before = state == State::Closed ? 0 : ring.WritePos();
    EXPECT_EQ(ZQ_SoundOutSetData(buffer.get(), c.count), open);
    EXPECT_EQ(ZQ_SoundOutSetData(nullptr, c.count), 1);
    if (state == State::Push) {
      EXPECT_EQ(ring.WritePos() - before, c.kept ? c.count : 0U);
      ring.SeekForTest(ring.WritePos());  // empty again for the next case
    }
  }
  EXPECT_EQ(ZQ_SoundOutClearBuf(), open);
  EXPECT_EQ(ZQ_SoundOutClose(), 0);
  EXPECT_EQ(scripted::Heap().liveBlocks, 0U);
}

INSTANTIATE_TEST_SUITE_P(States, HostileSetDataTest,
                         ::testing::Values(State::Closed, State::Push, State::Pull));

// A host thread pushing odd-sized chunks (and now and then a null one) without pause, while
// another opens and closes playback in both modes and the device completes blocks on a third:
// every answer is 0 or 1, and nothing is touched after a close has released it.
TEST_F(DeviceTest, StoresFromASecondThreadDuringOpenAndCloseCyclesAnswerWithCodes) {
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::thread host([&] {
    const std::vector<std::uint8_t> chunk = Numbered(0, 4096);
    for (std::uint32_t i = 0; !stop && i < 1'000'000; ++i) {
      const std::uint32_t count = (i * 7919) % 4096;
      const std::int32_t r = ZQ_SoundOutSetData(i % 97 == 0 ? nullptr : chunk.data(), count);
      odd += (r != 0 && r != 1) ? 1 : 0;
    }
  });
  std::thread device([&] {
    while (!stop) {
      scripted::CompleteOut();
    }
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(ZQ_SoundOutOpen(i % 3 == 0 ? &Fill : nullptr, 1, 16, 8000, 0), 0);
    std::this_thread::yield();
    EXPECT_EQ(ZQ_SoundOutClose(), 0);
  }
  stop = true;
  host.join();
  device.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(scripted::Heap().liveBlocks, 0U);
}

}  // namespace
}  // namespace zq::test
