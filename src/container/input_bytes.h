// Container records read byte by byte from an input source, little-endian, with a running
// CRC-32 register over the bytes (the gzip header CRC needs it). A missing byte reads as 0 and
// sets `ended`, so that a record is read whole and its end checked once.
#pragma once

#include <cstdint>

#include "crc/crc32.h"
#include "runtime/buffered_file.h"

struct ByteReader {
  BufferedFile& in;
  uint32_t crc = 0xFFFFFFFFu;
  bool ended = false;

  uint8_t byte() {
    int16_t b = fileGetByte(in);
    if (b < 0) {
      ended = true;
      return 0;
    }
    auto v = static_cast<uint8_t>(b);
    crc = crcRegisterUpdateSliced(crc, &v, 1);
    return v;
  }
  // The next n bytes (at most 8) as a little-endian number.
  uint64_t le(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
    return v;
  }
  void skip(uint64_t n) {
    for (uint64_t i = 0; i < n && !ended; ++i) byte();
  }
};

// Little-endian values from bytes in memory.
inline uint64_t leBytes(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
