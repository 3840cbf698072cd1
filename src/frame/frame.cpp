#include "frame/frame.h"

namespace zq {

PcmFormat MakePcmFormat(std::int32_t channels, std::int32_t bitsPerSample,
                        std::uint32_t samplesPerSec) noexcept {
  PcmFormat format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = static_cast<WORD>(channels);
  format.wBitsPerSample = static_cast<WORD>(bitsPerSample);
  format.nSamplesPerSec = samplesPerSec;
  // The product of the two 16-bit fields, read as a signed 32-bit value (it wraps above
  // 2^31 - 1, as it does in 32-bit arithmetic), divided by 8 toward zero, kept to 16 bits.
  // The multiplication is done unsigned, where wrapping is defined.
  const auto product = static_cast<std::int32_t>(static_cast<std::uint32_t>(format.nChannels) *
                                                 static_cast<std::uint32_t>(format.wBitsPerSample));
  format.nBlockAlign = static_cast<WORD>(product / 8);
  format.nAvgBytesPerSec = static_cast<DWORD>(format.nBlockAlign) * format.nSamplesPerSec;
  format.cbSize = 0;
  return format;
}

void DebugLine(const char* text) noexcept { OutputDebugStringA(text); }

void StreamGate::WaitUntilIdle() const noexcept {
  while (inside_.load(std::memory_order_seq_cst) != 0) {
    Sleep(1);
  }
}

}  // namespace zq
