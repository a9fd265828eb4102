// A deflate bit writer for crafting streams bit by bit: fields least significant bit first,
// Huffman codes most significant bit first, as RFC 1951 packs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct BitWriter {
  std::vector<uint8_t> bytes;
  uint32_t bitPos = 0;  // bits used in the last byte (0..7); 0 means a new byte starts

  // Writes the low n bits of value, least significant first.
  void bits(uint32_t value, int n);
  // Writes a Huffman code of n bits, most significant first.
  void code(uint32_t value, int n);
  // Pads with zero bits to the next byte boundary.
  void align();
  void byte(uint8_t b);

  // A block header: BFINAL and BTYPE.
  void blockHeader(bool final, int type) {
    bits(final ? 1 : 0, 1);
    bits(static_cast<uint32_t>(type), 2);
  }
  // A whole stored block (header, alignment, LEN, NLEN, data).
  void storedBlock(bool final, const std::vector<uint8_t>& data);
  // Fixed-code symbols (RFC 1951, 3.2.6).
  void fixedLiteral(uint32_t symbol);           // literal/length symbol 0..287
  void fixedDistance(uint32_t symbol) { code(symbol, 5); }
  // A match in a fixed block: length 3..258 and distance 1..32768, with their extra bits.
  void fixedMatch(uint32_t length, uint32_t distance);
};

// Canonical codes from lengths, as RFC 1951 3.2.2 assigns them; codes[i] is the code of
// symbol i (written with BitWriter::code and lengths[i] bits).
std::vector<uint32_t> canonicalCodes(const std::vector<int>& lengths);
