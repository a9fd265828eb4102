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

#include "core/byte_order.h"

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
#define VAVAVO_WIDE_TARGET __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse2")))

// Wide folding (x86-64 with VPCLMULQDQ and AVX-512, chosen at run time) is the same fold on
// 512-bit registers, each holding four 128-bit accumulators. Four registers take 256 bytes
// per step, so every 128-bit lane moves forward by 2048 bits; at the end the four registers
// are folded into one (by 1536, 1024 and 512 bits), whole 64-byte blocks are folded in, and
// its four lanes finish as the 128-bit fold does.
constexpr FoldConstants fold2048{0x7CC8E1E700000000u, 0x03F9F86300000000u};
constexpr FoldConstants fold1536{0x67F7947600000000u, 0xC56D949600000000u};
constexpr FoldConstants fold1024{0x7D657A1000000000u, 0x7406FA9500000000u};

// Where a fold stands: the bytes still to take and, with kCopy, where they are copied to.
struct FoldCursor {
  const uint8_t* p;
  size_t length;
  uint8_t* to;
};

// The two register widths a fold runs on. Each gives its vector type, the bytes one register
// takes, the distances of its folds (four, three, two and one registers ahead) and the
// operations on its registers, each compiled for the instructions it needs. Registers pass by
// reference only, so that no vector crosses a call of the shared steps below, which carry no
// target of their own and are always inlined into the target function that uses them.
struct NarrowLanes {
  using Vec = __m128i;
  static constexpr size_t kBytes = 16;
  static constexpr FoldConstants kAhead[4] = {fold128, fold256, fold384, fold512};

  VAVAVO_FOLD_TARGET static inline void constants(Vec& k, FoldConstants c) {
    k = _mm_set_epi64x(static_cast<long long>(c.highLane), static_cast<long long>(c.lowLane));
  }
  // One register's bytes at c.p + offset, also stored at c.to + offset with kCopy.
  template <bool kCopy>
  VAVAVO_FOLD_TARGET static inline void take(Vec& v, const FoldCursor& c, size_t offset) {
    v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.p + offset));
    if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(c.to + offset), v);
  }
  // The register enters as the XOR of the first four message bytes.
  VAVAVO_FOLD_TARGET static inline void addRegister(Vec& v, uint32_t reg) {
    v = _mm_xor_si128(v, _mm_cvtsi32_si128(static_cast<int>(reg)));
  }
  // a moved forward by the distance of k, plus next, into `out`.
  VAVAVO_FOLD_TARGET static inline void fold(Vec& out, const Vec& a, const Vec& k,
                                             const Vec& next) {
    out = _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), next);
  }
};

struct WideLanes {
  using Vec = __m512i;
  static constexpr size_t kBytes = 64;
  static constexpr FoldConstants kAhead[4] = {fold512, fold1024, fold1536, fold2048};

  VAVAVO_WIDE_TARGET static inline void constants(Vec& k, FoldConstants c) {
    const auto high = static_cast<long long>(c.highLane);
    const auto low = static_cast<long long>(c.lowLane);
    k = _mm512_set_epi64(high, low, high, low, high, low, high, low);
  }
  template <bool kCopy>
  VAVAVO_WIDE_TARGET static inline void take(Vec& v, const FoldCursor& c, size_t offset) {
    v = _mm512_loadu_si512(c.p + offset);
    if constexpr (kCopy) _mm512_storeu_si512(c.to + offset, v);
  }
  VAVAVO_WIDE_TARGET static inline void addRegister(Vec& v, uint32_t reg) {
    v = _mm512_xor_si512(v, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
  }
  VAVAVO_WIDE_TARGET static inline void fold(Vec& out, const Vec& a, const Vec& k,
                                             const Vec& next) {
    out = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x00),
                                    _mm512_clmulepi64_epi128(a, k, 0x11), next, 0x96);
  }
};

#define VAVAVO_FOLD_STEP __attribute__((always_inline)) inline

template <bool kCopy>
VAVAVO_FOLD_STEP void advance(FoldCursor& c, size_t bytes) {
  c.p += bytes;
  if constexpr (kCopy) c.to += bytes;
  c.length -= bytes;
}

// The start of a fold: the first four registers' worth of bytes (the register added to the
// first) and then every further whole step of four registers, each accumulator taking every
// fourth block. c.length >= 4 * L::kBytes.
template <class L, bool kCopy>
VAVAVO_FOLD_STEP void foldSteps(typename L::Vec (&a)[4], uint32_t reg, FoldCursor& c) {
  constexpr size_t kStep = 4 * L::kBytes;
  L::template take<kCopy>(a[0], c, 0);
  L::template take<kCopy>(a[1], c, L::kBytes);
  L::template take<kCopy>(a[2], c, 2 * L::kBytes);
  L::template take<kCopy>(a[3], c, 3 * L::kBytes);
  L::addRegister(a[0], reg);
  advance<kCopy>(c, kStep);
  typename L::Vec k, v;
  L::constants(k, L::kAhead[3]);
  while (c.length >= kStep) {
    L::template take<kCopy>(v, c, 0);
    L::fold(a[0], a[0], k, v);
    L::template take<kCopy>(v, c, L::kBytes);
    L::fold(a[1], a[1], k, v);
    L::template take<kCopy>(v, c, 2 * L::kBytes);
    L::fold(a[2], a[2], k, v);
    L::template take<kCopy>(v, c, 3 * L::kBytes);
    L::fold(a[3], a[3], k, v);
    advance<kCopy>(c, kStep);
  }
}

// The end of a fold: four accumulators for consecutive blocks (a[0] first) are folded into
// one, `out`, and the whole blocks left are folded in.
template <class L, bool kCopy>
VAVAVO_FOLD_STEP void foldTogether(typename L::Vec& out, const typename L::Vec (&a)[4],
                                   FoldCursor& c) {
  typename L::Vec k, v;
  L::constants(k, L::kAhead[2]);
  L::fold(out, a[0], k, a[3]);
  L::constants(k, L::kAhead[1]);
  L::fold(out, a[1], k, out);
  L::constants(k, L::kAhead[0]);
  L::fold(out, a[2], k, out);
  while (c.length >= L::kBytes) {
    L::template take<kCopy>(v, c, 0);
    L::fold(out, out, k, v);
    advance<kCopy>(c, L::kBytes);
  }
}

// The last 16-byte accumulator and the bytes left over (fewer than 16) go through the tables
// from a zero register, which performs the final reduction; with kCopy the bytes left over are
// copied too.
template <bool kCopy>
VAVAVO_FOLD_TARGET inline uint32_t finishFold(const __m128i& a, const FoldCursor& c) {
  if constexpr (kCopy) std::memcpy(c.to, c.p, c.length);
  uint8_t rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), a);
  return crcRegisterUpdateSliced(crcRegisterUpdateSliced(0, rest, 16), c.p, c.length);
}

// length >= crcFoldMinimum. With kCopy, every block that is loaded for the register is also
// stored at the same offset from `to`, so that a delivery reads its bytes once.
template <bool kCopy>
VAVAVO_FOLD_TARGET uint32_t foldedRun(uint32_t reg, const uint8_t* p, size_t length, uint8_t* to) {
  FoldCursor c{p, length, to};
  __m128i a[4], one;
  foldSteps<NarrowLanes, kCopy>(a, reg, c);
  foldTogether<NarrowLanes, kCopy>(one, a, c);
  return finishFold<kCopy>(one, c);
}

VAVAVO_FOLD_TARGET uint32_t foldedUpdate(uint32_t reg, const uint8_t* p, size_t length) {
  return foldedRun<false>(reg, p, length, nullptr);
}

// length >= crcWideMinimum.
template <bool kCopy>
VAVAVO_WIDE_TARGET uint32_t wideFoldedRun(uint32_t reg, const uint8_t* p, size_t length,
                                          uint8_t* to) {
  FoldCursor c{p, length, to};
  __m512i z[4], one;
  foldSteps<WideLanes, kCopy>(z, reg, c);
  foldTogether<WideLanes, kCopy>(one, z, c);
  // The four lanes, through memory: the lane extractions of some compilers' headers read
  // an undefined register.
  uint8_t lanes[64];
  _mm512_storeu_si512(lanes, one);
  // The last use of the 512-bit registers: clear their upper parts before code compiled for
  // 128-bit SSE runs again (the callers, the sliced tail). Left dirty, they cost later SSE
  // instructions a state transition or a false dependency, depending on the processor. The
  // empty statement, which may read and write the lanes as far as the compiler knows, keeps
  // the store before the clearing and the loads after it: otherwise the compiler extracted
  // the lanes after the clearing from a register of 16 to 31 (which clearing leaves alone),
  // or, with the array over-aligned on Windows' 16-byte stack, copied it whole, and either
  // makes the state dirty again (copying and checking stored data took 1.6 times the user
  // time).
  asm volatile("" : : "r"(lanes) : "memory");
  _mm256_zeroupper();
  __m128i a[4], last;
  for (size_t i = 0; i < 4; ++i) {
    a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes + 16 * i));
  }
  foldTogether<NarrowLanes, kCopy>(last, a, c);
  return finishFold<kCopy>(last, c);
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

bool crcWideFoldingAvailable() {
#ifdef VAVAVO_CRC_FOLDING
  return __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("pclmul");
#else
  return false;
#endif
}

uint32_t crcRegisterUpdateWide(uint32_t reg, const uint8_t* bytes, size_t length) {
#ifdef VAVAVO_CRC_FOLDING
  if (length >= crcWideMinimum) return wideFoldedRun<false>(reg, bytes, length, nullptr);
#endif
  return crcRegisterUpdateFolded(reg, bytes, length);
}

uint32_t crcRegisterUpdateFolded(uint32_t reg, const uint8_t* bytes, size_t length) {
#ifdef VAVAVO_CRC_FOLDING
  if (length >= crcFoldMinimum) return foldedUpdate(reg, bytes, length);
#endif
  return crcRegisterUpdateSliced(reg, bytes, length);
}

uint32_t crcRegisterUpdate(uint32_t reg, const uint8_t* bytes, size_t length) {
  if (length >= crcWideMinimum && crcWideFoldingAvailable()) {
    return crcRegisterUpdateWide(reg, bytes, length);
  }
  if (length >= crcFoldMinimum && crcFoldingAvailable()) {
    return crcRegisterUpdateFolded(reg, bytes, length);
  }
  return crcRegisterUpdateSliced(reg, bytes, length);
}

uint32_t crcRegisterUpdateCopy(uint32_t reg, const uint8_t* from, uint8_t* to, size_t length) {
#ifdef VAVAVO_CRC_FOLDING
  if (length >= crcWideMinimum && crcWideFoldingAvailable()) {
    return wideFoldedRun<true>(reg, from, length, to);
  }
  if (length >= crcFoldMinimum && crcFoldingAvailable()) {
    return foldedRun<true>(reg, from, length, to);
  }
#endif
  std::memcpy(to, from, length);
  return crcRegisterUpdateSliced(reg, from, length);
}

namespace {

// Polynomials modulo P in the reflected order: the coefficient of x^i is bit 31 - i, so x^0
// is 0x80000000. Multiplying by x is a right shift that reduces by P when x^31 falls off.
constexpr uint32_t X_POWER_ZERO = 0x80000000u;

constexpr uint32_t multiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = X_POWER_ZERO; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) product ^= b;
    b = (b & 1u) != 0 ? (b >> 1) ^ 0xEDB88320u : b >> 1;
  }
  return product;
}

// xPowerTwoPower[k] = x^(2^k) mod P, for every bit of a 64-bit byte count times eight.
using PowerTable = std::array<uint32_t, 67>;
constexpr PowerTable makePowers() {
  PowerTable t{};
  t[0] = X_POWER_ZERO >> 1;  // x^1
  for (size_t k = 1; k < t.size(); ++k) t[k] = multiplyModP(t[k - 1], t[k - 1]);
  return t;
}
constexpr PowerTable xPowerTwoPower = makePowers();

}  // namespace

uint32_t crcCombine(uint32_t crcA, uint32_t crcB, uint64_t lengthB) {
  // x^(8 * lengthB): bit j of lengthB stands for x^(2^(j + 3)).
  uint32_t power = X_POWER_ZERO;
  for (size_t j = 0; lengthB != 0; ++j, lengthB >>= 1) {
    if ((lengthB & 1u) != 0) power = multiplyModP(xPowerTwoPower[j + 3], power);
  }
  return multiplyModP(power, crcA) ^ crcB;
}
