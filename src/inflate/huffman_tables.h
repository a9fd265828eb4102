// Decoding tables for canonical prefix codes (RFC 1951, 3.2.2): one format for every code and
// for both decoders (the fast loop and the exact, resumable path).
//
// A table is indexed by the next input bits as the bit reader delivers them: the first bit
// of a code is bit 0 of the index, so codes are generated bit-reversed. The main table has
// 2^lookupBits entries; a code of at most lookupBits bits fills every index whose low bits
// are its code. Longer codes are reached through a link entry in the main table that leads
// to a subtable placed after the main table in the same array; the link consumes the
// lookupBits bits, and the subtable is indexed by the bits after them. A subtable is sized
// for the longest code under its prefix, so every code of the prefix has its place.
//
// An entry (HuffEntry) is 32 bits:
//   bits 0..7    bits to consume: the code's length (in a subtable: the bits after the main
//                table's) plus its extra bits, so that a decoder drops code and extra bits
//                with one shift; in a link, the main table's bits
//   bits 8..11   the code's length alone (extra bits start above it); in a link, the
//                subtable's index bits
//   bit 12       end of block
//   bit 13       link to a subtable
//   bit 14       invalid code (a pattern that no code takes, or symbols 286, 287, 30, 31)
//   bit 15       exceptional: any of the three above, one test on the hot path
//   bits 16..30  the value: the literal byte, the code-length symbol, the base length or
//                distance, or the subtable's start (an index into the same array)
//   bit 31       literal (or code-length symbol): a sign test tells it from every other kind
//
// Tables live in the window's block (DecodeTables), which the stream holds for its life:
// building a block's tables allocates nothing.
#pragma once

#include <cstdint>

#include "core/unzip_state.h"

inline constexpr HuffEntry HUFF_LENGTH_MASK = 0xFFu;
inline constexpr HuffEntry HUFF_END_OF_BLOCK = 1u << 12;
inline constexpr HuffEntry HUFF_SUBTABLE = 1u << 13;
inline constexpr HuffEntry HUFF_INVALID = 1u << 14;
inline constexpr HuffEntry HUFF_EXCEPTIONAL = 1u << 15;
inline constexpr HuffEntry HUFF_LITERAL = 1u << 31;
// What an unset index, or an absent table, decodes to.
inline constexpr HuffEntry HUFF_INVALID_ENTRY = HUFF_EXCEPTIONAL | HUFF_INVALID;

inline uint32_t entryConsumed(HuffEntry e) {
  return e & HUFF_LENGTH_MASK;
}
inline uint32_t entryCodeLength(HuffEntry e) {
  return (e >> 8) & 0xFu;
}
inline uint32_t entryExtraBits(HuffEntry e) {
  return entryConsumed(e) - entryCodeLength(e);
}
inline uint32_t entryValue(HuffEntry e) {
  return (e >> 16) & 0x7FFFu;
}
inline bool entryIsLiteral(HuffEntry e) {
  return static_cast<int32_t>(e) < 0;
}

// What the symbols of a code mean.
enum class HuffCode : uint8_t {
  literalLength,  // 0..255 literals, 256 end of block, 257..285 lengths, 286..287 invalid
  distance,       // 0..29 distances, 30..31 invalid
  codeLength,     // 0..18, each its own value (flagged as literals)
};

// Main-table bits the decoder asks for, and the entries each table set can need: the main
// table plus the most that subtables of a complete code can take. A subtable of k index
// bits holds at least k + 1 codes, so with 286 literal/length symbols the subtables of an
// 11-bit main table (k <= 4) take at most 57 * 16 entries, and with 30 distance symbols
// those of an 8-bit one (k <= 7) at most 3 * 128 + 32.
inline constexpr uint16_t LIT_LOOKUP_BITS = 11;
inline constexpr uint16_t DIST_LOOKUP_BITS = 8;
inline constexpr uint16_t CODE_LENGTH_LOOKUP_BITS = 7;
inline constexpr uint32_t LIT_TABLE_ENTRIES = 2048 + 57 * 16;
inline constexpr uint32_t DIST_TABLE_ENTRIES = 256 + 3 * 128 + 32;
inline constexpr uint32_t CODE_LENGTH_TABLE_ENTRIES = 128;

// The one table set of a stream, kept in the window's block after the window and its slack.
struct DecodeTables {
  HuffEntry lit[LIT_TABLE_ENTRIES];
  HuffEntry dist[DIST_TABLE_ENTRIES];
  HuffEntry codeLength[CODE_LENGTH_TABLE_ENTRIES];
};

// Builds the table of a code given by its lengths into `table` (capacity entries). Results:
// 0 usable (complete, or a single 1-bit code), 1 incomplete (usable only where a code may
// be: the patterns no code takes are invalid entries), 2 over-subscribed (nothing written),
// 3 the capacity cannot hold the tables (never for the lookup bits and capacities above),
// 4 no codes at all (every entry of the main table is invalid). lookupBits is the wanted
// main-table size on entry and the size used on return: raised to the shortest code if that
// is longer (never for the decoder's codes), otherwise kept, so that the decoder's main
// tables always have LIT_LOOKUP_BITS and DIST_LOOKUP_BITS bits and the fast loop indexes
// them with constant masks. Codes shorter than the main table repeat at every index that
// starts with them.
int16_t buildHuffmanTable(HuffEntry* table, uint32_t capacity, const uint16_t* lengths,
                          uint16_t lengthCount, HuffCode code, uint16_t& lookupBits);

// Decodes one symbol on the exact path: fetches byte by byte only the bits the lookup needs
// (zero bits past the end, counted), consumes the code's bits but not its extra bits, and
// returns its entry. An invalid code (or an absent table) returns HUFF_INVALID_ENTRY and
// consumes nothing (the bytes fetched for it stay held).
HuffEntry decodeSymbol(UnzipState& s, const HuffEntry* table, uint16_t lookupBits);
