// A short walk through push-mode playback over the scripted device: stores audio in bursts and
// prints what the device was handed for each block.
#include <cstdio>
#include <vector>

#include "playback/playback_ring.h"
#include "wave/scripted/scripted_device.h"
#include "zqsound.h"

int main() {
  zq::scripted::Reset();
  if (ZQ_SoundOutOpen(nullptr, 1, 16, 8000, 0) != 0) {
    std::puts("open failed");
    return 1;
  }
  // Bursts as they come from a network: nothing, a block, a burst, then a flood.
  const std::vector<std::uint32_t> arrivals = {0, 640, 0, 1920, 640, 0, 0, 0, 0, 12800, 0, 0, 640};
  std::uint8_t tag = 1;
  for (std::size_t step = 0; step < arrivals.size() + 4; ++step) {
    const std::uint32_t bytes = step < arrivals.size() ? arrivals[step] : 0;
    for (std::uint32_t done = 0; done < bytes; done += 640) {
      const std::vector<std::uint8_t> block(640, tag++);
      ZQ_SoundOutSetData(block.data(), 640);
    }
    zq::scripted::CompleteOut();
    const std::vector<std::uint8_t> heard = zq::scripted::Heard().back();
    const bool silent = heard == std::vector<std::uint8_t>(640, 0);
    std::printf("block %2zu: stored %5u bytes before it; device played %s", step, bytes,
                silent ? "silence\n" : "audio block #");
    if (!silent) {
      std::printf("%u\n", heard[0]);
    }
  }
  ZQ_SoundOutClose();
  std::printf("diagnostic lines:");
  for (const std::string& line : zq::scripted::DebugLines()) {
    std::printf(" \"%s\"", line.c_str());
  }
  std::puts("");
  return 0;
}
