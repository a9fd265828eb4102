// Wide single-lookup tables for the fast decoding loop.
//
// Built from the same code lengths as a block's chained tables, once per block. An entry is
// 32 bits: bits 0..7 the code's length; for a literal, bit 31 set and the byte in bits
// 16..23; otherwise bits 8..10 the kind, bits 11..15 the extra-bit count and bits 16..30 the
// base length or base distance.
// A code longer than the table's index bits, and a pattern that no code takes, is a SLOW
// entry: the loop then walks the chained tables for that symbol, which also tells an invalid
// code apart. The tables live in the window's block (see ensureWindow), so they cost no
// allocation of their own; UnzipState::fastValid says whether they describe the current
// block.
#pragma once

#include <cstdint>

#include "api/unzip_state.h"

inline constexpr uint32_t FAST_LIT_BITS = 11;
inline constexpr uint32_t FAST_DIST_BITS = 10;

// A literal entry has the top bit set, so one sign test tells it from every other kind.
inline constexpr uint32_t FAST_LITERAL = 1u << 31;
inline constexpr uint32_t FAST_KIND_LENGTH = 2u << 8;  // base length, or base distance
inline constexpr uint32_t FAST_KIND_END = 3u << 8;
inline constexpr uint32_t FAST_KIND_SLOW = 4u << 8;
inline constexpr uint32_t FAST_KIND_MASK = 7u << 8;

struct FastTables {
  uint32_t lit[1u << FAST_LIT_BITS];
  uint32_t dist[1u << FAST_DIST_BITS];
};

// Fills the tables from the literal/length and distance code lengths of a block whose
// chained tables were just built, and marks them valid.
void buildFastTables(UnzipState& s, const uint16_t* litLengths, uint32_t litCount,
                     const uint16_t* distLengths, uint32_t distCount);

// The fast decoding loop: decodes whole symbols straight into the window while the input's
// buffer holds enough bytes and the count leaves room for a whole match. Returns the bytes
// it wrote, or -1 with lastError set; what it wrote up to the window's end, if it got there,
// has been delivered by the wrap, the rest waits for the caller's closing flush. Ends the
// block at the end-of-block code.
int32_t inflateFast(UnzipState& s, uint32_t room);
