// Decoding tables: the shapes the builder makes from code lengths, symbol decoding through
// them bit by bit, and what is allocated, kept and freed, also when memory runs out.
#include "inflate/huffman_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inflate/bit_reader.h"
#include "inflate/inflate.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "support/deflate_writer.h"
#include "support/fixtures.h"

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

// One build into a head of its own, with what it allocated.
struct Build {
  UnzipState s{};
  HuffEntry* head = nullptr;
  uint16_t bits = 0;
  int16_t result = 0;
  int64_t blocks = 0;  // live blocks the build added
  int64_t bytes = 0;
  uint64_t allocations = 0;

  Build(const std::vector<uint16_t>& lengths, uint16_t simpleCount, const uint16_t* base,
        const uint16_t* extra, uint16_t wantedBits) {
    bits = wantedBits;
    HeapStats before = heapStats();
    result = buildHuffmanTable(s, lengths.data(), static_cast<uint16_t>(lengths.size()),
                               simpleCount, base, extra, head, bits);
    HeapStats after = heapStats();
    blocks = after.liveBlocks - before.liveBlocks;
    bytes = after.liveBytes - before.liveBytes;
    allocations = after.allocations - before.allocations;
  }
  ~Build() { freeHuffmanTables(s, head); }
  Build(const Build&) = delete;
  Build& operator=(const Build&) = delete;
};

Build* fixedLiteralBuild() {
  return new Build(fixedLiteralLengths(), 257, lengthBase, lengthExtra, 7);
}
Build* fixedDistanceBuild() {
  return new Build(std::vector<uint16_t>(30, 5), 0, distBase, distExtra, 5);
}

int64_t entryBytes(int64_t tableEntries) {
  return (tableEntries + 1) * static_cast<int64_t>(sizeof(HuffEntry));
}

// The blocks of a chain, each given by its table (record 1).
std::vector<const HuffEntry*> chainOf(const HuffEntry* head) {
  std::vector<const HuffEntry*> chain;
  for (const HuffEntry* p = head; p != nullptr && chain.size() < 10000; p = (p - 1)->subtable)
    chain.push_back(p);
  return chain;
}

// Decodes one symbol from exactly the bits given (code first), no input file.
struct Decoded {
  uint16_t op;
  uint16_t value;
  uint16_t bitCount;
  uint32_t bitBuffer;
};
Decoded decodeBits(const HuffEntry* table, uint16_t lookupBits, uint32_t bitBuffer,
                   uint16_t bitCount, uint16_t valueBefore = 0xBEEF) {
  UnzipState s{};
  s.bitBuffer = bitBuffer;
  s.bitCount = bitCount;
  uint16_t value = valueBefore;
  uint16_t op = decodeSymbol(s, value, table, lookupBits);
  EXPECT_EQ(s.padBits, 0) << "decodeSymbol fetched although the bits were held";
  return {op, value, s.bitCount, s.bitBuffer};
}

// What the fixed literal/length table must say for symbol s.
struct Expected {
  uint16_t op;
  uint16_t value;
};
Expected fixedLiteralEntry(uint32_t s) {
  if (s < 256) return {OP_LITERAL, static_cast<uint16_t>(s)};
  if (s == 256) return {OP_END_OF_BLOCK, 256};
  return {lengthExtra[s - 257], lengthBase[s - 257]};
}

}  // namespace

TEST(HuffmanTables, FixedLiteralLengthCodeMakesRootAnd104Subtables) {
  std::unique_ptr<Build> b(fixedLiteralBuild());
  EXPECT_EQ(b->result, 0);
  EXPECT_EQ(b->bits, 7);
  ASSERT_NE(b->head, nullptr);
  std::vector<const HuffEntry*> chain = chainOf(b->head);
  ASSERT_EQ(chain.size(), 105u);
  EXPECT_EQ(b->blocks, 105);
  EXPECT_EQ(b->allocations, 105u);
  // 128-entry root, 76 one-bit subtables and 28 two-bit ones.
  EXPECT_EQ(b->bytes, entryBytes(128) + 76 * entryBytes(2) + 28 * entryBytes(4));

  // The root: the 24 seven-bit codes directly, 104 links, each to a block of the chain.
  std::set<const HuffEntry*> linked;
  int direct = 0, oneBit = 0, twoBit = 0;
  for (uint32_t i = 0; i < 128; ++i) {
    const HuffEntry& e = b->head[i];
    if (e.op > OP_LITERAL && e.op != OP_INVALID) {
      EXPECT_EQ(e.bits, 7) << "link at " << i;
      if (e.op == 17) ++oneBit;
      if (e.op == 18) ++twoBit;
      linked.insert(e.subtable);
    } else {
      ++direct;
      EXPECT_EQ(e.bits, 7) << "entry at " << i;
    }
  }
  EXPECT_EQ(direct, 24);
  EXPECT_EQ(oneBit, 76);
  EXPECT_EQ(twoBit, 28);
  EXPECT_EQ(linked.size(), 104u);
  EXPECT_EQ(linked.count(chain[0]), 0u);
  for (size_t k = 1; k < chain.size(); ++k) EXPECT_EQ(linked.count(chain[k]), 1u) << k;
  EXPECT_EQ((chain.back() - 1)->subtable, nullptr);
}

TEST(HuffmanTables, FixedDistanceCodeIsOneIncompleteTable) {
  std::unique_ptr<Build> b(fixedDistanceBuild());
  EXPECT_EQ(b->result, 1);
  EXPECT_EQ(b->bits, 5);
  ASSERT_NE(b->head, nullptr);
  EXPECT_EQ(b->blocks, 1);
  EXPECT_EQ(b->bytes, entryBytes(32));
  EXPECT_EQ((b->head - 1)->subtable, nullptr);
  for (uint32_t sym = 0; sym < 32; ++sym) {
    const HuffEntry& e = b->head[reversed(sym, 5)];
    if (sym >= 30) {
      EXPECT_EQ(e.op, OP_INVALID) << sym;
    } else {
      EXPECT_EQ(e.op, distExtra[sym]) << sym;
      EXPECT_EQ(e.value, distBase[sym]) << sym;
      EXPECT_EQ(e.bits, 5) << sym;
    }
  }
}

// Small codes with their whole root spelled out: index -> (op, value), op 99 has no value.
struct SmallShape {
  const char* name;
  std::vector<uint16_t> lengths;
  uint16_t wantedBits;
  int16_t result;
  uint16_t bits;
  std::vector<std::pair<uint16_t, uint16_t>> root;  // op, value (value ignored for op 99)
  std::vector<uint8_t> entryBits;
};

class SmallCodes : public ::testing::TestWithParam<SmallShape> {};

TEST_P(SmallCodes, BuildTheRootAsGiven) {
  const SmallShape& c = GetParam();
  Build b(c.lengths, 19, nullptr, nullptr, c.wantedBits);
  EXPECT_EQ(b.result, c.result);
  EXPECT_EQ(b.bits, c.bits);
  ASSERT_NE(b.head, nullptr);
  EXPECT_EQ(b.blocks, 1);
  EXPECT_EQ(b.bytes, entryBytes(static_cast<int64_t>(c.root.size())));
  ASSERT_EQ(size_t{1} << b.bits, c.root.size());
  for (size_t i = 0; i < c.root.size(); ++i) {
    EXPECT_EQ(b.head[i].op, c.root[i].first) << "index " << i;
    if (c.root[i].first != OP_INVALID) {
      EXPECT_EQ(b.head[i].value, c.root[i].second) << "index " << i;
      EXPECT_EQ(b.head[i].bits, c.entryBits[i]) << "index " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    HuffmanTables, SmallCodes,
    ::testing::Values(
        // Symbol 1 alone, code 0: index 0 holds it, index 1 is invalid; 1 bit whatever asked.
        SmallShape{"SingleOneBitCodeAskedFor7", {0, 1, 0}, 7, 0, 1, {{16, 1}, {99, 0}}, {1, 0}},
        SmallShape{"SingleOneBitCodeAskedFor0", {0, 1, 0}, 0, 0, 1, {{16, 1}, {99, 0}}, {1, 0}},
        SmallShape{"TwoOneBitCodesAreComplete", {1, 1}, 7, 0, 1, {{16, 0}, {16, 1}}, {1, 1}},
        // Symbol 0 code 0 (indexes 0 and 2), symbol 1 code 10 (first bit 1: index 1); the
        // free pattern 11 is index 3.
        SmallShape{"LengthsOneAndTwoAreIncomplete",
                   {1, 2},
                   7,
                   1,
                   2,
                   {{16, 0}, {16, 1}, {16, 0}, {99, 0}},
                   {1, 2, 1, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HuffmanTables, ThreeOneBitCodesAreOverSubscribedAndAllocateNothing) {
  UnzipState s{};
  HuffEntry marker{};
  HuffEntry* head = &marker;
  uint16_t bits = 7;
  std::vector<uint16_t> lengths = {1, 1, 1};
  HeapStats before = heapStats();
  EXPECT_EQ(buildHuffmanTable(s, lengths.data(), 3, 19, nullptr, nullptr, head, bits), 2);
  HeapStats after = heapStats();
  EXPECT_EQ(after.allocations, before.allocations);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
  EXPECT_EQ(head, &marker) << "the head is not touched";
  EXPECT_EQ(bits, 1) << "lookup bits as adjusted before the test";
}

TEST(HuffmanTables, AllLengthsZeroGiveNoTableAndZeroLookupBits) {
  UnzipState s{};
  HuffEntry marker{};
  HuffEntry* head = &marker;
  uint16_t bits = 9;
  std::vector<uint16_t> lengths(286, 0);
  HeapStats before = heapStats();
  EXPECT_EQ(buildHuffmanTable(s, lengths.data(), 286, 257, lengthBase, lengthExtra, head, bits), 0);
  EXPECT_EQ(heapStats().allocations, before.allocations);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(bits, 0);
}

TEST(HuffmanTables, LookupBitsAreRaisedToTheShortestLength) {
  // 255 codes of 8 bits and 2 of 9: complete, asked for 7 lookup bits.
  std::vector<uint16_t> lengths(257, 8);
  lengths[255] = 9;
  lengths[256] = 9;
  Build b(lengths, 257, nullptr, nullptr, 7);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.bits, 8);
  ASSERT_NE(b.head, nullptr);
  // Symbol 0 has code 00000000; 255 and 256 share the last 8-bit prefix 11111111 and take
  // one more bit in a subtable.
  EXPECT_EQ(b.head[0].op, OP_LITERAL);
  EXPECT_EQ(b.head[0].value, 0);
  const HuffEntry& link = b.head[0xFF];
  EXPECT_EQ(link.op, 17);
  EXPECT_EQ(link.bits, 8);
  Decoded d = decodeBits(b.head, b.bits, 0x1FFu | (0x2Au << 9), 15);
  EXPECT_EQ(d.op, OP_END_OF_BLOCK);
  EXPECT_EQ(d.value, 256);
  EXPECT_EQ(d.bitCount, 6);
  EXPECT_EQ(d.bitBuffer, 0x2Au);
}

TEST(HuffmanTables, LookupBitsAreLoweredToTheLongestLength) {
  // 19 code-length lengths of at most 5: three of 3, four of 4, twelve of 5 (complete).
  std::vector<uint16_t> lengths = {3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  Build b(lengths, 19, nullptr, nullptr, 7);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.bits, 5);
  EXPECT_EQ(b.blocks, 1);
  EXPECT_EQ(b.bytes, entryBytes(32));
  std::vector<uint32_t> codes = canonicalCodes(std::vector<int>(lengths.begin(), lengths.end()));
  for (uint32_t sym = 0; sym < 19; ++sym) {
    Decoded d = decodeBits(b.head, b.bits, reversed(codes[sym], lengths[sym]), 5);
    EXPECT_EQ(d.op, OP_LITERAL) << sym;
    EXPECT_EQ(d.value, sym);
    EXPECT_EQ(d.bitCount, 5 - lengths[sym]) << sym;
  }
}

TEST(HuffmanTables, EveryFixedCodeDecodesToItsSymbolConsumingItsLength) {
  std::unique_ptr<Build> b(fixedLiteralBuild());
  std::vector<uint16_t> lengths = fixedLiteralLengths();
  std::vector<uint32_t> codes = canonicalCodes(std::vector<int>(lengths.begin(), lengths.end()));
  const uint32_t after = 0x5A;  // 7 bits that follow the code and must stay held
  for (uint32_t sym = 0; sym < 288; ++sym) {
    uint16_t len = lengths[sym];
    Decoded d = decodeBits(b->head, b->bits, reversed(codes[sym], len) | (after << len),
                           static_cast<uint16_t>(len + 7));
    if (sym >= 286) {
      EXPECT_EQ(d.op, OP_INVALID) << sym;
      continue;
    }
    Expected e = fixedLiteralEntry(sym);
    EXPECT_EQ(d.op, e.op) << sym;
    EXPECT_EQ(d.value, e.value) << sym;
    EXPECT_EQ(d.bitCount, 7) << sym;
    EXPECT_EQ(d.bitBuffer, after) << sym;
  }
}

TEST(HuffmanTables, FixedCodesInARowDecodeThroughTheInputFile) {
  // All 288 codes in symbol order, then the distance codes, fetched byte by byte from a file.
  std::unique_ptr<Build> lit(fixedLiteralBuild());
  std::unique_ptr<Build> dist(fixedDistanceBuild());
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
    uint16_t value = 0;
    uint16_t op = decodeSymbol(s, value, lit->head, lit->bits);
    Expected e = fixedLiteralEntry(sym);
    ASSERT_EQ(op, e.op) << sym;
    EXPECT_EQ(value, e.value) << sym;
    position += sym < 144 ? 8 : sym < 256 ? 9 : sym < 280 ? 7 : 8;
    ASSERT_EQ(consumed(), position) << sym;
  }
  for (uint32_t sym = 0; sym < 30; ++sym) {
    uint16_t value = 0;
    ASSERT_EQ(decodeSymbol(s, value, dist->head, dist->bits), distExtra[sym]) << sym;
    EXPECT_EQ(value, distBase[sym]);
    position += 5;
    ASSERT_EQ(consumed(), position) << sym;
  }
  uint16_t value = 0x1234;
  EXPECT_EQ(decodeSymbol(s, value, lit->head, lit->bits), OP_INVALID);
  EXPECT_EQ(value, 0x1234);
  fileRelease(s.input);
}

// An invalid code is not consumed: bit reader and value are left as they were.
struct InvalidCase {
  const char* name;
  bool distance;     // else the fixed literal/length code
  uint32_t pattern;  // bits as the reader delivers them
  uint16_t bitCount;
};

class InvalidCodes : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidCodes, LeaveBitReaderAndValueUntouched) {
  const InvalidCase& c = GetParam();
  std::unique_ptr<Build> b(c.distance ? fixedDistanceBuild() : fixedLiteralBuild());
  Decoded d = decodeBits(b->head, b->bits, c.pattern, c.bitCount, 0xBEEF);
  EXPECT_EQ(d.op, OP_INVALID);
  EXPECT_EQ(d.value, 0xBEEF);
  EXPECT_EQ(d.bitBuffer, c.pattern);
  EXPECT_EQ(d.bitCount, c.bitCount);
}

INSTANTIATE_TEST_SUITE_P(HuffmanTables, InvalidCodes,
                         ::testing::Values(
                             // 286 and 287 are the 8-bit codes 11000110 and 11000111.
                             InvalidCase{"LiteralLength286", false,
                                         reversed(0xC6, 8) | (0x3Fu << 8), 14},
                             InvalidCase{"LiteralLength287", false, reversed(0xC7, 8), 8},
                             InvalidCase{"Distance30", true, reversed(30, 5) | (0x7u << 5), 8},
                             InvalidCase{"Distance31", true, reversed(31, 5), 5}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(HuffmanTables, InvalidCodeFetchedFromTheFileConsumesNothing) {
  std::unique_ptr<Build> b(fixedDistanceBuild());
  BitWriter w;
  w.fixedDistance(31);
  w.fixedDistance(3);
  TempFile f(w.bytes);
  UnzipState s{};
  s.input = fileOpen(f.path());
  ASSERT_NE(s.input, nullptr);
  uint16_t value = 7;
  EXPECT_EQ(decodeSymbol(s, value, b->head, b->bits), OP_INVALID);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(s.bitCount, 0);
  EXPECT_EQ(s.bitBuffer, 0u);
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
  uint16_t value = 0xBEEF;
  EXPECT_EQ(decodeSymbol(s, value, nullptr, 0), OP_INVALID);
  EXPECT_EQ(decodeSymbol(s, value, nullptr, 9), OP_INVALID);
  EXPECT_EQ(value, 0xBEEF);
  EXPECT_EQ(s.bitBuffer, 0x3u);
  EXPECT_EQ(s.bitCount, 2);
  EXPECT_EQ(s.padBits, 0);
  EXPECT_EQ(s.input->next, s.input->end) << "nothing was fetched, so nothing is buffered";
  fileRelease(s.input);
}

TEST(HuffmanTables, LookupPastTheEndOfTheInputPadsWithCountedZeroBits) {
  // One byte: the 7-bit end-of-block code, then a 1 bit. The second lookup needs bits that
  // the file does not have: they are supplied as zeros and counted, and consuming them shows.
  std::unique_ptr<Build> b(fixedLiteralBuild());
  BitWriter w;
  w.fixedLiteral(256);
  w.bits(1, 1);
  TempFile f(w.bytes);
  UnzipState s{};
  s.input = fileOpen(f.path());
  ASSERT_NE(s.input, nullptr);
  uint16_t value = 0;
  ASSERT_EQ(decodeSymbol(s, value, b->head, b->bits), OP_END_OF_BLOCK);
  EXPECT_EQ(s.padBits, 0);
  EXPECT_FALSE(bitsOverrun(s));
  EXPECT_EQ(s.bitCount, 1);
  // The 1 and seven supplied zeros make 10000000, the 8-bit code of literal 80.
  EXPECT_EQ(decodeSymbol(s, value, b->head, b->bits), OP_LITERAL);
  EXPECT_EQ(value, 80);
  EXPECT_EQ(s.padBits, 8) << "the missing byte was supplied and counted";
  EXPECT_EQ(s.bitCount, 1);
  EXPECT_TRUE(bitsOverrun(s)) << "the code took bits that the file never held";
  fileRelease(s.input);
}

TEST(HuffmanTables, FreeingReleasesEveryBlockAndLeavesTheHeadAbsent) {
  UnzipState s{};
  HuffEntry* absent = nullptr;
  freeHuffmanTables(s, absent);
  EXPECT_EQ(absent, nullptr);

  int64_t live = heapStats().liveBlocks;
  std::vector<uint16_t> lengths = fixedLiteralLengths();
  HuffEntry* head = nullptr;
  uint16_t bits = 7;
  ASSERT_EQ(buildHuffmanTable(s, lengths.data(), 288, 257, lengthBase, lengthExtra, head, bits), 0);
  EXPECT_EQ(heapStats().liveBlocks, live + 105);
  freeHuffmanTables(s, head);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(heapStats().liveBlocks, live);
  freeHuffmanTables(s, head);
  EXPECT_EQ(heapStats().liveBlocks, live);
}

// Out of memory at each allocation of a build: -1 with ERR_NO_MEMORY, nothing left, the head
// absent, the lookup bits adjusted; then the same build with memory gives the usual set.
struct MemoryCase {
  const char* name;
  std::vector<uint16_t> lengths;
  uint16_t simpleCount;
  bool distanceTables;  // base and extra from the distance tables, else the length tables
  uint16_t wantedBits;
  int16_t result;
  uint16_t bits;
};

class OutOfMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(OutOfMemory, AtEachAllocationLeavesNothingAndARebuildIsClean) {
  const MemoryCase& c = GetParam();
  const uint16_t* base = c.distanceTables ? distBase : lengthBase;
  const uint16_t* extra = c.distanceTables ? distExtra : lengthExtra;
  auto count = static_cast<uint16_t>(c.lengths.size());

  UnzipState s{};
  HuffEntry* head = nullptr;
  uint16_t bits = c.wantedBits;
  uint64_t start = heapStats().allocations;
  ASSERT_EQ(buildHuffmanTable(s, c.lengths.data(), count, c.simpleCount, base, extra, head, bits),
            c.result);
  uint64_t allocations = heapStats().allocations - start;
  std::vector<const HuffEntry*> reference = chainOf(head);
  freeHuffmanTables(s, head);
  ASSERT_GE(allocations, 1u);

  for (uint32_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    HeapStats before = heapStats();
    s.lastError = ERR_UNINITIALIZED;
    bits = c.wantedBits;
    heapFailAt(n);
    int16_t r =
        buildHuffmanTable(s, c.lengths.data(), count, c.simpleCount, base, extra, head, bits);
    heapFailAt(0);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(s.lastError, ERR_NO_MEMORY);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(heapStats().liveBlocks, before.liveBlocks);
    EXPECT_EQ(heapStats().liveBytes, before.liveBytes);
    EXPECT_EQ(heapStats().allocations - before.allocations, n);

    bits = c.wantedBits;
    s.lastError = ERR_UNINITIALIZED;
    EXPECT_EQ(buildHuffmanTable(s, c.lengths.data(), count, c.simpleCount, base, extra, head, bits),
              c.result);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(s.lastError, ERR_UNINITIALIZED);
    EXPECT_EQ(chainOf(head).size(), reference.size());
    EXPECT_EQ(heapStats().liveBlocks, before.liveBlocks + static_cast<int64_t>(reference.size()));
    freeHuffmanTables(s, head);
  }
}

INSTANTIATE_TEST_SUITE_P(
    HuffmanTables, OutOfMemory,
    ::testing::Values(
        MemoryCase{"FixedLiteralLength", fixedLiteralLengths(), 257, false, 7, 0, 7},
        MemoryCase{"FixedDistance", std::vector<uint16_t>(30, 5), 0, true, 5, 1, 5},
        MemoryCase{"SingleOneBitCode", {0, 0, 1}, 0, true, 6, 0, 1},
        // Codes of up to 15 bits against 9 lookup bits: a root and a subtable below it.
        MemoryCase{"DeepCode",
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15},
                   16,
                   false,
                   9,
                   0,
                   9}),
    [](const auto& p) { return std::string(p.param.name); });
