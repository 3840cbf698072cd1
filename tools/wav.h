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
  std::vector<std::uint8_t> data;

  [[nodiscard]] std::uint32_t FrameBytes() const { return channels * bits / 8U; }
  [[nodiscard]] std::uint32_t BytesPerSecond() const { return FrameBytes() * rate; }
};

// Reads a PCM WAV file; on failure returns false with a one-line reason in `error`.
bool ReadWav(const std::string& path, Wav& wav, std::string& error);
bool WriteWav(const std::string& path, const Wav& wav, std::string& error);

}  // namespace zqtool
