// The capture stream: 640-byte buffers, kCapturedMs of them (at least two), circulate between the
// input device and the host's function until close.
#include <atomic>
#include <cstddef>
#include <span>

#include "frame/frame.h"
#include "zqsound.h"

namespace zq {
namespace {

struct CaptureStream {
  // Written by the host's thread at open and close; completions compare their own device with
  // it, so that a late block of a device that could not be closed is not taken for this one's.
  std::atomic<HWAVEIN> device{nullptr};
  // The buffers, one after another in one block; header i describes buffer i. The headers stay at
  // fixed addresses for the life of the process; the first `headerCount` of them are used.
  std::byte* buffers = nullptr;
  WAVEHDR headers[kMostDeviceBlocks] = {};
  std::uint32_t headerCount = 0;
  SoundInCallback dataCallback = nullptr;
  StreamGate isOpen;
  Retired<HWAVEIN> retired;  // buffers still reachable by devices that would not close
};

constinit CaptureStream g_capture;

void CALLBACK SoundInProc(HWAVEIN device, UINT message, DWORD_PTR /*instance*/, DWORD_PTR param1,
                          DWORD_PTR /*param2*/) {
  if (message != WIM_DATA || param1 == 0) {
    return;
  }
  const StreamGate::Pass pass(g_capture.isOpen);
  if (!pass || device != g_capture.device.load(std::memory_order_acquire)) {
    return;  // not queued again
  }
  auto* header = reinterpret_cast<WAVEHDR*>(param1);
  if (header->dwBytesRecorded > 0) {
    g_capture.dataCallback(header->lpData, header->dwBytesRecorded);
  }
  waveInAddBuffer(device, header, sizeof(WAVEHDR));
}

}  // namespace
}  // namespace zq

using zq::g_capture;

extern "C" std::int32_t ZQ_STDCALL ZQ_SoundInOpen(SoundInCallback callback, std::int32_t channels,
                                                  std::int32_t bitsPerSample,
                                                  std::uint32_t samplesPerSec,
                                                  std::int32_t /*reserved*/) {
  using namespace zq;
  if (callback == nullptr || g_capture.isOpen.IsOpen()) {
    return kRefused;
  }
  g_capture.dataCallback = callback;
  const PcmFormat format = MakePcmFormat(channels, bitsPerSample, samplesPerSec);
  g_capture.isOpen.Open();  // before any device work: blocks recorded during open are delivered

  const std::uint32_t count = DeviceBlocks(format, std::uint64_t{kCapturedMs} * 1000);
  g_capture.buffers = static_cast<std::byte*>(wave::Allocate(std::size_t{count} * kBlockBytes));
  if (g_capture.buffers == nullptr) {
    ZQ_SoundInClose();
    return kRefused;
  }
  g_capture.headerCount = count;

  HWAVEIN device = nullptr;
  MMRESULT result = waveInOpen(&device, WAVE_MAPPER, &format,
                               reinterpret_cast<DWORD_PTR>(&SoundInProc), 0, CALLBACK_FUNCTION);
  if (result != MMSYSERR_NOERROR) {
    ZQ_SoundInClose();
    return static_cast<std::int32_t>(result);
  }
  g_capture.device.store(device, std::memory_order_release);

  for (std::uint32_t i = 0; i < count; ++i) {
    WAVEHDR& header = g_capture.headers[i];
    header = WAVEHDR{};
    header.lpData = reinterpret_cast<LPSTR>(g_capture.buffers + std::size_t{i} * kBlockBytes);
    header.dwBufferLength = kBlockBytes;
    result = waveInPrepareHeader(device, &header, sizeof(WAVEHDR));
    if (result == MMSYSERR_NOERROR) {
      result = waveInAddBuffer(device, &header, sizeof(WAVEHDR));
    }
    if (result != MMSYSERR_NOERROR) {
      ZQ_SoundInClose();
      return static_cast<std::int32_t>(result);
    }
  }

  result = waveInStart(device);
  if (result != MMSYSERR_NOERROR) {
    ZQ_SoundInClose();
    return static_cast<std::int32_t>(result);
  }

  DebugLine("ZQ_SoundInOpen OK.");
  return kDone;
}

extern "C" std::int32_t ZQ_STDCALL ZQ_SoundInClose() {
  using namespace zq;
  g_capture.isOpen.Shut();  // recorded blocks are neither passed on nor queued again
  HWAVEIN unclosed = nullptr;
  if (HWAVEIN device = g_capture.device.load(); device != nullptr) {
    Sleep(500);
    // A completion that got in before the mark was cleared may still be with the host.
    g_capture.isOpen.WaitUntilIdle();
    waveInReset(device);
    waveInStop(device);
    for (WAVEHDR& header : std::span(g_capture.headers, g_capture.headerCount)) {
      waveInUnprepareHeader(device, &header, sizeof(WAVEHDR));
    }
    if (!DeviceIsGone(waveInClose(device))) {
      unclosed = device;
    }
    g_capture.device.store(nullptr, std::memory_order_release);
  }
  // Devices that would not close at an earlier close are tried again.
  g_capture.retired.Retry([](HWAVEIN device) {
    waveInReset(device);
    return DeviceIsGone(waveInClose(device));
  });
  // The device may still fill the buffers it holds: they go once it is closed.
  g_capture.retired.ReleaseOrKeep(unclosed, g_capture.buffers);
  g_capture.buffers = nullptr;
  return kDone;
}
