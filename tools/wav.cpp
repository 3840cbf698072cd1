#include "wav.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace zqtool {
namespace {

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8U) | (p[2] << 16U) | (static_cast<std::uint32_t>(p[3]) << 24U);
}
std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8U));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8U));
}

}  // namespace

bool ReadWav(const std::string& path, Wav& wav, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
    error = path + " is not a WAV file";
    return false;
  }
  bool haveFormat = false;
  std::size_t at = 12;
  while (at + 8 <= file.size()) {
    const std::uint8_t* chunk = file.data() + at;
    const std::uint32_t size = Le32(chunk + 4);
    const std::size_t body = at + 8;
    const std::size_t available = file.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || available < 16) {
        error = path + ": malformed format chunk";
        return false;
      }
      const std::uint8_t* f = file.data() + body;
      const std::uint16_t tag = Le16(f);
      wav.channels = Le16(f + 2);
      wav.rate = Le32(f + 4);
      wav.bits = Le16(f + 14);
      if (tag != 1 && tag != 0xFFFE) {
        error =
            path + ": only PCM WAV files are supported (format tag " + std::to_string(tag) + ")";
        return false;
      }
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        error = path + ": data before the format chunk";
        return false;
      }
      const std::size_t n =
          size > available ? available : size;  // a truncated file keeps what it has
      wav.data.assign(file.begin() + static_cast<std::ptrdiff_t>(body),
                      file.begin() + static_cast<std::ptrdiff_t>(body + n));
      return true;
    }
    if (size > available) {
      break;
    }
    at = body + size + (size & 1U);
  }
  error = path + (haveFormat ? ": no data chunk" : ": no format chunk");
  return false;
}

bool WriteWav(const std::string& path, const Wav& wav, std::string& error) {
  std::vector<std::uint8_t> out;
  const auto dataSize = static_cast<std::uint32_t>(wav.data.size());
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  Put32(out, 36 + dataSize);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(out, 16);
  Put16(out, 1);
  Put16(out, wav.channels);
  Put32(out, wav.rate);
  Put32(out, wav.BytesPerSecond());
  Put16(out, static_cast<std::uint16_t>(wav.FrameBytes()));
  Put16(out, wav.bits);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  Put32(out, dataSize);
  out.insert(out.end(), wav.data.begin(), wav.data.end());
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!file) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace zqtool
