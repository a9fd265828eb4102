// Little-endian loads from memory: the first byte lands in the low 8 bits whatever the
// machine's byte order, which is how deflate packs its bits and how the reflected CRC
// register meets the message. One unaligned move (and a byte swap on big-endian machines).
// Internal linkage on purpose: GCC then compiles them into the fast loop's BMI2 variant as
// tightly as a local helper (with external linkage the loop took 0.4% more instructions).
#pragma once

#include <cstdint>
#include <cstring>

static inline uint32_t loadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

static inline uint64_t loadLe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}
