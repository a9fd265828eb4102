/*
 * Implements the BitWriter packing, the fixed-code symbol writers and canonical code assignment
 * from code lengths. Partial bytes come from bits(), which starts a new byte whenever bitPos is 0.
 * code(), the fixed-code writers and storedBlock all write through bits() or through byte(), which
 * aligns first. So bitPos always describes the last byte in bytes, and callers can mix whole bytes
 * and bit fields in any order.
 */
#include "support/deflate_writer.h"

// Example: bits(5, 3) from bitPos 0 appends 0x00, sets bits 0 and 2 to give 0x05, and leaves
// bitPos at 3.
void BitWriter::bits(uint32_t value, int n) {
  for (int k = 0; k < n; ++k) {
    if (bitPos == 0) bytes.push_back(0);
    if ((value >> k) & 1u) bytes.back() = static_cast<uint8_t>(bytes.back() | (1u << bitPos));
    bitPos = (bitPos + 1) % 8;
  }
}

void BitWriter::code(uint32_t value, int n) {
  // Each bit goes through bits() one at a time from the top down, so code(6, 3) emits 1, 1, 0.
  for (int k = n - 1; k >= 0; --k) bits((value >> k) & 1u, 1);
}

// Nothing is appended: the unused high bits of the last byte are already zero, and bitPos 0 makes
// the next bits() call start a fresh byte.
void BitWriter::align() { bitPos = 0; }

void BitWriter::byte(uint8_t b) {
  align();
  bytes.push_back(b);
}

void BitWriter::storedBlock(bool final, const std::vector<uint8_t>& data) {
  blockHeader(final, 0);
  align();
  // LEN and NLEN go out as whole bytes after the alignment, LEN little-endian and NLEN its ones'
  // complement.
  auto len = static_cast<uint16_t>(data.size());
  byte(static_cast<uint8_t>(len & 0xFF));
  byte(static_cast<uint8_t>(len >> 8));
  byte(static_cast<uint8_t>(~len & 0xFF));
  byte(static_cast<uint8_t>((~len >> 8) & 0xFF));
  bytes.insert(bytes.end(), data.begin(), data.end());
}

void BitWriter::fixedLiteral(uint32_t symbol) {
  // Each range starts at its fixed-table code: literal 65 becomes 0x71 in 8 bits, and end of block
  // 256 becomes seven zero bits.
  if (symbol < 144) {
    code(0x30 + symbol, 8);
  } else if (symbol < 256) {
    code(0x190 + (symbol - 144), 9);
  } else if (symbol < 280) {
    code(symbol - 256, 7);
  } else {
    code(0xC0 + (symbol - 280), 8);
  }
}

void BitWriter::fixedMatch(uint32_t length, uint32_t distance) {
  static const uint32_t lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const int lextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static const uint32_t dbase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                     33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  static const int dextra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
  int ls = 28;
  while (lbase[ls] > length) --ls;
  if (length == 258) ls = 28;
  fixedLiteral(257 + static_cast<uint32_t>(ls));
  bits(length - lbase[ls], lextra[ls]);
  int ds = 29;
  while (dbase[ds] > distance) --ds;
  fixedDistance(static_cast<uint32_t>(ds));
  bits(distance - dbase[ds], dextra[ds]);
}

std::vector<uint32_t> canonicalCodes(const std::vector<int>& lengths) {
  int maxLen = 0;
  for (int l : lengths) maxLen = l > maxLen ? l : maxLen;
  std::vector<uint32_t> blCount(static_cast<size_t>(maxLen) + 1, 0);
  for (int l : lengths)
    if (l > 0) ++blCount[static_cast<size_t>(l)];
  std::vector<uint32_t> nextCode(static_cast<size_t>(maxLen) + 2, 0);
  uint32_t c = 0;
  for (int bitsLen = 1; bitsLen <= maxLen; ++bitsLen) {
    // Start codes per length: lengths {2, 1, 3, 3} give starts 0, 2, 6 for lengths 1..3 and codes
    // 2, 0, 6, 7. Zero-length symbols are not counted and keep code 0.
    c = (c + blCount[static_cast<size_t>(bitsLen - 1)]) << 1;
    nextCode[static_cast<size_t>(bitsLen)] = c;
  }
  std::vector<uint32_t> codes(lengths.size(), 0);
  for (size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] != 0) codes[i] = nextCode[static_cast<size_t>(lengths[i])]++;
  }
  return codes;
}
