// The playback stream over the scripted device: open, store, clear, close, and what is heard.
#include "playback/playback_stream.h"

#include <cstring>

#include "support.h"

namespace zq::test {
namespace {

using scripted::Op;

constexpr const char* kEnter = "ZQ_SoundOutClose enter.";
constexpr const char* kExit = "ZQ_SoundOutClose exit";

std::int32_t OpenPush() { return ZQ_SoundOutOpen(nullptr, 1, 16, 8000, 0); }

void Store(const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(ZQ_SoundOutSetData(bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0);
}

// Plays `n` blocks and returns them.
std::vector<std::vector<std::uint8_t>> PlayBlocks(int n) {
  const std::size_t before = scripted::Heard().size();
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(scripted::CompleteOut());
  }
  auto heard = scripted::Heard();
  return {heard.begin() + static_cast<std::ptrdiff_t>(before), heard.end()};
}

using PlaybackTest = DeviceTest;

TEST_F(PlaybackTest, OpenQueuesTwoSilentBlocksInOrder) {
  ASSERT_EQ(OpenPush(), 0);
  const std::vector<scripted::Call> calls = scripted::Calls();
  ASSERT_EQ(scripted::Ops(), (std::vector<Op>{Op::OutOpen, Op::OutPrepare, Op::OutWrite,
                                              Op::OutPrepare, Op::OutWrite}));
  EXPECT_NE(calls[1].header, calls[3].header) << "two headers";
  EXPECT_EQ(calls[1].header, calls[2].header);
  EXPECT_EQ(calls[3].header, calls[4].header);
  for (const int i : {2, 4}) {
    EXPECT_EQ(calls[i].length, kBlockBytes);
    EXPECT_EQ(calls[i].data, calls[2].data) << "both start on the same silent block";
    EXPECT_EQ(calls[i].result, MMSYSERR_NOERROR);
  }
  EXPECT_EQ(scripted::QueuedOut(), 2U);
  EXPECT_TRUE(scripted::DebugLines().empty());
}

TEST_F(PlaybackTest, AudioStoredRightAfterOpenFollowsTwoSilentBlocks) {
  ASSERT_EQ(OpenPush(), 0);
  Store(Numbered(0, 1280));  // lands at the ring's start while the silent blocks wait
  const auto heard = PlayBlocks(4);
  EXPECT_EQ(heard[0], Bytes(kBlockBytes, 0));
  EXPECT_EQ(heard[1], Bytes(kBlockBytes, 0));
  EXPECT_EQ(heard[2], Numbered(0, 640));
  EXPECT_EQ(heard[3], Numbered(640, 640));
}

TEST_F(PlaybackTest, EachCompletionQueuesTheNextBlockOnTheSameHeader) {
  ASSERT_EQ(OpenPush(), 0);
  Store(Numbered(0, 1280));
  const std::size_t before = scripted::Calls().size();
  ASSERT_TRUE(scripted::CompleteOut());
  const std::vector<scripted::Call> calls = scripted::Calls();
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(calls[before].op, Op::OutPrepare);
  EXPECT_EQ(calls[before + 1].op, Op::OutWrite);
  EXPECT_EQ(calls[before + 1].header, calls[1].header) << "header A comes back first";
  EXPECT_EQ(calls[before + 1].length, kBlockBytes);
  EXPECT_EQ(scripted::QueuedOut(), 2U);
}

TEST_F(PlaybackTest, SecondOpenChangesNothing) {
  ASSERT_EQ(OpenPush(), 0);
  const std::size_t calls = scripted::Calls().size();
  auto pull = [](void*, std::uint32_t) -> std::int32_t { return 0; };
  EXPECT_EQ(ZQ_SoundOutOpen(+pull, 2, 8, 44100, 0), 0);
  EXPECT_EQ(scripted::Calls().size(), calls);
  Store(Numbered(0, 1280));  // still push mode
  EXPECT_EQ(PlayBlocks(3)[2], Numbered(0, 640));
}

struct PullLog {
  static std::int32_t ZQ_STDCALL Fill(void* data, std::uint32_t count) {
    counts.push_back(count);
    std::memset(data, static_cast<int>(++calls), count);
    return 0;
  }
  static std::int32_t ZQ_STDCALL Other(void*, std::uint32_t) {
    ++others;
    return 0;
  }
  static inline std::vector<std::uint32_t> counts;
  static inline std::uint8_t calls = 0;
  static inline int others = 0;
};

TEST_F(PlaybackTest, PullModeAsksTheHostForEveryBlock) {
  PullLog::counts.clear();
  PullLog::calls = 0;
  PullLog::others = 0;
  ASSERT_EQ(ZQ_SoundOutOpen(&PullLog::Fill, 1, 16, 8000, 0), 0);
  EXPECT_EQ(ZQ_SoundOutOpen(&PullLog::Other, 1, 16, 8000, 0), 0) << "the first callback stays";
  const auto heard = PlayBlocks(6);
  EXPECT_EQ(heard[0], Bytes(kBlockBytes, 0));
  EXPECT_EQ(heard[1], Bytes(kBlockBytes, 0));
  for (int i = 2; i < 6; ++i) {
    EXPECT_EQ(heard[static_cast<std::size_t>(i)],
              Bytes(kBlockBytes, static_cast<std::uint8_t>(i - 1)));
  }
  EXPECT_EQ(PullLog::counts, std::vector<std::uint32_t>(6, kBlockBytes));
  EXPECT_EQ(PullLog::others, 0);
}

TEST_F(PlaybackTest, BacklogIsCutAndOverfullChunkIsDropped) {
  ASSERT_EQ(OpenPush(), 0);
  PlayBlocks(2);             // the silent pair
  Store(Numbered(0, 9601));  // more than 15 blocks
  EXPECT_EQ(PlayBlocks(3)[2], Numbered(6400, 640)) << "10 blocks cut at once";
  Store(Bytes(17920, 0xAB));  // does not fit whole: dropped, still 0
  const auto heard = PlayBlocks(4);
  EXPECT_EQ(heard[0], Numbered(7040, 640));
  EXPECT_EQ(heard[3], Numbered(8960, 640));
  EXPECT_TRUE(scripted::DebugLines().empty()) << "a drop says nothing";
}

TEST_F(PlaybackTest, ClearBufPlaysTheBacklogAsSilence) {
  ASSERT_EQ(OpenPush(), 0);
  Store(Numbered(0, 3200));
  EXPECT_EQ(ZQ_SoundOutClearBuf(), 0);
  const auto heard = PlayBlocks(7);
  for (const auto& block : heard) {
    EXPECT_EQ(block, Bytes(kBlockBytes, 0));
  }
  Store(Numbered(0, 1280));
  EXPECT_EQ(PlayBlocks(3)[2], Numbered(0, 640)) << "the counters kept running";
}

struct DataCase {
  bool open;
  bool nullData;
  std::int32_t result;
  const char* line;  // null: none
};

class SetDataTest : public DeviceTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(SetDataTest, ResultAndLineDependOnStateThenPointer) {
  const DataCase& c = GetParam();
  if (c.open) {
    ASSERT_EQ(OpenPush(), 0);
  }
  const std::uint8_t bytes[4] = {};
  EXPECT_EQ(ZQ_SoundOutSetData(c.nullData ? nullptr : bytes, 4), c.result);
  EXPECT_EQ(scripted::DebugLines(), c.line != nullptr ? Lines{c.line} : Lines{});
}

INSTANTIATE_TEST_SUITE_P(States, SetDataTest,
                         ::testing::Values(DataCase{false, false, 1, "not open sound out device"},
                                           DataCase{false, true, 1, "not open sound out device"},
                                           DataCase{true, true, 1, "receive sound data error"},
                                           DataCase{true, false, 0, nullptr}));

TEST_F(PlaybackTest, DataAndClearAfterCloseAreRefused) {
  ASSERT_EQ(OpenPush(), 0);
  ASSERT_EQ(ZQ_SoundOutClose(), 0);
  const std::uint8_t byte = 0;
  EXPECT_EQ(ZQ_SoundOutSetData(&byte, 1), 1);
  EXPECT_EQ(ZQ_SoundOutClearBuf(), 1);
  EXPECT_EQ(scripted::DebugLines(), (Lines{kEnter, kExit, "not open sound out device"}));
}

TEST_F(PlaybackTest, CloseOfANeverOpenedStreamOnlySaysItsTwoLines) {
  EXPECT_EQ(ZQ_SoundOutClose(), 0);
  EXPECT_EQ(scripted::DebugLines(), (Lines{kEnter, kExit}));
  EXPECT_TRUE(scripted::Sleeps().empty());
  EXPECT_TRUE(scripted::Calls().empty());
}

// Blocks still queued at close are handed back before the headers are unprepared and the
// device closed; only then is the storage released.
TEST_F(PlaybackTest, CloseWaitsResetsUnpreparesAndClosesTheDevice) {
  ASSERT_EQ(OpenPush(), 0);
  const std::size_t before = scripted::Calls().size();
  ASSERT_EQ(ZQ_SoundOutClose(), 0);
  const std::vector<scripted::Call> calls = scripted::Calls();
  const std::vector<scripted::Call> tail(calls.begin() + static_cast<std::ptrdiff_t>(before),
                                         calls.end());
  ASSERT_EQ(tail.size(), 4U);
  EXPECT_EQ(tail[0].op, Op::OutReset);
  EXPECT_EQ(tail[1].op, Op::OutUnprepare);
  EXPECT_EQ(tail[2].op, Op::OutUnprepare);
  EXPECT_EQ(tail[3].op, Op::OutClose);
  for (const scripted::Call& call : tail) {
    EXPECT_EQ(call.result, MMSYSERR_NOERROR) << scripted::Name(call.op);
  }
  EXPECT_EQ(scripted::Sleeps(), std::vector<DWORD>{300});
  EXPECT_EQ(scripted::DebugLines(), (Lines{kEnter, kExit}));
  EXPECT_EQ(scripted::QueuedOut(), 0U);
}

// The blocks in flight finish during the wait: they are not queued again, and with nothing
// left at the device there is nothing to reset.
TEST_F(PlaybackTest, CompletionsDuringCloseQueueNothing) {
  ASSERT_EQ(OpenPush(), 0);
  Store(Numbered(0, 4000));
  scripted::OnSleep([](DWORD) {
    while (scripted::CompleteOut()) {
    }
  });
  ASSERT_EQ(ZQ_SoundOutClose(), 0);
  EXPECT_EQ(scripted::Count(Op::OutWrite), 2) << "only the two of the open";
  EXPECT_EQ(scripted::Count(Op::OutReset), 0);
  EXPECT_EQ(scripted::Count(Op::OutClose), 1);
}

TEST_F(PlaybackTest, CloseAfterBlocksLeftTheCirculationNeedsNoReset) {
  ASSERT_EQ(OpenPush(), 0);
  scripted::Fail(Op::OutWrite, MMSYSERR_NOMEM, 1);
  scripted::Fail(Op::OutWrite, MMSYSERR_NOMEM, 2);
  ASSERT_TRUE(scripted::CompleteOut());
  ASSERT_TRUE(scripted::CompleteOut());
  EXPECT_FALSE(scripted::CompleteOut()) << "both blocks failed to queue and left";
  ASSERT_EQ(ZQ_SoundOutClose(), 0);
  EXPECT_EQ(scripted::Count(Op::OutReset), 0);
  EXPECT_EQ(scripted::Count(Op::OutClose), 1);
  ASSERT_EQ(OpenPush(), 0) << "usable again";
}

struct FailCase {
  Op op;
  int nth;
  MMRESULT code;
  bool deviceWasOpen;
};

class PlaybackOpenFailureTest : public DeviceTest,
                                public ::testing::WithParamInterface<FailCase> {};

TEST_P(PlaybackOpenFailureTest, FailingStepClosesAndReturnsItsCode) {
  const FailCase& c = GetParam();
  scripted::Fail(c.op, c.code, c.nth);
  EXPECT_EQ(OpenPush(), static_cast<std::int32_t>(c.code));
  EXPECT_EQ(scripted::DebugLines(), (Lines{kEnter, kExit}));
  EXPECT_EQ(scripted::Sleeps(), c.deviceWasOpen ? std::vector<DWORD>{300} : std::vector<DWORD>{});
  EXPECT_EQ(scripted::OpenDevices(), 0);
  EXPECT_EQ(scripted::QueuedOut(), 0U);
  EXPECT_EQ(scripted::Heap().liveBlocks, 0U);
  const std::uint8_t byte = 0;
  EXPECT_EQ(ZQ_SoundOutSetData(&byte, 1), 1) << "the stream is closed";
  EXPECT_EQ(OpenPush(), 0) << "a later open starts afresh";
  EXPECT_EQ(scripted::QueuedOut(), 2U);
}

INSTANTIATE_TEST_SUITE_P(Steps, PlaybackOpenFailureTest,
                         ::testing::Values(FailCase{Op::OutOpen, 1, MMSYSERR_BADDEVICEID, false},
                                           FailCase{Op::OutOpen, 1, WAVERR_BADFORMAT, false},
                                           FailCase{Op::OutPrepare, 1, MMSYSERR_NOMEM, true},
                                           FailCase{Op::OutWrite, 1, MMSYSERR_INVALHANDLE, true},
                                           FailCase{Op::OutPrepare, 2, MMSYSERR_NOMEM, true},
                                           FailCase{Op::OutWrite, 2, MMSYSERR_ERROR, true}));

class PlaybackAllocationFailureTest : public DeviceTest,
                                      public ::testing::WithParamInterface<int> {};

TEST_P(PlaybackAllocationFailureTest, RefusesAndHoldsNothing) {
  scripted::FailAllocation(GetParam());
  EXPECT_EQ(OpenPush(), 1);
  EXPECT_EQ(scripted::DebugLines(), Lines{"ZQ_SoundOutOpen return."});
  EXPECT_EQ(scripted::Heap().liveBlocks, 0U);
  EXPECT_TRUE(scripted::Calls().empty());
  EXPECT_EQ(OpenPush(), 0);
}

INSTANTIATE_TEST_SUITE_P(RingThenSilence, PlaybackAllocationFailureTest, ::testing::Values(1, 2));

TEST_F(PlaybackTest, HoldsExactlyItsStorageWhileOpenAndNothingAfter) {
  ASSERT_EQ(OpenPush(), 0);
  EXPECT_EQ(scripted::Heap().liveBlocks, 2U);
  EXPECT_EQ(scripted::Heap().liveBytes, 24200U + 640U);
  ASSERT_EQ(ZQ_SoundOutClose(), 0);
  EXPECT_EQ(scripted::Heap().liveBytes, 0U);
}

TEST_F(PlaybackTest, CompletionsObtainNoMemory) {
  ASSERT_EQ(OpenPush(), 0);
  const std::size_t allocations = scripted::Heap().allocations;
  for (int i = 0; i < 200; ++i) {
    Store(Numbered(0, 700));
    ASSERT_TRUE(scripted::CompleteOut());
  }
  ASSERT_EQ(ZQ_SoundOutClose(), 0);
  ASSERT_EQ(ZQ_SoundOutOpen(&PullLog::Fill, 1, 16, 8000, 0), 0);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(scripted::CompleteOut());
  }
  EXPECT_EQ(scripted::Heap().allocations, allocations + 2) << "only the second open's two";
}

TEST_F(PlaybackTest, AudioStaysIntactWhileTheCountersPassTwoToTheThirtyTwo) {
  ASSERT_EQ(OpenPush(), 0);
  PlayBlocks(2);
  const std::uint64_t start = (std::uint64_t{1} << 32) - std::uint64_t{10} * kBlockBytes - 320;
  playback::RingForTest().SeekForTest(start);
  Store(Numbered(start, 1280));
  std::uint64_t stored = start + 1280;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(scripted::CompleteOut());
    Store(Numbered(stored, 640));
    stored += 640;
  }
  std::vector<std::vector<std::uint8_t>> heard = scripted::Heard();
  heard.erase(heard.begin(), heard.begin() + 4);  // the silent pair, twice
  std::uint64_t played = start;
  for (const auto& block : heard) {
    ASSERT_EQ(block, Numbered(played, 640)) << played;
    played += 640;
  }
  EXPECT_GT(played, std::uint64_t{1} << 32);
}

}  // namespace
}  // namespace zq::test
