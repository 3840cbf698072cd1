#include "model.h"

#include <algorithm>

namespace zq::model {
namespace {

constexpr std::size_t kBlock = 640;
constexpr std::uint64_t kRing = 19200;
constexpr std::uint64_t kCapacity = 17920;
constexpr std::uint64_t kTrimAbove = 9600;
constexpr std::uint64_t kTrim = 6400;
constexpr std::uint64_t kPrime = 1280;

}  // namespace

Bytes Library::Pulled(std::uint64_t n) {
  Bytes bytes(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) {
    bytes[i] = static_cast<std::uint8_t>(0x80 | ((n * 13 + i) % 127));
  }
  return bytes;
}

Lines Library::TakeLines() {
  Lines lines;
  lines.swap(lines_);
  return lines;
}

std::vector<Bytes> Library::TakeReceived() {
  std::vector<Bytes> received;
  received.swap(received_);
  return received;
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

std::int32_t Library::OutOpen(bool pull) {
  if (outOpen_) {
    return 0;
  }
  // The ring's storage, then the silence block.
  if (!Allocates() || !Allocates()) {
    lines_.emplace_back("ZQ_SoundOutOpen return.");
    return 1;
  }
  pull_ = pull;
  priming_ = true;
  written_ = 0;
  read_ = 0;
  backlog_.clear();
  pulls_ = 0;
  std::int32_t code = 0;
  if (Fails(Call::OutOpen, code)) {
    CloseOutput();
    return code;
  }
  outDevice_ = true;
  // Two silent blocks: each prepared, then written.
  for (int i = 0; i < 2; ++i) {
    if (Fails(Call::OutPrepare, code) || Fails(Call::OutWrite, code)) {
      CloseOutput();
      return code;
    }
    outQueue_.push_back(Block{false, 0, Bytes(kBlock, 0)});
  }
  handed_.assign(2, Block{false, 0, {}});
  outOpen_ = true;
  return 0;
}

std::int32_t Library::OutSetData(const Bytes* data) {
  if (!outOpen_) {
    lines_.emplace_back("not open sound out device");
    return 1;
  }
  if (data == nullptr) {
    lines_.emplace_back("receive sound data error");
    return 1;
  }
  const std::uint64_t count = data->size();
  const std::uint64_t fill = written_ - read_;
  if (count == 0 || fill + count > kCapacity) {
    return 0;  // nothing, or dropped whole
  }
  if (pull_) {
    written_ += count;  // its span is taken; the bytes are never played
    return 0;
  }
  // A chunk never reaches into a block the device may still hold: the ring is 19 200 bytes. The
  // library does not learn whether the device took a block, so it keeps off both of the last two
  // it handed out.
  for (const Block& block : handed_) {
    if (block.ring && written_ + count > block.position + kRing) {
      return 0;
    }
  }
  backlog_.insert(backlog_.end(), data->begin(), data->end());
  written_ += count;
  return 0;
}

std::int32_t Library::OutClearBuf() {
  if (!outOpen_) {
    return 1;
  }
  std::fill(backlog_.begin(), backlog_.end(), 0);
  // The ring is zeroed; a block the device holds sounds zeroed where it lies inside the ring
  // (the part of a block wrapped behind the ring's end is a copy that stays).
  for (Block& block : outQueue_) {
    if (block.ring) {
      const std::uint64_t inside = std::min<std::uint64_t>(kBlock, kRing - block.position % kRing);
      std::fill_n(block.bytes.begin(), inside, 0);
    }
  }
  return 0;
}

Library::Block Library::NextBlock() {
  if (pull_) {
    Block block{true, written_, Pulled(pulls_++)};
    written_ += kBlock;
    read_ += kBlock;
    return block;
  }
  if (written_ - read_ > kTrimAbove) {
    read_ += kTrim;
    backlog_.erase(backlog_.begin(), backlog_.begin() + kTrim);
  }
  const std::uint64_t fill = written_ - read_;
  if (fill < kBlock || (priming_ && fill < kPrime)) {
    priming_ = true;
    return Block{false, 0, Bytes(kBlock, 0)};
  }
  priming_ = false;
  Block block{true, read_, Bytes(backlog_.begin(), backlog_.begin() + kBlock)};
  backlog_.erase(backlog_.begin(), backlog_.begin() + kBlock);
  read_ += kBlock;
  return block;
}

std::optional<Bytes> Library::CompleteOut() {
  if (outQueue_.empty()) {
    return std::nullopt;
  }
  Bytes heard = outQueue_.front().bytes;
  outQueue_.pop_front();
  if (outOpen_) {
    Block next = NextBlock();
    handed_.pop_front();
    handed_.push_back(Block{next.ring, next.position, {}});
    std::int32_t code = 0;
    Fails(Call::OutPrepare, code);  // the header stays prepared from before
    if (!Fails(Call::OutWrite, code)) {
      outQueue_.push_back(std::move(next));
    }
  }
  return heard;
}

void Library::CloseOutput() {
  lines_.emplace_back("ZQ_SoundOutClose enter.");
  outOpen_ = false;
  if (outDevice_) {
    std::int32_t code = 0;
    if (!outQueue_.empty()) {
      Fails(Call::OutReset, code);
      outQueue_.clear();
    }
    Fails(Call::OutUnprepare, code);
    Fails(Call::OutUnprepare, code);
    Fails(Call::OutClose, code);
    outDevice_ = false;
  }
  lines_.emplace_back("ZQ_SoundOutClose exit");
}

std::int32_t Library::OutClose() {
  CloseOutput();
  return 0;
}

// ---- Capture ------------------------------------------------------------------------------

std::int32_t Library::InOpen(bool withCallback) {
  if (!withCallback || inOpen_) {
    return 1;
  }
  inOpen_ = true;
  if (!Allocates() || !Allocates()) {
    CloseInput();
    return 1;
  }
  std::int32_t code = 0;
  if (Fails(Call::InOpen, code)) {
    CloseInput();
    return code;
  }
  inDevice_ = true;
  for (int i = 0; i < 2; ++i) {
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
  lines_.emplace_back("ZQ_SoundInOpen OK.");
  return 0;
}

bool Library::CompleteIn(const Bytes& recorded) {
  if (!inStarted_ || inQueued_ == 0) {
    return false;
  }
  --inQueued_;
  if (inOpen_) {
    if (!recorded.empty()) {
      received_.push_back(recorded);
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
  if (inDevice_) {
    std::int32_t code = 0;
    Fails(Call::InReset, code);
    inQueued_ = 0;
    Fails(Call::InStop, code);
    inStarted_ = false;
    Fails(Call::InUnprepare, code);
    Fails(Call::InUnprepare, code);
    Fails(Call::InClose, code);
    inDevice_ = false;
  }
}

std::int32_t Library::InClose() {
  CloseInput();
  return 0;
}

}  // namespace zq::model
