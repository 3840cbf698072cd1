// The wave services' entry points on Linux. An open takes the first backend that answers, in
// the order backend.h gives; a handle's calls go to the stream behind it. The verbose channel
// says which backend each open took, and which it passed over.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "frame/frame.h"
#include "wave/linux/alsa_pcm.h"
#include "wave/linux/stream.h"
#include "wave/linux/verbose.h"
#include "wave/wave.h"

using zq::lx::Stream;

namespace {

// `ZQ_AUDIO_DRIVER`: the one backend to use, or all in turn where it is unset or empty.
std::string_view Driver() {
  const char* named = std::getenv("ZQ_AUDIO_DRIVER");  // NOLINT(concurrency-mt-unsafe)
  return named != nullptr ? std::string_view(named) : std::string_view();
}

template <typename Handle>
MMRESULT OpenStream(bool capture, Handle* device, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD_PTR instance) {
  if (format == nullptr || device == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  snd_pcm_format_t alsaFormat{};
  zq::alsa::PcmShape shape;
  if (!zq::alsa::ShapeOf(*format, alsaFormat, shape)) {
    return WAVERR_BADFORMAT;
  }
  zq::lx::Format f;
  f.capture = capture;
  f.channels = shape.channels;
  f.rate = shape.rate;
  f.frameBytes = shape.frameBytes;
  f.sample = format->wBitsPerSample == 8    ? zq::lx::Sample::kU8
             : format->wBitsPerSample == 24 ? zq::lx::Sample::kS24
             : format->wBitsPerSample == 32 ? zq::lx::Sample::kS32
                                            : zq::lx::Sample::kS16;
  // A server that is not here answers MMSYSERR_NODRIVER, and the next is tried; any other
  // answer is the open's. PipeWire named by the user is taken wherever its daemon answers.
  struct Server {
    std::string_view name;
    const char* shown;
    Stream::Maker make;
  };
  const std::string_view driver = Driver();
  // What the channel's lines name the open by (formatted on the stack: an open obtains no
  // memory for them).
  char what[64];
  std::snprintf(what, sizeof what, "%s %u Hz, %u ch, %u-bit", capture ? "capture" : "playback",
                f.rate, f.channels, static_cast<unsigned>(format->wBitsPerSample));
  if (driver.empty()) {
    zq::lx::Verbose("%s: trying PipeWire, PulseAudio, ALSA in turn", what);
  } else {
    zq::lx::Verbose("%s: ZQ_AUDIO_DRIVER=%.*s: that backend alone", what,
                    static_cast<int>(driver.size()), driver.data());
  }
  char passed[64] = "";  // the backends passed over, for the line that says which one opened
  for (const Server& server :
       {Server{"pipewire", "PipeWire",
               driver.empty() ? &zq::lx::MakePipewire : &zq::lx::MakePipewireNamed},
        Server{"pulse", "PulseAudio", &zq::lx::MakePulse},
        Server{"alsa", "ALSA", &zq::lx::MakeAlsa}}) {
    if (!driver.empty() && driver != server.name) {
      continue;
    }
    Stream* stream = nullptr;
    const MMRESULT result = Stream::Open(server.make, f, callback, instance, &stream);
    if (result == MMSYSERR_NOERROR) {
      *device = reinterpret_cast<Handle>(stream);
      zq::lx::Verbose("%s: on %s%s%s%s", what, server.shown,
                      passed[0] == '\0' ? "" : " (passed over: ", passed,
                      passed[0] == '\0' ? "" : ")");
      return result;
    }
    if (result != MMSYSERR_NODRIVER || !driver.empty()) {
      zq::lx::Verbose("%s: %s answered %u: the open fails%s", what, server.shown,
                      static_cast<unsigned>(result),
                      result == MMSYSERR_NODRIVER ? " (no such server here)"
                      : driver.empty()            ? " (the next backend is not tried)"
                                                  : "");
      return result;
    }
    zq::lx::Verbose("%s: %s passed over (no server it can use answers here)", what, server.shown);
    const std::size_t at = std::strlen(passed);
    std::snprintf(passed + at, sizeof passed - at, "%s%s", at == 0 ? "" : ", ", server.shown);
  }
  zq::lx::Verbose("%s: %s", what,
                  driver.empty() ? "no backend answered"
                                 : "ZQ_AUDIO_DRIVER names no backend (pipewire, pulse or alsa)");
  return MMSYSERR_NODRIVER;  // none answered, or the one named is not known
}

}  // namespace

MMRESULT waveOutOpen(LPHWAVEOUT device, UINT /*deviceId*/, LPCWAVEFORMATEX format,
                     DWORD_PTR callback, DWORD_PTR instance, DWORD /*flags*/) {
  return OpenStream(false, device, format, callback, instance);
}
MMRESULT waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT size) {
  return Stream::Prepare(device, false, header, size);
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT size) {
  return Stream::Unprepare(device, false, header, size);
}
MMRESULT waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT size) {
  return Stream::Queue(device, false, header, size);
}
MMRESULT waveOutReset(HWAVEOUT device) { return Stream::Reset(device, false); }
MMRESULT waveOutClose(HWAVEOUT device) { return Stream::Close(device, false); }

MMRESULT waveInOpen(LPHWAVEIN device, UINT /*deviceId*/, LPCWAVEFORMATEX format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD /*flags*/) {
  return OpenStream(true, device, format, callback, instance);
}
MMRESULT waveInPrepareHeader(HWAVEIN device, LPWAVEHDR header, UINT size) {
  return Stream::Prepare(device, true, header, size);
}
MMRESULT waveInUnprepareHeader(HWAVEIN device, LPWAVEHDR header, UINT size) {
  return Stream::Unprepare(device, true, header, size);
}
MMRESULT waveInAddBuffer(HWAVEIN device, LPWAVEHDR header, UINT size) {
  return Stream::Queue(device, true, header, size);
}
MMRESULT waveInStart(HWAVEIN device) { return Stream::Start(device); }
MMRESULT waveInStop(HWAVEIN device) { return Stream::Stop(device); }
MMRESULT waveInReset(HWAVEIN device) { return Stream::Reset(device, true); }
MMRESULT waveInClose(HWAVEIN device) { return Stream::Close(device, true); }

namespace zq::wave {

// A server's cycle of up to 2 048 frames at 48 kHz, the period besides, and a block.
constexpr std::uint32_t kMostQueuedUs = 100'000;

std::uint32_t QueuedMicroseconds(HWAVEOUT device) noexcept {
  if (device == nullptr) {
    return kMostQueuedUs;
  }
  const std::uint32_t queued = Stream::QueuedMicroseconds(device);
  return queued != 0 ? queued : kQueuedMs * 1000;
}

}  // namespace zq::wave
