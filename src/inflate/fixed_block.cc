// Blocks coded with the fixed codes of RFC 1951, 3.2.6: both tables are built into the
// stream's table set on the block's first call and serve every read of the block.
#include "inflate/huffman_tables.h"
#include "inflate/inflate.h"

int32_t setUpFixedBlock(UnzipState& s) {
  uint16_t lengths[288];
  uint16_t sym = 0;
  for (; sym < 144; ++sym) lengths[sym] = 8;
  for (; sym < 256; ++sym) lengths[sym] = 9;
  for (; sym < 280; ++sym) lengths[sym] = 7;
  for (; sym < 288; ++sym) lengths[sym] = 8;
  s.litBits = LIT_LOOKUP_BITS;
  int16_t r = buildHuffmanTable(s.tables->lit, LIT_TABLE_ENTRIES, lengths, 288,
                                HuffCode::literalLength, s.litBits);
  // Only 30 distance codes are given in a 5-bit space: the patterns of 30 and 31 stay
  // invalid entries and the build reports the code incomplete, as it is by definition.
  for (sym = 0; sym < 30; ++sym) lengths[sym] = 5;
  s.distBits = DIST_LOOKUP_BITS;
  int16_t rd = buildHuffmanTable(s.tables->dist, DIST_TABLE_ENTRIES, lengths, 30,
                                 HuffCode::distance, s.distBits);
  if (r != 0 || rd != 1) {
    s.lastError = ERR_INTERNAL;
    return -1;
  }
  s.flatLoop = 0;
  s.litTables = s.tables->lit;
  s.distTables = s.tables->dist;
  s.state |= STATE_BLOCK_READY;
  return 0;
}

int32_t inflateFixed(UnzipState& s, uint16_t count) {
  if ((s.state & STATE_BLOCK_READY) == 0) {
    if (s.tables == nullptr) {
      s.lastError = ERR_UNINITIALIZED;
      return -1;
    }
    if (setUpFixedBlock(s) < 0) return -1;
  }
  int32_t r = inflateCodes(s, count);
  if (r < 0 || (s.state & STATE_BLOCK_READY) == 0) {
    s.litTables = nullptr;
    s.distTables = nullptr;
  }
  return r;
}
