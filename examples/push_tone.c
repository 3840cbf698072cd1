/* A host that pushes: two seconds of a 440 Hz tone, 8 kHz mono 16-bit, stored 640 bytes at a
 * time as a voice program stores what arrives from the network (here every 40 ms, one block
 * ahead of what plays). Exits 0 when every call answered as it should. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <zqsound.h>

#ifdef _WIN32
#include <windows.h>
static void SleepMs(unsigned ms) { Sleep(ms); }
#else
#include <time.h>
static void SleepMs(unsigned ms) {
  struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}
#endif

enum { kRate = 8000, kBlockBytes = 640, kBlockFrames = kBlockBytes / 2, kBlocks = 50 };

int main(void) {
  /* No callback: push mode. */
  if (ZQ_SoundOutOpen(NULL, 1, 16, kRate, 0) != 0) {
    fprintf(stderr, "push_tone: no playback device\n");
    return 1;
  }
  int16_t block[kBlockFrames];
  long frame = 0;
  int stored = 0;
  for (int b = 0; b < kBlocks; ++b) {
    for (int i = 0; i < kBlockFrames; ++i, ++frame) {
      block[i] = (int16_t)(8000.0 * sin(2.0 * 3.14159265358979 * 440.0 * (double)frame / kRate));
    }
    if (ZQ_SoundOutSetData(block, sizeof block) == 0) {
      ++stored;
    }
    SleepMs(b == 0 ? 0 : 40); /* the first two blocks go at once: play starts with two */
  }
  SleepMs(200); /* what is buffered plays out */
  ZQ_SoundOutClose();
  printf("push_tone: stored %d of %d blocks\n", stored, kBlocks);
  return stored == kBlocks ? 0 : 1;
}
