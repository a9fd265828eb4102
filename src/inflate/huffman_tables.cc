// Table construction and symbol decoding on the exact path: see huffman_tables.h.
//
// Codes are visited in canonical order (by length, then by symbol). The main table grows by
// doubling from one invalid entry: at each length up to the lookup bits, the entries so far
// are replicated into the new upper half (a shorter code keeps covering every index that
// starts with it) and the codes of that length take their single index. Codes longer than
// the lookup bits share a main-table prefix with the codes next to them in canonical order;
// each run of one prefix gets one subtable, sized by counting how the prefix's space fills
// (Kraft) from the run's first code on, so a run whose first code is long and whose later
// codes are longer still has room for all of them.
#include "inflate/huffman_tables.h"

#include <array>
#include <cstring>

#include "inflate/bit_reader.h"
#include "inflate/inflate.h"

namespace {

constexpr uint32_t MAX_CODE_BITS = 15;
constexpr uint32_t MAX_SYMBOLS = 288;

constexpr std::array<uint8_t, 256> makeByteReversal() {
  std::array<uint8_t, 256> r{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t v = 0;
    for (uint32_t k = 0; k < 8; ++k) v |= ((b >> k) & 1u) << (7 - k);
    r[b] = static_cast<uint8_t>(v);
  }
  return r;
}
constexpr std::array<uint8_t, 256> byteReversal = makeByteReversal();

// The low `length` bits of code (at most 16) in the order the input delivers them.
inline uint32_t reverseCode(uint32_t code, uint32_t length) {
  uint32_t r =
      static_cast<uint32_t>(byteReversal[code & 0xFF]) << 8 | byteReversal[(code >> 8) & 0xFF];
  return r >> (16 - length);
}

// Entries without their code length: value, flags and extra bits (in the low byte, so that
// adding the code length there gives the bits to consume).
constexpr std::array<HuffEntry, MAX_SYMBOLS> makeLiteralLengthEntries() {
  std::array<HuffEntry, MAX_SYMBOLS> t{};
  for (uint32_t sym = 0; sym < MAX_SYMBOLS; ++sym) {
    if (sym < 256) {
      t[sym] = HUFF_LITERAL | (sym << 16);
    } else if (sym == 256) {
      t[sym] = HUFF_EXCEPTIONAL | HUFF_END_OF_BLOCK;
    } else if (sym < 286) {
      t[sym] = (static_cast<uint32_t>(lengthBase[sym - 257]) << 16) | lengthExtra[sym - 257];
    } else {
      t[sym] = HUFF_INVALID_ENTRY;
    }
  }
  return t;
}
constexpr std::array<HuffEntry, 32> makeDistanceEntries() {
  std::array<HuffEntry, 32> t{};
  for (uint32_t sym = 0; sym < 32; ++sym) {
    t[sym] = sym < 30 ? (static_cast<uint32_t>(distBase[sym]) << 16) | distExtra[sym]
                      : HUFF_INVALID_ENTRY;
  }
  return t;
}
constexpr std::array<HuffEntry, MAX_SYMBOLS> literalLengthEntries = makeLiteralLengthEntries();
constexpr std::array<HuffEntry, 32> distanceEntries = makeDistanceEntries();

inline HuffEntry entryOf(HuffCode code, uint32_t sym, uint32_t length) {
  HuffEntry e;
  if (code == HuffCode::literalLength) {
    e = literalLengthEntries[sym];
  } else if (code == HuffCode::distance) {
    e = sym < 32 ? distanceEntries[sym] : HUFF_INVALID_ENTRY;
  } else {
    e = HUFF_LITERAL | (sym << 16);
  }
  if ((e & HUFF_INVALID) != 0) return HUFF_INVALID_ENTRY;
  return e + length * 0x101u;
}

}  // namespace

int16_t buildHuffmanTable(HuffEntry* table, uint32_t capacity, const uint16_t* lengths,
                          uint16_t lengthCount, HuffCode code, uint16_t& lookupBits) {
  uint32_t count[MAX_CODE_BITS + 1] = {};
  for (uint32_t n = 0; n < lengthCount; ++n) ++count[lengths[n]];
  if (count[0] == lengthCount) {
    if ((1u << lookupBits) > capacity) return 3;
    for (uint32_t i = 0; i < (1u << lookupBits); ++i) table[i] = HUFF_INVALID_ENTRY;
    return 4;
  }

  uint32_t kmin = 1;
  while (count[kmin] == 0) ++kmin;
  uint32_t g = MAX_CODE_BITS;
  while (count[g] == 0) --g;
  uint32_t l = lookupBits;
  if (l < kmin) l = kmin;
  lookupBits = static_cast<uint16_t>(l);

  // Over-subscription; left becomes the number of unused patterns of the longest length.
  int32_t left = 1;
  for (uint32_t len = 1; len <= g; ++len) {
    left = left * 2 - static_cast<int32_t>(count[len]);
    if (left < 0) return 2;
  }
  if ((1u << l) > capacity) return 3;

  uint32_t offset[MAX_CODE_BITS + 2] = {};
  for (uint32_t len = 1; len <= MAX_CODE_BITS; ++len) offset[len + 1] = offset[len] + count[len];
  uint16_t sorted[MAX_SYMBOLS];
  for (uint32_t sym = 0; sym < lengthCount && sym < MAX_SYMBOLS; ++sym) {
    if (lengths[sym] != 0) sorted[offset[lengths[sym]]++] = static_cast<uint16_t>(sym);
  }

  // The main table, by doubling; past the longest code the doubling only replicates.
  table[0] = HUFF_INVALID_ENTRY;
  uint32_t size = 1;
  uint32_t canonical = 0;  // the code of the next symbol, most significant bit first
  uint32_t p = 0;
  for (uint32_t len = 1; len <= l; ++len) {
    std::memcpy(table + size, table, size * sizeof(HuffEntry));
    size *= 2;
    if (len > g) continue;
    for (uint32_t k = 0; k < count[len]; ++k, ++canonical) {
      table[reverseCode(canonical, len)] = entryOf(code, sorted[p++], len);
    }
    canonical <<= 1;
  }

  // Subtables for the codes longer than the main table.
  uint32_t next = size;
  uint32_t prefix = ~0u;
  uint32_t subStart = 0;
  uint32_t subBits = 0;
  for (uint32_t len = l + 1; len <= g; ++len) {
    for (uint32_t k = 0; k < count[len]; ++k, ++canonical) {
      const uint32_t j = len - l;
      if ((canonical >> j) != prefix) {
        prefix = canonical >> j;
        // The prefix's space, 2^j patterns of this length, is filled by the codes of this
        // length still to come and then by longer ones, each length doubling the patterns.
        int32_t room = (1 << j) - static_cast<int32_t>(count[len] - k);
        subBits = j;
        for (uint32_t longer = len + 1; room > 0 && longer <= g; ++longer) {
          room = room * 2 - static_cast<int32_t>(count[longer]);
          ++subBits;
        }
        // A link holds its subtable's start in 15 bits.
        if (next + (1u << subBits) > capacity || next + (1u << subBits) > 0x8000u) return 3;
        subStart = next;
        next += 1u << subBits;
        for (uint32_t i = 0; i < (1u << subBits); ++i) table[subStart + i] = HUFF_INVALID_ENTRY;
        table[reverseCode(prefix, l)] =
            HUFF_EXCEPTIONAL | HUFF_SUBTABLE | (subStart << 16) | (subBits << 8) | l;
      }
      const HuffEntry e = entryOf(code, sorted[p++], j);
      for (uint32_t i = reverseCode(canonical, j); i < (1u << subBits); i += 1u << j) {
        table[subStart + i] = e;
      }
    }
    canonical <<= 1;
  }
  return (left != 0 && g != 1) ? 1 : 0;
}

HuffEntry decodeSymbol(UnzipState& s, const HuffEntry* table, uint16_t lookupBits) {
  if (table == nullptr) return HUFF_INVALID_ENTRY;
  LocalBits bits(s);
  bits.fill(s, lookupBits);
  HuffEntry e = table[bits.buffer & lowBitMask[lookupBits]];
  uint32_t consumed = 0;
  if ((e & HUFF_SUBTABLE) != 0) {
    const uint32_t k = entryCodeLength(e);
    bits.fill(s, lookupBits + k);
    e = table[entryValue(e) + ((bits.buffer >> lookupBits) & lowBitMask[k])];
    consumed = lookupBits;
  }
  if ((e & HUFF_INVALID) != 0) {
    // The bytes fetched for the lookup stay held, unconsumed: the fault's input offset is
    // then the first byte after the bits before the code, as the fast loop leaves it, however
    // the input was split into reads.
    bits.store(s);
    return HUFF_INVALID_ENTRY;
  }
  bits.drop(consumed + entryCodeLength(e));
  bits.store(s);
  return e;
}
