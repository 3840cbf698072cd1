// The capture side of the soaks: the host function counts the blocks it is given, and those
// given after the close has returned (the soak sets `closed` once ZQ_SoundInClose returns and
// clears it before the next open).
#pragma once

#include <atomic>
#include <cstdint>

#include "zqsound.h"

namespace zq::soak {

inline std::atomic<bool> closed{false};
inline std::atomic<int> late{0};
inline std::atomic<long> blocks{0};

inline std::int32_t ZQ_STDCALL Record(const void* /*data*/, std::uint32_t /*count*/) {
  late += closed ? 1 : 0;
  ++blocks;
  return 0;
}

}  // namespace zq::soak
