// Blocks coded with the fixed codes of RFC 1951, 3.2.6: both tables are built on the
// block's first call, kept across reads, and freed when the block ends or fails.
#include "inflate/fast_tables.h"
#include "inflate/huffman_tables.h"
#include "inflate/inflate.h"

int32_t inflateFixed(UnzipState& s, uint16_t count) {
  if ((s.state & STATE_BLOCK_READY) == 0) {
    uint16_t lengths[288];
    uint16_t sym = 0;
    for (; sym < 144; ++sym) lengths[sym] = 8;
    for (; sym < 256; ++sym) lengths[sym] = 9;
    for (; sym < 280; ++sym) lengths[sym] = 7;
    for (; sym < 288; ++sym) lengths[sym] = 8;
    s.litBits = 7;
    int16_t r =
        buildHuffmanTable(s, lengths, 288, 257, lengthBase, lengthExtra, s.litTables, s.litBits);
    if (r != 0) {
      if (r != -1) s.lastError = ERR_INTERNAL;
      if (r == 1) freeHuffmanTables(s, s.litTables);
      return -1;
    }
    uint16_t distLengths[30];
    for (uint16_t& length : distLengths) length = 5;
    buildFastTables(s, lengths, 288, distLengths, 30);
    // Only 30 distance codes are given in a 5-bit space: the patterns of 30 and 31 become
    // invalid entries and the build reports the code incomplete, as it is by definition.
    for (sym = 0; sym < 30; ++sym) lengths[sym] = 5;
    s.distBits = 5;
    r = buildHuffmanTable(s, lengths, 30, 0, distBase, distExtra, s.distTables, s.distBits);
    if (r != 0 && r != 1) {
      if (r != -1) s.lastError = ERR_INTERNAL;
      freeHuffmanTables(s, s.litTables);
      return -1;
    }
    s.state |= STATE_BLOCK_READY;
  }
  int32_t r = inflateCodes(s, count);
  if (r == -1 || (s.state & STATE_BLOCK_READY) == 0) {
    freeHuffmanTables(s, s.litTables);
    freeHuffmanTables(s, s.distTables);
  }
  return r;
}
