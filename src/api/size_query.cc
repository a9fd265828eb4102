// The uncompressed-size query: the last four bytes of a file, least significant first, as a
// gzip member records its length modulo 2^32. It opens a file of its own and touches no
// decoding state. Positions are 64-bit, so files of 2 GiB and more are read at their end.
#include <cstdint>

#include "api/stream.h"
#include "runtime/buffered_file.h"

uint32_t recordedSize(const char* fileName) {
  BufferedFile* f = fileOpen(fileName);
  if (f == nullptr) return 0;
  uint8_t bytes[4];
  int64_t length = fileLength(*f);
  bool ok = length >= 4 && fileSeek(*f, length - 4) && fileRead(*f, bytes, 4) == 4;
  fileRelease(f);
  if (!ok) return 0;
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}
