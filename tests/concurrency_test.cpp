// The host's thread and the completion thread at once, as they run on a real platform. Meant for
// the thread sanitizer, but each test also checks what was heard.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "playback/playback_stream.h"
#include "support.h"

namespace zq::test {
namespace {

using scripted::Op;

void Pause(std::mt19937& random, int upToMicroseconds) {
  const int us = std::uniform_int_distribution<int>(0, upToMicroseconds)(random);
  if (us < upToMicroseconds / 3) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
}

using ConcurrencyTest = DeviceTest;

// Numbered chunks of random sizes at random times against a device that takes blocks at
// random times: every ring block heard is a window of the stored stream, in order, with only
// whole trims (10 blocks) skipped; a chunk that did not fit is absent in full.
TEST_F(ConcurrencyTest, PushedAudioIsHeardInOrderWhateverTheTiming) {
  ASSERT_EQ(ZQ_SoundOutOpen(nullptr, 1, 16, 8000, 0), 0);
  std::atomic<bool> done{false};
  std::vector<std::uint8_t> stored;  // what the ring accepted, in order
  std::uint64_t dropped = 0;

  std::thread host([&] {
    std::mt19937 random(1234);
    std::uint64_t pushed = 0;
    while (!done.load()) {
      const auto size = std::uniform_int_distribution<std::uint32_t>(1, 2600)(random);
      const std::vector<std::uint8_t> chunk = Numbered(pushed, size);
      pushed += size;
      const std::uint64_t before = playback::RingForTest().WritePos();
      ASSERT_EQ(ZQ_SoundOutSetData(chunk.data(), size), 0);
      if (playback::RingForTest().WritePos() == before) {
        ++dropped;
      } else {
        stored.insert(stored.end(), chunk.begin(), chunk.end());
      }
      Pause(random, 300);
    }
  });
  std::thread device([&] {
    std::mt19937 random(99);
    for (int i = 0; i < 6000; ++i) {
      scripted::CompleteOut();
      Pause(random, 200);
    }
    done.store(true);
  });
  device.join();
  host.join();
  ASSERT_EQ(ZQ_SoundOutClose(), 0);

  std::uint64_t at = 0;  // stream position of the next block expected
  std::size_t ringBlocks = 0;
  std::size_t trims = 0;
  for (const std::vector<std::uint8_t>& block : scripted::Heard()) {
    if (block == Bytes(kBlockBytes, 0)) {
      continue;  // silence
    }
    bool found = false;
    for (int skip = 0; skip < 3 && !found; ++skip) {
      const std::uint64_t from = at + static_cast<std::uint64_t>(skip) * 6400;
      if (from + kBlockBytes <= stored.size() &&
          std::memcmp(block.data(), stored.data() + from, kBlockBytes) == 0) {
        found = true;
        trims += skip > 0 ? 1 : 0;
        at = from + kBlockBytes;
      }
    }
    ASSERT_TRUE(found) << "block " << ringBlocks << " is not the stored stream at " << at;
    ++ringBlocks;
  }
  EXPECT_GT(ringBlocks, 1000U);
  RecordProperty("ringBlocks", static_cast<int>(ringBlocks));
  RecordProperty("trims", static_cast<int>(trims));
  RecordProperty("dropped", static_cast<int>(dropped));
}

struct Puller {
  static std::int32_t ZQ_STDCALL Fill(void* data, std::uint32_t count) {
    std::memset(data, static_cast<int>(next++ % 250 + 1), count);
    return 0;
  }
  static inline std::uint32_t next = 0;  // only the completion thread touches it
};

// Pull mode with the host storing at the same time: both move the write position, and neither
// may write where the other does or outside the storage.
TEST_F(ConcurrencyTest, StoresRacingPullsStayInsideTheRingAndLeavePulledBlocksAlone) {
  Puller::next = 0;
  ASSERT_EQ(ZQ_SoundOutOpen(&Puller::Fill, 1, 16, 8000, 0), 0);
  std::atomic<bool> done{false};
  std::thread host([&] {
    std::mt19937 random(7);
    const std::vector<std::uint8_t> chunk(17920, 0xEE);
    while (!done.load()) {
      const auto size = std::uniform_int_distribution<std::uint32_t>(0, 17920)(random);
      ASSERT_EQ(ZQ_SoundOutSetData(chunk.data(), size), 0);
      Pause(random, 100);
    }
  });
  std::thread device([&] {
    for (int i = 0; i < 4000; ++i) {
      scripted::CompleteOut();
    }
    done.store(true);
  });
  device.join();
  host.join();
  ASSERT_EQ(ZQ_SoundOutClose(), 0);

  const auto heard = scripted::Heard();
  ASSERT_GE(heard.size(), 4000U);
  for (std::size_t i = 2; i < heard.size(); ++i) {
    ASSERT_EQ(heard[i], Bytes(kBlockBytes, static_cast<std::uint8_t>((i - 2) % 250 + 1))) << i;
  }
}

// Close while the device keeps completing blocks on its own thread: once close is past its
// wait, no completion queues anything, and the device is closed with nothing in flight.
TEST_F(ConcurrencyTest, CloseWhileBlocksCompleteLeavesNothingQueued) {
  for (int round = 0; round < 20; ++round) {
    scripted::Reset();
    ASSERT_EQ(ZQ_SoundOutOpen(nullptr, 1, 16, 8000, 0), 0);
    const std::vector<std::uint8_t> chunk = Numbered(0, 1280);
    ASSERT_EQ(ZQ_SoundOutSetData(chunk.data(), 1280), 0);
    std::atomic<bool> stop{false};
    std::thread device([&] {
      while (!stop.load()) {
        scripted::CompleteOut();
      }
    });
    ASSERT_EQ(ZQ_SoundOutClose(), 0);
    stop.store(true);
    device.join();
    // The close ends with the two headers unprepared and the device closed; completions also
    // unprepare a header before it moves, so the close's pair is the last one.
    const std::vector<scripted::Call> calls = scripted::Calls();
    ASSERT_GE(calls.size(), 3U);
    ASSERT_EQ(calls.back().op, Op::OutClose);
    const std::size_t closing = calls.size() - 3;
    ASSERT_EQ(calls[closing].op, Op::OutUnprepare);
    ASSERT_EQ(calls[closing + 1].op, Op::OutUnprepare);
    for (std::size_t i = closing; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].result, MMSYSERR_NOERROR) << scripted::Name(calls[i].op);
    }
    for (std::size_t i = 0; i < closing; ++i) {
      EXPECT_FALSE(calls[i].op == Op::OutWrite && i > closing) << "a block queued after close";
    }
    EXPECT_EQ(scripted::OpenDevices(), 0);
  }
}

// The usual shape of a voice host: network threads store whenever a packet arrives while
// another thread closes and opens again. Stores refused during close must not hold it up.
TEST_F(ConcurrencyTest, CloseReturnsWhileFourThreadsKeepStoring) {
  std::atomic<bool> done{false};
  std::mutex producer;  // the host keeps to one store at a time, as the header asks
  std::vector<std::thread> hosts;
  hosts.reserve(4);
  for (int t = 0; t < 4; ++t) {
    hosts.emplace_back([&done, &producer, t] {
      const std::vector<std::uint8_t> chunk = Numbered(static_cast<std::uint64_t>(t), 320);
      while (!done.load()) {
        const std::scoped_lock one(producer);
        ZQ_SoundOutSetData(chunk.data(), 320);
      }
    });
  }
  std::thread device([&] {
    while (!done.load()) {
      scripted::CompleteOut();
      std::this_thread::yield();
    }
  });
  std::chrono::steady_clock::duration longest{};
  for (int round = 0; round < 30; ++round) {
    ASSERT_EQ(ZQ_SoundOutOpen(nullptr, 1, 16, 8000, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ZQ_SoundOutClose(), 0);  // a hang here is the fault
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
  }
  done.store(true);
  device.join();
  for (std::thread& host : hosts) {
    host.join();
  }
  std::printf("close with four storing threads: longest %.2f ms over 30 closes\n",
              std::chrono::duration<double, std::milli>(longest).count());
}

// Two threads storing at once break the one-producer rule; once one thread stores again the
// stream plays what it stores.
TEST_F(ConcurrencyTest, AfterTwoThreadsStoredAtOnceOneThreadIsHeardAgain) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the racing stores are the fault itself; the ring's own test shows the recovery";
#endif
  ASSERT_EQ(ZQ_SoundOutOpen(nullptr, 1, 16, 8000, 0), 0);
  std::atomic<bool> done{false};
  auto storing = [&done](std::uint32_t seed) {
    std::mt19937 random(seed);
    const std::vector<std::uint8_t> chunk(2000, 0x99);
    while (!done.load()) {
      const auto size = std::uniform_int_distribution<std::uint32_t>(1, 2000)(random);
      ZQ_SoundOutSetData(chunk.data(), size);
    }
  };
  std::thread a(storing, 1);
  std::thread b(storing, 2);
  for (int i = 0; i < 3000; ++i) {
    scripted::CompleteOut();
  }
  done.store(true);
  a.join();
  b.join();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(scripted::CompleteOut());  // whatever was left plays out or is trimmed
  }
  // Less than two blocks may be left over (priming holds them back), and what is stored now is
  // heard right behind them; or the race left the write position behind the read position, and
  // the store starts afresh there. Either way, what the backlog holds beyond our chunk is what
  // was left.
  const std::vector<std::uint8_t> audio = Numbered(0, 2560);
  ASSERT_EQ(ZQ_SoundOutSetData(audio.data(), 2560), 0);
  const std::uint64_t backlog = playback::RingForTest().Fill();
  ASSERT_GE(backlog, 2560U) << "the chunk was stored";
  const std::uint64_t left = backlog - 2560;
  ASSERT_LT(left, PlaybackRing::kPrimeBytes);
  const std::size_t before = scripted::Heard().size();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(scripted::CompleteOut());
  }
  const auto heard = scripted::Heard();
  ASSERT_EQ(heard.size(), before + 6);
  std::vector<std::uint8_t> stream;  // after the two blocks queued before the store
  for (std::size_t i = before + 2; i < heard.size(); ++i) {
    stream.insert(stream.end(), heard[i].begin(), heard[i].end());
  }
  const std::vector<std::uint8_t> ours(stream.begin() + static_cast<std::ptrdiff_t>(left),
                                       stream.end());
  EXPECT_EQ(ours, std::vector<std::uint8_t>(
                      audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(ours.size())));
  ASSERT_EQ(ZQ_SoundOutClose(), 0);
}

std::atomic<int> g_delivered{0};
std::int32_t ZQ_STDCALL CountIn(const void*, std::uint32_t) {
  g_delivered.fetch_add(1);
  return 0;
}

TEST_F(ConcurrencyTest, CaptureCloseWhileBlocksArriveDeliversNothingAfterwards) {
  for (int round = 0; round < 20; ++round) {
    scripted::Reset();
    ASSERT_EQ(ZQ_SoundInOpen(&CountIn, 1, 16, 8000, 0), 0);
    std::atomic<bool> stop{false};
    std::thread device([&] {
      while (!stop.load()) {
        scripted::CompleteIn(640);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(ZQ_SoundInClose(), 0);
    const int atClose = g_delivered.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.store(true);
    device.join();
    EXPECT_EQ(g_delivered.load(), atClose);
    for (const scripted::Call& call : scripted::Calls()) {
      if (call.op == Op::InUnprepare || call.op == Op::InClose) {
        EXPECT_EQ(call.result, MMSYSERR_NOERROR) << scripted::Name(call.op);
      }
    }
    EXPECT_EQ(scripted::OpenDevices(), 0);
  }
}

// A host function that, once told to, waits inside the library (in a completion) until the
// test lets it go.
class Latch {
 public:
  void Arm() {
    const std::scoped_lock guard(lock_);
    armed_ = true;
    inside_ = false;
    open_ = false;
  }
  void WaitHere() {
    std::unique_lock held(lock_);
    if (!armed_) {
      return;
    }
    armed_ = false;
    inside_ = true;
    changed_.notify_all();
    changed_.wait(held, [this] { return open_; });
    inside_ = false;
  }
  void WaitUntilInside() {
    std::unique_lock held(lock_);
    changed_.wait(held, [this] { return inside_; });
  }
  void Open() {
    const std::scoped_lock guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool inside_ = false;
  bool open_ = false;
};
Latch g_latch;

std::int32_t ZQ_STDCALL PullAndWait(void* data, std::uint32_t count) {
  std::memset(data, 0, count);
  g_latch.WaitHere();
  return 0;
}

std::int32_t ZQ_STDCALL RecordAndWait(const void* /*data*/, std::uint32_t /*count*/) {
  g_latch.WaitHere();
  return 0;
}

class CloseWaitTest : public DeviceTest, public ::testing::WithParamInterface<bool> {};

// A close that begins while a completion is inside the library (here in the host's function,
// which the completion calls) releases nothing, closes nothing and does not return until that
// completion has returned. The device answers the close with MMSYSERR_INVALHANDLE, as a
// platform does for a device it no longer knows: such a close waits for no completion of its
// own (the scripted device's good close does, as the platform's does), so only the library's
// wait stands between the completion and the storage being released.
TEST_P(CloseWaitTest, CloseReleasesNothingWhileACompletionIsInside) {
  const bool capture = GetParam();
  ASSERT_EQ(capture ? ZQ_SoundInOpen(&RecordAndWait, 1, 16, 8000, 0)
                    : ZQ_SoundOutOpen(&PullAndWait, 1, 16, 8000, 0),
            0);
  const std::size_t live = scripted::Heap().liveBlocks;
  scripted::Fail(capture ? Op::InClose : Op::OutClose, MMSYSERR_INVALHANDLE);
  g_latch.Arm();
  std::thread device([capture] {
    if (capture) {
      scripted::CompleteIn(640);
    } else {
      scripted::CompleteOut();
    }
  });
  g_latch.WaitUntilInside();
  std::atomic<bool> closed{false};
  std::atomic<std::int32_t> answer{-1};
  std::thread host([&] {
    answer = capture ? ZQ_SoundInClose() : ZQ_SoundOutClose();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed.load()) << "the close returned with a completion inside";
  EXPECT_EQ(scripted::Heap().liveBlocks, live) << "storage released under a completion";
  EXPECT_EQ(scripted::Count(capture ? Op::InClose : Op::OutClose), 0)
      << "the device closed under a completion";
  g_latch.Open();
  device.join();
  host.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(scripted::Count(capture ? Op::InClose : Op::OutClose), 1);
  EXPECT_EQ(scripted::Heap().liveBlocks, 0U) << "a device gone: its storage released";
  scripted::Reset();  // the device the answer left behind
}

INSTANTIATE_TEST_SUITE_P(Streams, CloseWaitTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Capture" : "Playback";
                         });

}  // namespace
}  // namespace zq::test
