// Windows entry points of VAVAVO.DLL. The decoding state is zero-initialised static storage, so
// neither loading nor unloading has anything to do: DllMain stands in for the load callback and
// only lets the load succeed, and WEP, the exit procedure kept at ordinal 1 for callers that
// import it, returns 1 and does nothing else. It neither closes an open stream nor frees the
// window. It is a Windows API function (WINAPI: __stdcall on 32-bit, exported as plain WEP), as
// the six operations are.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}

extern "C" int WINAPI WEP(int) {
  return 1;
}
