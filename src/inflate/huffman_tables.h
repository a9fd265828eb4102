// Decoding tables for canonical prefix codes (RFC 1951, 3.2.2).
//
// A set of tables is a chain of heap blocks. A block for a table of j index bits holds
// 2^j + 1 HuffEntry records: record 0 is a header whose subtable field links to the next
// block of the chain, records 1..2^j are the table. Every reference to a table (a chain
// head, a link entry, a header's link) points at record 1. The head refers to the first
// block allocated, which is always the root, so it serves both decodeSymbol and
// freeHuffmanTables.
//
// Tables are indexed by the next input bits as the bit reader delivers them: the first bit
// of a code is bit 0 of the index, so codes are generated bit-reversed. A symbol entry is
// repeated at every index whose low `bits` bits equal its code's remaining bits.
#pragma once

#include <cstdint>

#include "api/unzip_state.h"

inline constexpr uint8_t OP_END_OF_BLOCK = 15;
inline constexpr uint8_t OP_LITERAL = 16;
inline constexpr uint8_t OP_INVALID = 99;

// Builds the tables of a code given by its lengths. Results: 0 usable (complete, a single
// 1-bit code, or no codes at all: head absent and lookupBits 0), 1 incomplete (the set is in
// head), 2 over-subscribed (nothing allocated), -1 out of memory (nothing left, head absent,
// lastError ERR_NO_MEMORY). lookupBits is the wanted root size on entry and the size used
// on return. head must be absent on entry.
int16_t buildHuffmanTable(UnzipState& s, const uint16_t* lengths, uint16_t lengthCount,
                          uint16_t simpleCount, const uint16_t* baseValues,
                          const uint16_t* extraBits, HuffEntry*& head, uint16_t& lookupBits);

// Decodes one symbol: returns the op of its entry (0..13, 15, 16) and stores its value, or
// returns 99 for an invalid code (or an absent table) without consuming bits.
uint16_t decodeSymbol(UnzipState& s, uint16_t& valueOut, const HuffEntry* table,
                      uint16_t lookupBits);

// Frees every block of a chain and leaves the head absent; an absent head is allowed.
void freeHuffmanTables(UnzipState& s, HuffEntry*& head);
