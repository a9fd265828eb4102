// CRC-32 by slicing: eight tables let the register absorb eight bytes per step, each
// table k giving the effect of a byte followed by k zero bytes. crcTable is the first of
// them. All tables are generated at compile time.
#include "crc/crc32.h"

#include <array>
#include <cstring>

namespace {
using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SliceTables makeTables() {
  SliceTables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][n] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (size_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
  return t;
}

constexpr SliceTables slice = makeTables();
static_assert(slice[0][1] == 0x77073096u && slice[0][255] == 0x2D02EF8Du);
}  // namespace

const uint32_t crcTable[256] = {
#define ROW(i) slice[0][i], slice[0][i + 1], slice[0][i + 2], slice[0][i + 3]
#define ROW16(i) ROW(i), ROW(i + 4), ROW(i + 8), ROW(i + 12)
    ROW16(0),   ROW16(16),  ROW16(32),  ROW16(48),  ROW16(64),  ROW16(80),
    ROW16(96),  ROW16(112), ROW16(128), ROW16(144), ROW16(160), ROW16(176),
    ROW16(192), ROW16(208), ROW16(224), ROW16(240),
#undef ROW16
#undef ROW
};

uint32_t crcRegisterUpdate(uint32_t reg, const uint8_t* p, size_t length) {
  while (length >= 8) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= reg;
    reg = slice[7][lo & 0xFF] ^ slice[6][(lo >> 8) & 0xFF] ^ slice[5][(lo >> 16) & 0xFF] ^
          slice[4][lo >> 24] ^ slice[3][hi & 0xFF] ^ slice[2][(hi >> 8) & 0xFF] ^
          slice[1][(hi >> 16) & 0xFF] ^ slice[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) reg = crcTable[(reg ^ *p++) & 0xFF] ^ (reg >> 8);
  return reg;
}

void crcReset(UnzipState& s) { s.crc = 0xFFFFFFFFu; }

void crcUpdate(UnzipState& s, const uint8_t* bytes, uint16_t length) {
  s.crc = crcRegisterUpdate(s.crc, bytes, length);
}

uint32_t crcValue(const UnzipState& s) { return s.crc ^ 0xFFFFFFFFu; }
