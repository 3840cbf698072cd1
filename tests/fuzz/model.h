// What a host and the device should observe of the library, written out plainly: the result of
// every call, the diagnostic lines, and for every block the device plays which bytes it hears.
//
// It keeps the pushed backlog as a queue of bytes and the device's queue as a list of blocks with
// the bytes each will sound like: the device's blocks are copies, so it never computes a place in
// a ring.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "wave/scripted/scripted_device.h"

namespace zq::model {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kBlockBytes = 640;
using Block = std::array<std::uint8_t, kBlockBytes>;  // what the device hears of one block
// The library's lines are its own literals, so the model names them by pointer.
using Lines = std::vector<const char*>;

// What the capture host function was handed, call by call, in one run of bytes: it keeps its
// storage from step to step.
class Received {
 public:
  void Add(const std::uint8_t* data, std::size_t count) {
    bytes_.insert(bytes_.end(), data, data + count);
    counts_.push_back(count);
  }
  void Clear() {
    bytes_.clear();
    counts_.clear();
  }
  bool operator==(const Received&) const = default;

 private:
  Bytes bytes_;
  std::vector<std::size_t> counts_;
};

// The device calls are named as the scripted device names them.
using Call = scripted::Op;

class Library {
 public:
  // The formats the harness opens with.
  enum class Format : std::uint8_t { Mono16, Mono8, Mono24, Stereo16At48k };
  // Bytes a second of each format the harness opens.
  static constexpr std::uint64_t BytesPerSecond(Format format) {
    switch (format) {
      case Format::Mono8:
        return 8000;
      case Format::Mono24:
        return 24000;
      case Format::Stereo16At48k:
        return 192000;
      case Format::Mono16:
        break;
    }
    return 16000;
  }
  // The blocks that cover `us` microseconds of a format, never fewer than two (at most 64).
  static constexpr std::size_t BlocksFor(Format format, std::uint64_t us) {
    const std::uint64_t bytes = BytesPerSecond(format) * us / 1'000'000;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>((bytes + 639) / 640, 2, 64));
  }
  // The buffers capture keeps queued, for 60 ms: 8 kHz mono, 40 ms a block, keeps two; 48 kHz
  // stereo, 3.3 ms a block, eighteen.
  static constexpr int InHeaders(Format format) {
    return static_cast<int>(BlocksFor(format, 60'000));
  }

  // What the device says its playback needs queued: at most `mostUs` (read at the open, for the
  // room), and `nowUs` from now on (read at the open and at every completion).
  void SetMostQueued(std::uint32_t mostUs) { mostUs_ = mostUs; }
  void SetQueued(std::uint32_t nowUs) { nowUs_ = nowUs; }

  // Host calls: the result the library must return; the lines it must say go to Lines().
  // With `early`, the device finishes the first block as soon as it is written, inside the open
  // (what it heard then goes to TakeEarlyHeard()).
  std::int32_t OutOpen(bool pull, Format format = Format::Mono16, bool early = false);
  std::int32_t OutSetData(const std::uint8_t* data,
                          std::uint32_t count);  // data null: a null pointer
  std::int32_t OutClearBuf();
  std::int32_t OutClose();
  // With `earlyBytes`, the device records them into the first buffer as soon as it starts.
  std::int32_t InOpen(bool withCallback,
                      std::optional<std::span<const std::uint8_t>> earlyBytes = std::nullopt,
                      Format format = Format::Mono16);
  std::int32_t InClose();

  // The device finishes its oldest playback block: what it heard, or null when none is queued.
  // The block stays valid until the next call.
  const Block* CompleteOut();
  // The device fills its oldest capture buffer: false when none is queued at a started device.
  bool CompleteIn(std::span<const std::uint8_t> recorded);

  // The next call of `call` fails with `code`; the next allocation fails.
  void Fail(Call call, std::uint32_t code) { failures_[call] = code; }
  [[nodiscard]] bool Failing(Call call) const { return failures_.count(call) != 0; }
  void FailAllocation() { failAllocation_ = true; }
  [[nodiscard]] bool AllocationFailing() const { return failAllocation_; }

  [[nodiscard]] bool OutIsOpen() const { return outOpen_; }

  // Pull mode: the bytes the host's function writes for its n-th block (640 of them, from a
  // table: no copy is made to hand them over).
  static const std::uint8_t* Pulled(std::uint64_t n);

  // The lines said since the last ForgetLines; the block heard inside the last open, if any;
  // what the capture host function was given since the last ForgetReceived.
  [[nodiscard]] const Lines& Said() const { return lines_; }
  void ForgetLines() { lines_.clear(); }
  std::optional<Block> TakeEarlyHeard();
  [[nodiscard]] const Received& Given() const { return received_; }
  void ForgetReceived() { received_.Clear(); }

 private:
  struct Queued {
    Block bytes;  // a copy: nothing done to the ring afterwards reaches it
  };

  // Bytes in arrival order, taken from the front, in one vector whose taken part is dropped
  // once it is the larger part (a deque of bytes obtains memory for every 512 of them).
  class ByteQueue {
   public:
    void Clear() {
      bytes_.clear();
      front_ = 0;
    }
    void Append(const std::uint8_t* more, std::size_t count) {
      bytes_.insert(bytes_.end(), more, more + count);
    }
    [[nodiscard]] const std::uint8_t* Front() const { return bytes_.data() + front_; }
    void Drop(std::size_t count) {
      front_ += count;
      if (2 * front_ > bytes_.size()) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(front_));
        front_ = 0;
      }
    }
    void Fill(std::uint8_t value) {
      std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(front_), bytes_.end(), value);
    }

   private:
    Bytes bytes_;
    std::size_t front_ = 0;
  };

  bool Fails(Call call, std::int32_t& code);
  bool Allocates();
  void NextBlock(Queued& block);  // what the library hands the device next, into `block`
  // A header with the device's next block, prepared and written: false when the write fails
  // (the block is gone all the same). `prepared`: whether the header is prepared, before and
  // after.
  bool QueueNext(bool& prepared);
  [[nodiscard]] std::size_t Wanted() const {
    return std::min(room_, BlocksFor(outFormat_, nowUs_));
  }
  void CloseOutput();
  void CloseInput();
  // Devices that would not close, in the library's slots, each with whether it holds blocks.
  using Slots = std::array<std::optional<bool>, 4>;  // taken: whether its device holds blocks
  void RetryRetired(Call reset, Call close, Slots& slots);
  static void Retire(Slots& slots, bool queued);

  Lines lines_;
  std::map<Call, std::uint32_t> failures_;
  bool failAllocation_ = false;

  // Playback.
  bool outOpen_ = false;
  bool outDevice_ = false;
  bool outQueueing_ = false;  // inside the open, before its last silent block is queued
  bool pull_ = false;
  bool priming_ = true;
  std::uint64_t written_ = 0;  // bytes taken into the ring's stream so far
  std::uint64_t read_ = 0;     // bytes of it played or discarded
  ByteQueue backlog_;          // push mode: written_ - read_ bytes, oldest first
  std::uint64_t pulls_ = 0;
  std::vector<Queued> outQueue_;  // oldest first; a few, so taking the front is cheap
  // The headers: as many as the device needs now are in circulation (queued, as outQueue_ is,
  // or being handled); the others the library has used wait, last out first in, each with
  // whether it is prepared; beyond them are headers never used, up to the room.
  Format outFormat_ = Format::Mono16;
  std::uint32_t mostUs_ = 40'000;
  std::uint32_t nowUs_ = 40'000;
  std::size_t room_ = 0;
  std::size_t used_ = 0;
  std::vector<bool> spares_;
  std::uint8_t silence_ = 0;
  Block heard_{};  // the block the device heard last
  std::optional<Block> earlyHeard_;
  Slots outRetired_{};

  // Capture.
  bool inOpen_ = false;
  bool inDevice_ = false;
  bool inStarted_ = false;
  int inQueued_ = 0;
  Received received_;
  Slots inRetired_{};
};

}  // namespace zq::model
