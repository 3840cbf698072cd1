#include "playback/playback_stream.h"

#include <atomic>
#include <cstddef>

#include "frame/frame.h"
#include "playback/playback_ring.h"
#include "zqsound.h"

namespace zq {
namespace {

struct PlaybackStream {
  PlaybackRing ring;  // first: its counters sit on cache lines of their own
  // Written by the host's thread at open and close; completions compare their own device with
  // it, so that a late block of a device that could not be closed is not taken for this one's.
  std::atomic<HWAVEOUT> device{nullptr};
  WAVEHDR headers[2] = {};  // A and B, at fixed addresses for the life of the process
  SoundOutCallback fillCallback = nullptr;
  std::atomic<std::uint32_t> isOpening{0};
  StreamGate isOpen;
  std::byte* storage = nullptr;
  std::byte* silence = nullptr;
  Retired<HWAVEOUT> retired;  // storage still reachable by devices that would not close
};

constinit PlaybackStream g_playback;

void SetUpHeader(WAVEHDR& header, const std::byte* bytes) noexcept {
  header = WAVEHDR{};
  // The device only reads playback blocks.
  header.lpData = const_cast<LPSTR>(reinterpret_cast<const char*>(bytes));
  header.dwBufferLength = kBlockBytes;
}

void CALLBACK SoundOutProc(HWAVEOUT device, UINT message, DWORD_PTR /*instance*/, DWORD_PTR param1,
                           DWORD_PTR /*param2*/) {
  if (message != WOM_DONE) {
    return;
  }
  const StreamGate::Pass pass(g_playback.isOpen);
  if (!pass || param1 == 0 || device != g_playback.device.load(std::memory_order_acquire)) {
    return;  // the finished block leaves the circulation
  }
  auto* header = reinterpret_cast<WAVEHDR*>(param1);
  const PlaybackRing::Block block = g_playback.ring.SelectBlock();
  // A prepared header stays where it was prepared: the platform may have bound its buffer
  // (Wine does, when it converts the format), so it is unprepared before it moves.
  waveOutUnprepareHeader(device, header, sizeof(WAVEHDR));
  header->lpData = const_cast<LPSTR>(reinterpret_cast<const char*>(block.bytes));
  header->dwBufferLength = kBlockBytes;
  waveOutPrepareHeader(device, header, sizeof(WAVEHDR));
  waveOutWrite(device, header, sizeof(WAVEHDR));
  if (block.fromRing) {
    g_playback.ring.Advance();
  }
}

// Ends an open that failed after obtaining something.
std::int32_t FailOpen(std::int32_t result) noexcept {
  ZQ_SoundOutClose();
  g_playback.isOpening.store(0);
  return result;
}

}  // namespace

PlaybackRing& playback::RingForTest() noexcept { return g_playback.ring; }

}  // namespace zq

using zq::g_playback;

extern "C" std::int32_t ZQ_STDCALL ZQ_SoundOutOpen(SoundOutCallback callback, std::int32_t channels,
                                                   std::int32_t bitsPerSample,
                                                   std::uint32_t samplesPerSec,
                                                   std::int32_t /*reserved*/) {
  using namespace zq;
  if (g_playback.isOpening.load() != 0 || g_playback.isOpen.IsOpen()) {
    return kDone;
  }
  const PcmFormat format = MakePcmFormat(channels, bitsPerSample, samplesPerSec);
  if (!BlocksHoldWholeFrames(format)) {
    return WAVERR_BADFORMAT;  // as the platform answers a format it cannot take
  }
  g_playback.fillCallback = callback;
  g_playback.isOpening.store(1);

  g_playback.storage = static_cast<std::byte*>(wave::Allocate(PlaybackRing::kStorageBytes));
  if (g_playback.storage != nullptr) {
    g_playback.silence = static_cast<std::byte*>(wave::Allocate(kBlockBytes));
  }
  if (g_playback.storage == nullptr || g_playback.silence == nullptr) {
    // Give back what this open did obtain.
    wave::Release(g_playback.storage);
    g_playback.storage = nullptr;
    g_playback.isOpening.store(0);
    DebugLine("ZQ_SoundOutOpen return.");
    return kRefused;
  }

  g_playback.ring.Reset(g_playback.storage, g_playback.silence, g_playback.fillCallback,
                        SilenceByte(format));

  HWAVEOUT device = nullptr;
  MMRESULT result = waveOutOpen(&device, WAVE_MAPPER, &format,
                                reinterpret_cast<DWORD_PTR>(&SoundOutProc), 0, CALLBACK_FUNCTION);
  if (result != MMSYSERR_NOERROR) {
    return FailOpen(static_cast<std::int32_t>(result));
  }
  g_playback.device.store(device, std::memory_order_release);

  // Both blocks start as silence: the silence block, which nothing ever writes, so that the
  // first audio stored into the ring cannot be heard in place of them.
  for (WAVEHDR& header : g_playback.headers) {
    SetUpHeader(header, g_playback.silence);
  }
  // Completions are handled from the first write on: a block that finishes while this open is
  // still queueing the other one is followed by the next at once, so two stay in circulation.
  g_playback.isOpen.Open();
  for (WAVEHDR& header : g_playback.headers) {
    result = waveOutPrepareHeader(device, &header, sizeof(WAVEHDR));
    if (result == MMSYSERR_NOERROR) {
      result = waveOutWrite(device, &header, sizeof(WAVEHDR));
    }
    if (result != MMSYSERR_NOERROR) {
      return FailOpen(static_cast<std::int32_t>(result));
    }
  }

  g_playback.isOpening.store(0);
  return kDone;
}

extern "C" std::int32_t ZQ_STDCALL ZQ_SoundOutSetData(const void* data, std::uint32_t count) {
  using namespace zq;
  const StreamGate::Pass pass(g_playback.isOpen);
  if (!pass) {
    DebugLine("not open sound out device");
    return kRefused;
  }
  if (data == nullptr) {
    DebugLine("receive sound data error");
    return kRefused;
  }
  g_playback.ring.Store(data, count);
  return kDone;
}

extern "C" std::int32_t ZQ_STDCALL ZQ_SoundOutClearBuf() {
  using namespace zq;
  const StreamGate::Pass pass(g_playback.isOpen);
  if (!pass || g_playback.storage == nullptr) {
    return kRefused;
  }
  g_playback.ring.Clear();
  return kDone;
}

extern "C" std::int32_t ZQ_STDCALL ZQ_SoundOutClose() {
  using namespace zq;
  DebugLine("ZQ_SoundOutClose enter.");
  g_playback.isOpen.Shut();  // completions from here on queue nothing
  HWAVEOUT unclosed = nullptr;
  if (HWAVEOUT device = g_playback.device.load(); device != nullptr) {
    Sleep(300);
    // A completion that got in before the mark was cleared may still be queueing its block.
    g_playback.isOpen.WaitUntilIdle();
    auto& [a, b] = g_playback.headers;
    if (IsQueued(a) || IsQueued(b)) {
      waveOutReset(device);  // hands back what is still queued
    }
    waveOutUnprepareHeader(device, &a, sizeof(WAVEHDR));
    waveOutUnprepareHeader(device, &b, sizeof(WAVEHDR));
    if (!DeviceIsGone(waveOutClose(device))) {
      unclosed = device;
    }
    g_playback.device.store(nullptr, std::memory_order_release);
  }
  // Devices that would not close at an earlier close are tried again.
  g_playback.retired.Retry([](HWAVEOUT device) {
    waveOutReset(device);
    return DeviceIsGone(waveOutClose(device));
  });
  // Only once its device is closed does no device point into the storage.
  g_playback.retired.ReleaseOrKeep(unclosed, g_playback.storage, g_playback.silence);
  g_playback.storage = nullptr;
  g_playback.silence = nullptr;
  DebugLine("ZQ_SoundOutClose exit");
  return kDone;
}
