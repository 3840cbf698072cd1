#include "model.h"

#include <algorithm>
#include <utility>

namespace zq::model {
namespace {

constexpr std::size_t kBlock = kBlockBytes;
constexpr std::uint64_t kCapacity = 17920;
constexpr std::uint64_t kTrimAbove = 9600;
constexpr std::uint64_t kTrim = 6400;
constexpr std::uint64_t kPrime = 1280;

}  // namespace

const std::uint8_t* Library::Pulled(std::uint64_t n) {
  // Byte i of block n is 0x80 | ((13 n + i) % 127): a window into one table of period 127.
  static const auto* const table = [] {
    static std::uint8_t bytes[127 + kBlock];
    for (std::size_t j = 0; j < sizeof bytes; ++j) {
      bytes[j] = static_cast<std::uint8_t>(0x80 | (j % 127));
    }
    return bytes;
  }();
  return table + (n * 13) % 127;
}

std::optional<Block> Library::TakeEarlyHeard() { return std::exchange(earlyHeard_, std::nullopt); }

void Library::RetryRetired(Call reset, Call close, Slots& slots) {
  for (std::optional<bool>& slot : slots) {
    if (!slot) {
      continue;
    }
    std::int32_t code = 0;
    bool queued = *slot;
    if (!Fails(reset, code)) {
      queued = false;  // the reset hands its blocks back
    }
    const bool failed = Fails(close, code) || queued;
    slot = failed ? std::optional<bool>(queued) : std::nullopt;
  }
}

void Library::Retire(Slots& slots, bool queued) {
  for (std::optional<bool>& slot : slots) {
    if (!slot) {
      slot = queued;
      return;
    }
  }
}

bool Library::Fails(Call call, std::int32_t& code) {
  const auto it = failures_.find(call);
  if (it == failures_.end()) {
    return false;
  }
  code = static_cast<std::int32_t>(it->second);
  failures_.erase(it);
  return true;
}

bool Library::Allocates() {
  if (failAllocation_) {
    failAllocation_ = false;
    return false;
  }
  return true;
}

// ---- Playback ----------------------------------------------------------------------------

std::int32_t Library::OutOpen(bool pull, Format format, bool early) {
  if (outOpen_) {
    return 0;
  }
  if (format == Format::Mono24) {
    return 32;  // a 3-byte frame does not divide a block
  }
  // The ring's storage, the silence block, then the device's blocks.
  if (!Allocates() || !Allocates() || !Allocates()) {
    lines_.emplace_back("ZQ_SoundOutOpen return.");
    return 1;
  }
  pull_ = pull;
  priming_ = true;
  silence_ = format == Format::Mono8 ? 0x80 : 0;
  written_ = 0;
  read_ = 0;
  backlog_.Clear();
  pulls_ = 0;
  std::int32_t code = 0;
  if (Fails(Call::OutOpen, code)) {
    CloseOutput();
    return code;
  }
  outDevice_ = true;
  outFormat_ = format;
  room_ = BlocksFor(format, mostUs_);
  used_ = Wanted();
  spares_.clear();
  // Completions are handled from the first write on.
  outOpen_ = true;
  // Silent blocks: each prepared, then written.
  for (std::size_t i = 0; i < used_; ++i) {
    if (Fails(Call::OutPrepare, code)) {
      CloseOutput();
      return code;
    }
    const bool failed = Fails(Call::OutWrite, code);
    if (!failed) {
      Queued& silent = outQueue_.emplace_back();
      silent.bytes.fill(silence_);
    }
    if (i == 0 && early) {
      outQueueing_ = true;  // the open's other silent blocks are still to be queued
      if (const Block* heard = CompleteOut()) {
        earlyHeard_ = *heard;
      }
      outQueueing_ = false;
    }
    if (failed) {
      CloseOutput();
      return code;
    }
  }
  return 0;
}

std::int32_t Library::OutSetData(const std::uint8_t* data, std::uint32_t count) {
  if (!outOpen_) {
    lines_.emplace_back("not open sound out device");
    return 1;
  }
  if (data == nullptr) {
    lines_.emplace_back("receive sound data error");
    return 1;
  }
  const std::uint64_t fill = written_ - read_;
  if (count == 0 || fill + count > kCapacity) {
    return 0;  // nothing, or dropped whole
  }
  if (pull_) {
    written_ += count;  // its span is taken; the bytes are never played
    return 0;
  }
  backlog_.Append(data, count);
  written_ += count;
  return 0;
}

std::int32_t Library::OutClearBuf() {
  if (!outOpen_) {
    return 1;
  }
  // The backlog turns into silence; what the device holds are copies, and stay.
  backlog_.Fill(silence_);
  return 0;
}

void Library::NextBlock(Queued& block) {
  if (pull_) {
    std::copy_n(Pulled(pulls_++), kBlock, block.bytes.begin());
    written_ += kBlock;
    read_ += kBlock;
    return;
  }
  if (written_ - read_ > kTrimAbove) {
    read_ += kTrim;
    backlog_.Drop(kTrim);
  }
  const std::uint64_t fill = written_ - read_;
  if (fill < kBlock || (priming_ && fill < kPrime)) {
    priming_ = true;
    block.bytes.fill(silence_);
    return;
  }
  priming_ = false;
  std::copy_n(backlog_.Front(), kBlock, block.bytes.begin());
  backlog_.Drop(kBlock);
  read_ += kBlock;
}

bool Library::QueueNext(bool& prepared) {
  Queued& next = outQueue_.emplace_back();
  if (outQueueing_) {
    next.bytes.fill(silence_);  // the open's silent blocks are not yet all queued
  } else {
    NextBlock(next);
  }
  // Copied into the header's own bytes, prepared and written. A failed prepare of a header that
  // is prepared already changes nothing; one that never was is refused its write.
  std::int32_t code = 0;
  prepared = !Fails(Call::OutPrepare, code) || prepared;
  if (Fails(Call::OutWrite, code) || !prepared) {
    outQueue_.pop_back();
    return false;
  }
  return true;
}

const Block* Library::CompleteOut() {
  if (outQueue_.empty()) {
    return nullptr;
  }
  heard_ = outQueue_.front().bytes;
  outQueue_.erase(outQueue_.begin());
  if (!outOpen_) {
    return &heard_;
  }
  // The header that came back is prepared. Inside the open the circulation stays as it is;
  // after it, the header leaves while more are in circulation than the device needs, and spares
  // join behind it while fewer are; a refused one leaves (or waits) as a spare.
  bool prepared = true;
  const std::size_t wanted = outQueueing_ ? 0 : Wanted();
  if ((!outQueueing_ && outQueue_.size() + 1 > wanted) || !QueueNext(prepared)) {
    spares_.push_back(prepared);
    return &heard_;
  }
  while (!outQueueing_ && outQueue_.size() < wanted) {
    if (!spares_.empty()) {
      prepared = spares_.back();
      spares_.pop_back();
    } else if (used_ < room_) {
      prepared = false;
      ++used_;
    } else {
      break;
    }
    if (!QueueNext(prepared)) {
      spares_.push_back(prepared);
      break;
    }
  }
  return &heard_;
}

void Library::CloseOutput() {
  lines_.emplace_back("ZQ_SoundOutClose enter.");
  outOpen_ = false;
  bool unclosed = false;
  bool queued = false;
  if (outDevice_) {
    std::int32_t code = 0;
    queued = !outQueue_.empty();
    if (queued && !Fails(Call::OutReset, code)) {
      queued = false;
    }
    outQueue_.clear();  // what a device that would not close still holds is never played
    Fails(Call::OutUnprepare, code);
    Fails(Call::OutUnprepare, code);
    unclosed = Fails(Call::OutClose, code) || queued;
    outDevice_ = false;
  }
  RetryRetired(Call::OutReset, Call::OutClose, outRetired_);
  if (unclosed) {
    Retire(outRetired_, queued);
  }
  lines_.emplace_back("ZQ_SoundOutClose exit");
}

std::int32_t Library::OutClose() {
  CloseOutput();
  return 0;
}

// ---- Capture ------------------------------------------------------------------------------

std::int32_t Library::InOpen(bool withCallback,
                             std::optional<std::span<const std::uint8_t>> earlyBytes,
                             Format format) {
  if (!withCallback || inOpen_) {
    return 1;
  }
  inOpen_ = true;
  if (!Allocates()) {  // one block for all the buffers
    CloseInput();
    return 1;
  }
  std::int32_t code = 0;
  if (Fails(Call::InOpen, code)) {
    CloseInput();
    return code;
  }
  inDevice_ = true;
  for (int i = 0; i < InHeaders(format); ++i) {
    if (Fails(Call::InPrepare, code) || Fails(Call::InAddBuffer, code)) {
      CloseInput();
      return code;
    }
    ++inQueued_;
  }
  if (Fails(Call::InStart, code)) {
    CloseInput();
    return code;
  }
  inStarted_ = true;
  if (earlyBytes) {
    CompleteIn(*earlyBytes);
  }
  lines_.emplace_back("ZQ_SoundInOpen OK.");
  return 0;
}

bool Library::CompleteIn(std::span<const std::uint8_t> recorded) {
  if (!inStarted_ || inQueued_ == 0) {
    return false;
  }
  --inQueued_;
  if (inOpen_) {
    if (!recorded.empty()) {
      received_.Add(recorded.data(), recorded.size());
    }
    std::int32_t code = 0;
    if (!Fails(Call::InAddBuffer, code)) {
      ++inQueued_;
    }
  }
  return true;
}

void Library::CloseInput() {
  inOpen_ = false;
  bool unclosed = false;
  bool queued = false;
  if (inDevice_) {
    std::int32_t code = 0;
    queued = inQueued_ > 0;
    if (!Fails(Call::InReset, code)) {
      queued = false;
    }
    inQueued_ = 0;
    Fails(Call::InStop, code);
    inStarted_ = false;
    Fails(Call::InUnprepare, code);
    Fails(Call::InUnprepare, code);
    unclosed = Fails(Call::InClose, code) || queued;
    inDevice_ = false;
  }
  RetryRetired(Call::InReset, Call::InClose, inRetired_);
  if (unclosed) {
    Retire(inRetired_, queued);
  }
}

std::int32_t Library::InClose() {
  CloseInput();
  return 0;
}

}  // namespace zq::model
