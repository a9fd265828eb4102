// Blocks that bring their own codes (RFC 1951, 3.2.7). The header (counts, code-length code,
// run-length coded code lengths) is read once, on the block's first call, from a local copy
// of the bit accumulator, through the code-length table of the stream's table set. The
// literal/length and distance tables are then built into the same set and serve every read
// of the block. Nothing is allocated: a header either fails on its data or sets the block up.
#include "inflate/bit_reader.h"
#include "inflate/huffman_tables.h"
#include "inflate/inflate.h"

namespace {

constexpr uint16_t codeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

int32_t failBadData(UnzipState& s) {
  s.lastError = ERR_BAD_DATA;
  return -1;
}

// Which form of the fast loop suits a block, told from its literal/length code: a symbol
// whose code has n bits takes 2^-n of the code space, about the share of the symbols the
// encoder expects it to have. The flat form pays where literals and matches alternate with
// no pattern a processor could learn: literals are 30% to 47% of the symbols, the code has
// room for at most 200 of the 256 byte values (text; binary data codes nearly all of them and
// comes in runs of literals that the literal path handles well), and matches of 67 bytes or
// more, which the flat form moves on a slower path, are under an eighth of the lengths.
uint8_t chooseFlatLoop(const uint16_t* lengths, uint32_t count) {
  // The code space of a code of each length, in units of 2^-15 (none for an absent code).
  constexpr uint16_t space[16] = {0,       1u << 14, 1u << 13, 1u << 12, 1u << 11, 1u << 10,
                                  1u << 9, 1u << 8,  1u << 7,  1u << 6,  1u << 5,  1u << 4,
                                  1u << 3, 1u << 2,  1u << 1,  1u};
  constexpr uint32_t FIRST_LONG = 277;  // the length symbols of 67 bytes and more
  uint32_t literalSpace = 0;
  uint32_t byteValues = 0;
  for (uint32_t sym = 0; sym < 256; ++sym) {
    literalSpace += space[lengths[sym]];
    byteValues += lengths[sym] != 0 ? 1u : 0u;
  }
  uint32_t lengthSpace = 0;
  uint32_t longSpace = 0;
  for (uint32_t sym = 257; sym < count; ++sym) {
    lengthSpace += space[lengths[sym]];
    if (sym >= FIRST_LONG) longSpace += space[lengths[sym]];
  }
  const uint32_t symbols = literalSpace + lengthSpace;
  const bool mixed = literalSpace * 100 >= symbols * 30 && literalSpace * 100 <= symbols * 47;
  return mixed && byteValues <= 200 && longSpace * 8 < lengthSpace ? 1 : 0;
}

}  // namespace

int32_t readDynamicHeader(UnzipState& s) {
  LocalBits bits(s);
  uint32_t nl = bits.take(s, 5) + 257u;
  uint32_t nd = bits.take(s, 5) + 1u;
  uint32_t nc = bits.take(s, 4) + 4u;
  if (bits.overrun()) return failCutShort(s);
  if (nl > 286 || nd > 30) return failBadData(s);

  uint16_t lengths[286 + 30];
  for (uint32_t j = 0; j < 19; ++j) {
    lengths[codeLengthOrder[j]] = j < nc ? bits.take(s, 3) : 0;
  }
  if (bits.overrun()) return failCutShort(s);

  DecodeTables& t = *s.tables;
  uint16_t codeBits = CODE_LENGTH_LOOKUP_BITS;
  int16_t r = buildHuffmanTable(t.codeLength, CODE_LENGTH_TABLE_ENTRIES, lengths, 19,
                                HuffCode::codeLength, codeBits);
  if (r != 0) return failBadData(s);

  // Code-length codes have at most 7 bits, so the table has no subtables.
  const uint32_t total = nl + nd;
  const uint16_t mask = lowBitMask[codeBits];
  uint16_t previous = 0;
  uint32_t i = 0;
  while (i < total) {
    bits.fill(s, codeBits);
    const HuffEntry e = t.codeLength[bits.buffer & mask];
    if ((e & HUFF_INVALID) != 0) return failBadData(s);
    bits.drop(entryConsumed(e));
    auto symbol = static_cast<uint16_t>(entryValue(e));
    uint32_t run;
    uint16_t repeat;
    if (symbol < 16) {
      if (bits.overrun()) return failCutShort(s);
      lengths[i++] = symbol;
      previous = symbol;
      continue;
    }
    if (symbol == 16) {
      run = 3u + bits.take(s, 2);
      repeat = previous;
    } else if (symbol == 17) {
      previous = 0;
      run = 3u + bits.take(s, 3);
      repeat = 0;
    } else {
      previous = 0;
      run = 11u + bits.take(s, 7);
      repeat = 0;
    }
    if (bits.overrun()) return failCutShort(s);
    if (i + run > total) return failBadData(s);
    while (run-- > 0) lengths[i++] = repeat;
  }
  bits.store(s);
  // Without a code for the end of block the block could never end: refuse it here rather
  // than hand out its literals until the input runs out.
  if (lengths[256] == 0) return failBadData(s);

  s.litBits = LIT_LOOKUP_BITS;
  r = buildHuffmanTable(t.lit, LIT_TABLE_ENTRIES, lengths, static_cast<uint16_t>(nl),
                        HuffCode::literalLength, s.litBits);
  if (r != 0 || s.litBits != LIT_LOOKUP_BITS) return failBadData(s);
  s.distBits = DIST_LOOKUP_BITS;
  r = buildHuffmanTable(t.dist, DIST_TABLE_ENTRIES, lengths + nl, static_cast<uint16_t>(nd),
                        HuffCode::distance, s.distBits);
  // No distance codes at all is allowed: a block of literals only.
  if ((r != 0 && r != 4) || s.distBits != DIST_LOOKUP_BITS) return failBadData(s);
  s.flatLoop = chooseFlatLoop(lengths, nl);
  s.litTables = t.lit;
  s.distTables = t.dist;
  s.state |= STATE_BLOCK_READY;
  return 0;
}

int32_t inflateDynamic(UnzipState& s, uint16_t count) {
  if ((s.state & STATE_BLOCK_READY) == 0) {
    if (s.tables == nullptr) {
      s.lastError = ERR_UNINITIALIZED;
      return -1;
    }
    int32_t header = readDynamicHeader(s);
    if (header < 0) return header;
  }
  int32_t r = inflateCodes(s, count);
  if (r < 0 || (s.state & STATE_BLOCK_READY) == 0) {
    s.litTables = nullptr;
    s.distTables = nullptr;
  }
  return r;
}
