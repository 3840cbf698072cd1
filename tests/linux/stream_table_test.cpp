// The Linux wave device over a server of the test's own that moves frames in the sizes and at the
// times a row gives, on a thread of its own (as PipeWire's graph does) or in the core's pump (as
// the PulseAudio and ALSA backends do): every recorded byte reaches the host once, in order,
// whatever the sizes of the deliveries and of the buffers; every played header comes back, in
// order, after its last frame was taken; and the server's thread, in its calls into the core,
// waits for no lock, wakes no thread and obtains no memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/server_thread_probe.h"
#include "wave/linux/backend.h"
#include "wave/linux/frame_clock.h"
#include "wave/linux/stream.h"

namespace {

using namespace std::chrono_literals;
using zq::lx::Backend;
using zq::lx::Clock;
using zq::lx::Format;
using zq::lx::Position;
using zq::lx::Source;
using zq::lx::Stream;

constexpr unsigned kRate = 48000;
constexpr unsigned kFrameBytes = 4;  // 16-bit stereo: 192 000 bytes a second

// The recorded stream: byte i of it is Recorded(i).
std::byte RecordedByte(std::uint64_t i) { return static_cast<std::byte>(i * 7 % 251); }

// How the test's server moves frames.
struct Server {
  bool pumped = false;  // in the core's Pump, not on a thread of its own
  std::chrono::microseconds every{10'000};
  // Playback: frames taken a time (on the thread), or the device's room (pumped: it drains at
  // the stream's rate, as a card's buffer does).
  std::uint32_t frames = 480;
  // Capture: bytes given a time, in turn.
  std::vector<std::size_t> deliveries;
};

// What the server took, in order (playback), and gave (capture): the test's to judge once the
// stream is closed (its thread ended with it).
std::vector<std::byte> g_took;
std::uint64_t g_gave = 0;

class TestServer final : public Backend {
 public:
  TestServer(const Format& format, Source& source, Server shape)
      : format_(format),
        source_(source),
        shape_(std::move(shape)),
        clock_(kRate),
        scratch_(std::max<std::size_t>(std::size_t{shape_.frames} * kFrameBytes, 1 << 16)) {}
  ~TestServer() override {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  TestServer(TestServer&&) = delete;
  TestServer& operator=(TestServer&&) = delete;

  [[nodiscard]] const char* Name() const override { return "the test's server"; }
  MMRESULT Open(Clock::time_point /*deadline*/) override {
    if (!shape_.pumped) {
      thread_ = std::thread([this] { Cycle(); });
    }
    return MMSYSERR_NOERROR;
  }
  [[nodiscard]] std::uint32_t CycleFrames() const override { return shape_.frames; }
  [[nodiscard]] bool Lost() const override { return false; }
  void Pump() override {
    if (shape_.pumped) {
      Move(Clock::now());
    }
  }
  // Pumped and full at the last pump: again once half the device has played.
  [[nodiscard]] Clock::time_point NextPump(Clock::time_point now) const override {
    if (!shape_.pumped || format_.capture || !full_) {
      return Clock::time_point::max();
    }
    return now + std::chrono::duration_cast<Clock::duration>(
                     zq::alsa::DurationOf(shape_.frames / 2, kRate));
  }
  bool Where(Position& position) override {
    const std::scoped_lock guard(whereLock_);
    position = where_;
    return known_;
  }
  void Flush() override {}
  void Run(bool on) override { running_ = on; }

 private:
  void Cycle() {
    auto next = Clock::now();
    while (!stop_) {
      Move(Clock::now());
      next += shape_.every;
      std::this_thread::sleep_until(next);
    }
  }

  void Move(Clock::time_point now) {
    if (format_.capture) {
      if (!running_ || shape_.deliveries.empty()) {
        return;
      }
      if (started_ == Clock::time_point{}) {
        started_ = now;
      }
      // On its thread, a delivery a time; pumped, what the clock says was recorded since the
      // start, in deliveries of the row's sizes (as a server's client reads what it holds).
      const std::uint64_t due =
          shape_.pumped ? zq::alsa::FramesIn(now - started_, kRate) * kFrameBytes : ~0ULL;
      do {
        const std::size_t n = shape_.deliveries[turn_ % shape_.deliveries.size()];
        if (g_gave + n > due) {
          break;
        }
        ++turn_;
        for (std::size_t i = 0; i < n; ++i) {
          scratch_[i] = RecordedByte(g_gave + i);
        }
        {
          const zq::probe::ServerCall marked;
          source_.Recorded(scratch_.data(), n);
        }
        g_gave += n;
      } while (shape_.pumped);
      return;
    }
    std::size_t most = std::size_t{shape_.frames} * kFrameBytes;
    if (shape_.pumped) {
      // A device of `frames` frames that plays at the stream's rate.
      const std::uint64_t queued = clock_.Handed() - clock_.Played(now);
      most = (shape_.frames - std::min<std::uint64_t>(queued, shape_.frames)) * kFrameBytes;
    }
    {
      const std::scoped_lock guard(whereLock_);
      where_ =
          shape_.pumped ? Position{clock_.Played(now), now, false} : Position{taken_, now, true};
      known_ = true;
    }
    std::size_t got = 0;
    {
      const zq::probe::ServerCall marked;
      got = source_.Take(scratch_.data(), most);
    }
    g_took.insert(g_took.end(), scratch_.begin(),
                  scratch_.begin() + static_cast<std::ptrdiff_t>(got));
    taken_ += got / kFrameBytes;
    full_ = shape_.pumped && got == most;
    if (got > 0) {
      clock_.Hand(got / kFrameBytes, now);
    }
  }

  const Format format_;
  Source& source_;
  const Server shape_;
  zq::alsa::FrameClock clock_;
  std::vector<std::byte> scratch_;
  std::size_t turn_ = 0;
  Clock::time_point started_{};
  std::uint64_t taken_ = 0;
  bool full_ = false;  // pumped: the device had no room for more at the last pump
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex whereLock_;
  Position where_;
  bool known_ = false;
};

Server g_shape;

std::unique_ptr<Backend> MakeServer(const Format& format, Source& source) {
  return std::make_unique<TestServer>(format, source, g_shape);
}

// The host: its headers, what came back, and when it queues them again (at once from the
// handler, or `lag` later from a thread of its own, as a host that is late).
struct Host {
  const void* stream = nullptr;
  bool capture = false;
  std::chrono::milliseconds lag{0};
  std::atomic<bool> stopping{false};
  std::mutex lock;
  std::vector<std::vector<std::byte>> blocks;
  std::vector<WAVEHDR> headers;
  std::vector<std::byte> joined;    // capture: what came back, in order
  std::vector<std::uint32_t> back;  // playback: the numbers of the headers back, in order
  std::uint32_t next = 0;           // playback: the next number to fill
  std::uint32_t last = 0;           // playback: headers numbered below this are played
  struct Late {
    WAVEHDR* header;
    Clock::time_point due;
  };
  std::deque<Late> late;

  // A playback header holds its number in every frame, and the frame's place in the header.
  void Fill(WAVEHDR& header) {
    const std::uint32_t number = next++;
    header.dwUser = number;
    for (std::size_t at = 0; at + kFrameBytes <= header.dwBufferLength; at += kFrameBytes) {
      const auto value = static_cast<std::uint32_t>(number << 16 | (at / kFrameBytes));
      std::memcpy(header.lpData + at, &value, sizeof value);
    }
  }
  void Again(WAVEHDR* header) {
    if (capture) {
      Stream::Queue(stream, true, header, sizeof(WAVEHDR));
      return;
    }
    Fill(*header);
    Stream::Queue(stream, false, header, sizeof(WAVEHDR));
  }
};
Host g_host;

void CALLBACK HostProc(void* /*stream*/, UINT message, DWORD_PTR /*instance*/, DWORD_PTR param1,
                       DWORD_PTR /*param2*/) {
  if (message != WOM_DONE && message != WIM_DATA) {
    return;
  }
  auto* header = reinterpret_cast<WAVEHDR*>(param1);
  const std::scoped_lock guard(g_host.lock);
  if (message == WIM_DATA) {
    const auto* bytes = reinterpret_cast<const std::byte*>(header->lpData);
    g_host.joined.insert(g_host.joined.end(), bytes, bytes + header->dwBytesRecorded);
  } else {
    g_host.back.push_back(static_cast<std::uint32_t>(header->dwUser));
  }
  if (g_host.stopping || (!g_host.capture && g_host.next >= g_host.last)) {
    return;
  }
  if (g_host.lag.count() == 0) {
    g_host.Again(header);
  } else {
    g_host.late.push_back({header, Clock::now() + g_host.lag});
  }
}

// Runs the stream for `seconds` with `count` headers of `bytes`; the late host's thread queues
// again what is due.
void RunHost(bool capture, std::size_t count, std::size_t bytes, std::chrono::milliseconds lag,
             std::uint32_t playbackHeaders, std::chrono::milliseconds seconds) {
  {
    const std::scoped_lock guard(g_host.lock);
    g_host.capture = capture;
    g_host.lag = lag;
    g_host.stopping = false;
    g_host.joined.clear();
    g_host.back.clear();
    g_host.late.clear();
    g_host.next = 0;
    g_host.last = playbackHeaders;
    g_host.blocks.assign(count, std::vector<std::byte>(bytes));
    g_host.headers.assign(count, WAVEHDR{});
  }
  g_took.clear();
  g_gave = 0;
  zq::probe::Seen().locks = 0;
  zq::probe::Seen().wakes = 0;
  zq::probe::Seen().allocations = 0;
  zq::probe::Seen().calls = 0;
  const Format format{capture, zq::lx::Sample::kS16, 2, kRate, kFrameBytes};
  Stream* stream = nullptr;
  ASSERT_EQ(Stream::Open(&MakeServer, format, reinterpret_cast<DWORD_PTR>(&HostProc), 0, &stream),
            MMSYSERR_NOERROR);
  g_host.stream = stream;
  for (std::size_t i = 0; i < count; ++i) {
    WAVEHDR& header = g_host.headers[i];
    header.lpData = reinterpret_cast<LPSTR>(g_host.blocks[i].data());
    header.dwBufferLength = static_cast<DWORD>(bytes);
    ASSERT_EQ(Stream::Prepare(stream, capture, &header, sizeof header), MMSYSERR_NOERROR);
    if (!capture) {
      const std::scoped_lock guard(g_host.lock);
      if (g_host.next >= g_host.last) {
        break;
      }
      g_host.Fill(header);
    }
    ASSERT_EQ(Stream::Queue(stream, capture, &header, sizeof header), MMSYSERR_NOERROR);
  }
  if (capture) {
    ASSERT_EQ(Stream::Start(stream), MMSYSERR_NOERROR);
  }
  const Clock::time_point end = Clock::now() + seconds;
  while (Clock::now() < end) {
    std::vector<WAVEHDR*> due;
    {
      const std::scoped_lock guard(g_host.lock);
      while (!g_host.late.empty() && g_host.late.front().due <= Clock::now()) {
        due.push_back(g_host.late.front().header);
        g_host.late.pop_front();
      }
    }
    for (WAVEHDR* header : due) {
      const std::scoped_lock guard(g_host.lock);
      g_host.Again(header);
    }
    if (!capture) {
      const std::scoped_lock guard(g_host.lock);
      if (g_host.back.size() >= g_host.last) {
        break;  // every header played and back
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  g_host.stopping = true;
  if (capture) {
    ASSERT_EQ(Stream::Stop(stream), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(Stream::Reset(stream, capture), MMSYSERR_NOERROR);
  // The reset's headers come back through the handler on the stream's thread.
  MMRESULT closed = MMSYSERR_ERROR;
  for (int i = 0; i < 100 && closed != MMSYSERR_NOERROR; ++i) {
    closed = Stream::Close(stream, capture);
    if (closed != MMSYSERR_NOERROR) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_EQ(closed, MMSYSERR_NOERROR);
}

// What the server's thread did in its calls; only where it has a thread of its own, and where the
// probe counts.
void ExpectTheServerThreadNeverWaited(const Server& shape) {
  if (shape.pumped || !zq::probe::Watching()) {
    return;
  }
  EXPECT_GT(zq::probe::Seen().calls.load(), 10U);
  EXPECT_EQ(zq::probe::Seen().locks.load(), 0U) << "locks taken on the server's thread";
  EXPECT_EQ(zq::probe::Seen().wakes.load(), 0U) << "threads woken from the server's thread";
  EXPECT_EQ(zq::probe::Seen().allocations.load(), 0U) << "memory obtained on the server's thread";
}

struct CaptureRow {
  const char* name;
  Server server;
  std::size_t buffers;
  std::size_t bytes;
  std::chrono::milliseconds lag;
};

class LinuxStreamCaptureTable : public ::testing::TestWithParam<CaptureRow> {};

// What comes back, joined, is the recorded stream from its first byte: nothing twice, nothing
// skipped; and nearly all of it came back by the end (all but what waited for a buffer then).
TEST_P(LinuxStreamCaptureTable, EveryRecordedByteComesBackOnceInOrder) {
  const CaptureRow& row = GetParam();
  g_shape = row.server;
  RunHost(true, row.buffers, row.bytes, row.lag, 0, 600ms);
  const std::scoped_lock guard(g_host.lock);
  const std::uint64_t gave = g_gave;
  ASSERT_GT(gave, 0U);
  std::size_t firstWrong = g_host.joined.size();
  for (std::size_t i = 0; i < g_host.joined.size(); ++i) {
    if (g_host.joined[i] != RecordedByte(i)) {
      firstWrong = i;
      break;
    }
  }
  EXPECT_EQ(firstWrong, g_host.joined.size())
      << "the recorded stream breaks at byte " << firstWrong << " of " << g_host.joined.size();
  EXPECT_LE(g_host.joined.size(), gave);
  // Whatever the row, a server's delivery or the buffers' room, plus the stream's ring, may still
  // wait at the end: the rest came back.
  const std::size_t deliveries =
      *std::max_element(row.server.deliveries.begin(), row.server.deliveries.end());
  EXPECT_GE(g_host.joined.size() + deliveries + row.buffers * row.bytes + 65536, gave);
  ExpectTheServerThreadNeverWaited(row.server);
}

Server Thread(std::chrono::microseconds every, std::vector<std::size_t> deliveries) {
  Server s;
  s.every = every;
  s.deliveries = std::move(deliveries);
  return s;
}
Server Pumped(std::vector<std::size_t> deliveries) {
  Server s = Thread(10ms, std::move(deliveries));
  s.pumped = true;
  return s;
}

// Deliveries of 8 192 bytes every 42.7 ms are a PipeWire graph at a quantum of 2 048 frames at
// 48 kHz stereo: nearly thirteen 640-byte buffers at once.
INSTANTIATE_TEST_SUITE_P(
    Rows, LinuxStreamCaptureTable,
    ::testing::Values(
        CaptureRow{"Quantum2048TwoBuffers", Thread(42'667us, {8192}), 2, 640, 0ms},
        CaptureRow{"Quantum2048ThirteenBuffers", Thread(42'667us, {8192}), 13, 640, 0ms},
        CaptureRow{"Quantum2048ThirtyBuffersLateHost", Thread(42'667us, {8192}), 30, 640, 15ms},
        CaptureRow{"Quantum256", Thread(5'333us, {1024}), 4, 640, 0ms},
        CaptureRow{"OddDeliveriesLateHost", Thread(4ms, {100, 17, 3000, 1}), 3, 640, 12ms},
        CaptureRow{"BuffersLargerThanDeliveries", Thread(5ms, {1000}), 3, 4096, 0ms},
        CaptureRow{"SmallBuffers", Thread(20ms, {3840}), 30, 100, 5ms},
        CaptureRow{"PumpedTwoBuffers", Pumped({1920}), 2, 640, 0ms},
        CaptureRow{"PumpedLateHost", Pumped({6000, 10}), 8, 640, 20ms}),
    [](const ::testing::TestParamInfo<CaptureRow>& row) { return std::string(row.param.name); });

struct PlaybackRow {
  const char* name;
  Server server;
  std::size_t headers;
  std::size_t bytes;
  std::uint32_t played;  // headers the host plays in all
};

class LinuxStreamPlaybackTable : public ::testing::TestWithParam<PlaybackRow> {};

// Every header comes back, in order, once the server has taken all of it; and the server took
// the headers' frames in order, each header whole before the next.
TEST_P(LinuxStreamPlaybackTable, EveryHeaderComesBackInOrderAfterItWasTaken) {
  const PlaybackRow& row = GetParam();
  g_shape = row.server;
  const double seconds = static_cast<double>(row.played * row.bytes) / (kRate * kFrameBytes);
  RunHost(false, row.headers, row.bytes, 0ms, row.played,
          std::chrono::milliseconds(static_cast<int>(seconds * 1000 * 2 + 1000)));
  const std::scoped_lock guard(g_host.lock);
  ASSERT_EQ(g_host.back.size(), row.played) << "every header played came back by twice its time";
  for (std::uint32_t i = 0; i < row.played; ++i) {
    ASSERT_EQ(g_host.back[i], i) << "in order";
  }
  const std::vector<std::byte>& took = g_took;
  const std::size_t framesPerHeader = row.bytes / kFrameBytes;
  ASSERT_GE(took.size() / kFrameBytes, row.played * framesPerHeader);
  for (std::size_t f = 0; f < row.played * framesPerHeader; ++f) {
    std::uint32_t value = 0;
    std::memcpy(&value, took.data() + f * kFrameBytes, sizeof value);
    const auto expected =
        static_cast<std::uint32_t>((f / framesPerHeader) << 16 | (f % framesPerHeader));
    ASSERT_EQ(value, expected) << "frame " << f << " taken out of order";
  }
  ExpectTheServerThreadNeverWaited(row.server);
}

Server Cycles(std::chrono::microseconds every, std::uint32_t frames) {
  Server s;
  s.every = every;
  s.frames = frames;
  return s;
}
Server Device(std::uint32_t frames) {
  Server s;
  s.pumped = true;
  s.frames = frames;
  return s;
}

// A header larger than what the device takes at a time is taken over several: it still comes
// back (a device's room of 2 048 frames against headers of 24 000).
INSTANTIATE_TEST_SUITE_P(
    Rows, LinuxStreamPlaybackTable,
    ::testing::Values(PlaybackRow{"Quantum512", Cycles(10'667us, 512), 8, 640, 150},
                      PlaybackRow{"Quantum2048", Cycles(42'667us, 2048), 17, 640, 150},
                      PlaybackRow{"HeadersLargerThanACycle", Cycles(10ms, 480), 3, 9600, 12},
                      PlaybackRow{"OddHeaders", Cycles(5ms, 240), 5, 1004, 60},
                      PlaybackRow{"PumpedDevice", Device(1024), 8, 640, 150},
                      PlaybackRow{"HeadersLargerThanTheDevice", Device(2048), 2, 96000, 6}),
    [](const ::testing::TestParamInfo<PlaybackRow>& row) { return std::string(row.param.name); });

}  // namespace
