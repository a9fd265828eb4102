// What a decoding table's entry must say for a symbol, for the checks that compare a built
// table with the code lengths it came from (the HuffmanTables suite and the tables fuzz
// target): a symbol's meaning as the format gives it, and the meaning an entry carries.
#pragma once

#include <cstdint>
#include <ostream>

#include "inflate/huffman_tables.h"
#include "inflate/inflate.h"

struct Meaning {
  HuffEntry flags;  // HUFF_LITERAL, HUFF_END_OF_BLOCK, HUFF_INVALID or 0 (a base value)
  uint32_t value;
  uint32_t extra;
  bool operator==(const Meaning&) const = default;
};

// The meaning of symbol sym of the given code: literals and code-length symbols stand for
// themselves, lengths and distances for their base and extra bits; symbols the format does
// not allow (lengths 286, 287, distances 30, 31) are invalid.
inline Meaning meaningOf(HuffCode code, uint32_t sym) {
  if (code == HuffCode::codeLength) return {HUFF_LITERAL, sym, 0};
  if (code == HuffCode::distance) {
    if (sym >= 30) return {HUFF_INVALID, 0, 0};
    return {0, distBase[sym], distExtra[sym]};
  }
  if (sym < 256) return {HUFF_LITERAL, sym, 0};
  if (sym == 256) return {HUFF_END_OF_BLOCK, 0, 0};
  if (sym >= 286) return {HUFF_INVALID, 0, 0};
  return {0, lengthBase[sym - 257], lengthExtra[sym - 257]};
}

// The meaning a table entry carries.
inline Meaning meaningOf(HuffEntry e) {
  if ((e & HUFF_INVALID) != 0) return {HUFF_INVALID, 0, 0};
  if ((e & HUFF_END_OF_BLOCK) != 0) return {HUFF_END_OF_BLOCK, 0, 0};
  if (entryIsLiteral(e)) return {HUFF_LITERAL, entryValue(e), 0};
  return {0, entryValue(e), entryExtraBits(e)};
}

inline std::ostream& operator<<(std::ostream& os, const Meaning& m) {
  return os << "flags " << std::hex << m.flags << std::dec << " value " << m.value << " extra "
            << m.extra;
}
