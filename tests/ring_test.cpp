// The playback ring on its own: store, drop, priming, underrun, trim, wrap and pull rules.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "playback/playback_ring.h"
#include "support.h"

namespace zq::test {
namespace {

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override { ring.Reset(storage.data(), silence.data(), nullptr, std::byte{0}); }

  // Stores `count` bytes of the numbered stream, continuing from what was stored before.
  void Push(std::uint32_t count) {
    const std::vector<std::uint8_t> bytes = Numbered(pushed, count);
    const std::uint64_t before = ring.WritePos();
    ring.Store(bytes.data(), count);
    if (ring.WritePos() != before) {
      pushed += count;
    }
  }

  // One block request as the completion handler makes it.
  PlaybackRing::Block Play() {
    const PlaybackRing::Block block = ring.SelectBlock();
    if (block.fromRing) {
      ring.Advance();
    }
    return block;
  }

  static std::vector<std::uint8_t> Of(const PlaybackRing::Block& block) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(block.bytes);
    return {p, p + kBlockBytes};
  }

  std::vector<std::byte> storage =
      std::vector<std::byte>(PlaybackRing::kStorageBytes, std::byte{0x5A});
  std::vector<std::byte> silence = std::vector<std::byte>(kBlockBytes, std::byte{0x5A});
  PlaybackRing ring;
  std::uint64_t pushed = 0;  // numbered bytes accepted so far
};

TEST_F(RingTest, ResetZeroesRingAndSilenceAndStartsPriming) {
  EXPECT_EQ(ring.WritePos(), 0U);
  EXPECT_EQ(ring.ReadPos(), 0U);
  EXPECT_TRUE(ring.Priming());
  EXPECT_EQ(Of({silence.data(), false}), Bytes(kBlockBytes, 0));
  for (std::uint32_t i = 0; i < PlaybackRing::kRingBytes; ++i) {
    ASSERT_EQ(storage[i], std::byte{0}) << i;
  }
  EXPECT_EQ(storage[PlaybackRing::kRingBytes], std::byte{0x5A})
      << "the spare area is left as it was";
}

struct PrimingCase {
  bool priming;
  std::uint32_t fill;
  bool playsRing;
  bool primingAfter;
};

class RingPrimingTest : public RingTest, public ::testing::WithParamInterface<PrimingCase> {};

TEST_P(RingPrimingTest, BlockRequestFollowsPrimingAndUnderrunRules) {
  const PrimingCase& c = GetParam();
  if (c.priming) {
    Push(c.fill);
  } else {
    // Two ring blocks played leave `fill` buffered with priming off.
    Push(2 * kBlockBytes + c.fill);
    ASSERT_TRUE(Play().fromRing);
    ASSERT_TRUE(Play().fromRing);
    ASSERT_FALSE(ring.Priming());
  }
  ASSERT_EQ(ring.Fill(), c.fill);
  const std::uint64_t readBefore = ring.ReadPos();
  const PlaybackRing::Block block = Play();
  EXPECT_EQ(block.fromRing, c.playsRing);
  EXPECT_EQ(ring.Priming(), c.primingAfter);
  if (c.playsRing) {
    EXPECT_EQ(Of(block), Numbered(readBefore, kBlockBytes));
    EXPECT_EQ(ring.ReadPos(), readBefore + kBlockBytes);
  } else {
    EXPECT_EQ(block.bytes, silence.data());
    EXPECT_EQ(ring.ReadPos(), readBefore) << "silence moves nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RingPrimingTest,
    ::testing::Values(PrimingCase{true, 0, false, true}, PrimingCase{true, 640, false, true},
                      PrimingCase{true, 1279, false, true}, PrimingCase{true, 1280, true, false},
                      PrimingCase{false, 0, false, true}, PrimingCase{false, 639, false, true},
                      PrimingCase{false, 640, true, false}, PrimingCase{false, 5000, true, false}));

TEST_F(RingTest, FirstBlockPlaysOnlyOnceTwoBlocksAreBuffered) {
  Push(640);
  EXPECT_FALSE(Play().fromRing);
  Push(640);
  const PlaybackRing::Block first = Play();
  ASSERT_TRUE(first.fromRing);
  EXPECT_EQ(Of(first), Numbered(0, 640));
  EXPECT_EQ(Of(Play()), Numbered(640, 640)) << "once playing, one block is enough";
  EXPECT_FALSE(Play().fromRing) << "ran dry";
  Push(640);
  EXPECT_FALSE(Play().fromRing) << "after an underrun, two blocks again";
}

struct CapacityCase {
  std::uint32_t before;  // bytes buffered first
  std::uint32_t count;
  bool kept;
};

class RingCapacityTest : public RingTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(RingCapacityTest, ChunkIsKeptWholeOrDroppedWhole) {
  const CapacityCase& c = GetParam();
  Push(c.before);
  const std::vector<std::byte> ringBefore(storage.begin(),
                                          storage.begin() + PlaybackRing::kRingBytes);
  std::vector<std::uint8_t> chunk(c.count == 0xFFFFFFFFU ? 1 : c.count, 0xEE);
  ring.Store(chunk.data(), c.count);
  if (c.kept) {
    EXPECT_EQ(ring.WritePos(), std::uint64_t{c.before} + c.count);
  } else {
    EXPECT_EQ(ring.WritePos(), c.before);
    EXPECT_TRUE(std::equal(ringBefore.begin(), ringBefore.end(), storage.begin()))
        << "a dropped chunk leaves no byte behind";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, RingCapacityTest,
    ::testing::Values(CapacityCase{0, 17920, true}, CapacityCase{0, 17921, false},
                      CapacityCase{17919, 1, true}, CapacityCase{17920, 1, false},
                      CapacityCase{10000, 7920, true}, CapacityCase{10000, 7921, false},
                      CapacityCase{0, 0, true}, CapacityCase{100, 0xFFFFFFFFU, false}));

struct TrimCase {
  std::uint32_t fill;
  std::uint64_t playedFrom;     // where in the stream the next block starts
  std::uint32_t lateStart = 0;  // what a device's late start left waiting
};

class RingTrimTest : public RingTest, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(RingTrimTest, BacklogOverFifteenBlocksLosesTenAtOnce) {
  const TrimCase& c = GetParam();
  ring.AllowLateStart(c.lateStart);
  Push(c.fill);
  const PlaybackRing::Block block = Play();
  ASSERT_TRUE(block.fromRing);
  EXPECT_EQ(Of(block), Numbered(c.playedFrom, kBlockBytes));
  EXPECT_EQ(ring.ReadPos(), c.playedFrom + kBlockBytes);
}

INSTANTIATE_TEST_SUITE_P(Edges, RingTrimTest,
                         ::testing::Values(TrimCase{9600, 0}, TrimCase{9601, 6400},
                                           TrimCase{17920, 6400}, TrimCase{12800, 0, 3200},
                                           TrimCase{12801, 6400, 3200}, TrimCase{17920, 0, 8320},
                                           TrimCase{17920, 0, 0xFFFFFFFFU}));

// What a late start left waiting stays on top of the trim's bound for the stream's life, and
// the next open starts from the bound alone.
TEST_F(RingTest, ALateStartIsKeptUntilTheNextReset) {
  ring.AllowLateStart(3200);
  Push(12800);
  for (std::uint64_t i = 0; i < 10; ++i) {
    ASSERT_EQ(Of(Play()), Numbered(kBlockBytes * i, kBlockBytes));
    Push(640);  // the host keeps its backlog of 20 blocks
  }
  ASSERT_EQ(ring.Fill(), 12800U);
  EXPECT_EQ(Of(Play()), Numbered(6400, kBlockBytes)) << "nothing cut up to 20 blocks";
  ring.Reset(storage.data(), silence.data(), nullptr, std::byte{0});
  pushed = 0;
  Push(9601);
  EXPECT_EQ(Of(Play()), Numbered(6400, kBlockBytes)) << "a new stream is cut above 15 blocks";
}

TEST_F(RingTest, BlockCrossingTheRingEndIsMadeContiguous) {
  ring.SeekForTest(18900);  // a read place that is not on a block boundary
  pushed = 18900;
  Push(1280);
  const PlaybackRing::Block block = Play();
  ASSERT_TRUE(block.fromRing);
  EXPECT_EQ(block.bytes, storage.data() + 18900);
  EXPECT_EQ(Of(block), Numbered(18900, 640));
  // Exactly the first 340 bytes of the ring went behind its end.
  EXPECT_EQ(storage[PlaybackRing::kRingBytes + 339], storage[339]);
  EXPECT_EQ(storage[PlaybackRing::kRingBytes + 340], std::byte{0x5A});
}

TEST_F(RingTest, StoreSplitsAtTheRingEnd) {
  ring.SeekForTest(19000);
  const std::vector<std::uint8_t> chunk = Numbered(0, 700);
  ring.Store(chunk.data(), 700);
  EXPECT_EQ(std::memcmp(storage.data() + 19000, chunk.data(), 200), 0);
  EXPECT_EQ(std::memcmp(storage.data(), chunk.data() + 200, 500), 0);
  EXPECT_EQ(storage[500], std::byte{0}) << "nothing beyond the chunk";
  EXPECT_EQ(storage[PlaybackRing::kRingBytes], std::byte{0x5A}) << "nothing behind the ring's end";
  EXPECT_EQ(ring.WritePos(), 19700U);
}

TEST_F(RingTest, ClearTurnsTheBacklogIntoSilenceAndKeepsTheCounters) {
  Push(3200);
  ring.Clear();
  EXPECT_EQ(ring.Fill(), 3200U);
  for (int i = 0; i < 5; ++i) {
    const PlaybackRing::Block block = Play();
    ASSERT_TRUE(block.fromRing) << i;
    EXPECT_EQ(Of(block), Bytes(kBlockBytes, 0)) << i;
  }
  EXPECT_EQ(ring.Fill(), 0U);
  EXPECT_FALSE(Play().fromRing);
}

// The device's blocks are copies, so after a trim only the capacity rule binds a store: the
// backlog may grow to 17 920 bytes at once, and that never reaches round onto the block handed
// out by the trim, which the completion copies out after the read position has moved.
TEST_F(RingTest, StoreAfterTrimIsBoundByTheCapacityAloneAndStaysOffTheBlockHandedOut) {
  Push(1280);
  ASSERT_TRUE(Play().fromRing);
  Push(16640);                                // fill 17 280
  const PlaybackRing::Block handed = Play();  // trims 6 400
  ASSERT_TRUE(handed.fromRing);
  ASSERT_EQ(ring.Fill(), 10240U);
  const std::vector<std::uint8_t> handedBytes = Of(handed);
  Push(PlaybackRing::kCapacity - 10240);
  EXPECT_EQ(ring.Fill(), PlaybackRing::kCapacity) << "kept";
  EXPECT_EQ(Of(handed), handedBytes) << "the block being handed out is untouched";
  Push(1);
  EXPECT_EQ(ring.Fill(), PlaybackRing::kCapacity) << "one byte more is dropped";
}

// Found by the fuzzer: when the block before a trim was silence, the device holds no ring data
// behind the trimmed read position, so a chunk that fits the capacity and stays off the block
// just handed out is kept.
TEST_F(RingTest, StoreAfterTrimFollowingSilenceIsBoundOnlyByWhatTheDeviceHolds) {
  Push(10144);
  const PlaybackRing::Block first = Play();  // trims 6 400, then primes on the rest
  ASSERT_TRUE(first.fromRing);
  ASSERT_EQ(ring.Fill(), 10144U - 6400 - 640);
  const std::vector<std::uint8_t> firstBytes = Of(first);
  Push(10144);  // reaches to 20 288, short of the held block's next lap at 6 400 + 19 200
  EXPECT_EQ(ring.Fill(), 3104U + 10144) << "kept";
  EXPECT_EQ(Of(first), firstBytes) << "the block at the device is untouched";
}

struct Pull {
  static std::int32_t ZQ_STDCALL Fill(void* data, std::uint32_t count) {
    places.push_back(static_cast<std::byte*>(data));
    counts.push_back(count);
    std::memset(data, 0x11, count);
    return 0;
  }
  static inline std::vector<std::byte*> places;
  static inline std::vector<std::uint32_t> counts;
};

// Two stores racing each other (a host breaking the one-producer rule) can move the write
// position behind the read position. The ring then plays silence, and the next store starts
// afresh at the read position: the fault does not outlive the race.
TEST_F(RingTest, AWritePositionLeftBehindByRacingStoresRecoversAtTheNextStore) {
  ring.Store(Numbered(0, 1280).data(), 1280);
  ASSERT_TRUE(ring.SelectBlock().fromRing);
  ring.Advance();
  ring.MoveWriteBackForTest(1280);  // now 640 bytes behind readPos_
  EXPECT_FALSE(ring.SelectBlock().fromRing) << "nothing is buffered, as far as can be known";
  const std::uint64_t read = ring.ReadPos();
  ring.Store(Numbered(5000, 1280).data(), 1280);
  EXPECT_EQ(ring.WritePos(), read + 1280) << "stored behind the read position, not dropped";
  const PlaybackRing::Block block = ring.SelectBlock();
  ASSERT_TRUE(block.fromRing);
  EXPECT_EQ(Of(block), Numbered(5000, 640));
}

TEST_F(RingTest, PulledBlocksAreWrittenByTheHostAtTheWritePlace) {
  ring.Reset(storage.data(), silence.data(), &Pull::Fill, std::byte{0});
  PlaybackRing::Block block = Play();
  EXPECT_TRUE(block.fromRing) << "pull mode never primes";
  EXPECT_EQ(block.bytes, storage.data());
  EXPECT_EQ(Of(block), Bytes(kBlockBytes, 0x11));

  ring.SeekForTest(18560);
  block = Play();
  EXPECT_EQ(block.bytes, storage.data() + 18560);
  EXPECT_EQ(ring.WritePos(), 19200U);
  block = Play();
  EXPECT_EQ(block.bytes, storage.data()) << "the next pull starts the ring again";
  EXPECT_EQ(Pull::counts, std::vector<std::uint32_t>(3, kBlockBytes));

  // Stored bytes only push the next pull further on.
  const std::vector<std::uint8_t> chunk(100, 0x22);
  ring.Store(chunk.data(), 100);
  block = Play();
  EXPECT_EQ(block.bytes, storage.data() + 740);
}

// The counters run past 2^32 bytes and the audio stays in order, block after block.
TEST_F(RingTest, CountersRunPastTwoToTheThirtyTwoWithAudioIntact) {
  const std::uint64_t start =
      (std::uint64_t{1} << 32) - std::uint64_t{6} * PlaybackRing::kRingBytes - 320;
  ring.SeekForTest(start);
  pushed = start;
  std::uint64_t expected = start;
  while (expected < (std::uint64_t{1} << 32) + std::uint64_t{8} * PlaybackRing::kRingBytes) {
    Push(1000);
    Push(280);
    const PlaybackRing::Block block = Play();
    ASSERT_TRUE(block.fromRing);
    ASSERT_EQ(Of(block), Numbered(expected, kBlockBytes)) << expected;
    expected += kBlockBytes;
    const PlaybackRing::Block next = Play();
    ASSERT_TRUE(next.fromRing);
    ASSERT_EQ(Of(next), Numbered(expected, kBlockBytes)) << expected;
    expected += kBlockBytes;
  }
  EXPECT_GT(ring.ReadPos(), std::uint64_t{1} << 32);
}

// The whole way, no seam: more than 2^32 bytes pushed in uneven chunks, so that blocks cross
// the ring's end and trims happen, each played block compared with the pushed stream. The stream
// is a pattern of period 251, which no place in the ring shares with 640 or 19 200: a block
// taken from a wrong place would not match.
// The ring's own contract, with nothing between its two sides: one thread stores numbered
// chunks of random sizes (only what fits, so that the stream stays whole, and in bursts past
// the trim), another takes blocks as a completion thread does. Every ring block is the stream
// where the read position says, in order. Under the thread sanitizer a write position published
// without release, or read without acquire, shows as a race on the ring's bytes.
TEST(RingThreadsTest, AStoringThreadAndACompletingThreadNeedNoGate) {
  std::vector<std::byte> storage(PlaybackRing::kStorageBytes, std::byte{0});
  std::vector<std::byte> silence(kBlockBytes, std::byte{0});
  PlaybackRing ring;
  ring.Reset(storage.data(), silence.data(), nullptr, std::byte{0});
  constexpr std::uint64_t kStreamBytes = 4'000'000;
  std::atomic<bool> done{false};
  std::uint64_t pushed = 0;  // the host's; read after the join
  std::thread host([&] {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> size(1, 2000);
    while (pushed < kStreamBytes) {
      const std::uint32_t count = size(random);
      // What fits for sure: the read position only moves on.
      const std::uint64_t limit = random() % 4 == 0 ? PlaybackRing::kCapacity : 12 * kBlockBytes;
      if (ring.WritePos() - ring.ReadPos() + count > limit) {
        std::this_thread::yield();
        continue;
      }
      const std::vector<std::uint8_t> bytes = Numbered(pushed, count);
      ring.Store(bytes.data(), count);
      pushed += count;
    }
    done = true;
  });
  std::uint64_t blocks = 0;
  std::uint64_t trims = 0;
  std::uint64_t last = 0;
  bool wrong = false;
  // The completing side reads to the stream's end: once the host is done, until the ring hands
  // out silence (less than a block left, or less than the two a restart needs).
  for (;;) {
    const bool hostDone = done.load();
    const PlaybackRing::Block block = ring.SelectBlock();
    if (!block.fromRing) {
      if (hostDone) {
        break;
      }
      std::this_thread::yield();
      continue;
    }
    const std::uint64_t at = ring.ReadPos();
    const auto* p = reinterpret_cast<const std::uint8_t*>(block.bytes);
    wrong = wrong || std::vector<std::uint8_t>(p, p + kBlockBytes) != Numbered(at, kBlockBytes);
    // Between two blocks taken (or before the first) the read position moves by whole trims
    // only: as many as the host's stores made while this thread was away, none where it kept up.
    const std::uint64_t next = blocks == 0 ? 0 : last + kBlockBytes;
    wrong = wrong || at < next || (at - next) % PlaybackRing::kTrimBytes != 0;
    trims += at >= next ? (at - next) / PlaybackRing::kTrimBytes : 0;
    last = at;
    ++blocks;
    ring.Advance();
  }
  host.join();
  EXPECT_FALSE(wrong) << "a block that was not the stream at its place, or out of order";
  // Every byte of the stream was played or cut by a trim, but for what was left at its end,
  // which the rule leaves unplayed: less than the two blocks a (re)start needs. How many
  // trims there were depends on how the two threads were scheduled; this does not.
  const std::uint64_t left = ring.Fill();
  EXPECT_LT(left, PlaybackRing::kPrimeBytes);
  EXPECT_GE(pushed, kStreamBytes);
  EXPECT_EQ(blocks * kBlockBytes + trims * PlaybackRing::kTrimBytes + left, pushed);
  std::printf("%llu blocks, %llu trims\n", static_cast<unsigned long long>(blocks),
              static_cast<unsigned long long>(trims));
}

TEST(RingLongRunTest, MoreThanTwoToTheThirtyTwoBytesPlayIntact) {
  std::vector<std::byte> storage(PlaybackRing::kStorageBytes);
  std::vector<std::byte> silence(kBlockBytes);
  static PlaybackRing ring;
  ring.Reset(storage.data(), silence.data(), nullptr, std::byte{0});
  constexpr std::size_t kPeriod = 251;
  std::vector<std::uint8_t> pattern(kPeriod + 1000);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = static_cast<std::uint8_t>((i % kPeriod) * 89 + 11);
  }
  const std::uint64_t target = (std::uint64_t{1} << 32) + (std::uint64_t{1} << 22);
  const std::uint32_t chunks[] = {700, 580, 640, 1000,
                                  300};  // 4 bytes a block more than played: trims
  std::uint64_t played = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t trims = 0;
  for (std::size_t i = 0; played < target; ++i) {
    const std::uint32_t count = chunks[i % std::size(chunks)];
    ring.Store(pattern.data() + ring.WritePos() % kPeriod, count);
    const std::uint64_t before = ring.ReadPos();
    const PlaybackRing::Block block = ring.SelectBlock();
    trims += ring.ReadPos() != before;
    if (block.fromRing) {
      mismatches +=
          std::memcmp(block.bytes, pattern.data() + ring.ReadPos() % kPeriod, kBlockBytes) != 0;
      played += kBlockBytes;
      ring.Advance();
    }
  }
  EXPECT_EQ(mismatches, 0U);
  EXPECT_GT(played, std::uint64_t{1} << 32);
  EXPECT_GT(trims, 1000U);
  std::printf("long run: %llu bytes played through the ring, every block compared, %llu trims\n",
              static_cast<unsigned long long>(played), static_cast<unsigned long long>(trims));
}

}  // namespace
}  // namespace zq::test
