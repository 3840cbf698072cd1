// Preloaded in place of ALSA's snd_pcm_open: a device another program holds, as a hw device
// behaves then. Opened without blocking it answers busy at once; opened in blocking mode it
// waits until the other program lets go (here: ten seconds), then still answers busy.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern "C" int snd_pcm_open(snd_pcm_t** /*pcm*/, const char* /*name*/, snd_pcm_stream_t /*stream*/,
                            int mode) {
  if ((mode & SND_PCM_NONBLOCK) == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
  return -EBUSY;
}
