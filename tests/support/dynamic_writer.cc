/*
 * Builds dynamic-code block headers and symbol writers for crafted streams. dynamicHeader turns
 * literal/length and distance code lengths into run-length tokens plus a complete code over the
 * code-length symbols those tokens use. writeDynamicHeader then emits that header after the
 * caller's three block-header bits. BlockCodes derives canonical codes from the same lengths, so
 * symbol, match and endOfBlock write data that such a header describes. lengthSymbol and
 * distanceSymbol abort on values outside 3..258 and 1..32768.
 */
#include "support/dynamic_writer.h"

#include <cstdlib>
#include <utility>

namespace {

// RFC 1951 sends the code-length code lengths in this order, and HCLEN can only drop a tail of it,
// so a used symbol late in the order forces a longer list.
constexpr int codeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                     11, 4,  12, 3, 13, 2, 14, 1, 15};

constexpr uint32_t lengthBaseOf[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int lengthExtraOf[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint32_t distBaseOf[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                     33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int distExtraOf[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

}  // namespace

std::vector<int> completeLengths(size_t count, const std::vector<int>& symbols) {
  std::vector<int> lengths(count, 0);
  size_t n = symbols.size();
  if (n == 0) return lengths;
  if (n == 1) {
    // A lone symbol gets one bit; every entry of symbols must be below count, as it indexes
    // lengths directly.
    lengths[static_cast<size_t>(symbols[0])] = 1;
    return lengths;
  }
  int k = 0;
  while ((size_t{1} << (k + 1)) <= n) ++k;
  // n = 2^k exactly: all of length k. Otherwise 2^(k+1) - n of length k, the rest k + 1.
  size_t shorter = (size_t{1} << k) == n ? n : (size_t{1} << (k + 1)) - n;
  for (size_t i = 0; i < n; ++i) {
    lengths[static_cast<size_t>(symbols[i])] = i < shorter ? k : k + 1;
  }
  return lengths;
}

std::vector<int> completeLengths(size_t count) {
  std::vector<int> all(count);
  for (size_t i = 0; i < count; ++i) all[i] = static_cast<int>(i);
  return completeLengths(count, all);
}

std::vector<CodeLengthToken> runLengthTokens(const std::vector<int>& lengths) {
  std::vector<CodeLengthToken> tokens;
  size_t i = 0;
  while (i < lengths.size()) {
    int len = lengths[i];
    size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == len) ++run;
    if (len == 0) {
      size_t left = run;
      while (left >= 3) {
        // Zero runs: 138 zeros become one 18 with extra 127, 140 become that plus two direct
        // zeros, and 5 become one 17 with extra 2.
        if (left >= 11) {
          size_t r = left > 138 ? 138 : left;
          tokens.push_back({18, static_cast<uint32_t>(r - 11)});
          left -= r;
        } else {
          size_t r = left > 10 ? 10 : left;
          tokens.push_back({17, static_cast<uint32_t>(r - 3)});
          left -= r;
        }
      }
      for (; left > 0; --left) tokens.push_back({0, 0});
    } else {
      // A nonzero length is sent once, then its repeats go out in 16 tokens of 3..6: eight 8s
      // become 8, 16 with extra 3, 8.
      tokens.push_back({len, 0});
      size_t left = run - 1;
      while (left >= 3) {
        size_t r = left > 6 ? 6 : left;
        tokens.push_back({16, static_cast<uint32_t>(r - 3)});
        left -= r;
      }
      for (; left > 0; --left) tokens.push_back({len, 0});
    }
    i += run;
  }
  return tokens;
}

uint32_t tokenRun(const CodeLengthToken& t) {
  // The bases match the extra-bit ranges: 16 and 17 cover 3..6 and 3..10, and 18 covers 11..138.
  switch (t.symbol) {
    case 16:
      return 3 + t.extra;
    case 17:
      return 3 + t.extra;
    case 18:
      return 11 + t.extra;
    default:
      return 1;
  }
}

DynamicHeader dynamicHeader(size_t nl, size_t nd, const std::vector<CodeLengthToken>& tokens) {
  DynamicHeader h;
  // nl must be at least 257 and nd at least 1, because the unsigned fields come from subtracting
  // those amounts.
  h.hlit = static_cast<uint32_t>(nl - 257);
  h.hdist = static_cast<uint32_t>(nd - 1);
  h.tokens = tokens;
  std::vector<int> used;
  bool seen[19] = {};
  // Every token symbol must be 0..18, since it indexes seen.
  for (const CodeLengthToken& t : tokens) seen[t.symbol] = true;
  for (int sym = 0; sym < 19; ++sym)
    if (seen[sym]) used.push_back(sym);
  // Used symbols are listed in ascending order, so the lower-numbered ones get the shorter codes;
  // with at most 19 symbols no length exceeds 5, which fits the 3-bit fields.
  h.codeLengthLengths = completeLengths(19, used);
  int nc = 4;
  // nc is the one-based position in codeLengthOrder of the last symbol with a code, but at least
  // 4: using only 0, 8 and 18 gives positions 4, 5 and 3, so nc = 5 and hclen = 1.
  for (int j = 0; j < 19; ++j)
    if (h.codeLengthLengths[static_cast<size_t>(codeLengthOrder[j])] != 0 && j + 1 > nc) nc = j + 1;
  h.hclen = static_cast<uint32_t>(nc - 4);
  return h;
}

DynamicHeader dynamicHeader(const std::vector<int>& litLengths,
                            const std::vector<int>& distLengths) {
  std::vector<int> all = litLengths;
  all.insert(all.end(), distLengths.begin(), distLengths.end());
  return dynamicHeader(litLengths.size(), distLengths.size(), runLengthTokens(all));
}

void writeDynamicHeader(BitWriter& w, const DynamicHeader& h) {
  w.bits(h.hlit, 5);
  w.bits(h.hdist, 5);
  w.bits(h.hclen, 4);
  // Only the first hclen + 4 entries in RFC order are sent; the way nc was chosen makes every
  // later entry zero.
  for (uint32_t j = 0; j < h.hclen + 4; ++j) {
    w.bits(static_cast<uint32_t>(h.codeLengthLengths[static_cast<size_t>(codeLengthOrder[j])]), 3);
  }
  // Recomputed from codeLengthLengths so the token codes agree with the lengths just written.
  std::vector<uint32_t> codes = canonicalCodes(h.codeLengthLengths);
  for (const CodeLengthToken& t : h.tokens) {
    auto sym = static_cast<size_t>(t.symbol);
    w.code(codes[sym], h.codeLengthLengths[sym]);
    // The extra width follows the token symbol: 2 bits for 16, 3 for 17 and 7 for 18.
    if (t.symbol == 16) w.bits(t.extra, 2);
    if (t.symbol == 17) w.bits(t.extra, 3);
    if (t.symbol == 18) w.bits(t.extra, 7);
  }
}

SymbolWithExtra lengthSymbol(uint32_t length) {
  if (length < 3 || length > 258) std::abort();
  // Only 258 maps to index 28 (symbol 285, no extra bits). Other lengths start the downward scan
  // at 27, so 257 lands on base 227 with extra 30 in 5 bits.
  int i = length == 258 ? 28 : 27;
  while (lengthBaseOf[i] > length) --i;
  return {257 + static_cast<uint32_t>(i), length - lengthBaseOf[i], lengthExtraOf[i]};
}

SymbolWithExtra distanceSymbol(uint32_t distance) {
  if (distance < 1 || distance > 32768) std::abort();
  int i = 29;
  while (distBaseOf[i] > distance) --i;
  return {static_cast<uint32_t>(i), distance - distBaseOf[i], distExtraOf[i]};
}

BlockCodes::BlockCodes(std::vector<int> lit, std::vector<int> dist)
    : litLengths(std::move(lit)), distLengths(std::move(dist)) {
  litCodes = canonicalCodes(litLengths);
  distCodes = canonicalCodes(distLengths);
}

BlockCodes BlockCodes::fixed() {
  std::vector<int> lit(288);
  // Through canonicalCodes these lengths give the same codes that fixedLiteral writes, e.g. 0x30
  // for literal 0 and 0x190 for 144.
  for (size_t s = 0; s < 288; ++s) lit[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  return BlockCodes(lit, std::vector<int>(32, 5));
}

void BlockCodes::symbol(BitWriter& w, uint32_t literalOrLength) const {
  // at() throws for a symbol beyond the alphabet, and a symbol of length 0 has no code, so the
  // writer aborts instead of emitting one.
  int len = litLengths.at(literalOrLength);
  if (len == 0) std::abort();
  w.code(litCodes[literalOrLength], len);
}

void BlockCodes::distance(BitWriter& w, uint32_t symbol) const {
  int len = distLengths.at(symbol);
  if (len == 0) std::abort();
  w.code(distCodes[symbol], len);
}

void BlockCodes::match(BitWriter& w, uint32_t length, uint32_t dist) const {
  SymbolWithExtra l = lengthSymbol(length);
  // The order is length code, length extra bits, distance code, distance extra bits, as deflate
  // interleaves them.
  symbol(w, l.symbol);
  w.bits(l.extra, l.extraBits);
  SymbolWithExtra d = distanceSymbol(dist);
  distance(w, d.symbol);
  w.bits(d.extra, d.extraBits);
}
