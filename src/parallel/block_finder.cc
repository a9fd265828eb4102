// Block starts in undecoded bytes: see block_finder.h.
//
// The scan tests every bit position in order with checks that cost more the further a
// candidate gets: the 17 bits of BFINAL, BTYPE, HLIT and HDIST (about one position in nine
// passes), then the code-length code's Kraft sum from its 3-bit lengths (a few in a hundred of
// those), and only then a table for it (built by the decoder's own builder, so that the finder
// and the decoder read the same code) and the run-length coded lengths, whose two codes are
// judged by their Kraft sums without building them. Bits are read from memory with one
// unaligned 64-bit load per peek; past the end they read as zero and a header that needs them
// is refused.
#include "parallel/block_finder.h"

#include "core/byte_order.h"
#include "inflate/huffman_tables.h"

namespace {

constexpr uint8_t codeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};

// At least 57 bits from `bit` on (zeros past the end of data).
inline uint64_t peekBits(const uint8_t* data, size_t size, uint64_t bit) {
  const uint64_t byte = bit >> 3;
  uint64_t w = 0;
  if (byte + 8 <= size) {
    w = loadLe64(data + byte);
  } else {
    for (uint64_t i = byte; i < size; ++i) w |= static_cast<uint64_t>(data[i]) << ((i - byte) * 8);
  }
  return w >> (bit & 7);
}

// Whether lengths (each at most maxBits) form a code the decoder builds: complete, or one
// code of one bit; `noneAllowed` also accepts a code without any length.
bool usableCode(const uint16_t* lengths, uint32_t count, uint32_t maxBits, bool noneAllowed) {
  uint64_t kraft = 0;
  uint32_t used = 0;
  uint32_t longest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t len = lengths[i];
    if (len == 0) continue;
    kraft += uint64_t{1} << (maxBits - len);
    ++used;
    if (len > longest) longest = len;
  }
  if (used == 0) return noneAllowed;
  if (kraft == uint64_t{1} << maxBits) return true;
  return used == 1 && longest == 1;
}

}  // namespace

bool dynamicHeaderAt(const uint8_t* data, size_t size, uint64_t bit) {
  const uint64_t totalBits = static_cast<uint64_t>(size) * 8;
  if (bit >= totalBits) return false;
  const uint64_t head = peekBits(data, size, bit);
  if ((head & 7) != 4) return false;  // BFINAL 0, BTYPE 10
  const uint32_t nl = static_cast<uint32_t>((head >> 3) & 31) + 257;
  const uint32_t nd = static_cast<uint32_t>((head >> 8) & 31) + 1;
  const uint32_t nc = static_cast<uint32_t>((head >> 13) & 15) + 4;
  if (nl > 286 || nd > 30) return false;

  uint64_t pos = bit + 17;
  if (pos + 3 * nc > totalBits) return false;
  uint16_t codeLengths[19] = {};
  const uint64_t triples = peekBits(data, size, pos);
  const uint64_t more = nc > 16 ? peekBits(data, size, pos + 48) : 0;  // the last three
  for (uint32_t j = 0; j < nc; ++j) {
    const uint64_t v = j < 16 ? triples >> (3 * j) : more >> (3 * (j - 16));
    codeLengths[codeLengthOrder[j]] = static_cast<uint16_t>(v & 7);
  }
  if (!usableCode(codeLengths, 19, 7, false)) return false;
  pos += 3 * nc;

  HuffEntry table[CODE_LENGTH_TABLE_ENTRIES];
  uint16_t codeBits = CODE_LENGTH_LOOKUP_BITS;
  if (buildHuffmanTable(table, CODE_LENGTH_TABLE_ENTRIES, codeLengths, 19, HuffCode::codeLength,
                        codeBits) != 0) {
    return false;
  }
  const uint64_t mask = (uint64_t{1} << codeBits) - 1;
  uint16_t lengths[286 + 30];
  const uint32_t total = nl + nd;
  uint16_t previous = 0;
  uint32_t i = 0;
  while (i < total) {
    const uint64_t w = peekBits(data, size, pos);
    const HuffEntry e = table[w & mask];
    if ((e & HUFF_INVALID) != 0) return false;
    const uint32_t used = entryConsumed(e);
    const auto symbol = static_cast<uint16_t>(entryValue(e));
    uint32_t run;
    uint16_t repeat;
    if (symbol < 16) {
      pos += used;
      lengths[i++] = symbol;
      previous = symbol;
      continue;
    }
    if (symbol == 16) {
      run = 3 + static_cast<uint32_t>((w >> used) & 3);
      repeat = previous;
      pos += used + 2;
    } else if (symbol == 17) {
      run = 3 + static_cast<uint32_t>((w >> used) & 7);
      repeat = 0;
      previous = 0;
      pos += used + 3;
    } else {
      run = 11 + static_cast<uint32_t>((w >> used) & 127);
      repeat = 0;
      previous = 0;
      pos += used + 7;
    }
    if (i + run > total) return false;
    while (run-- > 0) lengths[i++] = repeat;
  }
  if (pos > totalBits) return false;
  if (lengths[256] == 0) return false;
  return usableCode(lengths, nl, 15, false) && usableCode(lengths + nl, nd, 15, true);
}

namespace {

// A stored block whose LEN/NLEN pair starts at byte `at`: the positions its header may take.
bool storedBefore(const uint8_t* data, size_t size, uint64_t at, BlockStart& found) {
  if (at < 1 || at + 4 > size) return false;
  const uint32_t len = static_cast<uint32_t>(data[at] | data[at + 1] << 8);
  const uint32_t nlen = static_cast<uint32_t>(data[at + 2] | data[at + 3] << 8);
  if ((len ^ nlen) != 0xFFFF) return false;
  // The header (BFINAL 0, BTYPE 00) and the padding after it read as zero bits that end at
  // the boundary; they take 3 to 10 bits.
  const uint64_t boundary = at * 8;
  uint64_t earliest = boundary;
  while (earliest > 0 && boundary - earliest < 10 &&
         ((data[(earliest - 1) >> 3] >> ((earliest - 1) & 7)) & 1) == 0) {
    --earliest;
  }
  if (boundary - earliest < 3) return false;
  found.bit = boundary - 3;
  found.earliest = earliest;
  found.stored = true;
  return true;
}

}  // namespace

BlockStart findBlockStart(const uint8_t* data, size_t size, uint64_t fromBit, uint64_t toBit,
                          bool stored) {
  BlockStart none{NO_BLOCK_START, NO_BLOCK_START, false};
  const uint64_t totalBits = static_cast<uint64_t>(size) * 8;
  if (toBit > totalBits) toBit = totalBits;
  for (uint64_t bit = fromBit; bit < toBit; ++bit) {
    if (stored && (bit & 7) == 5) {
      BlockStart s;
      if (storedBefore(data, size, (bit + 3) >> 3, s) && s.bit >= fromBit) return s;
    }
    const uint64_t head = peekBits(data, size, bit);
    if ((head & 7) != 4 || ((head >> 3) & 31) > 29 || ((head >> 8) & 31) > 29) continue;
    if (dynamicHeaderAt(data, size, bit)) return BlockStart{bit, bit, false};
  }
  return none;
}
