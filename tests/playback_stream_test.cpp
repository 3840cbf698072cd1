// The playback stream over the scripted device: open, store, clear, close, and what is heard.
#include "playback/playback_stream.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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
    EXPECT_EQ(calls[i].result, MMSYSERR_NOERROR);
  }
  EXPECT_NE(calls[2].data, calls[4].data) << "each header has bytes of its own";
  EXPECT_EQ(PlayBlocks(2), std::vector(2, Bytes(kBlockBytes, 0))) << "both silent";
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
  // Prepared and written again, on the bytes it was prepared with: the block is copied there.
  EXPECT_EQ(calls[before].op, Op::OutPrepare);
  EXPECT_EQ(calls[before + 1].op, Op::OutWrite);
  for (std::size_t i = before; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].header, calls[1].header) << "header A comes back first";
    EXPECT_EQ(calls[i].data, calls[2].data) << "never pointed elsewhere";
    EXPECT_EQ(calls[i].length, kBlockBytes);
  }
  EXPECT_EQ(scripted::QueuedOut(), 2U);
  PlayBlocks(1);  // header B's silent block
  EXPECT_EQ(PlayBlocks(1)[0], Numbered(0, 640)) << "what A was given";
}

// A platform that binds a header's buffer when it is prepared (Wine, when it converts the
// format) plays what the header pointed at then: the stream must be heard all the same.
TEST_F(PlaybackTest, APlatformThatBindsBuffersAtPrepareHearsTheStoredAudio) {
  scripted::BindAtPrepare(true);
  ASSERT_EQ(OpenPush(), 0);
  Store(Numbered(0, std::size_t{640} * 6));
  const auto heard = PlayBlocks(8);
  EXPECT_EQ(heard[0], Bytes(kBlockBytes, 0));
  EXPECT_EQ(heard[1], Bytes(kBlockBytes, 0));
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(heard[2 + i], Numbered(640 * i, 640)) << "block " << i;
  }
}

// Silence is the format's own: 0x80 for unsigned 8-bit samples (and narrower), 0 otherwise, in
// the opening blocks, in the blocks played while too little is buffered, and in cleared audio.
struct SilenceCase {
  std::int32_t channels;
  std::int32_t bits;
  std::uint8_t silence;
};

class PlaybackSilenceTest : public DeviceTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(PlaybackSilenceTest, OpeningUnderrunAndClearedBlocksAreTheFormatsSilence) {
  const SilenceCase& c = GetParam();
  ASSERT_EQ(ZQ_SoundOutOpen(nullptr, c.channels, c.bits, 8000, 0), 0);
  const auto silent = Bytes(kBlockBytes, c.silence);
  const auto queued = static_cast<int>(scripted::QueuedOut());
  for (const auto& block : PlayBlocks(queued)) {
    EXPECT_EQ(block, silent) << "opening";
  }
  EXPECT_EQ(PlayBlocks(1)[0], silent) << "underrun";
  Store(Bytes(std::size_t{3} * kBlockBytes, 0x11));
  ASSERT_EQ(ZQ_SoundOutClearBuf(), 0);
  // The queued silent blocks, then the cleared backlog.
  for (const auto& block : PlayBlocks(queued + 3)) {
    EXPECT_EQ(block, silent);
  }
  Store(Bytes(std::size_t{2} * kBlockBytes, 0x22));
  PlayBlocks(queued);  // the blocks queued before the store
  EXPECT_EQ(PlayBlocks(1)[0], Bytes(kBlockBytes, 0x22)) << "audio still plays";
}

INSTANTIATE_TEST_SUITE_P(Formats, PlaybackSilenceTest,
                         ::testing::Values(SilenceCase{1, 8, 0x80}, SilenceCase{2, 8, 0x80},
                                           SilenceCase{2, 4, 0x80}, SilenceCase{1, 16, 0},
                                           SilenceCase{2, 16, 0}, SilenceCase{2, 32, 0},
                                           SilenceCase{5, 8, 0x80}));

// A frame that does not divide a block (24-bit mono is 3 bytes, stereo 6) cannot be played in
// 640-byte blocks: refused as a format the platform cannot take, before anything is obtained.
struct FrameCase {
  std::int32_t channels;
  std::int32_t bits;
};

class PlaybackFrameTest : public DeviceTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(PlaybackFrameTest, AFrameThatDoesNotDivideABlockIsRefusedWithBadFormat) {
  const FrameCase& c = GetParam();
  EXPECT_EQ(ZQ_SoundOutOpen(nullptr, c.channels, c.bits, 48000, 0), WAVERR_BADFORMAT);
  EXPECT_TRUE(scripted::Calls().empty());
  EXPECT_TRUE(scripted::DebugLines().empty());
  EXPECT_EQ(scripted::Heap().allocations, 0U);
  const std::uint8_t byte = 0;
  EXPECT_EQ(ZQ_SoundOutSetData(&byte, 1), 1) << "still closed";
  EXPECT_EQ(ZQ_SoundOutOpen(nullptr, 1, 16, 8000, 0), 0) << "a 16-bit open afterwards works";
  EXPECT_EQ(scripted::QueuedOut(), 2U);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlaybackFrameTest,
                         ::testing::Values(FrameCase{1, 24}, FrameCase{2, 24}, FrameCase{3, 16},
                                           FrameCase{1, 4}, FrameCase{1, 0}, FrameCase{0, 16},
                                           FrameCase{7, 8}));

// How many blocks wait at the device is a rule of the format: about 40 ms of them, never fewer
// than two. Each header keeps its own bytes from open to close, every completion copies the next
// block there and queues the same header again, and all of them stay in circulation.
struct QueueCase {
  std::int32_t channels;
  std::int32_t bits;
  std::uint32_t rate;
  std::size_t headers;
};

class PlaybackQueueTest : public DeviceTest, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(PlaybackQueueTest, KeepsAboutFortyMillisecondsOfOwnBlocksAtTheDevice) {
  const QueueCase& c = GetParam();
  ASSERT_EQ(ZQ_SoundOutOpen(nullptr, c.channels, c.bits, c.rate, 0), 0);
  ASSERT_EQ(scripted::QueuedOut(), c.headers);
  std::vector<Op> expected{Op::OutOpen};
  for (std::size_t i = 0; i < c.headers; ++i) {
    expected.insert(expected.end(), {Op::OutPrepare, Op::OutWrite});
  }
  ASSERT_EQ(scripted::Ops(), expected);
  std::map<const WAVEHDR*, const char*> bytesOf;
  for (const scripted::Call& call : scripted::Calls()) {
    if (call.op == Op::OutWrite) {
      bytesOf[call.header] = call.data;
    }
  }
  EXPECT_EQ(bytesOf.size(), c.headers) << "distinct headers";
  std::set<const char*> distinct;
  for (const auto& [header, data] : bytesOf) {
    distinct.insert(data);
  }
  EXPECT_EQ(distinct.size(), c.headers) << "each with bytes of its own";

  // Every header comes round at least twice with audio: a block stored at each completion, two
  // ahead.
  const std::size_t audio = 2 * c.headers + 2;
  Store(Numbered(0, std::size_t{2} * kBlockBytes));
  scripted::ForgetCalls();
  for (std::size_t stored = 2, i = 0; i < c.headers + audio; ++i) {
    ASSERT_TRUE(scripted::CompleteOut());
    if (stored < audio) {
      Store(Numbered(stored++ * kBlockBytes, kBlockBytes));
    }
  }
  const auto heard = scripted::Heard();
  ASSERT_EQ(heard.size(), c.headers + audio);
  for (std::size_t i = 0; i < c.headers; ++i) {
    EXPECT_EQ(heard[i], Bytes(kBlockBytes, c.bits <= 8 ? 0x80 : 0)) << "opening block " << i;
  }
  for (std::size_t i = 0; i < audio; ++i) {
    EXPECT_EQ(heard[c.headers + i], Numbered(i * kBlockBytes, kBlockBytes)) << "block " << i;
  }
  for (const scripted::Call& call : scripted::Calls()) {
    EXPECT_TRUE(call.op == Op::OutPrepare || call.op == Op::OutWrite) << scripted::Name(call.op);
    EXPECT_EQ(call.data, bytesOf.at(call.header)) << "a header is never pointed elsewhere";
  }
  EXPECT_EQ(scripted::QueuedOut(), c.headers);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlaybackQueueTest,
                         ::testing::Values(QueueCase{1, 16, 8000, 2},    // 40 ms blocks
                                           QueueCase{2, 16, 8000, 2},    // 20 ms
                                           QueueCase{1, 16, 16000, 2},   // 20 ms
                                           QueueCase{1, 8, 22050, 2},    // 29 ms
                                           QueueCase{1, 16, 22050, 3},   // 14.5 ms
                                           QueueCase{1, 16, 44100, 6},   // 7.3 ms
                                           QueueCase{2, 16, 22050, 6},   // 7.3 ms
                                           QueueCase{2, 16, 44100, 12},  // 3.6 ms
                                           QueueCase{2, 16, 48000, 12},  // 3.3 ms
                                           QueueCase{2, 32, 48000, 24},  // 1.7 ms
                                           QueueCase{2, 32, 192000, 64}  // 0.4 ms: the most
                                           ));

// What the device needs queued changes mid-stream (a server's cycle forced longer, a move to a
// sink with a longer latency, and back): the headers in circulation follow it, both ways. When
// it grows, spare headers join behind the one that came back, within one completion; when it
// shrinks, the headers that come back leave, one a completion, so the delay queued at the device
// comes back down. Never above the room made at open, never below two. Every block the device
// plays is the ring's next, in order, none twice and none lost, and close hands back and
// unprepares every header ever used. At 48 kHz stereo a block is 3.3 ms: 26 ms need 8 blocks,
// 56 ms 17, 40 ms 12, 100 ms 30, 1 ms still two.
struct NeedCase {
  const char* name;
  bool pull;
  std::uint32_t mostUs;                 // what the device may need at most: the room
  std::array<std::uint32_t, 3> needUs;  // at open, then twice mid-stream
  std::array<std::size_t, 3> headers;   // what each covers
  std::size_t room;
};

class PlaybackNeedTest : public PlaybackTest, public ::testing::WithParamInterface<NeedCase> {};

// Pull mode: the host's n-th block holds stream bytes n * 640 onwards.
std::uint64_t g_pulledBlocks = 0;
std::int32_t ZQ_STDCALL PullNumbered(void* data, std::uint32_t count) {
  const std::vector<std::uint8_t> block = Numbered(g_pulledBlocks++ * kBlockBytes, count);
  std::memcpy(data, block.data(), count);
  return 0;
}

TEST_P(PlaybackNeedTest, HeadersFollowTheNeedAndEveryBlockIsHeardOnceInOrder) {
  const NeedCase& c = GetParam();
  g_pulledBlocks = 0;
  scripted::SetMostQueued(c.mostUs);
  scripted::SetQueued(c.needUs[0]);
  ASSERT_EQ(ZQ_SoundOutOpen(c.pull ? &PullNumbered : nullptr, 2, 16, 48000, 0), 0);
  ASSERT_EQ(scripted::QueuedOut(), c.headers[0]);
  EXPECT_EQ(scripted::Heap().liveBytes, 24200U + 640U + c.room * 640U) << "room for the most";

  // A pushing host two blocks ahead stores a block at every completion: the ring never holds
  // enough to be cut, so every block it stores is heard.
  std::uint64_t stored = 0;
  const auto store = [&stored](std::size_t blocks) {
    Store(Numbered(stored, blocks * kBlockBytes));
    stored += blocks * kBlockBytes;
  };
  if (!c.pull) {
    store(2);
  }
  std::size_t queued = c.headers[0];
  for (std::size_t phase = 0; phase < c.needUs.size(); ++phase) {
    scripted::SetQueued(c.needUs[phase]);
    const std::size_t wanted = c.headers[phase];
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(scripted::CompleteOut());
      queued = wanted > queued ? wanted : (queued > wanted ? queued - 1 : queued);
      ASSERT_EQ(scripted::QueuedOut(), queued)
          << "need " << c.needUs[phase] << ", completion " << i;
      if (!c.pull) {
        store(1);
      }
    }
  }
  // The host stops; what it stored plays out.
  for (std::size_t i = 0; i < c.room + 20; ++i) {
    ASSERT_TRUE(scripted::CompleteOut());
  }

  const auto heard = scripted::Heard();
  for (std::size_t i = 0; i < c.headers[0]; ++i) {
    ASSERT_EQ(heard[i], Bytes(kBlockBytes, 0)) << "opening block " << i;
  }
  std::uint64_t next = 0;  // the stream's next block, in bytes
  for (std::size_t i = c.headers[0]; i < heard.size(); ++i) {
    if (!c.pull && heard[i] == Bytes(kBlockBytes, 0)) {
      continue;  // the ring ran short (spares joined with more than it held): silence
    }
    ASSERT_EQ(heard[i], Numbered(next, kBlockBytes)) << "block " << i << " of the stream";
    next += kBlockBytes;
  }
  if (c.pull) {
    EXPECT_EQ(g_pulledBlocks, next / kBlockBytes + scripted::QueuedOut())
        << "every pulled block heard, or still queued";
  } else {
    EXPECT_EQ(next, stored) << "every stored block heard";
  }

  // Each header kept its own bytes; as many were used as the most in circulation at once.
  std::map<const WAVEHDR*, const char*> bytesOf;
  for (const scripted::Call& call : scripted::Calls()) {
    if (call.op == Op::OutWrite) {
      const auto [at, added] = bytesOf.emplace(call.header, call.data);
      EXPECT_EQ(at->second, call.data) << "a header is never pointed elsewhere";
    }
  }
  EXPECT_EQ(bytesOf.size(), *std::max_element(c.headers.begin(), c.headers.end()));
  scripted::ForgetCalls();
  ASSERT_EQ(ZQ_SoundOutClose(), 0);
  std::vector<Op> expected{Op::OutReset};
  expected.insert(expected.end(), bytesOf.size(), Op::OutUnprepare);
  expected.push_back(Op::OutClose);
  EXPECT_EQ(scripted::Ops(), expected);
  std::set<const WAVEHDR*> unprepared;
  for (const scripted::Call& call : scripted::Calls()) {
    if (call.op == Op::OutUnprepare) {
      EXPECT_EQ(call.result, MMSYSERR_NOERROR);
      unprepared.insert(call.header);
    }
  }
  EXPECT_EQ(unprepared.size(), bytesOf.size()) << "every header ever used, each once";
  for (const auto& [header, data] : bytesOf) {
    EXPECT_EQ(unprepared.count(header), 1U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Needs, PlaybackNeedTest,
    ::testing::Values(
        NeedCase{"GrowsAndShrinksPushed", false, 100'000, {26'000, 56'000, 26'000}, {8, 17, 8}, 30},
        NeedCase{"GrowsAndShrinksPulled", true, 100'000, {26'000, 56'000, 26'000}, {8, 17, 8}, 30},
        NeedCase{
            "ShrinksAndGrowsPushed", false, 100'000, {56'000, 26'000, 56'000}, {17, 8, 17}, 30},
        NeedCase{"BeyondTheRoomThenBelowTwoPulled",
                 true,
                 40'000,
                 {26'000, 200'000, 1'000},
                 {8, 12, 2},
                 12},
        NeedCase{"BelowTwoThenTheMostPushed",
                 false,
                 100'000,
                 {40'000, 1'000, 100'000},
                 {12, 2, 30},
                 30}),
    [](const ::testing::TestParamInfo<NeedCase>& param) { return param.param.name; });

// The spares that join when the need grows are prepared and written behind the header that came
// back, in order, each with the block after the one before it.
TEST_F(PlaybackTest, SparesJoinBehindTheHeaderThatCameBackWithTheBlocksAfterIt) {
  scripted::SetMostQueued(100'000);
  scripted::SetQueued(26'000);
  ASSERT_EQ(ZQ_SoundOutOpen(nullptr, 2, 16, 48000, 0), 0);
  ASSERT_EQ(scripted::QueuedOut(), 8U);
  Store(Numbered(0, std::size_t{12} * kBlockBytes));  // below the trim
  scripted::SetQueued(56'000);
  scripted::ForgetCalls();
  ASSERT_TRUE(scripted::CompleteOut());
  const std::vector<scripted::Call> calls = scripted::Calls();
  ASSERT_EQ(calls.size(), 2U * 10U) << "the header that came back and nine spares";
  std::set<const WAVEHDR*> headers;
  for (std::size_t i = 0; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i].op, Op::OutPrepare);
    EXPECT_EQ(calls[i + 1].op, Op::OutWrite);
    EXPECT_EQ(calls[i].header, calls[i + 1].header);
    EXPECT_EQ(calls[i + 1].result, MMSYSERR_NOERROR);
    headers.insert(calls[i].header);
  }
  EXPECT_EQ(headers.size(), 10U);
  const auto heard = PlayBlocks(17);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(heard[i], Bytes(kBlockBytes, 0)) << "the rest of the opening blocks";
  }
  for (std::size_t i = 7; i < 17; ++i) {
    EXPECT_EQ(heard[i], Numbered((i - 7) * kBlockBytes, kBlockBytes)) << "block " << i;
  }
}

// A block the device refuses leaves the circulation with its header, and the next completion
// makes up for it; so does a spare the device refuses as it joins (by its write, or by its first
// prepare, which leaves it unprepared for the write). The refused block is lost with the
// platform's refusal; every other block plays, in order.
struct RefusedCase {
  const char* name;
  bool grow;  // the refusal comes as spares join, the need grown from 8 blocks to 17
  Op op;
  int nth;                   // which call of `op` in the completion is refused
  std::size_t afterRefusal;  // headers in circulation after that completion
  std::uint64_t lost;        // the stream's block the refusal took
};

class PlaybackRefusedTest : public PlaybackTest,
                            public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PlaybackRefusedTest, TheNextCompletionMakesUpForARefusedBlock) {
  const RefusedCase& c = GetParam();
  scripted::SetMostQueued(100'000);
  scripted::SetQueued(26'000);
  ASSERT_EQ(ZQ_SoundOutOpen(nullptr, 2, 16, 48000, 0), 0);
  ASSERT_EQ(scripted::QueuedOut(), 8U);
  Store(Numbered(0, std::size_t{12} * kBlockBytes));  // below the trim
  if (c.grow) {
    scripted::SetQueued(56'000);
  }
  scripted::Fail(c.op, MMSYSERR_NOMEM, c.nth);
  ASSERT_TRUE(scripted::CompleteOut());
  EXPECT_EQ(scripted::QueuedOut(), c.afterRefusal);
  ASSERT_TRUE(scripted::CompleteOut());
  EXPECT_EQ(scripted::QueuedOut(), c.grow ? 17U : 8U) << "made up for at the next completion";
  PlayBlocks(20);
  std::vector<std::vector<std::uint8_t>> audio;
  for (const auto& block : scripted::Heard()) {
    if (block != Bytes(kBlockBytes, 0)) {
      audio.push_back(block);
    }
  }
  std::vector<std::vector<std::uint8_t>> expected;
  for (std::uint64_t k = 0; expected.size() < audio.size(); ++k) {
    if (k != c.lost) {
      expected.push_back(Numbered(k * kBlockBytes, kBlockBytes));
    }
  }
  EXPECT_EQ(audio.size(), 11U) << "all that was stored but the lost block";
  EXPECT_EQ(audio, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, PlaybackRefusedTest,
    ::testing::Values(RefusedCase{"WriteOfTheHeaderThatCameBack", false, Op::OutWrite, 1, 7, 0},
                      RefusedCase{"WriteOfAJoiningSpare", true, Op::OutWrite, 4, 10, 3},
                      RefusedCase{"FirstPrepareOfAJoiningSpare", true, Op::OutPrepare, 4, 10, 3}),
    [](const ::testing::TestParamInfo<RefusedCase>& param) { return param.param.name; });

TEST_F(PlaybackTest, ABlockDoneWhileOpenStillQueuesKeepsTwoBlocksInCirculation) {
  // The first block finishes right after it is written, before the open has written the second.
  scripted::After(Op::OutWrite, [] { ASSERT_TRUE(scripted::CompleteOut()); });
  ASSERT_EQ(OpenPush(), 0);
  EXPECT_EQ(scripted::QueuedOut(), 2U);
  Store(Numbered(0, std::size_t{1280} * 2));
  const auto heard = PlayBlocks(6);
  EXPECT_EQ(scripted::QueuedOut(), 2U) << "both headers go on circulating";
  // One silent block was heard inside the open; the rest follow without a gap.
  EXPECT_EQ(heard[0], Bytes(kBlockBytes, 0));
  EXPECT_EQ(heard[1], Bytes(kBlockBytes, 0));
  for (std::size_t i = 2; i < 6; ++i) {
    EXPECT_EQ(heard[i], Numbered(640 * (i - 2), 640));
  }
}

TEST_F(PlaybackTest, AnOpenThatFailsAfterAnEarlyCompletionEndsClosedWithNothingQueued) {
  scripted::After(Op::OutWrite, [] { ASSERT_TRUE(scripted::CompleteOut()); });
  // Writes: the open's first, the completion's, then the open's second, which fails.
  scripted::Fail(Op::OutWrite, MMSYSERR_NOMEM, 3);
  EXPECT_EQ(OpenPush(), static_cast<std::int32_t>(MMSYSERR_NOMEM));
  EXPECT_EQ(scripted::QueuedOut(), 0U);
  EXPECT_EQ(scripted::OpenDevices(), 0);
  EXPECT_EQ(scripted::Heap().liveBlocks, 0U);
  EXPECT_EQ(OpenPush(), 0);
}

// A device that cannot be closed may still read the blocks it holds: their storage is kept
// until a later close gets the device closed, and its late blocks are not taken for those of
// the device opened after it.
TEST_F(PlaybackTest, StorageOfADeviceThatWouldNotCloseIsKeptUntilItCloses) {
  ASSERT_EQ(OpenPush(), 0);
  const void* old = scripted::Opened().back();
  scripted::Fail(Op::OutReset, MMSYSERR_ERROR);
  scripted::Fail(Op::OutClose, MMSYSERR_ERROR);
  ASSERT_EQ(ZQ_SoundOutClose(), 0);
  EXPECT_EQ(scripted::Heap().liveBytes, 2U * 640U)
      << "its blocks kept while the device holds them, the ring released";

  ASSERT_EQ(OpenPush(), 0);
  const auto writes = static_cast<std::size_t>(scripted::Count(Op::OutWrite));
  ASSERT_TRUE(scripted::CompleteOut(old)) << "the old device still plays its block";
  EXPECT_EQ(static_cast<std::size_t>(scripted::Count(Op::OutWrite)), writes)
      << "its completion queues nothing";
  Store(Numbered(0, 1280));
  const auto heard = PlayBlocks(3);
  EXPECT_EQ(heard[2], Numbered(0, 640)) << "the new stream plays on";

  ASSERT_EQ(ZQ_SoundOutClose(), 0);  // closes the old device too, now that it lets go
  EXPECT_EQ(scripted::Heap().liveBlocks, 0U);
  EXPECT_EQ(scripted::OpenDevices(), 0);
}

// What a close answers decides whether the device's blocks may go: any failure keeps them, at
// every later close that fails again, and the first close that succeeds (or answers that the
// platform no longer knows the handle) releases them.
struct CloseAnswerCase {
  MMRESULT first;              // the stream's own close
  MMRESULT second;             // the retry at the next close (NOERROR: not failed)
  std::size_t keptAfterFirst;  // bytes held: the two headers' 1 280 at 8 kHz mono, or none
  std::size_t keptAfterSecond;
};

class PlaybackCloseAnswerTest : public DeviceTest,
                                public ::testing::WithParamInterface<CloseAnswerCase> {};

TEST_P(PlaybackCloseAnswerTest, TheDevicesBlocksAreKeptUntilACloseSucceeds) {
  const CloseAnswerCase& c = GetParam();
  ASSERT_EQ(OpenPush(), 0);
  scripted::Fail(Op::OutClose, c.first);
  ASSERT_EQ(ZQ_SoundOutClose(), 0);
  EXPECT_EQ(scripted::Heap().liveBytes, c.keptAfterFirst);

  // The next stream's own close comes first, then the retry of the old device.
  ASSERT_EQ(OpenPush(), 0);
  if (c.second != MMSYSERR_NOERROR) {
    scripted::Fail(Op::OutClose, c.second, 2);
  }
  ASSERT_EQ(ZQ_SoundOutClose(), 0);
  EXPECT_EQ(scripted::Heap().liveBytes, c.keptAfterSecond);

  ASSERT_EQ(OpenPush(), 0);
  ASSERT_EQ(ZQ_SoundOutClose(), 0);
  EXPECT_EQ(scripted::Heap().liveBytes, 0U) << "a close that succeeds releases them";
  if (c.first == MMSYSERR_INVALHANDLE || c.second == MMSYSERR_INVALHANDLE) {
    // The answer was injected: the scripted device still has the handle the library let go.
    scripted::Reset();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PlaybackCloseAnswerTest,
    ::testing::Values(CloseAnswerCase{MMSYSERR_ERROR, MMSYSERR_ERROR, 1280, 1280},
                      CloseAnswerCase{WAVERR_STILLPLAYING, MMSYSERR_NOERROR, 1280, 0},
                      CloseAnswerCase{MMSYSERR_ERROR, MMSYSERR_INVALHANDLE, 1280, 0},
                      CloseAnswerCase{MMSYSERR_INVALHANDLE, MMSYSERR_NOERROR, 0, 0}));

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

// The host's thread may lose the processor inside the open, after its first write, for longer
// than a few blocks last: the blocks done meanwhile go out silent, as the ones still to be
// queued are, and the host's audio follows all of them unbroken (queued at once, it would be
// heard ahead of the open's last silent blocks, then broken off by them). Pulled, and pushed by
// a second host thread while the open goes on.
struct EarlyCase {
  bool pull;
  std::int32_t channels;
  std::uint32_t rate;
  std::size_t headers;
};

class PlaybackEarlyTest : public DeviceTest, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(PlaybackEarlyTest, BlocksDoneInsideTheOpenGoOutSilentAndTheAudioFollowsUnbroken) {
  const EarlyCase& c = GetParam();
  PullLog::counts.clear();
  PullLog::calls = 0;
  constexpr std::size_t kEarly = 3;
  constexpr std::size_t kAudio = 6;
  scripted::After(Op::OutWrite, [&c] {
    if (!c.pull) {
      Store(Numbered(0, kAudio * kBlockBytes));
    }
    for (std::size_t i = 0; i < kEarly; ++i) {
      ASSERT_TRUE(scripted::CompleteOut());
    }
  });
  ASSERT_EQ(ZQ_SoundOutOpen(c.pull ? &PullLog::Fill : nullptr, c.channels, 16, c.rate, 0), 0);
  EXPECT_EQ(scripted::QueuedOut(), c.headers);
  EXPECT_TRUE(PullLog::counts.empty()) << "nothing asked of the host inside the open";
  PlayBlocks(static_cast<int>(c.headers + kAudio));
  const auto heard = scripted::Heard();
  ASSERT_EQ(heard.size(), kEarly + c.headers + kAudio);
  for (std::size_t i = 0; i < kEarly + c.headers; ++i) {
    EXPECT_EQ(heard[i], Bytes(kBlockBytes, 0)) << "opening block " << i;
  }
  for (std::size_t i = 0; i < kAudio; ++i) {
    EXPECT_EQ(heard[kEarly + c.headers + i],
              c.pull ? Bytes(kBlockBytes, static_cast<std::uint8_t>(i + 1))
                     : Numbered(i * kBlockBytes, kBlockBytes))
        << "audio block " << i;
  }
  if (c.pull) {
    EXPECT_EQ(PullLog::counts.size(), c.headers + kAudio) << "one block asked for per completion";
  }
  EXPECT_EQ(scripted::QueuedOut(), c.headers);
}

INSTANTIATE_TEST_SUITE_P(Modes, PlaybackEarlyTest,
                         ::testing::Values(EarlyCase{true, 1, 8000, 2},
                                           EarlyCase{true, 2, 48000, 12},
                                           EarlyCase{false, 2, 48000, 12}),
                         [](const ::testing::TestParamInfo<EarlyCase>& param) {
                           return std::string(param.param.pull ? "Pulled" : "Pushed") +
                                  (param.param.rate == 8000 ? "8kMono" : "48kStereo");
                         });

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

// A host 40 ms ahead at 48 kHz stereo (12 blocks) goes on storing by its own clock while the
// device takes its time to hand back the first of the 12 blocks queued at open: what it stored
// meanwhile beyond one block's length waits, and nothing is cut. A backlog of the host's own
// making, with the device on time or late by less than a block, or beyond what the lateness
// explains, is cut as ever.
struct LateStartCase {
  std::uint32_t storedBlocks;  // by the device's first completion
  DWORD lateMs;                // how long the device took to hand back its first block
  std::uint64_t heardFrom;     // where the first block of audio heard starts in the stream
};

class PlaybackLateStartTest : public PlaybackTest,
                              public ::testing::WithParamInterface<LateStartCase> {};

TEST_P(PlaybackLateStartTest, WhatAHostStoredWhileTheDeviceWasLateIsNotCut) {
  const LateStartCase& c = GetParam();
  ASSERT_EQ(ZQ_SoundOutOpen(nullptr, 2, 16, 48000, 0), 0);
  ASSERT_EQ(scripted::QueuedOut(), 12U);
  scripted::AdvanceTime(c.lateMs);
  Store(Numbered(0, std::size_t{c.storedBlocks} * kBlockBytes));
  const auto heard = PlayBlocks(16);
  EXPECT_EQ(heard[11], Bytes(kBlockBytes, 0)) << "the blocks queued at open are silent";
  for (std::size_t i = 12; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i], Numbered(c.heardFrom + (i - 12) * kBlockBytes, kBlockBytes)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, PlaybackLateStartTest,
                         ::testing::Values(LateStartCase{21, 0, 6400}, LateStartCase{21, 3, 6400},
                                           LateStartCase{16, 10, 0}, LateStartCase{21, 30, 0},
                                           LateStartCase{27, 30, 6400}, LateStartCase{28, 200, 0}));

// The start of a stream under Wine through PulseAudio, as measured there: the first block back
// after 13 ms, then three every 10 ms. A host 12 blocks ahead of its clock at 48 kHz stereo had
// 18 blocks buffered at the second completion, and lost 10 of them: now it is heard whole.
TEST_F(PlaybackTest, ADeviceThatStartsLateAndThenGoesInBurstsCutsNothing) {
  ASSERT_EQ(ZQ_SoundOutOpen(nullptr, 2, 16, 48000, 0), 0);
  std::uint32_t stored = 0;
  DWORD now = 0;
  std::vector<std::vector<std::uint8_t>> heard;
  for (std::uint32_t k = 1; k <= 90; ++k) {
    const DWORD at = k == 1 ? 13 : 24 + 10 * ((k - 2) / 3);
    scripted::AdvanceTime(at - now);
    now = at;
    const std::uint32_t due = 12 + at * 3 / 10;  // a block every 3.33 ms, 12 ahead
    if (due > stored) {
      Store(Numbered(std::uint64_t{stored} * kBlockBytes, std::size_t{due - stored} * kBlockBytes));
      stored = due;
    }
    const auto block = PlayBlocks(1);
    heard.insert(heard.end(), block.begin(), block.end());
  }
  for (std::size_t i = 12; i < heard.size(); ++i) {
    ASSERT_EQ(heard[i], Numbered((i - 12) * kBlockBytes, kBlockBytes)) << "block " << i;
  }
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

INSTANTIATE_TEST_SUITE_P(RingSilenceThenDeviceBlocks, PlaybackAllocationFailureTest,
                         ::testing::Values(1, 2, 3));

TEST_F(PlaybackTest, HoldsExactlyItsStorageWhileOpenAndNothingAfter) {
  ASSERT_EQ(OpenPush(), 0);
  EXPECT_EQ(scripted::Heap().liveBlocks, 3U);
  EXPECT_EQ(scripted::Heap().liveBytes, 24200U + 640U + 2U * 640U);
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
  EXPECT_EQ(scripted::Heap().allocations, allocations + 3) << "only the second open's three";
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

// A store refused because playback is closing does not hold the close up, however long its
// diagnostic line takes: here the line does not return until close has.
TEST_F(PlaybackTest, CloseDoesNotWaitForAStoreRefusedAfterTheMarkWasCleared) {
  ASSERT_EQ(OpenPush(), 0);
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false;
  bool closed = false;
  scripted::OnDebugLine([&](const char* text) {
    if (std::string(text) != "not open sound out device") {
      return;
    }
    std::unique_lock held(lock);
    inside = true;
    changed.notify_all();
    // Released by the test once close has returned; the time limit only ends a hang.
    changed.wait_for(held, std::chrono::seconds(20), [&] { return closed; });
  });
  std::thread host;
  scripted::OnSleep([&](DWORD) {
    host = std::thread([] {
      const std::uint8_t byte = 0;
      EXPECT_EQ(ZQ_SoundOutSetData(&byte, 1), 1);
    });
    std::unique_lock held(lock);
    changed.wait(held, [&] { return inside; });
  });
  ZQ_SoundOutClose();
  {
    const std::scoped_lock held(lock);
    EXPECT_TRUE(inside) << "the refused store was still inside when close returned";
    closed = true;
  }
  changed.notify_all();
  host.join();
  scripted::OnDebugLine(nullptr);
  scripted::OnSleep(nullptr);
}

}  // namespace
}  // namespace zq::test
