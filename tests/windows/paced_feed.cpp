// Writes FILE to OUT over and over at BYTES_PER_SECOND, in 640-byte pieces on the clock: a sound
// source in real time for a pipe that has no clock of its own.
//
// A pipe source that has no stream to record reads nothing, and the writes wait. Once it reads
// again the feed goes on in real time from there: it does not catch up on the time it waited
// (a burst of seconds of audio at once overflows the recording stream, which then skips), and
// the pipe holds a page, not the usual 64 KiB (a third of a second at 48 kHz stereo, read in one
// go).
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zq_paced_feed FILE OUT BYTES_PER_SECOND\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<char> data{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
  const long rate = std::strtol(argv[3], nullptr, 10);
  std::FILE* out = std::fopen(argv[2], "wb");
  if (data.empty() || rate <= 0 || out == nullptr) {
    std::fprintf(stderr, "zq_paced_feed: nothing to feed\n");
    return 2;
  }
  fcntl(fileno(out), F_SETPIPE_SZ, 4096);  // not a pipe (a file): nothing to change
  constexpr std::size_t kPiece = 640;
  constexpr auto kLateMost = std::chrono::milliseconds(50);
  using Clock = std::chrono::steady_clock;
  auto due = [rate](unsigned long long bytes) {
    return std::chrono::microseconds(bytes * 1'000'000 / static_cast<unsigned long long>(rate));
  };
  auto start = Clock::now();
  std::size_t at = 0;
  for (unsigned long long sent = 0;; sent += kPiece) {
    std::this_thread::sleep_until(start + due(sent));
    for (std::size_t i = 0; i < kPiece; ++i, at = (at + 1) % data.size()) {
      std::fputc(data[at], out);
    }
    if (std::fflush(out) != 0) {
      return 0;  // the reader went away
    }
    if (const auto now = Clock::now(); now - (start + due(sent + kPiece)) > kLateMost) {
      start = now - std::chrono::duration_cast<Clock::duration>(due(sent + kPiece));
    }
  }
}
