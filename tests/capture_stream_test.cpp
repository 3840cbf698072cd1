// The capture stream over the scripted device: open, delivery of recorded blocks, close.
#include <set>

#include "support.h"

namespace zq::test {
namespace {

using scripted::Op;

// The callback gets only data and a count, with no context argument, so what arrives is kept in
// static members that the tests read directly.
struct Received {
  static std::int32_t ZQ_STDCALL Take(const void* data, std::uint32_t count) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Copied at once, because the buffer returns to the device after the callback and the next
    // recording overwrites it.
    blocks.emplace_back(p, p + count);
    // Kept only to tell which buffer a block came in; the tests compare these addresses and do not
    // read through them.
    pointers.push_back(data);
    return 0;
  }
  // A second, distinguishable callback: a refused open that still replaced the first one would
  // show up in `others`.
  static std::int32_t ZQ_STDCALL Other(const void*, std::uint32_t) {
    ++others;
    return 0;
  }
  static void Clear() {
    blocks.clear();
    pointers.clear();
    others = 0;
  }
  static inline std::vector<std::vector<std::uint8_t>> blocks;
  static inline std::vector<const void*> pointers;
  static inline int others = 0;
};

class CaptureTest : public DeviceTest {
 protected:
  // The static records outlive a single test, so they are emptied before each one.
  void SetUp() override {
    DeviceTest::SetUp();
    Received::Clear();
  }
  // Mono 16-bit at 8000 Hz is 16000 bytes a second, so a 640-byte block lasts 40 ms and two
  // buffers are queued.
  static std::int32_t Open() { return ZQ_SoundInOpen(&Received::Take, 1, 16, 8000, 0); }
};

TEST_F(CaptureTest, OpenQueuesBothBuffersAndStarts) {
  ASSERT_EQ(Open(), 0);
  const std::vector<scripted::Call> calls = scripted::Calls();
  // Asserted before the indexing below: with this exact order, calls[2] and calls[4] are the two
  // InAddBuffer records.
  ASSERT_EQ(scripted::Ops(), (std::vector<Op>{Op::InOpen, Op::InPrepare, Op::InAddBuffer,
                                              Op::InPrepare, Op::InAddBuffer, Op::InStart}));
  EXPECT_NE(calls[2].header, calls[4].header);
  EXPECT_NE(calls[2].data, calls[4].data) << "two buffers";
  EXPECT_EQ(calls[2].length, kBlockBytes);
  EXPECT_EQ(calls[4].length, kBlockBytes);
  EXPECT_EQ(scripted::DebugLines(), Lines{"ZQ_SoundInOpen OK."});
  EXPECT_EQ(scripted::Heap().liveBytes, 2U * 640U);
}

TEST_F(CaptureTest, RecordedBlocksReachTheHostAndGoBackToTheDevice) {
  ASSERT_EQ(Open(), 0);
  ASSERT_TRUE(scripted::CompleteIn(640, Numbered(0, 640)));
  // A short block: the host must get the 100 bytes recorded, not the buffer's full 640.
  ASSERT_TRUE(scripted::CompleteIn(100, Numbered(640, 100)));
  ASSERT_TRUE(scripted::CompleteIn(640, Numbered(740, 640)));
  ASSERT_EQ(Received::blocks.size(), 3U);
  EXPECT_EQ(Received::blocks[0], Numbered(0, 640));
  EXPECT_EQ(Received::blocks[1], Numbered(640, 100));
  EXPECT_EQ(Received::blocks[2], Numbered(740, 640));
  // The device fills the oldest queued buffer first, so with two in circulation the third block
  // lands where the first did.
  EXPECT_EQ(Received::pointers[0], Received::pointers[2]) << "buffer 1 came round again";
  EXPECT_EQ(scripted::QueuedIn(), 2U);
  // A header stays prepared while it circulates, so the count remains at the two prepares made by
  // the open.
  EXPECT_EQ(scripted::Count(Op::InPrepare), 2) << "not prepared again";
}

TEST_F(CaptureTest, EmptyBlockIsQueuedAgainWithoutCallingTheHost) {
  ASSERT_EQ(Open(), 0);
  ASSERT_TRUE(scripted::CompleteIn(0));
  EXPECT_TRUE(Received::blocks.empty());
  // Two from the open plus one that puts the empty buffer back.
  EXPECT_EQ(scripted::Count(Op::InAddBuffer), 3);
  EXPECT_EQ(scripted::QueuedIn(), 2U);
}

TEST_F(CaptureTest, NullCallbackOrSecondOpenIsRefused) {
  EXPECT_EQ(ZQ_SoundInOpen(nullptr, 1, 16, 8000, 0), 1);
  EXPECT_TRUE(scripted::Calls().empty());
  ASSERT_EQ(Open(), 0);
  const std::size_t calls = scripted::Calls().size();
  EXPECT_EQ(ZQ_SoundInOpen(&Received::Other, 1, 16, 8000, 0), 1);
  // An unchanged call count shows that the second open is turned down before it reaches the
  // device.
  EXPECT_EQ(scripted::Calls().size(), calls);
  // No bytes are supplied, so only the recorded length matters here, not the content.
  ASSERT_TRUE(scripted::CompleteIn(640));
  EXPECT_EQ(Received::blocks.size(), 1U) << "the first callback stays";
  EXPECT_EQ(Received::others, 0);
}

TEST_F(CaptureTest, CloseWaitsResetsStopsUnpreparesAndCloses) {
  ASSERT_EQ(Open(), 0);
  const std::size_t before = scripted::Calls().size();
  ASSERT_EQ(ZQ_SoundInClose(), 0);
  const std::vector<scripted::Call> calls = scripted::Calls();
  std::vector<Op> tail;
  for (std::size_t i = before; i < calls.size(); ++i) {
    tail.push_back(calls[i].op);
    // Success of every call depends on the order: unpreparing a header that is still queued fails
    // with WAVERR_STILLPLAYING, so the reset has to hand the buffers back first.
    EXPECT_EQ(calls[i].result, MMSYSERR_NOERROR) << scripted::Name(calls[i].op);
  }
  EXPECT_EQ(tail, (std::vector<Op>{Op::InReset, Op::InStop, Op::InUnprepare, Op::InUnprepare,
                                   Op::InClose}));
  // Each of the two headers once: the unprepares name both, not one twice.
  std::vector<const WAVEHDR*> unprepared;
  for (std::size_t i = before; i < calls.size(); ++i) {
    if (calls[i].op == Op::InUnprepare) {
      unprepared.push_back(calls[i].header);
    }
  }
  ASSERT_EQ(unprepared.size(), 2U);
  EXPECT_NE(unprepared[0], unprepared[1]);
  EXPECT_EQ(unprepared[0], calls[2].header);
  EXPECT_EQ(unprepared[1], calls[4].header);
  // The device records the wait instead of sleeping, so the test sees the 500 ms without spending
  // them.
  EXPECT_EQ(scripted::Sleeps(), std::vector<DWORD>{500});
  EXPECT_TRUE(Received::blocks.empty()) << "the buffers handed back by the reset are not delivered";
  EXPECT_EQ(scripted::DebugLines(), Lines{"ZQ_SoundInOpen OK."}) << "close says nothing";
}

// A block recorded while the open is still at work (right after the device starts) reaches the
// host and goes back to the device: both buffers stay in circulation.
TEST_F(CaptureTest, ABlockRecordedWhileOpenIsStillRunningReachesTheHostAndIsQueuedAgain) {
  // The action runs on the opening thread just after waveInStart has done its work, so the
  // completion handler is entered before ZQ_SoundInOpen returns. A failed ASSERT_TRUE leaves only
  // the lambda, which is why the block count is asserted again after the open.
  scripted::After(Op::InStart, [] { ASSERT_TRUE(scripted::CompleteIn(640, Numbered(0, 640))); });
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(Received::blocks.size(), 1U);
  EXPECT_EQ(Received::blocks[0], Numbered(0, 640));
  EXPECT_EQ(scripted::QueuedIn(), 2U);
  ASSERT_TRUE(scripted::CompleteIn(640, Numbered(640, 640)));
  ASSERT_TRUE(scripted::CompleteIn(640, Numbered(1280, 640)));
  ASSERT_TRUE(scripted::CompleteIn(640, Numbered(1920, 640)));
  EXPECT_EQ(Received::blocks.size(), 4U);
  EXPECT_EQ(scripted::QueuedIn(), 2U);
}

// Buffers of a device that would not close stay until a later close closes it; its late blocks
// reach neither the host nor the device of the next stream.
TEST_F(CaptureTest, BuffersOfADeviceThatWouldNotCloseAreKeptUntilItCloses) {
  ASSERT_EQ(Open(), 0);
  const void* old = scripted::Opened().back();
  // Only the next InClose fails; the closes after it work normally.
  scripted::Fail(Op::InClose, MMSYSERR_ERROR);
  ASSERT_EQ(ZQ_SoundInClose(), 0);
  // The close reports success to the host, yet both buffers stay allocated because the device that
  // still exists may refer to them.
  EXPECT_EQ(scripted::Heap().liveBytes, 2U * 640U);
  ASSERT_EQ(Open(), 0);
  EXPECT_NE(scripted::Opened().back(), old);
  // CompleteIn without a handle serves the device opened last, so this block belongs to the new
  // stream.
  ASSERT_TRUE(scripted::CompleteIn(640, Numbered(0, 640)));
  EXPECT_EQ(Received::blocks.size(), 1U);
  ASSERT_EQ(ZQ_SoundInClose(), 0);
  // One close ends the new stream and also closes the older device, after which the buffers of
  // both are released.
  EXPECT_EQ(scripted::Heap().liveBlocks, 0U);
  EXPECT_EQ(scripted::OpenDevices(), 0);
}

TEST_F(CaptureTest, BlocksCompletedWhileClosingAreNeitherDeliveredNorQueued) {
  ASSERT_EQ(Open(), 0);
  // Completes a buffer from inside the close's own wait, when the stream is already closing but
  // its device is still open.
  scripted::OnSleep([](DWORD) { scripted::CompleteIn(640); });
  ASSERT_EQ(ZQ_SoundInClose(), 0);
  EXPECT_TRUE(Received::blocks.empty());
  // Still the two from the open: the completed buffer was not queued again.
  EXPECT_EQ(scripted::Count(Op::InAddBuffer), 2);
}

TEST_F(CaptureTest, CloseOfANeverOpenedStreamReturnsAtOnce) {
  EXPECT_EQ(ZQ_SoundInClose(), 0);
  EXPECT_TRUE(scripted::Sleeps().empty());
  EXPECT_TRUE(scripted::Calls().empty());
}

TEST_F(CaptureTest, CompletionsObtainNoMemory) {
  ASSERT_EQ(Open(), 0);
  // Counts only what comes from the library's allocator; the vectors that Received grows are not
  // part of it.
  const std::size_t allocations = scripted::Heap().allocations;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(scripted::CompleteIn(640));
  }
  EXPECT_EQ(scripted::Heap().allocations, allocations);
}

// One step of the open made to fail: the `nth` call of `op` returns `code`. `deviceWasOpen` tells
// whether a device existed by then, and so whether the 500 ms close wait is expected.
struct FailCase {
  Op op;
  int nth;
  MMRESULT code;
  bool deviceWasOpen;
};

class CaptureOpenFailureTest : public CaptureTest,
                               public ::testing::WithParamInterface<FailCase> {};

TEST_P(CaptureOpenFailureTest, FailingStepClosesAndReturnsItsCode) {
  const FailCase& c = GetParam();
  scripted::Fail(c.op, c.code, c.nth);
  EXPECT_EQ(Open(), static_cast<std::int32_t>(c.code));
  EXPECT_TRUE(scripted::DebugLines().empty());
  // A failure after InOpen goes through the close wait; when InOpen itself fails there is no
  // device to wait for.
  EXPECT_EQ(scripted::Sleeps(), c.deviceWasOpen ? std::vector<DWORD>{500} : std::vector<DWORD>{});
  EXPECT_EQ(scripted::OpenDevices(), 0);
  EXPECT_EQ(scripted::QueuedIn(), 0U);
  EXPECT_EQ(scripted::Heap().liveBlocks, 0U);
  // The injected failure was used up by the first attempt, so this open also shows that no state
  // left behind blocks a retry.
  EXPECT_EQ(Open(), 0) << "a later open succeeds";
}

// The cases follow the open's call order. With `nth` 2 the first buffer is already queued, so
// cleaning up has to get it back from the device before releasing it.
INSTANTIATE_TEST_SUITE_P(Steps, CaptureOpenFailureTest,
                         ::testing::Values(FailCase{Op::InOpen, 1, MMSYSERR_BADDEVICEID, false},
                                           FailCase{Op::InPrepare, 1, MMSYSERR_NOMEM, true},
                                           FailCase{Op::InAddBuffer, 1, MMSYSERR_INVALHANDLE, true},
                                           FailCase{Op::InPrepare, 2, MMSYSERR_NOMEM, true},
                                           FailCase{Op::InAddBuffer, 2, MMSYSERR_ERROR, true},
                                           FailCase{Op::InStart, 1, MMSYSERR_NODRIVER, true}));

// The buffers come from one block: a capture that cannot have it is refused and holds nothing.
TEST_F(CaptureTest, AnOpenThatCannotHaveItsBuffersRefusesAndHoldsNothing) {
  scripted::FailAllocation(1);
  EXPECT_EQ(Open(), 1);
  // The buffers are obtained before the device is opened, so a failed allocation leaves no device
  // to undo.
  EXPECT_TRUE(scripted::Calls().empty());
  EXPECT_EQ(scripted::Heap().liveBlocks, 0U);
  EXPECT_TRUE(scripted::DebugLines().empty());
  EXPECT_EQ(Open(), 0);
}

// As many buffers are queued as the format needs for 60 ms, the most a platform hands over at
// once and a period beside it (two where a block lasts 30 ms or more: 8 kHz mono, 40 ms a block,
// keeps two; 44.1 kHz stereo, 3.6 ms, seventeen, where Wine's first 50 ms overran twelve), each
// 640 bytes of its own; each recorded block reaches the host whole and in order,
// and its buffer goes back at once; at close all of them are handed back (reset) and
// unprepared before the device closes.
struct BufferCase {
  // The expected count is 40 ms of audio divided by 640 bytes, rounded up, and at least two.
  // Stereo 16-bit at 44100 Hz is 176400 bytes a second: 7056 bytes in 40 ms, or 11.025 blocks,
  // hence 12.
  std::int32_t channels;
  std::int32_t bits;
  std::uint32_t rate;
  std::size_t buffers;
};

class CaptureQueueTest : public CaptureTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(CaptureQueueTest, KeepsSixtyMillisecondsOfBuffersQueuedAndDeliversEachInOrder) {
  const BufferCase& c = GetParam();
  ASSERT_EQ(ZQ_SoundInOpen(&Received::Take, c.channels, c.bits, c.rate, 0), 0);
  ASSERT_EQ(scripted::QueuedIn(), c.buffers);
  EXPECT_EQ(scripted::Count(Op::InPrepare), static_cast<int>(c.buffers));
  EXPECT_EQ(scripted::Heap().liveBytes, c.buffers * kBlockBytes);
  const std::size_t blocks = 3 * c.buffers;
  for (std::size_t i = 0; i < blocks; ++i) {
    ASSERT_TRUE(scripted::CompleteIn(640, Numbered(i * 640, 640)));
  }
  ASSERT_EQ(Received::blocks.size(), blocks);
  std::set<const void*> buffers;
  for (std::size_t i = 0; i < blocks; ++i) {
    EXPECT_EQ(Received::blocks[i], Numbered(i * 640, 640)) << "block " << i;
    buffers.insert(Received::pointers[i]);
    EXPECT_EQ(Received::pointers[i], Received::pointers[i % c.buffers]) << "in turn";
  }
  EXPECT_EQ(buffers.size(), c.buffers);
  EXPECT_EQ(scripted::QueuedIn(), c.buffers) << "each went back";

  scripted::ForgetCalls();
  ASSERT_EQ(ZQ_SoundInClose(), 0);
  std::vector<Op> expected{Op::InReset, Op::InStop};
  expected.insert(expected.end(), c.buffers, Op::InUnprepare);
  expected.push_back(Op::InClose);
  EXPECT_EQ(scripted::Ops(), expected);
  EXPECT_EQ(scripted::QueuedIn(), 0U);
  EXPECT_EQ(Received::blocks.size(), blocks) << "nothing handed over at close";
  EXPECT_EQ(scripted::Heap().liveBlocks, 0U);
}

INSTANTIATE_TEST_SUITE_P(Formats, CaptureQueueTest,
                         ::testing::Values(BufferCase{1, 8, 8000, 2},     // 80 ms a block
                                           BufferCase{1, 16, 8000, 2},    // 40 ms
                                           BufferCase{1, 16, 16000, 3},   // 20 ms
                                           BufferCase{1, 24, 16000, 5},   // 13.3 ms
                                           BufferCase{2, 16, 22050, 9},   // 7.3 ms
                                           BufferCase{2, 16, 44100, 17},  // 3.6 ms
                                           BufferCase{2, 16, 48000, 18},  // 3.3 ms
                                           BufferCase{2, 32, 192000, 64}  // 0.4 ms: the most
                                           ));

}  // namespace
}  // namespace zq::test
