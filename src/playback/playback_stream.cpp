#include "playback/playback_stream.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <span>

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
  // The headers in circulation, at fixed addresses for the life of the process; the first
  // `headerCount` of them are used, each with 640 bytes of its own in `blocks`.
  WAVEHDR headers[kMostDeviceBlocks] = {};
  std::uint32_t headerCount = 0;
  SoundOutCallback fillCallback = nullptr;
  std::atomic<std::uint32_t> isOpening{0};
  StreamGate isOpen;
  std::byte* storage = nullptr;
  std::byte* silence = nullptr;
  // What the device reads: every block is copied here from the ring (or the silence block)
  // before it is queued, so the device never reads the ring, and a header stays on the bytes it
  // was prepared with (a platform that converts the format binds them at prepare).
  std::byte* blocks = nullptr;
  Retired<HWAVEOUT> retired;  // device blocks still reachable by devices that would not close
};

constinit PlaybackStream g_playback;

std::span<WAVEHDR> Headers() noexcept { return {g_playback.headers, g_playback.headerCount}; }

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
  std::memcpy(header->lpData, block.bytes, kBlockBytes);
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

  const std::uint32_t count = DeviceBlocks(format);
  g_playback.storage = static_cast<std::byte*>(wave::Allocate(PlaybackRing::kStorageBytes));
  if (g_playback.storage != nullptr) {
    g_playback.silence = static_cast<std::byte*>(wave::Allocate(kBlockBytes));
  }
  if (g_playback.silence != nullptr) {
    g_playback.blocks = static_cast<std::byte*>(wave::Allocate(std::size_t{count} * kBlockBytes));
  }
  if (g_playback.blocks == nullptr) {
    // Give back what this open did obtain.
    wave::Release(g_playback.storage);
    wave::Release(g_playback.silence);
    g_playback.storage = nullptr;
    g_playback.silence = nullptr;
    g_playback.isOpening.store(0);
    DebugLine("ZQ_SoundOutOpen return.");
    return kRefused;
  }

  g_playback.ring.Reset(g_playback.storage, g_playback.silence, g_playback.fillCallback,
                        SilenceByte(format));
  g_playback.headerCount = count;

  HWAVEOUT device = nullptr;
  MMRESULT result = waveOutOpen(&device, WAVE_MAPPER, &format,
                                reinterpret_cast<DWORD_PTR>(&SoundOutProc), 0, CALLBACK_FUNCTION);
  if (result != MMSYSERR_NOERROR) {
    return FailOpen(static_cast<std::int32_t>(result));
  }
  g_playback.device.store(device, std::memory_order_release);

  // Every block starts as silence.
  std::memset(g_playback.blocks, std::to_integer<int>(SilenceByte(format)),
              std::size_t{count} * kBlockBytes);
  for (std::uint32_t i = 0; i < count; ++i) {
    g_playback.headers[i] = WAVEHDR{};
    g_playback.headers[i].lpData =
        reinterpret_cast<LPSTR>(g_playback.blocks + std::size_t{i} * kBlockBytes);
    g_playback.headers[i].dwBufferLength = kBlockBytes;
  }
  // Completions are handled from the first write on: a block that finishes while this open is
  // still queueing the others is followed by the next at once, so all stay in circulation.
  g_playback.isOpen.Open();
  for (WAVEHDR& header : Headers()) {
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
    const std::span<WAVEHDR> headers = Headers();
    if (std::any_of(headers.begin(), headers.end(), IsQueued)) {
      waveOutReset(device);  // hands back what is still queued
    }
    for (WAVEHDR& header : headers) {
      waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR));
    }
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
  // The device reads only the blocks of its headers: they go once it is closed; the ring and the
  // silence block at once.
  g_playback.retired.ReleaseOrKeep(unclosed, g_playback.blocks);
  wave::Release(g_playback.storage);
  wave::Release(g_playback.silence);
  g_playback.blocks = nullptr;
  g_playback.storage = nullptr;
  g_playback.silence = nullptr;
  DebugLine("ZQ_SoundOutClose exit");
  return kDone;
}
