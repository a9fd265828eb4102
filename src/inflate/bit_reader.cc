// Byte-level readers for the container fields and stored-block lengths.
#include "inflate/bit_reader.h"

int16_t skipBytes(UnzipState& s, uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) {
    if (nextByte(s) < 0) return -1;
  }
  return 0;
}

uint16_t readWord16(UnzipState& s) {
  auto b0 = static_cast<uint16_t>(nextByte(s));
  auto b1 = static_cast<uint16_t>(nextByte(s));
  return static_cast<uint16_t>(b0 | (b1 << 8));
}

uint32_t readWord32(UnzipState& s) {
  uint32_t v = 0;
  uint32_t k = 0;
  if (s.bitCount > 0) {
    uint32_t partial = s.bitCount % 8u;
    v = s.bitBuffer >> partial;
    k = s.bitCount - partial;
    // Whole bytes that a fill supplied past the end of the input were never in the file:
    // they read as 0xFF, like any other missing byte.
    uint32_t real = s.bitCount >= s.padBits ? k - s.padBits : 0;
    if (real < k) v |= ~0u << real;
    s.bitBuffer = 0;
    s.bitCount = 0;
    s.padBits = 0;
  }
  while (k < 32) {
    int16_t b = nextByte(s);
    uint32_t byte = b < 0 ? 0xFFu : static_cast<uint32_t>(b);
    v |= byte << k;
    k += 8;
  }
  return v;
}
