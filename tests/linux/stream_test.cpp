// The Linux wave device over a backend of the test's own, which takes a cycle's frames every
// 10 ms by the steady clock and reports its position as a server does, and can be lost on
// command: what the stream does when a server goes away and comes back, without a server.
#include "wave/linux/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "wave/linux/backend.h"

namespace {

using namespace std::chrono_literals;
using zq::lx::Backend;
using zq::lx::Clock;
using zq::lx::Format;
using zq::lx::Position;
using zq::lx::Source;
using zq::lx::Stream;

constexpr unsigned kRate = 48000;
constexpr unsigned kFrameBytes = 4;  // 16-bit stereo
constexpr std::uint32_t kCycleFrames = 480;
constexpr std::size_t kHeaderBytes = 640;  // 160 frames, 3.3 ms
constexpr std::size_t kHeaders = 8;

// What the backends saw, for the test to judge. Every frame of a header holds its number.
struct Seen {
  std::mutex lock;
  int opened = 0;
  std::vector<std::uint32_t> taken[2];  // the header numbers each backend took, in order
  Clock::time_point reopenedAt{};       // when the second backend was made
  Clock::time_point openedAt{};         // and when its open returned
};
Seen g_seen;
std::atomic<bool> g_lose{false};

class CyclingBackend final : public Backend {
 public:
  CyclingBackend(Source& source, int index) : source_(source), index_(index) {}
  ~CyclingBackend() override {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  CyclingBackend(const CyclingBackend&) = delete;
  CyclingBackend& operator=(const CyclingBackend&) = delete;
  CyclingBackend(CyclingBackend&&) = delete;
  CyclingBackend& operator=(CyclingBackend&&) = delete;

  [[nodiscard]] const char* Name() const override { return "the test's backend"; }
  MMRESULT Open(Clock::time_point /*deadline*/) override {
    thread_ = std::thread([this] { Cycle(); });
    if (index_ == 1) {
      const std::scoped_lock guard(g_seen.lock);
      g_seen.openedAt = Clock::now();
    }
    return MMSYSERR_NOERROR;
  }
  [[nodiscard]] std::uint32_t CycleFrames() const override { return kCycleFrames; }
  [[nodiscard]] bool Lost() const override { return index_ == 0 && g_lose.load(); }
  void Pump() override {}
  [[nodiscard]] Clock::time_point NextPump(Clock::time_point /*now*/) const override {
    return Clock::time_point::max();
  }
  bool Where(Position& position) override {
    const std::scoped_lock guard(whereLock_);
    position = where_;
    return known_;
  }
  void Flush() override {}
  void Run(bool /*on*/) override {}

 private:
  void Cycle() {
    std::vector<std::byte> cycle(std::size_t{kCycleFrames} * kFrameBytes);
    auto next = Clock::now();
    std::uint64_t taken = 0;
    while (!stop_) {
      {
        const std::scoped_lock guard(whereLock_);
        where_ = Position{taken, Clock::now(), true};
        known_ = true;
      }
      const std::size_t got = source_.Take(cycle.data(), cycle.size());
      taken += got / kFrameBytes;
      {
        const std::scoped_lock guard(g_seen.lock);
        for (std::size_t at = 0; at < got; at += kFrameBytes) {
          std::uint32_t number = 0;
          std::memcpy(&number, cycle.data() + at, sizeof number);
          std::vector<std::uint32_t>& list = g_seen.taken[index_];
          if (list.empty() || list.back() != number) {
            list.push_back(number);
          }
        }
      }
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }

  Source& source_;
  const int index_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex whereLock_;
  Position where_;
  bool known_ = false;
};

std::unique_ptr<Backend> MakeCycling(const Format& /*format*/, Source& source) {
  const std::scoped_lock guard(g_seen.lock);
  const int index = std::min(g_seen.opened++, 1);
  if (index == 1) {
    g_seen.reopenedAt = Clock::now();
  }
  return std::make_unique<CyclingBackend>(source, index);
}

// The host: every header that comes back is queued again with the next number.
struct Host {
  Stream* stream = nullptr;
  std::atomic<bool> stopping{false};
  std::uint32_t next = 0;
  std::mutex lock;
  struct Back {
    std::uint32_t number;
    Clock::time_point at;
  };
  std::vector<Back> back;
  std::vector<std::vector<std::byte>> blocks;
  std::vector<WAVEHDR> headers;

  void Fill(WAVEHDR& header) {
    const std::uint32_t number = next++;
    header.dwUser = number;
    for (std::size_t at = 0; at < kHeaderBytes; at += kFrameBytes) {
      std::memcpy(header.lpData + at, &number, sizeof number);
    }
  }
};
Host g_host;

void CALLBACK HostProc(void* stream, UINT message, DWORD_PTR /*instance*/, DWORD_PTR param1,
                       DWORD_PTR /*param2*/) {
  if (message != WOM_DONE) {
    return;
  }
  auto* header = reinterpret_cast<WAVEHDR*>(param1);
  {
    const std::scoped_lock guard(g_host.lock);
    g_host.back.push_back({static_cast<std::uint32_t>(header->dwUser), Clock::now()});
    if (g_host.stopping) {
      return;
    }
    g_host.Fill(*header);
  }
  Stream::Queue(stream, false, header, sizeof(WAVEHDR));
}

// A server that goes away and comes back: the headers the stream had not finished playing by
// its clock when the server came back go to the new server whole, and come back as it plays
// them. None comes back unplayed at the reopen: a device's queue handed back at once is taken
// from the host's ring ahead of time, which then runs dry a queue's length after the sound
// came back (heard as one gap 37 ms in at 48 kHz stereo).
TEST(LinuxStreamTest, AServerBackGetsWhatTheClockHadNotPlayedAndNothingComesBackUnplayed) {
  {
    const std::scoped_lock seenGuard(g_seen.lock);
    const std::scoped_lock hostGuard(g_host.lock);
    g_seen.opened = 0;
    g_seen.taken[0].clear();
    g_seen.taken[1].clear();
    g_host.stopping = false;
    g_host.next = 0;
    g_host.back.clear();
  }
  g_lose = false;
  const Format format{false, zq::lx::Sample::kS16, 2, kRate, kFrameBytes};
  Stream* stream = nullptr;
  ASSERT_EQ(Stream::Open(&MakeCycling, format, reinterpret_cast<DWORD_PTR>(&HostProc), 0, &stream),
            MMSYSERR_NOERROR);
  g_host.stream = stream;
  g_host.blocks.assign(kHeaders, std::vector<std::byte>(kHeaderBytes));
  g_host.headers.assign(kHeaders, WAVEHDR{});
  for (std::size_t i = 0; i < kHeaders; ++i) {
    WAVEHDR& header = g_host.headers[i];
    header.lpData = reinterpret_cast<LPSTR>(g_host.blocks[i].data());
    header.dwBufferLength = kHeaderBytes;
    {
      const std::scoped_lock guard(g_host.lock);
      g_host.Fill(header);
    }
    ASSERT_EQ(Stream::Prepare(stream, false, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(Stream::Queue(stream, false, &header, sizeof header), MMSYSERR_NOERROR);
  }
  std::this_thread::sleep_for(300ms);
  g_lose = true;
  // The stream opens a backend again half a second after the loss; a second after that, the
  // new one has played for a while.
  std::this_thread::sleep_for(1500ms);
  g_host.stopping = true;
  const Clock::time_point stoppedAt = Clock::now();
  ASSERT_EQ(Stream::Reset(stream, false), MMSYSERR_NOERROR);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(Stream::Close(stream, false), MMSYSERR_NOERROR);

  const std::scoped_lock seenGuard(g_seen.lock);
  const std::scoped_lock hostGuard(g_host.lock);
  ASSERT_EQ(g_seen.opened, 2) << "opened again once the server was back";
  const std::vector<std::uint32_t>& first = g_seen.taken[0];
  const std::vector<std::uint32_t>& second = g_seen.taken[1];
  ASSERT_FALSE(first.empty());
  ASSERT_GT(second.size(), 100U) << "the new server plays the host's headers";
  // In order, each header once, from where the clock was.
  EXPECT_TRUE(std::is_sorted(second.begin(), second.end()));
  EXPECT_EQ(std::adjacent_find(second.begin(), second.end()), second.end());
  const std::uint32_t resumedAt = second.front();
  // The headers that came back at the reopen without reaching the new server: those the clock
  // finished between the stream's last look before the reopen and its look once the new
  // backend was open. From the last header back before the reopen to the end of the open,
  // `due` headers' time passed; the looks themselves are up to a header's time (3.3 ms) either
  // side of those two times, so no more than 2 + due can come back. Handed back at once, all
  // the 8 queued would.
  const auto headerTime = std::chrono::microseconds(1'000'000 * kHeaderBytes / kFrameBytes / kRate);
  Clock::time_point lastBefore{};
  std::size_t backUnplayed = 0;
  for (const Host::Back& b : g_host.back) {
    if (b.at < g_seen.reopenedAt) {
      lastBefore = b.at;
    } else if (b.number < resumedAt) {
      ++backUnplayed;
    }
  }
  const auto due = static_cast<std::size_t>((g_seen.openedAt - lastBefore) / headerTime);
  std::printf("the new server began at header %u; %zu came back at the reopen unplayed, %zu due\n",
              resumedAt, backUnplayed, due);
  EXPECT_LE(backUnplayed, 2 + due) << "a device's queue of headers came back at once, unplayed";
  // Every header that came back after those had been played by the new server.
  for (const Host::Back& b : g_host.back) {
    if (b.at < stoppedAt && b.number >= resumedAt) {
      EXPECT_TRUE(std::binary_search(second.begin(), second.end(), b.number))
          << "header " << b.number << " came back without being played";
    }
  }
}

}  // namespace
