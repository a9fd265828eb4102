// The library's version, from the header it was built with: vavavo_stream.h is the one place
// that names it (the build reads it from there too).
#include <cstdint>

#include "vavavo_stream.h"

extern "C" VAVAVO_STREAM_API uint32_t vavavo_version(void) {
  return VAVAVO_VERSION;
}

extern "C" VAVAVO_STREAM_API const char* vavavo_version_string(void) {
  return VAVAVO_VERSION_STRING;
}
