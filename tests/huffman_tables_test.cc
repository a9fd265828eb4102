// Decoding tables: the shapes the builder makes from code lengths (main table, subtables in
// place after it), symbol decoding through them bit by bit on the exact path, and that a
// build writes only into the memory it is given.
#include "inflate/huffman_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "inflate/bit_reader.h"
#include "inflate/inflate.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "support/deflate_writer.h"
#include "support/fixtures.h"
#include "support/huffman_meaning.h"

namespace {

std::vector<uint16_t> fixedLiteralLengths() {
  std::vector<uint16_t> l(288);
  for (size_t s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  return l;
}

// A code's bits in the order the bit reader delivers them: its first bit in bit 0.
uint32_t reversed(uint32_t code, int length) {
  uint32_t r = 0;
  for (int k = 0; k < length; ++k) r |= ((code >> (length - 1 - k)) & 1u) << k;
  return r;
}

// Entries a table may use: more than any build here needs.
constexpr uint32_t kCapacity = 1u << 15;
constexpr HuffEntry kUnwritten = 0x5A5A5A5Au;

// One build into a table of its own, with what it allocated.
struct Build {
  std::vector<HuffEntry> table = std::vector<HuffEntry>(kCapacity, kUnwritten);
  uint16_t bits = 0;
  int16_t result = 0;
  uint64_t allocations = 0;

  Build(const std::vector<uint16_t>& lengths, HuffCode code, uint16_t wantedBits,
        uint32_t capacity = kCapacity) {
    bits = wantedBits;
    uint64_t before = heapStats().allocations;
    result = buildHuffmanTable(table.data(), capacity, lengths.data(),
                               static_cast<uint16_t>(lengths.size()), code, bits);
    allocations = heapStats().allocations - before;
  }
  const HuffEntry* head() const { return table.data(); }
  // Entries written: the main table and every subtable, which follow it without a gap.
  size_t used() const {
    size_t n = 0;
    while (n < table.size() && table[n] != kUnwritten) ++n;
    return n;
  }
};

Build fixedLiteralBuild(uint16_t bits = 7) {
  return Build(fixedLiteralLengths(), HuffCode::literalLength, bits);
}
Build fixedDistanceBuild() {
  return Build(std::vector<uint16_t>(30, 5), HuffCode::distance, 5);
}

// Decodes one symbol from exactly the bits given (code first), no input file.
struct Decoded {
  HuffEntry entry;
  uint16_t bitCount;
  uint32_t bitBuffer;
};
Decoded decodeBits(const HuffEntry* table, uint16_t lookupBits, uint32_t bitBuffer,
                   uint16_t bitCount) {
  UnzipState s{};
  s.bitBuffer = bitBuffer;
  s.bitCount = bitCount;
  HuffEntry e = decodeSymbol(s, table, lookupBits);
  EXPECT_EQ(s.padBits, 0) << "decodeSymbol fetched although the bits were held";
  return {e, s.bitCount, s.bitBuffer};
}

// Every code of `lengths` decodes through the table to its symbol, consuming its length and
// leaving the bits after it; false (with a failure) at the first that does not.
bool everyCodeDecodes(const Build& b, const std::vector<uint16_t>& lengths, HuffCode code) {
  std::vector<uint32_t> codes = canonicalCodes(std::vector<int>(lengths.begin(), lengths.end()));
  const uint32_t after = 0x5AA5;  // 16 bits that follow the code and must stay held
  for (uint32_t sym = 0; sym < lengths.size(); ++sym) {
    uint16_t len = lengths[sym];
    if (len == 0) continue;
    Decoded d = decodeBits(b.head(), b.bits, reversed(codes[sym], len) | (after << len),
                           static_cast<uint16_t>(len + 16));
    Meaning want = meaningOf(code, sym);
    EXPECT_EQ(meaningOf(d.entry), want) << "symbol " << sym << " of " << len << " bits";
    if (meaningOf(d.entry) != want) return false;
    if (want.flags == HUFF_INVALID) continue;
    EXPECT_EQ(d.bitCount, 16) << "symbol " << sym << " of " << len << " bits";
    EXPECT_EQ(d.bitBuffer, after) << "symbol " << sym;
    if (d.bitCount != 16) return false;
  }
  return true;
}

// A random complete code of n lengths (at most 15 bits): a tree grown by splitting leaves.
std::vector<uint16_t> randomCompleteLengths(size_t n, std::mt19937& rng) {
  std::vector<uint16_t> depth = {0};
  while (depth.size() < n) {
    std::vector<size_t> splittable;
    for (size_t i = 0; i < depth.size(); ++i)
      if (depth[i] < 15) splittable.push_back(i);
    size_t at = splittable[rng() % splittable.size()];
    // Prefer deep leaves now and then, so that long codes are common.
    if (rng() % 3 == 0) {
      for (size_t i : splittable)
        if (depth[i] > depth[at]) at = i;
    }
    ++depth[at];
    depth.push_back(depth[at]);
  }
  std::shuffle(depth.begin(), depth.end(), rng);
  return depth;
}

}  // namespace

TEST(HuffmanTables, FixedLiteralLengthCodeAtSevenBitsPlacesItsSubtablesAfterTheRoot) {
  Build b = fixedLiteralBuild(7);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.bits, 7);
  EXPECT_EQ(b.allocations, 0u);
  // A 128-entry root with 24 seven-bit codes and 104 links: 76 to one-bit subtables (the
  // 8-bit codes in pairs) and 28 to two-bit ones (the 9-bit codes in fours).
  EXPECT_EQ(b.used(), 128u + 76 * 2 + 28 * 4);
  int direct = 0, oneBit = 0, twoBit = 0;
  std::set<uint32_t> starts;
  for (uint32_t i = 0; i < 128; ++i) {
    HuffEntry e = b.table[i];
    if ((e & HUFF_SUBTABLE) != 0) {
      EXPECT_EQ(entryConsumed(e), 7u) << "link at " << i;
      uint32_t k = entryCodeLength(e);
      if (k == 1) ++oneBit;
      if (k == 2) ++twoBit;
      EXPECT_GE(entryValue(e), 128u);
      EXPECT_LE(entryValue(e) + (1u << k), b.used());
      starts.insert(entryValue(e));
    } else {
      ++direct;
      EXPECT_EQ(entryConsumed(e), 7u + entryExtraBits(e)) << "entry at " << i;
    }
  }
  EXPECT_EQ(direct, 24);
  EXPECT_EQ(oneBit, 76);
  EXPECT_EQ(twoBit, 28);
  EXPECT_EQ(starts.size(), 104u) << "every link has a subtable of its own";
  EXPECT_TRUE(everyCodeDecodes(b, fixedLiteralLengths(), HuffCode::literalLength));
}

TEST(HuffmanTables, FixedLiteralLengthCodeAtTheDecodersBitsIsOneTable) {
  Build b = fixedLiteralBuild(LIT_LOOKUP_BITS);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.bits, LIT_LOOKUP_BITS) << "kept, though every code is shorter";
  EXPECT_EQ(b.used(), 2048u);
  EXPECT_TRUE(everyCodeDecodes(b, fixedLiteralLengths(), HuffCode::literalLength));
}

TEST(HuffmanTables, FixedDistanceCodeIsOneIncompleteTable) {
  Build b = fixedDistanceBuild();
  EXPECT_EQ(b.result, 1);
  EXPECT_EQ(b.bits, 5);
  EXPECT_EQ(b.used(), 32u);
  for (uint32_t sym = 0; sym < 32; ++sym) {
    HuffEntry e = b.table[reversed(sym, 5)];
    EXPECT_EQ(meaningOf(e), meaningOf(HuffCode::distance, sym)) << sym;
    if (sym < 30) {
      EXPECT_EQ(entryCodeLength(e), 5u) << sym;
    }
  }
}

// Small codes with their whole root spelled out: index -> symbol (-1: invalid) and the code
// length of that entry.
struct SmallShape {
  const char* name;
  std::vector<uint16_t> lengths;
  uint16_t wantedBits;
  int16_t result;
  uint16_t bits;
  std::vector<int> root;
  std::vector<uint32_t> codeLength;
};

class SmallCodes : public ::testing::TestWithParam<SmallShape> {};

TEST_P(SmallCodes, BuildTheRootAsGiven) {
  const SmallShape& c = GetParam();
  Build b(c.lengths, HuffCode::codeLength, c.wantedBits);
  EXPECT_EQ(b.result, c.result);
  EXPECT_EQ(b.bits, c.bits);
  ASSERT_EQ(size_t{1} << b.bits, c.root.size());
  EXPECT_EQ(b.used(), c.root.size());
  for (size_t i = 0; i < c.root.size(); ++i) {
    HuffEntry e = b.table[i];
    if (c.root[i] < 0) {
      EXPECT_EQ(e, HUFF_INVALID_ENTRY) << "index " << i;
      continue;
    }
    {
      EXPECT_EQ(meaningOf(e), meaningOf(HuffCode::codeLength, static_cast<uint32_t>(c.root[i])))
          << "index " << i;
      EXPECT_EQ(entryCodeLength(e), c.codeLength[i]) << "index " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    HuffmanTables, SmallCodes,
    ::testing::Values(
        // Symbol 1 alone, code 0: index 0 holds it, index 1 is invalid.
        SmallShape{"SingleOneBitCode", {0, 1, 0}, 1, 0, 1, {1, -1}, {1, 0}},
        // Asked for fewer bits than the shortest code: raised to it.
        SmallShape{"SingleOneBitCodeAskedFor0", {0, 1, 0}, 0, 0, 1, {1, -1}, {1, 0}},
        // Asked for more bits than the longest code: kept, and the code repeats.
        SmallShape{"SingleOneBitCodeAskedFor2", {0, 1, 0}, 2, 0, 2, {1, -1, 1, -1}, {1, 0, 1, 0}},
        SmallShape{"TwoOneBitCodesAreComplete", {1, 1}, 1, 0, 1, {0, 1}, {1, 1}},
        // Symbol 0 code 0 (indexes 0 and 2), symbol 1 code 10 (first bit 1: index 1); the
        // free pattern 11 is index 3.
        SmallShape{"LengthsOneAndTwoAreIncomplete", {1, 2}, 2, 1, 2, {0, 1, 0, -1}, {1, 2, 1, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HuffmanTables, ThreeOneBitCodesAreOverSubscribedAndWriteNothing) {
  Build b(std::vector<uint16_t>{1, 1, 1}, HuffCode::codeLength, 7);
  EXPECT_EQ(b.result, 2);
  EXPECT_EQ(b.used(), 0u) << "the table is not touched";
  EXPECT_EQ(b.bits, 7) << "lookup bits as asked";
}

TEST(HuffmanTables, AllLengthsZeroGiveAMainTableOfInvalidEntries) {
  Build b(std::vector<uint16_t>(286, 0), HuffCode::literalLength, 9);
  EXPECT_EQ(b.result, 4);
  EXPECT_EQ(b.bits, 9);
  EXPECT_EQ(b.used(), 512u);
  for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(b.table[i], HUFF_INVALID_ENTRY) << i;
  Decoded d = decodeBits(b.head(), b.bits, 0x7F, 9);
  EXPECT_EQ(d.entry, HUFF_INVALID_ENTRY);
  EXPECT_EQ(d.bitCount, 9);
}

TEST(HuffmanTables, LookupBitsAreRaisedToTheShortestLength) {
  // 255 codes of 8 bits and 2 of 9: complete, asked for 7 lookup bits.
  std::vector<uint16_t> lengths(257, 8);
  lengths[255] = 9;
  lengths[256] = 9;
  Build b(lengths, HuffCode::literalLength, 7);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.bits, 8);
  // Symbol 0 has code 00000000; 255 and 256 share the last 8-bit prefix 11111111 and take
  // one more bit in a subtable right after the root.
  EXPECT_EQ(meaningOf(b.table[0]), meaningOf(HuffCode::literalLength, 0));
  HuffEntry link = b.table[0xFF];
  EXPECT_NE(link & HUFF_SUBTABLE, 0u);
  EXPECT_EQ(entryConsumed(link), 8u);
  EXPECT_EQ(entryCodeLength(link), 1u);
  EXPECT_EQ(entryValue(link), 256u);
  EXPECT_EQ(b.used(), 258u);
  Decoded d = decodeBits(b.head(), b.bits, 0x1FFu | (0x2Au << 9), 15);
  EXPECT_EQ(meaningOf(d.entry), meaningOf(HuffCode::literalLength, 256));
  EXPECT_EQ(d.bitCount, 6);
  EXPECT_EQ(d.bitBuffer, 0x2Au);
}

TEST(HuffmanTables, LookupBitsAboveTheLongestLengthAreKept) {
  // 19 code-length lengths of at most 5: three of 3, four of 4, twelve of 5 (complete).
  std::vector<uint16_t> lengths = {3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  Build b(lengths, HuffCode::codeLength, 7);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.bits, 7);
  EXPECT_EQ(b.used(), 128u);
  EXPECT_TRUE(everyCodeDecodes(b, lengths, HuffCode::codeLength));
}

TEST(HuffmanTables, EveryFixedCodeDecodesToItsSymbolConsumingItsLength) {
  for (uint16_t bits : {uint16_t{7}, uint16_t{8}, uint16_t{9}, LIT_LOOKUP_BITS}) {
    SCOPED_TRACE(bits);
    Build b = fixedLiteralBuild(bits);
    EXPECT_TRUE(everyCodeDecodes(b, fixedLiteralLengths(), HuffCode::literalLength));
  }
}

// A code whose first code longer than the main table is more than twice the table's bits
// long, with longer codes after it under the same prefix: the subtable must hold them all
// (a builder that sized it for the first of them decoded the second as invalid).
TEST(HuffmanTables, LongCodesUnderOnePrefixAllFitTheirSubtable) {
  // Lengths 1..5, then 64 codes of 11 bits: complete (1/2 + ... + 1/32 + 64/2048 = 1).
  std::vector<uint16_t> lengths = {1, 2, 3, 4, 5};
  lengths.resize(5 + 64, 11);
  Build b(lengths, HuffCode::literalLength, 5);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.bits, 5);
  EXPECT_EQ(b.used(), 32u + 64u) << "one subtable of 6 bits under the last 5-bit prefix";
  EXPECT_TRUE(everyCodeDecodes(b, lengths, HuffCode::literalLength));
  // The same shape a level deeper: codes of 6, then 7, then 12 and 13 bits.
  std::vector<uint16_t> deeper = {1, 2, 3, 4, 5, 6, 7};
  deeper.resize(7 + 30, 12);
  deeper.resize(7 + 30 + 4, 13);
  Build d(deeper, HuffCode::literalLength, 5);
  EXPECT_EQ(d.result, 0);
  EXPECT_TRUE(everyCodeDecodes(d, deeper, HuffCode::literalLength));
}

// Random complete codes of every size the callers use, at every main-table size from 5 bits
// to the decoder's: each code decodes to its symbol. The capacities the decoder reserves
// hold every build at its own lookup bits.
TEST(HuffmanTables, RandomCompleteCodesDecodeAtEveryRootSize) {
  std::mt19937 rng(12);
  struct Kind {
    HuffCode code;
    size_t maxSymbols;
    uint16_t decoderBits;
    uint32_t decoderCapacity;
  };
  for (Kind kind :
       {Kind{HuffCode::literalLength, 286, LIT_LOOKUP_BITS, LIT_TABLE_ENTRIES},
        Kind{HuffCode::distance, 30, DIST_LOOKUP_BITS, DIST_TABLE_ENTRIES},
        Kind{HuffCode::codeLength, 19, CODE_LENGTH_LOOKUP_BITS, CODE_LENGTH_TABLE_ENTRIES}}) {
    for (int round = 0; round < 60; ++round) {
      size_t n = 2 + rng() % (kind.maxSymbols - 1);
      std::vector<uint16_t> lengths = randomCompleteLengths(n, rng);
      if (kind.code == HuffCode::codeLength) {
        bool fits = true;
        for (uint16_t len : lengths) fits = fits && len <= 7;
        if (!fits) continue;
      }
      for (uint16_t bits = 5; bits <= kind.decoderBits; ++bits) {
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(n) +
                     " symbols, lookup bits " + std::to_string(bits));
        uint32_t capacity = bits == kind.decoderBits ? kind.decoderCapacity : kCapacity;
        Build b(lengths, kind.code, bits, capacity);
        ASSERT_EQ(b.result, 0);
        ASSERT_TRUE(everyCodeDecodes(b, lengths, kind.code));
      }
    }
  }
}

TEST(HuffmanTables, BuildsAllocateNothing) {
  Build lit = fixedLiteralBuild(7);
  Build dist = fixedDistanceBuild();
  std::vector<uint16_t> deep = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15};
  Build deepBuild(deep, HuffCode::literalLength, 9);
  EXPECT_EQ(lit.allocations + dist.allocations + deepBuild.allocations, 0u);
  EXPECT_EQ(deepBuild.result, 0);
  EXPECT_TRUE(everyCodeDecodes(deepBuild, deep, HuffCode::literalLength));
}

TEST(HuffmanTables, TooSmallACapacityIsRefused) {
  std::vector<uint16_t> deep = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15};
  Build b(deep, HuffCode::literalLength, 9, 512 + 63);
  EXPECT_EQ(b.result, 3) << "the subtable of 64 entries does not fit";
  Build fits(deep, HuffCode::literalLength, 9, 512 + 64);
  EXPECT_EQ(fits.result, 0);
}

TEST(HuffmanTables, FixedCodesInARowDecodeThroughTheInputFile) {
  // All 288 codes in symbol order, then the distance codes, fetched byte by byte from a file.
  Build lit = fixedLiteralBuild(7);
  Build dist = fixedDistanceBuild();
  BitWriter w;
  for (uint32_t sym = 0; sym < 286; ++sym) w.fixedLiteral(sym);
  for (uint32_t sym = 0; sym < 30; ++sym) w.fixedDistance(sym);
  w.fixedLiteral(286);
  TempFile f(w.bytes);
  UnzipState s{};
  s.input = fileOpen(f.path());
  ASSERT_NE(s.input, nullptr);
  // The whole file fits in the input's buffer: what it has not handed out is end - next.
  const auto fileBits = static_cast<int64_t>(w.bytes.size()) * 8;
  auto consumed = [&] {
    return fileBits - static_cast<int64_t>(s.input->end - s.input->next) * 8 - s.bitCount;
  };
  int64_t position = 0;
  for (uint32_t sym = 0; sym < 286; ++sym) {
    HuffEntry e = decodeSymbol(s, lit.head(), lit.bits);
    ASSERT_EQ(meaningOf(e), meaningOf(HuffCode::literalLength, sym)) << sym;
    position += sym < 144 ? 8 : sym < 256 ? 9 : sym < 280 ? 7 : 8;
    ASSERT_EQ(consumed(), position) << sym << ": the code's bits, not its extra bits";
  }
  for (uint32_t sym = 0; sym < 30; ++sym) {
    HuffEntry e = decodeSymbol(s, dist.head(), dist.bits);
    ASSERT_EQ(meaningOf(e), meaningOf(HuffCode::distance, sym)) << sym;
    position += 5;
    ASSERT_EQ(consumed(), position) << sym;
  }
  EXPECT_EQ(decodeSymbol(s, lit.head(), lit.bits), HUFF_INVALID_ENTRY);
  fileRelease(s.input);
}

// An invalid code is not consumed: the bit reader is left as it was.
struct InvalidCase {
  const char* name;
  bool distance;     // else the fixed literal/length code
  uint32_t pattern;  // bits as the reader delivers them
  uint16_t bitCount;
};

class InvalidCodes : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidCodes, LeaveTheBitReaderUntouched) {
  const InvalidCase& c = GetParam();
  for (uint16_t bits : {uint16_t{7}, LIT_LOOKUP_BITS}) {
    Build b = c.distance ? fixedDistanceBuild() : fixedLiteralBuild(bits);
    Decoded d = decodeBits(b.head(), b.bits, c.pattern, c.bitCount);
    EXPECT_EQ(d.entry, HUFF_INVALID_ENTRY);
    EXPECT_EQ(d.bitBuffer, c.pattern);
    EXPECT_EQ(d.bitCount, c.bitCount);
  }
}

INSTANTIATE_TEST_SUITE_P(HuffmanTables, InvalidCodes,
                         ::testing::Values(
                             // 286 and 287 are the 8-bit codes 11000110 and 11000111.
                             InvalidCase{"LiteralLength286", false,
                                         reversed(0xC6, 8) | (0x3Fu << 8), 14},
                             InvalidCase{"LiteralLength287", false, reversed(0xC7, 8), 11},
                             InvalidCase{"Distance30", true, reversed(30, 5) | (0x7u << 5), 8},
                             InvalidCase{"Distance31", true, reversed(31, 5), 5}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(HuffmanTables, InvalidCodeFetchedFromTheFileConsumesNothing) {
  Build b = fixedDistanceBuild();
  BitWriter w;
  w.fixedDistance(31);
  w.fixedDistance(3);
  TempFile f(w.bytes);
  UnzipState s{};
  s.input = fileOpen(f.path());
  ASSERT_NE(s.input, nullptr);
  EXPECT_EQ(decodeSymbol(s, b.head(), b.bits), HUFF_INVALID_ENTRY);
  // The byte fetched for the lookup stays held, so the input offset of the fault does not
  // depend on what was held before; a second lookup meets the same code.
  EXPECT_EQ(s.bitCount, 8);
  EXPECT_EQ(s.bitBuffer, w.bytes[0]);
  EXPECT_EQ(decodeSymbol(s, b.head(), b.bits), HUFF_INVALID_ENTRY);
  EXPECT_EQ(s.bitCount, 8);
  fileRelease(s.input);
}

TEST(HuffmanTables, AbsentTableDecodesAsInvalidWithoutReading) {
  BitWriter w;
  w.fixedLiteral(65);
  TempFile f(w.bytes);
  UnzipState s{};
  s.input = fileOpen(f.path());
  ASSERT_NE(s.input, nullptr);
  s.bitBuffer = 0x3;
  s.bitCount = 2;
  EXPECT_EQ(decodeSymbol(s, nullptr, 0), HUFF_INVALID_ENTRY);
  EXPECT_EQ(decodeSymbol(s, nullptr, 9), HUFF_INVALID_ENTRY);
  EXPECT_EQ(s.bitBuffer, 0x3u);
  EXPECT_EQ(s.bitCount, 2);
  EXPECT_EQ(s.padBits, 0);
  EXPECT_EQ(s.input->next, s.input->end) << "nothing was fetched, so nothing is buffered";
  fileRelease(s.input);
}

TEST(HuffmanTables, LookupPastTheEndOfTheInputPadsWithCountedZeroBits) {
  // One byte: the 7-bit end-of-block code, then a 1 bit. The second lookup needs bits that
  // the file does not have: they are supplied as zeros and counted, and consuming them shows.
  for (uint16_t bits : {uint16_t{7}, LIT_LOOKUP_BITS}) {
    SCOPED_TRACE(bits);
    Build b = fixedLiteralBuild(bits);
    BitWriter w;
    w.fixedLiteral(256);
    w.bits(1, 1);
    TempFile f(w.bytes);
    UnzipState s{};
    s.input = fileOpen(f.path());
    ASSERT_NE(s.input, nullptr);
    s.bitBuffer = 0;
    ASSERT_EQ(meaningOf(decodeSymbol(s, b.head(), b.bits)),
              meaningOf(HuffCode::literalLength, 256));
    EXPECT_EQ(s.padBits, bits > 8 ? 8 : 0);
    EXPECT_FALSE(bitsOverrun(s));
    EXPECT_EQ(s.bitCount, bits > 8 ? 9 : 1);
    // The 1 and seven supplied zeros make 10000000, the 8-bit code of literal 80.
    EXPECT_EQ(meaningOf(decodeSymbol(s, b.head(), b.bits)), meaningOf(HuffCode::literalLength, 80));
    EXPECT_GE(s.padBits, 8) << "the missing byte was supplied and counted";
    EXPECT_EQ(s.bitCount + 8, s.padBits + 1);
    EXPECT_TRUE(bitsOverrun(s)) << "the code took bits that the file never held";
    fileRelease(s.input);
  }
}
