// CRC-32 two ways.
//
// Slicing: eight tables let the register absorb eight bytes per step, each table k giving
// the effect of a byte followed by k zero bytes. crcTable is the first of them. All tables
// are generated at compile time. This way works on every machine.
//
// Folding (x86-64 with PCLMULQDQ, chosen at run time): the CRC of a message M is
// M(x) * x^32 mod P(x), so any prefix of M may be replaced by a shorter polynomial that is
// congruent to it mod P, shifted by the same amount. Four 128-bit accumulators each hold
// such a remainder-in-waiting for every fourth 16-byte block; moving an accumulator A = H * x^64
// + L forward by D bits (so the next block can be added in) is A * x^D = H * x^(64+D) +
// L * x^D, and with the constants (x^(64+D) mod P) and (x^D mod P), each below 32 bits, the
// two products fit in 128 bits again. At the end the four accumulators are folded into one,
// and the 16 bytes of that one, followed by the bytes left over, go through the tables
// starting from a zero register, which performs the final reduction.
#include "crc/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VAVAVO_CRC_FOLDING 1
#endif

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

#ifdef VAVAVO_CRC_FOLDING
// Folding constants. Bytes are loaded little-endian, so in a 64-bit lane bit i carries the
// coefficient of x^(63-i) (the bit order of the reflected CRC). The carry-less product of two
// such lanes is then off by one power of x, which the constants absorb: the constant for
// moving the low lane (H) forward by D bits is x^(63+D) mod P and the one for the high lane
// (L) is x^(D-1) mod P, each bit-reflected into the top 32 bits of its 64-bit lane
// (coefficient of x^i at bit 63-i). Computed with a short script that takes powers of x
// modulo P = 0x104C11DB7 (the polynomial in normal bit order) and reverses the bits; the
// result was checked against a bitwise CRC by a model of this fold before use.
struct FoldConstants {
  uint64_t lowLane;   // x^(63+D) mod P
  uint64_t highLane;  // x^(D-1) mod P
};
constexpr FoldConstants fold512{0x653D982200000000u, 0xCAD38E8F00000000u};
constexpr FoldConstants fold384{0x69CCFC0D00000000u, 0x2A28386200000000u};
constexpr FoldConstants fold256{0x9570D49500000000u, 0x01B5FD1D00000000u};
constexpr FoldConstants fold128{0x65673B4600000000u, 0x9BA54C6F00000000u};

#define VAVAVO_FOLD_TARGET __attribute__((target("pclmul,sse2")))

VAVAVO_FOLD_TARGET inline __m128i constants(FoldConstants k) {
  return _mm_set_epi64x(static_cast<long long>(k.highLane), static_cast<long long>(k.lowLane));
}

// a moved forward by the distance of k, plus next.
VAVAVO_FOLD_TARGET inline __m128i fold(__m128i a, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), next);
}

VAVAVO_FOLD_TARGET inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// length >= crcFoldMinimum. With kCopy, every block that is loaded for the register is also
// stored at the same offset from `to`, so that a delivery reads its bytes once.
template <bool kCopy>
VAVAVO_FOLD_TARGET uint32_t foldedRun(uint32_t reg, const uint8_t* p, size_t length, uint8_t* to) {
  auto take = [&](size_t offset) {
    __m128i v = load(p + offset);
    if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + offset), v);
    return v;
  };
  // The register enters as the XOR of the first four message bytes.
  __m128i a0 = _mm_xor_si128(take(0), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i a1 = take(16);
  __m128i a2 = take(32);
  __m128i a3 = take(48);
  p += 64;
  if constexpr (kCopy) to += 64;
  length -= 64;
  const __m128i k512 = constants(fold512);
  while (length >= 64) {
    a0 = fold(a0, k512, take(0));
    a1 = fold(a1, k512, take(16));
    a2 = fold(a2, k512, take(32));
    a3 = fold(a3, k512, take(48));
    p += 64;
    if constexpr (kCopy) to += 64;
    length -= 64;
  }
  const __m128i k128 = constants(fold128);
  __m128i a = fold(a0, constants(fold384), a3);
  a = fold(a1, constants(fold256), a);
  a = fold(a2, k128, a);
  while (length >= 16) {
    a = fold(a, k128, take(0));
    p += 16;
    if constexpr (kCopy) to += 16;
    length -= 16;
  }
  if constexpr (kCopy) std::memcpy(to, p, length);
  uint8_t rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), a);
  return crcRegisterUpdateSliced(crcRegisterUpdateSliced(0, rest, 16), p, length);
}

VAVAVO_FOLD_TARGET uint32_t foldedUpdate(uint32_t reg, const uint8_t* p, size_t length) {
  return foldedRun<false>(reg, p, length, nullptr);
}
#endif
}  // namespace

const uint32_t crcTable[256] = {
#define ROW(i) slice[0][i], slice[0][i + 1], slice[0][i + 2], slice[0][i + 3]
#define ROW16(i) ROW(i), ROW(i + 4), ROW(i + 8), ROW(i + 12)
    ROW16(0),   ROW16(16),  ROW16(32),  ROW16(48),  ROW16(64),  ROW16(80),  ROW16(96),  ROW16(112),
    ROW16(128), ROW16(144), ROW16(160), ROW16(176), ROW16(192), ROW16(208), ROW16(224), ROW16(240),
#undef ROW16
#undef ROW
};

namespace {
// Four message bytes as one word, the first in the low 8 bits whatever the machine's byte order:
// the register is reflected, so its low byte meets the first byte of the message.
inline uint32_t loadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}
}  // namespace

uint32_t crcRegisterUpdateSliced(uint32_t reg, const uint8_t* p, size_t length) {
  while (length >= 8) {
    uint32_t lo = loadLe32(p);
    uint32_t hi = loadLe32(p + 4);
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

bool crcFoldingAvailable() {
#ifdef VAVAVO_CRC_FOLDING
  return __builtin_cpu_supports("pclmul");
#else
  return false;
#endif
}

uint32_t crcRegisterUpdateFolded(uint32_t reg, const uint8_t* bytes, size_t length) {
#ifdef VAVAVO_CRC_FOLDING
  if (length >= crcFoldMinimum) return foldedUpdate(reg, bytes, length);
#endif
  return crcRegisterUpdateSliced(reg, bytes, length);
}

uint32_t crcRegisterUpdate(uint32_t reg, const uint8_t* bytes, size_t length) {
  if (length >= crcFoldMinimum && crcFoldingAvailable()) {
    return crcRegisterUpdateFolded(reg, bytes, length);
  }
  return crcRegisterUpdateSliced(reg, bytes, length);
}

uint32_t crcRegisterUpdateCopy(uint32_t reg, const uint8_t* from, uint8_t* to, size_t length) {
#ifdef VAVAVO_CRC_FOLDING
  if (length >= crcFoldMinimum && crcFoldingAvailable()) {
    return foldedRun<true>(reg, from, length, to);
  }
#endif
  std::memcpy(to, from, length);
  return crcRegisterUpdateSliced(reg, from, length);
}

void crcReset(UnzipState& s) {
  s.crc = 0xFFFFFFFFu;
}

void crcUpdate(UnzipState& s, const uint8_t* bytes, uint16_t length) {
  s.crc = crcRegisterUpdate(s.crc, bytes, length);
}

void crcUpdateCopy(UnzipState& s, const uint8_t* from, uint8_t* to, uint16_t length) {
  s.crc = crcRegisterUpdateCopy(s.crc, from, to, length);
}

uint32_t crcValue(const UnzipState& s) {
  return s.crc ^ 0xFFFFFFFFu;
}
