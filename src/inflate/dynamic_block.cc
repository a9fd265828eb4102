// Blocks that bring their own codes (RFC 1951, 3.2.7). The header (counts, code-length code,
// run-length coded code lengths) is read once, on the block's first call, from a local copy
// of the bit accumulator; the code-length table lives in litTables only while the header is
// read. The literal/length and distance tables then serve every read of the block and are
// freed when it ends or fails.
#include "inflate/bit_reader.h"
#include "inflate/fast_tables.h"
#include "inflate/huffman_tables.h"
#include "inflate/inflate.h"
#include "runtime/buffered_file.h"

namespace {

constexpr uint16_t codeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

int32_t failBadData(UnzipState& s) {
  s.lastError = ERR_BAD_DATA;
  return -1;
}

int32_t readDynamicHeader(UnzipState& s) {
  // A header that failed earlier may have left its code-length table behind.
  freeHuffmanTables(s, s.litTables);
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

  s.litBits = 7;
  int16_t r = buildHuffmanTable(s, lengths, 19, 19, nullptr, nullptr, s.litTables, s.litBits);
  if (r == 1) freeHuffmanTables(s, s.litTables);
  if (r == 1 || r == 2) return failBadData(s);
  if (r == -1) return -1;
  if (s.litTables == nullptr) return failBadData(s);

  const uint32_t total = nl + nd;
  const uint16_t mask = lowBitMask[s.litBits];
  uint16_t previous = 0;
  uint32_t i = 0;
  while (i < total) {
    bits.fill(s, s.litBits);
    const HuffEntry& e = s.litTables[bits.buffer & mask];
    if (e.op == OP_INVALID) return failBadData(s);
    bits.drop(e.bits);
    uint16_t symbol = e.value;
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
  freeHuffmanTables(s, s.litTables);
  bits.store(s);
  // Without a code for the end of block the block could never end: refuse it here rather
  // than hand out its literals until the input runs out.
  if (lengths[256] == 0) return failBadData(s);

  s.litBits = 9;
  r = buildHuffmanTable(s, lengths, static_cast<uint16_t>(nl), 257, lengthBase, lengthExtra,
                        s.litTables, s.litBits);
  if (r == 1) freeHuffmanTables(s, s.litTables);
  if (r == 1 || r == 2) return failBadData(s);
  if (r == -1) return -1;
  if (s.litTables == nullptr) return failBadData(s);

  s.distBits = 6;
  r = buildHuffmanTable(s, lengths + nl, static_cast<uint16_t>(nd), 0, distBase, distExtra,
                        s.distTables, s.distBits);
  if (r == 1 || r == 2 || r == -1) {
    if (r == 1) freeHuffmanTables(s, s.distTables);
    freeHuffmanTables(s, s.litTables);
    return r == -1 ? -1 : failBadData(s);
  }
  buildFastTables(s, lengths, nl, lengths + nl, nd);
  s.state |= STATE_BLOCK_READY;
  return 0;
}

}  // namespace

int32_t inflateDynamic(UnzipState& s, uint16_t count) {
  if ((s.state & STATE_BLOCK_READY) == 0) {
    // Out of memory for a table leaves the block as if its header had not been read: the
    // accumulator and the input go back to where the header starts, so a later read with
    // memory parses it again and decodes the block from its start. A header is at most
    // about 600 bytes, well within what the input keeps for re-reading.
    const uint32_t savedBuffer = s.bitBuffer;
    const uint16_t savedCount = s.bitCount;
    const uint16_t savedPad = s.padBits;
    const int64_t headerStart = filePosition(*s.input);
    if (readDynamicHeader(s) == -1) {
      if (s.lastError == ERR_NO_MEMORY) {
        s.bitBuffer = savedBuffer;
        s.bitCount = savedCount;
        s.padBits = savedPad;
        if (!fileRewind(*s.input, headerStart)) s.inputFailed = true;
      }
      return -1;
    }
  }
  int32_t r = inflateCodes(s, count);
  if (r == -1 || (s.state & STATE_BLOCK_READY) == 0) {
    freeHuffmanTables(s, s.litTables);
    freeHuffmanTables(s, s.distTables);
  }
  return r;
}
