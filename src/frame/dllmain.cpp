// The loader's entry point. Loading and unloading do no work: the module state starts zeroed,
// nothing is opened until the host asks, and the host closes both streams before unloading.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) {
  return TRUE;
}
