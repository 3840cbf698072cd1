// libFuzzer target: the input is read as a sequence of host calls, device completions and
// injected platform failures; each is run on the library over the scripted device and on the
// model, and the first difference in a result, a diagnostic line, a played block or a recorded
// block stops the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "model.h"
#include "wave/scripted/scripted_device.h"
#include "zqsound.h"

namespace {

using zq::model::Call;
namespace scripted = zq::scripted;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool More() const { return at_ < size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The host's pull function writes what the model says its n-th block holds.
std::uint64_t g_pulled = 0;
std::int32_t ZQ_STDCALL Pull(void* data, std::uint32_t count) {
  std::memcpy(data, zq::model::Library::Pulled(g_pulled++), std::min<std::size_t>(count, 640));
  return 0;
}

zq::model::Received g_received;
std::int32_t ZQ_STDCALL Take(const void* data, std::uint32_t count) {
  g_received.Add(static_cast<const std::uint8_t*>(data), count);
  return 0;
}

// Where a run of bytes whose i-th is first + i * step (mod 256) starts in one table: byte k of
// the table is k * step, so the run starts where k * step = first. Steps 1 and 7 are odd, so
// each first value has its place.
const std::uint8_t* StampedAt(std::uint8_t first, std::uint8_t step) {
  static const auto* const tables = [] {
    static std::uint8_t bytes[2][256 + 18000];
    for (std::size_t k = 0; k < sizeof bytes[0]; ++k) {
      bytes[0][k] = static_cast<std::uint8_t>(k);
      bytes[1][k] = static_cast<std::uint8_t>(k * 7);
    }
    return bytes;
  }();
  const std::uint8_t* table = tables[step == 7 ? 1 : 0];
  // 7 * 183 = 1281 = 1 (mod 256): the inverse of 7.
  const std::size_t start = step == 7 ? static_cast<std::uint8_t>(first * 183) : first;
  return table + start;  // 18 000 bytes at least
}

// `count` such bytes, read where they lie.
std::span<const std::uint8_t> Stamped(std::uint8_t first, std::uint8_t step, std::uint32_t count) {
  return {StampedAt(first, step), count};
}

bool Same(const std::vector<std::uint8_t>& heard, const zq::model::Block& expected) {
  return std::equal(heard.begin(), heard.end(), expected.begin(), expected.end());
}

[[noreturn]] void Differ(const std::string& what, std::size_t step) {
  std::fprintf(stderr, "difference at step %zu: %s\n", step, what.c_str());
  std::abort();
}

// Injected failures: every call. A reset or close that fails leaves a device holding blocks,
// whose storage the library must keep until a later close gets it closed.
constexpr Call kFailable[] = {
    Call::OutOpen, Call::OutPrepare, Call::OutUnprepare, Call::OutWrite,    Call::OutClose,
    Call::InOpen,  Call::InPrepare,  Call::InUnprepare,  Call::InAddBuffer, Call::InStart,
    Call::InStop,  Call::InClose,    Call::OutReset,     Call::InReset};

// The formats an open asks for: 8 kHz 16-bit mono twice as often as the others.
struct OpenFormat {
  zq::model::Library::Format model;
  std::int32_t channels;
  std::int32_t bits;
  std::uint32_t rate;
};
constexpr OpenFormat kFormats[] = {{zq::model::Library::Format::Mono16, 1, 16, 8000},
                                   {zq::model::Library::Format::Mono16, 1, 16, 8000},
                                   {zq::model::Library::Format::Mono8, 1, 8, 8000},
                                   {zq::model::Library::Format::Mono24, 1, 24, 8000},
                                   {zq::model::Library::Format::Stereo16At48k, 2, 16, 48000}};
constexpr OpenFormat kStereo48 = kFormats[4];
constexpr std::uint32_t kCodes[] = {1, 2, 4, 7, 11, 32, 33};
// What the device may say it needs queued: the most (the room, 30 blocks at 48 kHz stereo, 3 at
// 8 kHz mono), a mixer's 40 ms, 26 ms (8 blocks at 48 kHz stereo), and less than two blocks.
constexpr std::uint32_t kMostUs = 100'000;
constexpr std::uint32_t kNeedsUs[] = {kMostUs, 40'000, 26'000, 1'000};
constexpr std::uint32_t kEarlyBytes = 640;

// ZQ_FUZZ_TRACE=1 prints every step (for reading a crash input). Read once, before any thread.
const bool g_trace = std::getenv("ZQ_FUZZ_TRACE") != nullptr;  // NOLINT(concurrency-mt-unsafe)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ZQ_SoundOutClose();
  ZQ_SoundInClose();
  scripted::Reset();
  scripted::KeepCalls(false);  // the model is judged by results, lines and bytes, not calls
  scripted::SetMostQueued(kMostUs);
  g_received.Clear();
  zq::model::Library model;
  model.SetMostQueued(kMostUs);
  Input in(data, size);
  std::uint8_t stamp = 0;
  std::size_t heard = 0;

  for (std::size_t step = 0; in.More() && step < 4000; ++step) {
    const std::uint8_t op = in.Byte() % 12;
    std::int32_t got = 0;
    std::int32_t want = 0;
    bool compare = true;
    switch (op) {
      case 0:
      case 1: {
        const bool pull = op == 1;
        const std::uint8_t how = in.Byte();
        const OpenFormat& format = kFormats[how % std::size(kFormats)];
        const bool early = (how & 4) != 0;  // the first block finishes inside the open
        if (!model.OutIsOpen()) {
          g_pulled = 0;
        }
        want = model.OutOpen(pull, format.model, early);
        if (early) {
          scripted::After(Call::OutWrite, [] { scripted::CompleteOut(); });
        }
        got = ZQ_SoundOutOpen(pull ? &Pull : nullptr, format.channels, format.bits, format.rate, 0);
        scripted::CancelAfter();
        const std::optional<zq::model::Block> earlyHeard = model.TakeEarlyHeard();
        if (earlyHeard ? !scripted::TakeHeardBlock([&](const std::vector<std::uint8_t>& block) {
              return Same(block, *earlyHeard);
            })
                       : scripted::HeardCount() != 0) {
          Differ("what was heard inside the open", step);
        }
        heard += earlyHeard ? 1 : 0;
        break;
      }
      case 2: {
        // Chunk sizes around the ring's thresholds: small, block-sized, up to past the capacity.
        const std::uint16_t w = in.Word();
        const std::uint32_t count = (w & 0x8000) != 0 ? (w & 0x7FFF) % 18000 : (w % 1400);
        const std::uint8_t* chunk = StampedAt(stamp, 7);  // no copy: the table is read as is
        ++stamp;
        const bool null = (w & 0x7FFF) == 0x7FFF;
        if (g_trace) {
          std::fprintf(stderr, "  store %u%s\n", count, null ? " (null)" : "");
        }
        want = model.OutSetData(null ? nullptr : chunk, count);
        static const std::uint8_t kNothing = 0;  // a valid pointer for an empty chunk
        got = ZQ_SoundOutSetData(null ? nullptr : (count == 0 ? &kNothing : chunk), count);
        break;
      }
      case 3:
        want = model.OutClearBuf();
        got = ZQ_SoundOutClearBuf();
        break;
      case 4:
        want = model.OutClose();
        got = ZQ_SoundOutClose();
        break;
      case 5:
      case 6: {
        // Playback completions come most often, as they do on a device. Before an eighth of
        // the runs of them, what the device needs queued changes, as a server's cycle does.
        const std::uint8_t how = in.Byte();
        const int n = 1 + how % 8;
        if (how >= 0xE0) {
          const std::uint32_t us = kNeedsUs[(how >> 3) % std::size(kNeedsUs)];
          if (g_trace) {
            std::fprintf(stderr, "  the device needs %u us queued\n", us);
          }
          model.SetQueued(us);
          scripted::SetQueued(us);
        }
        for (int i = 0; i < n; ++i) {
          const zq::model::Block* expected = model.CompleteOut();
          const bool completed = scripted::CompleteOut();
          if (completed != (expected != nullptr)) {
            Differ(completed ? "the device played a block the model did not queue"
                             : "a block the model queued is not at the device",
                   step);
          }
          if (g_trace) {
            std::fprintf(stderr, "  complete out: %s\n", completed ? "played" : "none queued");
          }
          if (!completed) {
            break;
          }
          const std::vector<std::vector<std::uint8_t>> played =
              g_trace ? scripted::Heard() : std::vector<std::vector<std::uint8_t>>{};
          if (played.size() == 1) {
            std::size_t at = 0;
            while (at < played[0].size() && at < expected->size() &&
                   played[0][at] == (*expected)[at]) {
              ++at;
            }
            std::fprintf(stderr, "  heard %zu bytes, model %zu, same up to byte %zu\n",
                         played[0].size(), expected->size(), at);
          }
          if (!scripted::TakeHeardBlock(
                  [&](const std::vector<std::uint8_t>& block) { return Same(block, *expected); })) {
            Differ("played block " + std::to_string(heard) + " is not what the model hears", step);
          }
          ++heard;
        }
        compare = false;
        break;
      }
      case 7: {
        const std::uint8_t how = in.Byte();
        const bool withCallback = (how & 7) != 0;
        const bool early = (how & 8) != 0;  // a block is recorded as soon as the device starts
        const OpenFormat& format = (how & 16) != 0 ? kStereo48 : kFormats[0];
        const std::span<const std::uint8_t> bytes =
            Stamped(static_cast<std::uint8_t>(stamp * 5), 1, kEarlyBytes);
        ++stamp;
        want =
            model.InOpen(withCallback, early ? std::optional(bytes) : std::nullopt, format.model);
        if (early) {
          scripted::After(Call::InStart, [bytes] { scripted::CompleteIn(kEarlyBytes, bytes); });
        }
        got = ZQ_SoundInOpen(withCallback ? &Take : nullptr, format.channels, format.bits,
                             format.rate, 0);
        scripted::CancelAfter();
        break;
      }
      case 8: {
        const std::uint32_t recorded = in.Word() % 641;
        const std::span<const std::uint8_t> bytes =
            Stamped(static_cast<std::uint8_t>(stamp * 3), 1, recorded);
        ++stamp;
        const bool expected = model.CompleteIn(bytes);
        if (scripted::CompleteIn(recorded, bytes) != expected) {
          Differ("capture completion", step);
        }
        compare = false;
        break;
      }
      case 9:
        want = model.InClose();
        got = ZQ_SoundInClose();
        break;
      case 10: {
        const Call call = kFailable[in.Byte() % std::size(kFailable)];
        const std::uint32_t code = kCodes[in.Byte() % std::size(kCodes)];
        if (g_trace) {
          std::fprintf(stderr, "  fail %s with %u\n", scripted::Name(call), code);
        }
        if (!model.Failing(call)) {
          model.Fail(call, code);
          scripted::Fail(call, code);
        }
        compare = false;
        break;
      }
      default:
        if (!model.AllocationFailing()) {
          model.FailAllocation();
          scripted::FailAllocation();
        }
        compare = false;
        break;
    }
    if (g_trace) {
      std::fprintf(stderr, "step %zu: op %d -> %d (model %d)\n", step, op, got, want);
    }
    if (compare && got != want) {
      Differ("operation " + std::to_string(op) + " returned " + std::to_string(got) +
                 ", the model says " + std::to_string(want),
             step);
    }
    if (!scripted::DebugLinesAre(model.Said())) {
      std::string text = "lines:";
      for (const std::string& l : scripted::DebugLines()) {
        text += " [" + l + "]";
      }
      text += " model:";
      for (const char* l : model.Said()) {
        text += std::string(" [") + l + "]";
      }
      Differ(text, step);
    }
    scripted::ForgetDebugLines();
    model.ForgetLines();
    if (g_received != model.Given()) {
      Differ("what capture handed the host", step);
    }
    g_received.Clear();
    model.ForgetReceived();
  }
  // With no failure left to come, closing gets every device closed, also those that would not
  // close before, and nothing may be left.
  scripted::ClearFailures();
  ZQ_SoundOutClose();
  ZQ_SoundInClose();
  if (scripted::Heap().liveBlocks != 0) {
    Differ("storage held after both streams closed", 0);
  }
  return 0;
}
