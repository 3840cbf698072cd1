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
  // The headers, at fixed addresses for the life of the process; the first `room` of them have
  // 640 bytes of their own in `blocks`.
  WAVEHDR headers[kMostDeviceBlocks] = {};
  // The circulation. Set by the open before its first write; from then on the completions' own
  // (one at a time), and close reads `used` once no completion runs. A header in circulation is
  // queued at the device, or in the handler on its way back; the first `used` headers have been
  // handed to the device, and those of them out of circulation wait in `spares` to join again.
  std::uint32_t room = 0;
  std::uint32_t used = 0;
  std::uint32_t circulating = 0;
  WAVEHDR* spares[kMostDeviceBlocks] = {};
  std::uint32_t spareCount = 0;
  PcmFormat format{};
  SoundOutCallback fillCallback = nullptr;
  // Set at open, before the first block is queued; `handedBack` and `starting` are then the
  // completions' own.
  std::uint64_t bytesPerSecond = 0;
  DWORD firstWriteAt = 0;
  std::uint32_t handedBack = 0;
  DWORD firstBackAfter = 0;  // ms from the first write to the first completion
  bool starting = false;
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

// Every header the device was ever handed in this stream.
std::span<WAVEHDR> Headers() noexcept { return {g_playback.headers, g_playback.used}; }

// How many headers the device needs in circulation now: the blocks that cover the audio it says
// it needs queued (which a server's cycle may change at any time), within the room made at
// open, never fewer than two. The one rule, at open and at every completion.
std::uint32_t HeadersWanted(HWAVEOUT device) noexcept {
  return std::min(g_playback.room,
                  DeviceBlocks(g_playback.format, wave::QueuedMicroseconds(device)));
}

// How long a stream's start is followed, from the device's first completion.
constexpr DWORD kStartMs = 250;

// Until kStartMs after the device's first completion, at each completion: how far the device
// is behind one that hands a block back every block's length from the first write, which is
// what a host storing by its own clock has stored beyond its lead. The most of it waits on top
// of the ring's trim. (Under Wine through PulseAudio the first block comes back after 13 ms and
// then three every 10 ms, 17 to 19 ms behind: a host 40 ms ahead at 48 kHz stereo, 12 blocks,
// ran the ring past its trim.)
void FollowTheStart() noexcept {
  const DWORD waited = timeGetTime() - g_playback.firstWriteAt;
  if (g_playback.handedBack == 0) {
    g_playback.firstBackAfter = waited;
  } else if (waited - g_playback.firstBackAfter > kStartMs) {
    g_playback.starting = false;
    return;
  }
  const std::uint64_t due = waited * g_playback.bytesPerSecond / 1000;
  const std::uint64_t handed = std::uint64_t{++g_playback.handedBack} * kBlockBytes;
  if (due > handed) {
    g_playback.ring.AllowLateStart(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(due - handed, PlaybackRing::kCapacity)));
  }
}

// Completion side: the device's next block into the header's own bytes, and the header queued
// again; false when the device refused it. A block that comes back while the open is still
// queueing the silent ones goes out silent too: audio queued now would be heard ahead of the
// silent blocks queued after it, then broken off by them (seen when the host's thread lost the
// processor inside the open).
bool Queue(HWAVEOUT device, WAVEHDR& header) noexcept {
  const PlaybackRing::Block block = g_playback.isOpening.load(std::memory_order_acquire) != 0
                                        ? PlaybackRing::Block{g_playback.silence, false}
                                        : g_playback.ring.SelectBlock();
  std::memcpy(header.lpData, block.bytes, kBlockBytes);
  // A header that came back is still prepared; a spare that joins may never have been.
  waveOutPrepareHeader(device, &header, sizeof(WAVEHDR));
  const MMRESULT result = waveOutWrite(device, &header, sizeof(WAVEHDR));
  if (block.fromRing) {
    g_playback.ring.Advance();
  }
  return result == MMSYSERR_NOERROR;
}

// Completion side: the header leaves the circulation, to join it again when more are needed.
void Leave(WAVEHDR& header) noexcept {
  g_playback.spares[g_playback.spareCount++] = &header;
  --g_playback.circulating;
}

// Completion side: one more header in circulation, a spare that left or else one never used
// yet, with the device's next block; false when the device refused it (it waits as a spare).
bool Join(HWAVEOUT device) noexcept {
  WAVEHDR* header = nullptr;
  if (g_playback.spareCount > 0) {
    header = g_playback.spares[--g_playback.spareCount];
  } else if (g_playback.used < g_playback.room) {
    header = &g_playback.headers[g_playback.used++];
  } else {
    return false;
  }
  ++g_playback.circulating;
  if (!Queue(device, *header)) {
    Leave(*header);
    return false;
  }
  return true;
}

// Each finished block is followed by the device's next on the same header, and the circulation
// follows what the device needs now: while there are more headers than it needs, the one that
// came back leaves (the delay queued at the device comes down a block at a time); while there
// are fewer, spares join behind it, each with the block after. A block the device refuses
// leaves with its header, and the next completion makes up for it.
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
  if (g_playback.starting) [[unlikely]] {
    FollowTheStart();
  }
  if (g_playback.isOpening.load(std::memory_order_acquire) != 0) [[unlikely]] {
    // The open is still writing the headers it counted: the circulation stays as it is.
    if (!Queue(device, *header)) {
      Leave(*header);
    }
    return;
  }
  const std::uint32_t wanted = HeadersWanted(device);
  if (g_playback.circulating > wanted || !Queue(device, *header)) {
    Leave(*header);
    return;
  }
  while (g_playback.circulating < wanted && Join(device)) {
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

  const std::uint32_t room = DeviceBlocks(format, wave::QueuedMicroseconds(nullptr));
  g_playback.storage = static_cast<std::byte*>(wave::Allocate(PlaybackRing::kStorageBytes));
  if (g_playback.storage != nullptr) {
    g_playback.silence = static_cast<std::byte*>(wave::Allocate(kBlockBytes));
  }
  if (g_playback.silence != nullptr) {
    // Room for as many blocks as any device here may ask to have queued: how many this one
    // needs is known once it is open.
    g_playback.blocks = static_cast<std::byte*>(wave::Allocate(std::size_t{room} * kBlockBytes));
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

  HWAVEOUT device = nullptr;
  MMRESULT result = waveOutOpen(&device, WAVE_MAPPER, &format,
                                reinterpret_cast<DWORD_PTR>(&SoundOutProc), 0, CALLBACK_FUNCTION);
  if (result != MMSYSERR_NOERROR) {
    return FailOpen(static_cast<std::int32_t>(result));
  }
  g_playback.device.store(device, std::memory_order_release);
  g_playback.format = format;
  g_playback.room = room;
  const std::uint32_t count = HeadersWanted(device);
  g_playback.used = count;
  g_playback.circulating = count;
  g_playback.spareCount = 0;

  // Every header has bytes of its own; the blocks queued now start as silence.
  std::memset(g_playback.blocks, std::to_integer<int>(SilenceByte(format)),
              std::size_t{count} * kBlockBytes);
  for (std::uint32_t i = 0; i < room; ++i) {
    g_playback.headers[i] = WAVEHDR{};
    g_playback.headers[i].lpData =
        reinterpret_cast<LPSTR>(g_playback.blocks + std::size_t{i} * kBlockBytes);
    g_playback.headers[i].dwBufferLength = kBlockBytes;
  }
  g_playback.bytesPerSecond = BytesPerSecond(format);
  g_playback.handedBack = 0;
  g_playback.starting = true;
  g_playback.firstWriteAt = timeGetTime();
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
