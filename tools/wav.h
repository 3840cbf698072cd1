// Minimal PCM WAV files for the command-line tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zqtool {

struct Wav {
  std::uint16_t channels = 1;
  std::uint16_t bits = 16;
  std::uint32_t rate = 8000;
  bool floating = false;  // IEEE float samples (32 or 64 bits), not integer PCM
  std::vector<std::uint8_t> data;

  [[nodiscard]] std::uint32_t FrameBytes() const { return channels * bits / 8U; }
  [[nodiscard]] std::uint32_t BytesPerSecond() const { return FrameBytes() * rate; }
};

// Reads a PCM or IEEE float WAV file, plain or WAVE_FORMAT_EXTENSIBLE (whose sub-format says
// which); on failure returns false with a one-line reason in `error`.
bool ReadWav(const std::string& path, Wav& wav, std::string& error);
// Writes plain integer PCM.
bool WriteWav(const std::string& path, const Wav& wav, std::string& error);

// Float samples and 24- or 32-bit integers become 16-bit integers at the same rate and channel
// count (8 and 16-bit audio is left as it is). Returns what was converted, as a phrase for the
// user ("32-bit float"), or "" when nothing was.
std::string ToSixteenBit(Wav& wav);

}  // namespace zqtool
