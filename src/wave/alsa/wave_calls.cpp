// The wave services' entry points on Linux, each answered by the ALSA stream behind the handle.
#include "wave/alsa/alsa_stream.h"
#include "wave/wave.h"

using zq::alsa::AlsaStream;

// The handle given out is the AlsaStream pointer itself, cast, so the later calls reach the stream
// with no table of handles between. The device id and the flags play no part in the choice of
// stream.
MMRESULT waveOutOpen(LPHWAVEOUT device, UINT /*deviceId*/, LPCWAVEFORMATEX format,
                     DWORD_PTR callback, DWORD_PTR instance, DWORD /*flags*/) {
  AlsaStream* stream = nullptr;
  const MMRESULT result = AlsaStream::Open(false, format, callback, instance, &stream);
  // On failure the caller's handle stays as it was; on success `device` must point to writable
  // storage.
  if (result == MMSYSERR_NOERROR) {
    *device = reinterpret_cast<HWAVEOUT>(stream);
  }
  return result;
}
// The false passed beside the handle means playback, as it did in waveOutOpen; the waveIn calls
// pass true.
MMRESULT waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT size) {
  return AlsaStream::Prepare(device, false, header, size);
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT size) {
  return AlsaStream::Unprepare(device, false, header, size);
}
MMRESULT waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT size) {
  return AlsaStream::Queue(device, false, header, size);
}
MMRESULT waveOutReset(HWAVEOUT device) { return AlsaStream::Reset(device, false); }
MMRESULT waveOutClose(HWAVEOUT device) { return AlsaStream::Close(device, false); }

// As waveOutOpen, but true asks for a capture stream, and the pointer goes out as an HWAVEIN.
MMRESULT waveInOpen(LPHWAVEIN device, UINT /*deviceId*/, LPCWAVEFORMATEX format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD /*flags*/) {
  AlsaStream* stream = nullptr;
  const MMRESULT result = AlsaStream::Open(true, format, callback, instance, &stream);
  if (result == MMSYSERR_NOERROR) {
    *device = reinterpret_cast<HWAVEIN>(stream);
  }
  return result;
}
MMRESULT waveInPrepareHeader(HWAVEIN device, LPWAVEHDR header, UINT size) {
  return AlsaStream::Prepare(device, true, header, size);
}
MMRESULT waveInUnprepareHeader(HWAVEIN device, LPWAVEHDR header, UINT size) {
  return AlsaStream::Unprepare(device, true, header, size);
}
// Takes the same path as waveOutWrite: one Queue serves both directions, told apart by the flag
// alone.
MMRESULT waveInAddBuffer(HWAVEIN device, LPWAVEHDR header, UINT size) {
  return AlsaStream::Queue(device, true, header, size);
}
// Start and Stop take no direction flag, as only the waveIn calls use them here.
MMRESULT waveInStart(HWAVEIN device) { return AlsaStream::Start(device); }
MMRESULT waveInStop(HWAVEIN device) { return AlsaStream::Stop(device); }
MMRESULT waveInReset(HWAVEIN device) { return AlsaStream::Reset(device, true); }
MMRESULT waveInClose(HWAVEIN device) { return AlsaStream::Close(device, true); }
