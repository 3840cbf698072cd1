/* A host that pulls: the library asks for each 640-byte block as the device needs it, on its
 * own thread, and this host fills it with a 440 Hz tone (8 kHz mono 16-bit) for two seconds.
 * Exits 0 when the device asked for about as many blocks as two seconds hold. */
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

enum { kRate = 8000 };

/* Touched only on the library's thread, one call at a time, and read after the close. */
static long g_frame;
static int g_blocks;

/* The pointer is valid during the call only; return at once. */
static int32_t ZQ_STDCALL Fill(void* data, uint32_t count) {
  int16_t* samples = (int16_t*)data;
  for (uint32_t i = 0; i < count / 2; ++i, ++g_frame) {
    samples[i] = (int16_t)(8000.0 * sin(2.0 * 3.14159265358979 * 440.0 * (double)g_frame / kRate));
  }
  ++g_blocks;
  return 0;
}

int main(void) {
  if (ZQ_SoundOutOpen(&Fill, 1, 16, kRate, 0) != 0) {
    fprintf(stderr, "pull_tone: no playback device\n");
    return 1;
  }
  SleepMs(2000);
  ZQ_SoundOutClose(); /* no call of Fill after this returns */
  printf("pull_tone: %d blocks pulled in 2 s\n", g_blocks);
  return g_blocks >= 40 && g_blocks <= 60 ? 0 : 1;
}
