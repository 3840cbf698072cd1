/*
 * Turns WAV bytes into a Wav and back, and narrows wide or float samples to 16-bit integers.
 * Reading loads the whole file and walks its chunks from offset 12: the format chunk fills the
 * fields and must come before the data chunk, which ends the walk. Conversion then works in place
 * on that Wav and relies on the sample widths the reader lets through. Writing builds header and
 * samples in one buffer before the file is opened. Nothing is shared between calls except the Wav
 * passed in.
 */
#include "wav.h"

#include <algorithm>
#include <cmath>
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

constexpr std::uint16_t kPcm = 1;
constexpr std::uint16_t kFloat = 3;
constexpr std::uint16_t kExtensible = 0xFFFE;

// Used only in the error for a tag that cannot be played; an unlisted tag is shown as its number,
// as in "format tag 17".
std::string TagName(std::uint16_t tag) {
  switch (tag) {
    case 2:
      return "ADPCM";
    case 6:
      return "A-law";
    case 7:
      return "mu-law";
    case 0x55:
      return "MP3";
    default:
      return "format tag " + std::to_string(tag);
  }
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

// The format fields are stored before they are checked, so after a failure `wav` may hold values
// from the rejected file.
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
  // Eight bytes must remain for the chunk's tag and size, which also keeps `available` from
  // wrapping below zero.
  while (at + 8 <= file.size()) {
    const std::uint8_t* chunk = file.data() + at;
    const std::uint32_t size = Le32(chunk + 4);
    const std::size_t body = at + 8;
    const std::size_t available = file.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // `size` is what the chunk claims and `available` what the file holds; both must cover the
      // 16 bytes read below.
      if (size < 16 || available < 16) {
        error = path + ": malformed format chunk";
        return false;
      }
      const std::uint8_t* f = file.data() + body;
      std::uint16_t tag = Le16(f);
      wav.channels = Le16(f + 2);
      wav.rate = Le32(f + 4);
      wav.bits = Le16(f + 14);
      if (tag == kExtensible) {
        // The sub-format GUID's first two bytes are the format tag it stands for.
        if (size < 40 || available < 40 || Le16(f + 16) < 22) {
          error = path + ": malformed extensible format chunk";
          return false;
        }
        tag = Le16(f + 24);
      }
      // ToSixteenBit reads float samples as 4 or 8 bytes, so no other width may pass.
      if (tag == kFloat && wav.bits != 32 && wav.bits != 64) {
        error = path + ": " + std::to_string(wav.bits) + "-bit float samples are not supported";
        return false;
      }
      if (tag != kPcm && tag != kFloat) {
        error = path + ": only PCM and float WAV files can be played (" + TagName(tag) + ")";
        return false;
      }
      if (wav.channels == 0 || wav.rate == 0 || wav.bits == 0 || wav.bits % 8 != 0 ||
          wav.bits > 64) {
        error = path + ": unsupported format (" + std::to_string(wav.channels) + " channels, " +
                std::to_string(wav.bits) + " bits, " + std::to_string(wav.rate) + " Hz)";
        return false;
      }
      wav.floating = tag == kFloat;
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
    // Checked before moving on, so a chunk that claims more than is left ends the search.
    if (size > available) {
      break;
    }
    // Chunks start on even offsets: a 5-byte chunk at 12 puts the next one at 12 + 8 + 5 + 1 = 26.
    at = body + size + (size & 1U);
  }
  error = path + (haveFormat ? ": no data chunk" : ": no format chunk");
  return false;
}

bool WriteWav(const std::string& path, const Wav& wav, std::string& error) {
  std::vector<std::uint8_t> out;
  const auto dataSize = static_cast<std::uint32_t>(wav.data.size());
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own tag and size field: the 44-byte header less 8, so 1000 data
  // bytes give 1036.
  Put32(out, 36 + dataSize);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(out, 16);
  // The tag is integer PCM whatever `floating` says, so float samples have to be converted first.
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
  // A failed open also ends up here, since writing to a stream in a failed state does nothing.
  if (!file) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

std::string ToSixteenBit(Wav& wav) {
  if (!wav.floating && wav.bits <= 16) {
    return "";
  }
  const std::size_t width = wav.bits / 8U;
  // Division rounds down, so a sample cut short at the end of the data is dropped.
  const std::size_t samples = wav.data.size() / width;
  std::vector<std::uint8_t> out;
  out.reserve(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    const std::uint8_t* p = wav.data.data() + i * width;
    double x = 0;  // -1 to 1
    if (wav.floating && width == 4) {
      float f = 0;
      std::memcpy(&f, p, 4);
      x = f;
    } else if (wav.floating) {
      std::memcpy(&x, p, 8);
    } else {
      // The top 16 bits of a wider integer (little-endian, signed).
      x = static_cast<std::int16_t>(p[width - 2] | (p[width - 1] << 8U)) / 32768.0;
    }
    // NaN is tested first because clamp would pass it through to lround; infinities become full
    // scale.
    x = std::isnan(x) ? 0 : std::clamp(x, -1.0, 1.0);  // NaN is silence
    // Scaling by 32767 keeps both ends in range: -1.0 gives -32767, and 0.5 gives 16383.5, rounded
    // to 16384.
    const auto v = static_cast<std::int16_t>(std::lround(x * 32767.0));
    Put16(out, static_cast<std::uint16_t>(v));
  }
  // Built before the fields below are overwritten, as it describes the old format.
  std::string was = std::to_string(wav.bits) + "-bit " + (wav.floating ? "float" : "integer");
  wav.data.swap(out);
  wav.bits = 16;
  wav.floating = false;
  return was;
}

}  // namespace zqtool
