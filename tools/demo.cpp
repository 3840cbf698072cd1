// The demo: plays a test signal through the library in push mode with network-like arrival
// (jitter, an outage and the burst after it), records it back through capture, and writes a
// report of what was heard: silence, trimmed and dropped spans, and the delay from store to play,
// with a timeline picture.
//
//   zqsound-demo SOURCE_DIR OUT_DIR
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wav.h"
#include "zqsound.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRate = 8000;
constexpr std::size_t kPacket = 320;  // 20 ms of 8 kHz 16-bit mono, as a voice packet
constexpr std::size_t kBlock = 640;
// The time constants restate the byte sizes: 8000 samples a second at 2 bytes each is 16 bytes per
// ms, so 320 bytes is 20 ms and 640 bytes is 40 ms. Change the rate or a size and these must
// change with it, as must the literal 16, 20 and 40 used further down.
constexpr double kPacketMs = 20.0;
constexpr double kBlockMs = 40.0;

// Both times are in ms but come from different sources: storedMs is first the planned arrival and
// later the measured clock time, while playedMs is worked out from a position in the played
// output. Their difference is the reported delay, so both need to count from about the same zero.
struct Packet {
  double nominalMs = 0;  // when it was spoken
  double storedMs = 0;   // when the host stored it
  double playedMs = -1;  // when it started to play, or -1
};

// If the file is missing, as where ALSA has no kernel support, the loop never runs and the answer
// is false, the same as for a file that says there are no cards.
bool HasSoundCard() {
  std::ifstream cards("/proc/asound/cards");
  std::string line;
  while (std::getline(cards, line)) {
    if (!line.empty() && line.find("no soundcards") == std::string::npos) {
      return true;
    }
  }
  return false;
}

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The braces choose the iterator-range constructor, since a stream iterator does not convert to
  // a byte. A file that cannot be opened gives an empty vector, not an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A sweep from 300 Hz to 1 200 Hz: every packet of it is different, so each one heard can be
// told by its bytes.
std::vector<std::uint8_t> Signal(double seconds) {
  // Four seconds give 32000 samples, 64000 bytes, which is 200 whole packets.
  const auto samples = static_cast<std::size_t>(seconds * kRate);
  std::vector<std::uint8_t> bytes(samples * 2);
  double phase = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double frequency = 300.0 + 900.0 * t / seconds;
    // The phase is summed step by step instead of computed from the time, so the wave has no jumps
    // while its frequency rises.
    phase += 2 * std::numbers::pi * frequency / kRate;
    // Setting the lowest bit makes every sample odd, so no packet of the signal can be all zero
    // bytes. The search for silence in the played output rests on this. For example, 0 becomes 1
    // and -2 becomes -1.
    const auto v = static_cast<std::int16_t>(std::lround(12000 * std::sin(phase)) | 1);  // never 0
    bytes[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>((static_cast<std::uint16_t>(v) >> 8U) & 0xFF);
  }
  return bytes;
}

// Guards g_recorded, which the capture callback appends to and main copies out.
std::mutex g_recordLock;
std::vector<std::uint8_t> g_recorded;

std::int32_t ZQ_STDCALL Recorded(const void* data, std::uint32_t count) {
  const std::scoped_lock guard(g_recordLock);
  const auto* p = static_cast<const std::uint8_t*>(data);
  // The count is taken as bytes. The data is copied here, so nothing keeps the library's pointer
  // after the callback returns.
  g_recorded.insert(g_recorded.end(), p, p + count);
  return 0;
}

double Ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What became of a run of `n` packets never heard; `last` when it ends the signal.
std::string Fate(std::size_t n, bool last) {
  // Holds for a single packet: 1 x 320 is less than 640, while 2 x 320 already fills a block. It
  // has to come first, or a lone packet at the end would be reported as dropped.
  if (last && n * kPacket < kBlock) {
    return "still buffered, less than a block, when playback closed";
  }
  // The cause is inferred from the length of the run alone: 20 packets, or 10 blocks, count as one
  // trim, so 40 gives 2 trims. The caller passes runs of at least one packet, so 0 does not reach
  // this test.
  if (n % 20 == 0) {
    return n == 20 ? "trimmed" : "trimmed (" + std::to_string(n / 20) + " trims)";
  }
  // The exact multiples of 20 are gone by now, so the remainder is at least 1. A run of 47 reads
  // as 2 trims and 7 packets that did not fit.
  if (n > 20) {
    return "trimmed (" + std::to_string(n / 20) + " of 10 blocks) and dropped (" +
           std::to_string(n % 20) + " that did not fit)";
  }
  return "dropped: did not fit";
}

std::string Svg(const std::vector<Packet>& packets, const std::vector<int>& blocks,
                double totalMs) {
  const double width = 1000;
  const double x0 = 80;
  // Maps 0 ms to 80 and totalMs to 980, leaving room for the row labels on the left and a margin
  // on the right.
  auto x = [&](double ms) { return x0 + (width - x0 - 20) * ms / totalMs; };
  std::ostringstream s;
  s << "<svg xmlns='http://www.w3.org/2000/svg' width='" << width
    << "' height='330' font-family='sans-serif' font-size='12'>\n";
  s << "<rect width='100%' height='100%' fill='white'/>\n";
  s << "<text x='10' y='45'>stored</text><text x='10' y='105'>played</text><text x='10' "
       "y='215'>delay</text>\n";
  for (const Packet& p : packets) {
    const char* colour = p.playedMs >= 0 ? "#2a7" : "#d33";
    s << "<line x1='" << x(p.storedMs) << "' x2='" << x(p.storedMs) << "' y1='30' y2='55' stroke='"
      << colour << "'/>\n";
  }
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const char* colour = blocks[k] < 0 ? "#ccc" : "#37c";
    // The width is one block's share of the axis less 1 for a gap, but at least 1 so that a long
    // timeline still shows its blocks. With 4800 ms in all, a block spans 7.5 and is drawn 6.5
    // wide.
    s << "<rect x='" << x(static_cast<double>(k) * kBlockMs) << "' y='90' width='"
      << std::max(1.0, x(kBlockMs) - x(0) - 1) << "' height='25' fill='" << colour << "'/>\n";
  }
  // Starting from 1 keeps the division below defined when no packet was heard or no delay is above
  // zero.
  double maxDelay = 1;
  for (const Packet& p : packets) {
    if (p.playedMs >= 0) {
      maxDelay = std::max(maxDelay, p.playedMs - p.storedMs);
    }
  }
  s << "<line x1='" << x0 << "' x2='" << width - 20 << "' y1='300' y2='300' stroke='#888'/>\n";
  s << "<text x='10' y='160'>" << std::lround(maxDelay)
    << " ms</text><text x='10' y='300'>0 ms</text>\n";
  for (const Packet& p : packets) {
    if (p.playedMs >= 0) {
      // SVG y grows downwards, so no delay lies on the axis at 300 and the longest delay at 160,
      // level with its label.
      const double y = 300 - 140 * (p.playedMs - p.storedMs) / maxDelay;
      s << "<circle cx='" << x(p.playedMs) << "' cy='" << y << "' r='2' fill='#37c'/>\n";
    }
  }
  s << "<text x='" << x0 << "' y='325'>0 s</text><text x='" << width - 60 << "' y='325'>"
    << totalMs / 1000 << " s</text>\n";
  s << "<text x='" << x0
    << "' y='20'>green: stored and heard, red: stored and never heard; grey: silence, blue: "
       "audio</text>\n";
  s << "</svg>\n";
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zqsound-demo SOURCE_DIR OUT_DIR\n");
    return 2;
  }
  const std::filesystem::path source = argv[1];
  std::filesystem::create_directories(argv[2]);
  const std::filesystem::path out = std::filesystem::absolute(argv[2]);
  const bool card = HasSoundCard();
  if (!card) {
    std::ifstream in(source / "tools/demo/asound.conf");
    std::string conf{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Each pass searches again from the start, so every placeholder in the template is replaced by
    // the absolute output directory.
    for (std::size_t at; (at = conf.find("@OUT@")) != std::string::npos;) {
      conf.replace(at, 5, out.string());
    }
    std::ofstream(out / "asound.conf") << conf;
    // A file left by an earlier run must not be measured or matched as this run's output.
    std::filesystem::remove(out / "played.raw");
    // NOLINTNEXTLINE(concurrency-mt-unsafe): set before the library's first use of ALSA
    setenv("ALSA_CONFIG_PATH", (out / "asound.conf").c_str(), 1);
  }

  const double seconds = 4.0;
  const std::vector<std::uint8_t> signal = Signal(seconds);
  const std::size_t count = signal.size() / kPacket;
  std::vector<Packet> packets(count);

  // Arrival: 0 to 60 ms of jitter, in order; an outage from 1.2 s to 2.6 s whose packets then
  // all arrive at once.
  std::mt19937 random(2026);
  // The generator has a fixed seed, so repeated runs of the same build plan the same arrivals.
  std::uniform_real_distribution<double> jitter(0, 60);
  double last = 0;
  for (std::size_t i = 0; i < count; ++i) {
    packets[i].nominalMs = static_cast<double>(i) * kPacketMs;
    double arrival = packets[i].nominalMs + jitter(random);
    // Catches packets 60 to 129, 70 in all, and gives them one arrival time. The jitter has
    // already been drawn for them, so the packets after the outage get the same values whatever
    // its length.
    if (packets[i].nominalMs >= 1200 && packets[i].nominalMs < 2600) {
      arrival = 2600;
    }
    // Jitter of up to 60 ms could put a packet ahead of the one before it. Taking the running
    // maximum keeps the arrivals in order, which the sending loop needs because it sleeps until
    // each in turn.
    last = std::max(last, arrival);
    packets[i].storedMs = last;
  }

  std::printf("zqsound demo: %zu packets of 20 ms, played in push mode through %s\n", count,
              card ? "the sound card" : "ALSA's file plugin (no sound card here)");
  if (const std::int32_t r = ZQ_SoundOutOpen(nullptr, 1, 16, kRate, 0); r != 0) {
    std::fprintf(stderr, "zqsound demo: cannot open playback (result %d)\n", r);
    return 1;
  }
  // Zero for the stored times. It is taken right after the open so that it lies close to the start
  // of the played output, from which playedMs is counted.
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    std::this_thread::sleep_until(
        start + std::chrono::microseconds(std::llround(packets[i].storedMs * 1000)));
    // Replaces the plan with the real time, since a sleep can end late and the delays should count
    // from the actual store.
    packets[i].storedMs = Ms(start);
    ZQ_SoundOutSetData(signal.data() + i * kPacket, kPacket);
  }
  // Gives the backlog time to play before the close: 800 ms is 20 blocks.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ZQ_SoundOutClose();

  // Record back what was played, through capture.
  const std::size_t playedBytes = card ? 0 : ReadAll((out / "played.raw").string()).size();
  if (const std::int32_t r = ZQ_SoundInOpen(&Recorded, 1, 16, kRate, 0); r == 0) {
    // At 16 bytes per ms, 64000 played bytes would take 4000 ms to read back; the extra 100 ms is
    // slack. With a card there is no played file to measure, so the signal's length is used.
    const double ms = card ? seconds * 1000 : static_cast<double>(playedBytes) / 16.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::llround(ms) + 100));
    ZQ_SoundInClose();
  } else {
    std::fprintf(stderr, "zqsound demo: cannot open capture (result %d)\n", r);
  }
  std::vector<std::uint8_t> recorded;
  {
    const std::scoped_lock guard(g_recordLock);
    recorded = g_recorded;
  }
  std::string error;
  zqtool::Wav wav;
  wav.data = signal;
  zqtool::WriteWav((out / "signal.wav").string(), wav, error);

  std::ofstream report(out / "report.md");
  report << "# zqsound demo report\n\n";
  // Everything after this branch compares bytes with played.raw, which the card path does not
  // have, so it ends here.
  if (card) {
    wav.data = recorded;
    zqtool::WriteWav((out / "recorded.wav").string(), wav, error);
    report << "Played through the sound card and recorded from its input. What the card played "
              "cannot be "
              "read back here, so only the arrival log is reported. Files: `signal.wav`, "
              "`recorded.wav`.\n";
    std::printf("report: %s\n", (out / "report.md").c_str());
    return 0;
  }
  std::vector<std::uint8_t> played = ReadAll((out / "played.raw").string());
  wav.data = played;
  zqtool::WriteWav((out / "played.wav").string(), wav, error);

  // Tell every played half-block by its bytes.
  std::map<std::vector<std::uint8_t>, std::size_t> index;
  for (std::size_t i = 0; i < count; ++i) {
    // The key is the packet's full contents. emplace keeps the first entry, so if two packets were
    // equal the lower number would stand for both.
    index.emplace(
        std::vector<std::uint8_t>(signal.begin() + static_cast<std::ptrdiff_t>(i * kPacket),
                                  signal.begin() + static_cast<std::ptrdiff_t>((i + 1) * kPacket)),
        i);
  }
  std::vector<int> blocks;  // first packet of each played block, -1 silence, -2 unknown
  std::size_t silent = 0;
  std::size_t unknown = 0;
  // Steps through whole blocks; a shorter tail is ignored. Each half is exactly one packet long,
  // which is what lets it be looked up in the index.
  for (std::size_t at = 0; at + kBlock <= played.size(); at += kBlock) {
    int first = -1;
    for (std::size_t half = 0; half < 2; ++half) {
      const std::vector<std::uint8_t> bytes(
          played.begin() + static_cast<std::ptrdiff_t>(at + half * kPacket),
          played.begin() + static_cast<std::ptrdiff_t>(at + (half + 1) * kPacket));
      if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
        continue;
      }
      const auto found = index.find(bytes);
      if (found == index.end()) {
        ++unknown;
        // Unknown bytes replace the silence mark but not a packet number already found in the
        // first half.
        first = first == -1 ? -2 : first;
        continue;
      }
      const std::size_t wholeBlocks = at / kBlock;
      // The time comes from the position in the output: the second half of block 3 starts at 3 x
      // 40 + 20 = 140 ms.
      packets[found->second].playedMs =
          static_cast<double>(wholeBlocks) * kBlockMs + (half != 0 ? kPacketMs : 0);
      // A known packet in the second half still replaces -1 or -2, so silence followed by packet 7
      // is recorded as 7.
      first = first < 0 ? static_cast<int>(found->second) : first;
    }
    // The mark is still -1 here if both halves were all zeros, so a half-silent block is not
    // counted.
    silent += first == -1 ? 1 : 0;
    blocks.push_back(first);
  }

  report << "Played in push mode through ALSA's file plugin (this machine has no sound card): the "
            "library's output went to `played.raw` exactly as it was handed to the device "
            "(also as `played.wav`), and capture read it back into `recorded.wav`.\n\n";
  report << "- signal: " << count << " packets of 20 ms (" << seconds
         << " s sweep, `signal.wav`), stored with 0 to 60 ms "
            "of jitter and an outage from 1.2 s to 2.6 s whose packets then arrived at once\n";
  report << "- played: " << blocks.size() << " blocks of 40 ms, " << silent << " of them silence\n";
  // Capture goes on past the end of the file (ALSA then supplies what it has); compare what both
  // have.
  recorded.resize(std::min(recorded.size(), played.size()));
  wav.data = recorded;
  zqtool::WriteWav((out / "recorded.wav").string(), wav, error);
  report << "- recorded back: " << recorded.size() << " bytes, "
         << (std::equal(recorded.begin(), recorded.end(), played.begin())
                 ? "identical to the played output"
                 : "different from the played output")
         << "\n";
  if (unknown > 0) {
    report << "- " << unknown << " half-blocks matched no packet\n";
  }
  report << "\n## Silence\n\n";
  for (std::size_t k = 0; k < blocks.size();) {
    if (blocks[k] != -1) {
      ++k;
      continue;
    }
    // end is one past the run, so blocks 0 to 3 are reported as 0 to 160 ms. It passes k at least
    // once, which moves the outer loop on.
    std::size_t end = k;
    while (end < blocks.size() && blocks[end] == -1) {
      ++end;
    }
    report << "- blocks " << k << " to " << end - 1 << " (" << k * 40 << " to " << end * 40
           << " ms)"
           << (k == 0
                   ? ": the two silent blocks of the open, then waiting for two blocks of backlog"
                   : "")
           << "\n";
    k = end;
  }
  report << "\n## Stored but never heard\n\n";
  report << "Each run is named by what happened to it: a trim of a backlog over 15 blocks takes "
            "20 packets (10 blocks) at once; a chunk that did not fit is dropped whole; less than "
            "a block still in the ring when playback closed is never played.\n\n";
  std::size_t missing = 0;
  for (std::size_t i = 0; i < count;) {
    if (packets[i].playedMs >= 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < count && packets[end].playedMs < 0) {
      ++end;
    }
    const std::size_t n = end - i;
    missing += n;
    // The time shown is that of the run's first packet. A run that reaches count is the end of the
    // signal, which Fate needs to know.
    report << "- packets " << i << " to " << end - 1 << " (" << n << ", stored at "
           << std::lround(packets[i].storedMs) << " ms): " << Fate(n, end == count) << "\n";
    i = end;
  }
  if (missing == 0) {
    report << "- none\n";
  }
  std::vector<double> delays;
  for (const Packet& p : packets) {
    if (p.playedMs >= 0) {
      delays.push_back(p.playedMs - p.storedMs);
    }
  }
  std::sort(delays.begin(), delays.end());
  report << "\n## Delay from store to play\n\n";
  if (!delays.empty()) {
    // Indexes into the sorted delays, rounded down: with 130 of them the median is entry 65 and
    // the 95th percentile entry 123. Neither can reach the size. Packets never heard have no delay
    // and are left out.
    report << "| least | median | 95th percentile | most |\n|---|---|---|---|\n| "
           << std::lround(delays.front()) << " ms | " << std::lround(delays[delays.size() / 2])
           << " ms | " << std::lround(delays[delays.size() * 95 / 100]) << " ms | "
           << std::lround(delays.back()) << " ms |\n";
  }
  report << "\n![timeline](timeline.svg)\n";
  std::ofstream(out / "timeline.svg")
      << Svg(packets, blocks, static_cast<double>(blocks.size()) * kBlockMs);
  std::printf("played %zu blocks (%zu silent), %zu packets never heard, delay median %ld ms\n",
              blocks.size(), silent, missing,
              delays.empty() ? 0L : std::lround(delays[delays.size() / 2]));
  std::printf("report: %s\n", (out / "report.md").c_str());
  return 0;
}
