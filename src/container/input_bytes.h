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

// Walks a zip extra field area of `length` bytes: for each field of type `id`, `read(size)`
// takes what it wants of the field's `size` bytes and returns how many it took; the rest of
// every field is passed over. A field that claims more than is left is cut to what is left.
template <typename Read>
void readExtraFields(ByteReader& r, uint32_t length, uint16_t id, Read read) {
  uint32_t left = length;
  while (left >= 4 && !r.ended) {
    auto fieldId = static_cast<uint16_t>(r.le(2));
    auto size = static_cast<uint32_t>(r.le(2));
    left -= 4;
    if (size > left) size = left;
    const uint32_t used = fieldId == id ? read(size) : 0;
    r.skip(size - used);
    left -= size;
  }
  r.skip(left);
}

// Little-endian values from bytes in memory.
inline uint64_t leBytes(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
