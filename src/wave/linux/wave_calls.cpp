// The wave services' entry points on Linux. An open takes the first backend that answers, in
// the order backend.h gives; a handle's calls go to the stream behind it.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "frame/frame.h"
#include "wave/linux/alsa_pcm.h"
#include "wave/linux/stream.h"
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
  // answer is the open's.
  struct Server {
    std::string_view name;
    Stream::Maker make;
  };
  const std::string_view driver = Driver();
  for (const Server& server :
       {Server{"pipewire", &zq::lx::MakePipewire}, Server{"pulse", &zq::lx::MakePulse},
        Server{"alsa", &zq::lx::MakeAlsa}}) {
    if (!driver.empty() && driver != server.name) {
      continue;
    }
    Stream* stream = nullptr;
    const MMRESULT result = Stream::Open(server.make, f, callback, instance, &stream);
    if (result == MMSYSERR_NOERROR) {
      *device = reinterpret_cast<Handle>(stream);
    }
    if (result != MMSYSERR_NODRIVER || !driver.empty()) {
      return result;
    }
  }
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
