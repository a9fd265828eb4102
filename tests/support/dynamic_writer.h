// Crafting Huffman-coded blocks: the header of a dynamic-code block (RFC 1951, 3.2.7) with its
// code-length code and run-length coded code lengths, and the data symbols of a block coded
// with its own codes or with the fixed ones (3.2.6).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/deflate_writer.h"

// Code lengths of a complete prefix code over `symbols` within an alphabet of `count` symbols
// (the others get 0): the shortest lengths that use every pattern, the first symbols listed
// one bit shorter than the rest. A single symbol gets a 1-bit code.
std::vector<int> completeLengths(size_t count, const std::vector<int>& symbols);
// The same over every symbol 0..count-1.
std::vector<int> completeLengths(size_t count);

// A code-length symbol 0..18 and the value of its extra bits (16: 2 bits, 17: 3, 18: 7).
struct CodeLengthToken {
  int symbol;
  uint32_t extra = 0;
};

// Run-length codes a sequence of code lengths: 18 and 17 for runs of zeros, a length given
// directly and then 16 for its repeats, chunks of at most 138, 10 and 6; a rest shorter than
// 3 is given directly.
std::vector<CodeLengthToken> runLengthTokens(const std::vector<int>& lengths);

// The length of the run a token stands for (1 for a length given directly).
uint32_t tokenRun(const CodeLengthToken& t);

struct DynamicHeader {
  uint32_t hlit = 0;                                             // nl - 257, written in 5 bits
  uint32_t hdist = 0;                                            // nd - 1, 5 bits
  uint32_t hclen = 0;                                            // nc - 4, 4 bits
  std::vector<int> codeLengthLengths = std::vector<int>(19, 0);  // indexed by symbol 0..18
  std::vector<CodeLengthToken> tokens;
};

// A header that sends these lengths: the tokens of runLengthTokens over both lists as one
// sequence, a complete code over the code-length symbols they use, and the smallest HCLEN
// whose lengths reach every used symbol.
DynamicHeader dynamicHeader(const std::vector<int>& litLengths,
                            const std::vector<int>& distLengths);
// The same with tokens of the caller's choice (the code-length code covers their symbols).
DynamicHeader dynamicHeader(size_t nl, size_t nd, const std::vector<CodeLengthToken>& tokens);

// Writes HLIT, HDIST, HCLEN, the nc code-length code lengths in the order of RFC 1951 and the
// tokens with their extra bits (everything after the block header's three bits).
void writeDynamicHeader(BitWriter& w, const DynamicHeader& h);

// A length 3..258 or a distance 1..32768 as its symbol and extra bits.
struct SymbolWithExtra {
  uint32_t symbol;
  uint32_t extra;
  int extraBits;
};
SymbolWithExtra lengthSymbol(uint32_t length);
SymbolWithExtra distanceSymbol(uint32_t distance);

// The codes of one block and the writing of its symbols.
struct BlockCodes {
  std::vector<int> litLengths;
  std::vector<int> distLengths;
  std::vector<uint32_t> litCodes;
  std::vector<uint32_t> distCodes;

  BlockCodes(std::vector<int> lit, std::vector<int> dist);
  // The fixed codes, with all 32 distance patterns (symbols 30 and 31 included).
  static BlockCodes fixed();

  void symbol(BitWriter& w, uint32_t literalOrLength) const;
  void distance(BitWriter& w, uint32_t symbol) const;
  void match(BitWriter& w, uint32_t length, uint32_t distance) const;
  void endOfBlock(BitWriter& w) const { symbol(w, 256); }
};
