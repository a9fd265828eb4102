// Huffman-coded blocks through the read path: fixed and dynamic blocks crafted bit by bit,
// matches cut by the caller's count and split at the window's end, the tables' life from
// the block's first read to its end, every failure of a block header, out of memory at each
// table allocation, and input that ends anywhere inside the coded data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "api/stream.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "support/deflate_writer.h"
#include "support/dynamic_writer.h"
#include "support/fixtures.h"
#include "support/open_stream.h"

namespace {

// A crafted deflate stream and the bytes it stands for. Matches are expanded as RFC 1951
// defines them, with zeros where a distance reaches before the first byte (the window is
// zero when the stream starts).
struct Crafted {
  BitWriter w;
  Bytes expected;

  void literal(const BlockCodes& c, uint8_t b) {
    c.symbol(w, b);
    expected.push_back(b);
  }
  void text(const BlockCodes& c, const std::string& t) {
    for (char ch : t) literal(c, static_cast<uint8_t>(ch));
  }
  void match(const BlockCodes& c, uint32_t length, uint32_t distance) {
    c.match(w, length, distance);
    for (uint32_t k = 0; k < length; ++k) {
      size_t n = expected.size();
      expected.push_back(n >= distance ? expected[n - distance] : 0);
    }
  }
  void stored(bool final, const Bytes& data) {
    w.storedBlock(final, data);
    expected.insert(expected.end(), data.begin(), data.end());
  }
};

enum class Kind { Fixed, Dynamic };
void PrintTo(Kind k, std::ostream* os) {
  *os << (k == Kind::Fixed ? "fixed" : "dynamic");
}

const std::vector<int>& standardLit() {
  static const std::vector<int> l = completeLengths(286);
  return l;
}
const std::vector<int>& standardDist() {
  static const std::vector<int> l = completeLengths(30);
  return l;
}

// Starts a block of the kind: its header, and for a dynamic block a code header that gives
// every literal/length and distance symbol a code. Returns the codes to write its data with.
BlockCodes beginBlock(Crafted& c, Kind kind, bool final) {
  if (kind == Kind::Fixed) {
    c.w.blockHeader(final, 1);
    return BlockCodes::fixed();
  }
  c.w.blockHeader(final, 2);
  writeDynamicHeader(c.w, dynamicHeader(standardLit(), standardDist()));
  return BlockCodes(standardLit(), standardDist());
}

// Literals and matches of every length and distance class the codes have, extra bits
// included, as far as the codes give the symbols a code.
void writeSample(Crafted& c, const BlockCodes& codes) {
  const std::string t = "ABCD the header was read, the tables were built; now the data";
  for (uint32_t b : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 0xFFu}) {
    if (codes.litLengths.size() > b && codes.litLengths[b] != 0) {
      c.literal(codes, static_cast<uint8_t>(b));
    }
  }
  for (char ch : t) {
    auto b = static_cast<uint8_t>(ch);
    if (codes.litLengths[b] != 0) c.literal(codes, b);
  }
  const std::pair<uint32_t, uint32_t> matches[] = {
      {3, 1},   {4, 2},    {5, 3},    {6, 4},    {10, 5},   {11, 8},   {18, 13}, {30, 30},
      {35, 60}, {66, 7},   {100, 33}, {130, 20}, {200, 64}, {227, 6},  {257, 3}, {258, 1},
      {258, 2}, {40, 129}, {50, 300}, {60, 600}, {9, 1200}, {12, 2500}};
  for (auto [length, distance] : matches) {
    SymbolWithExtra l = lengthSymbol(length);
    SymbolWithExtra d = distanceSymbol(distance);
    if (codes.litLengths.size() <= l.symbol || codes.litLengths[l.symbol] == 0) continue;
    if (codes.distLengths.size() <= d.symbol || codes.distLengths[d.symbol] == 0) continue;
    c.match(codes, length, distance);
  }
  for (char ch : std::string(" end")) {
    auto b = static_cast<uint8_t>(ch);
    if (codes.litLengths[b] != 0) c.literal(codes, b);
  }
}

// One final block of the kind holding the sample data.
Crafted sampleBlock(Kind kind) {
  Crafted c;
  BlockCodes codes = beginBlock(c, kind, true);
  writeSample(c, codes);
  codes.endOfBlock(c.w);
  return c;
}

Bytes gzipOfCrafted(const Crafted& c) {
  return gzipWrap(c.w.bytes, c.expected);
}

// A stream opened on a record of its own, with readers that append what they deliver.
struct Stream : OpenStream {
  explicit Stream(const Bytes& content, int16_t format = FORMAT_DETECT)
      : OpenStream(content, format) {}

  // One read appended to out; the bytes of a failed read are not kept.
  int32_t read(Bytes& out, uint16_t n) {
    size_t old = out.size();
    out.resize(old + n + 1u);
    int32_t r = readInflated(s, out.data() + old, n);
    out.resize(old + (r > 0 ? static_cast<size_t>(r) : 0));
    return r;
  }
  // Reads to the end in pieces that nextCount gives; false when a read fails or the stream
  // does not end within `limit` reads.
  bool readAll(Bytes& out, const std::function<uint16_t()>& nextCount, size_t limit) {
    for (size_t k = 0; k < limit; ++k) {
      uint16_t n = nextCount();
      int32_t r = read(out, n);
      if (r < 0) return false;
      if (r < n) return true;
    }
    return false;
  }
  bool readAll(Bytes& out, uint16_t piece) {
    return readAll(
        out, [piece] { return piece; }, 1000000);
  }
  int16_t close() { return closeStream(s); }
};

bool tablesPresent(const UnzipState& s) {
  return s.litTables != nullptr && s.distTables != nullptr;
}

// Both tables dropped and their memory given back: the heap holds as many blocks as it did
// when the stream was opened.
::testing::AssertionResult tablesReleased(const UnzipState& s, int64_t liveAtOpen) {
  if (s.litTables != nullptr || s.distTables != nullptr) {
    return ::testing::AssertionFailure()
           << "tables still held (literal/length " << (s.litTables != nullptr) << ", distance "
           << (s.distTables != nullptr) << ")";
  }
  if (heapStats().liveBlocks != liveAtOpen) {
    return ::testing::AssertionFailure()
           << heapStats().liveBlocks << " live blocks, " << liveAtOpen << " at the open";
  }
  return ::testing::AssertionSuccess();
}

Bytes randomBytes(size_t n, uint32_t seed) {
  return randomSample(n, seed);
}

std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::Fixed ? "Fixed" : "Dynamic";
}

class CodedBlockKinds : public ::testing::TestWithParam<Kind> {};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Matches: cut by the count, copied over themselves, split at the window's end.

TEST_P(CodedBlockKinds, MatchCutByTheCountResumesFromTheRightSource) {
  Crafted c;
  BlockCodes codes = beginBlock(c, GetParam(), true);
  c.text(codes, "abcdefghij");
  c.match(codes, 258, 10);
  c.text(codes, "Z");
  codes.endOfBlock(c.w);
  Stream st(gzipOfCrafted(c));
  ASSERT_EQ(st.opened, 0);
  Bytes out;
  ASSERT_EQ(st.read(out, 10), 10);
  ASSERT_EQ(st.read(out, 100), 100);
  EXPECT_NE(st.s.state & STATE_COPY_PENDING, 0);
  EXPECT_EQ(st.s.copyLength, 158);
  EXPECT_EQ(st.s.copySource, 100) << "the next source byte is the 101st of the window";
  EXPECT_EQ(st.s.windowPos, 110);
  // A read of 0 bytes in the middle of the match changes nothing.
  ASSERT_EQ(st.read(out, 0), 0);
  EXPECT_NE(st.s.state & STATE_COPY_PENDING, 0);
  EXPECT_EQ(st.s.copyLength, 158);
  EXPECT_EQ(st.s.copySource, 100);
  EXPECT_TRUE(st.readAll(out, 65535));
  EXPECT_EQ(out, c.expected);
  EXPECT_EQ(st.close(), 0);
}

TEST_P(CodedBlockKinds, ReadOfZeroBytesAtTheBlockStartBuildsTheTablesOnce) {
  Crafted c = sampleBlock(GetParam());
  Stream st(gzipOfCrafted(c));
  Bytes out;
  int64_t liveAtOpen = heapStats().liveBlocks;
  uint64_t built = heapStats().allocations;
  ASSERT_EQ(st.read(out, 0), 0);
  EXPECT_TRUE(tablesPresent(st.s));
  EXPECT_NE(st.s.state & STATE_BLOCK_READY, 0);
  EXPECT_EQ(st.s.state & STATE_BLOCK_KIND, GetParam() == Kind::Fixed ? BLOCK_FIXED : BLOCK_DYNAMIC);
  EXPECT_EQ(heapStats().allocations, built) << "the tables live in the stream's own block";
  // Byte by byte to one before the end: no table is built again.
  for (size_t k = 0; k + 1 < c.expected.size(); ++k) ASSERT_EQ(st.read(out, 1), 1) << k;
  EXPECT_EQ(heapStats().allocations, built);
  EXPECT_TRUE(tablesPresent(st.s));
  // The last byte and the end-of-block code: both tables go.
  EXPECT_EQ(st.read(out, 2), 1);
  EXPECT_TRUE(tablesReleased(st.s, liveAtOpen));
  EXPECT_EQ(out, c.expected);
  EXPECT_EQ(st.close(), 0);
}

TEST_P(CodedBlockKinds, ReadOf65535ServedInFullReturnsIt) {
  Crafted c;
  BlockCodes codes = beginBlock(c, GetParam(), true);
  c.text(codes, "r");
  for (int k = 0; k < 300; ++k) c.match(codes, 258, 1 + static_cast<uint32_t>(k % 7));
  c.text(codes, "end");
  codes.endOfBlock(c.w);
  ASSERT_GT(c.expected.size(), 65535u * 1);
  Bytes file = gzipOfCrafted(c);
  {
    Stream st(file);
    Bytes out;
    st.s.lastError = ERR_UNINITIALIZED;
    EXPECT_EQ(st.read(out, 65535), 65535);
    EXPECT_TRUE(tablesPresent(st.s)) << "the block goes on";
    EXPECT_EQ(st.s.lastError, ERR_UNINITIALIZED);
    EXPECT_TRUE(st.readAll(out, 65535));
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(st.close(), 0);
  }
  {
    // Through the 16-bit word of the export: a full read is 0xFFFF.
    Stream st(file);
    Bytes out(65535);
    EXPECT_EQ(static_cast<uint16_t>(readStream(st.s, out.data(), 65535)), 0xFFFF);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), c.expected.begin()));
    Bytes rest;
    EXPECT_TRUE(st.readAll(rest, 4096));
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(st.close(), 0);
  }
}

TEST_P(CodedBlockKinds, TablesAreFreedAtTheEndOfEveryBlock) {
  // A coded block, a stored block, then the same kind again twice in a row.
  Crafted c;
  BlockCodes first = beginBlock(c, GetParam(), false);
  c.text(first, "first block ");
  c.match(first, 20, 12);
  first.endOfBlock(c.w);
  size_t firstEnd = c.expected.size();
  c.stored(false, Bytes{'s', 't', 'o', 'r', 'e', 'd'});
  BlockCodes second = beginBlock(c, GetParam(), false);
  c.text(second, "second");
  c.match(second, 30, 40);
  second.endOfBlock(c.w);
  size_t secondEnd = c.expected.size();
  BlockCodes third = beginBlock(c, GetParam(), true);
  c.text(third, "third");
  c.match(third, 258, 100);
  third.endOfBlock(c.w);

  Stream st(gzipOfCrafted(c));
  Bytes out;
  int64_t liveAtOpen = heapStats().liveBlocks;
  uint64_t allocationsAtOpen = heapStats().allocations;
  ASSERT_EQ(st.read(out, static_cast<uint16_t>(firstEnd)), static_cast<int32_t>(firstEnd));
  EXPECT_TRUE(tablesPresent(st.s));
  int64_t liveInBlock = heapStats().liveBlocks;
  EXPECT_EQ(liveInBlock, liveAtOpen);
  // Into the stored block: the first block's end code dropped both tables.
  ASSERT_EQ(st.read(out, 1), 1);
  EXPECT_TRUE(tablesReleased(st.s, liveAtOpen));
  // Into the third block, right after the second ended: only the third's tables are live.
  ASSERT_EQ(st.read(out, static_cast<uint16_t>(secondEnd - out.size() + 1)),
            static_cast<int32_t>(secondEnd - firstEnd));
  EXPECT_TRUE(tablesPresent(st.s));
  EXPECT_EQ(heapStats().liveBlocks, liveInBlock);
  EXPECT_TRUE(st.readAll(out, 7));
  EXPECT_EQ(out, c.expected);
  EXPECT_EQ(heapStats().liveBlocks, liveAtOpen);
  EXPECT_EQ(heapStats().allocations, allocationsAtOpen) << "no block allocates its tables";
  EXPECT_EQ(st.close(), 0);
}

TEST_P(CodedBlockKinds, AReadWritesNoByteBeyondItsCount) {
  // Two literals and a longest match, again and again: reads of every count around one and
  // two such groups must stop exactly at the count.
  Crafted c;
  BlockCodes codes = beginBlock(c, GetParam(), true);
  for (int k = 0; k < 200; ++k) {
    c.literal(codes, static_cast<uint8_t>('a' + k % 26));
    c.literal(codes, static_cast<uint8_t>('A' + k % 26));
    c.match(codes, 258, 2 + static_cast<uint32_t>(k % 3));
  }
  codes.endOfBlock(c.w);
  Bytes file = gzipOfCrafted(c);
  const uint16_t counts[] = {1,   2,   3,   4,   256, 257, 258, 259, 260, 261,
                             262, 263, 300, 517, 518, 519, 520, 521, 522, 4096};
  for (uint16_t count : counts) {
    SCOPED_TRACE("count " + std::to_string(count));
    Stream st(file);
    Bytes all;
    for (int read = 0; read < 3; ++read) {
      Bytes buffer(count + 64u, 0xEE);
      int32_t r = readInflated(st.s, buffer.data(), count);
      ASSERT_EQ(r, count);
      EXPECT_TRUE(std::all_of(buffer.begin() + count, buffer.end(), [](uint8_t b) {
        return b == 0xEE;
      })) << "a byte was written past the count";
      all.insert(all.end(), buffer.begin(), buffer.begin() + count);
    }
    EXPECT_TRUE(std::equal(all.begin(), all.end(), c.expected.begin()));
  }
}

TEST_P(CodedBlockKinds, EndCodeAfterTheCountIsDecodedByTheNextRead) {
  // The block holds 10 bytes; a read of exactly 10 leaves its end code undecoded.
  Crafted c;
  BlockCodes codes = beginBlock(c, GetParam(), false);
  c.text(codes, "ten bytes!");
  codes.endOfBlock(c.w);
  c.stored(true, Bytes{'x'});
  Stream st(gzipOfCrafted(c));
  int64_t liveAtOpen = heapStats().liveBlocks;
  Bytes out;
  ASSERT_EQ(st.read(out, 10), 10);
  EXPECT_NE(st.s.state & STATE_BLOCK_READY, 0) << "the block is still in progress";
  EXPECT_TRUE(tablesPresent(st.s));
  // A read of 0 decodes nothing and ends no block.
  ASSERT_EQ(st.read(out, 0), 0);
  EXPECT_TRUE(tablesPresent(st.s));
  // The next read ends the block, frees its tables and goes on into the stored block.
  ASSERT_EQ(st.read(out, 100), 1);
  EXPECT_TRUE(tablesReleased(st.s, liveAtOpen));
  EXPECT_EQ(out, c.expected);
  EXPECT_EQ(st.close(), 0);
}

TEST_P(CodedBlockKinds, BlockOfOnlyTheEndCodeBuildsAndDropsItsTables) {
  Crafted c;
  BlockCodes codes = beginBlock(c, GetParam(), false);
  codes.endOfBlock(c.w);
  c.stored(true, Bytes{'x'});
  Stream st(gzipOfCrafted(c));
  int64_t liveAtOpen = heapStats().liveBlocks;
  Bytes out;
  ASSERT_EQ(st.read(out, 0), 0);
  EXPECT_TRUE(tablesPresent(st.s)) << "the tables were built";
  ASSERT_EQ(st.read(out, 100), 1);
  EXPECT_TRUE(tablesReleased(st.s, liveAtOpen));
  EXPECT_EQ(out, c.expected);
  EXPECT_EQ(st.close(), 0);
}

INSTANTIATE_TEST_SUITE_P(CodedBlocks, CodedBlockKinds,
                         ::testing::Values(Kind::Fixed, Kind::Dynamic), kindName);

// Streams whose matches meet the window's end or copy themselves, each read in several
// patterns: `history` random bytes (from `seed`) in a stored block, then one final coded block
// of `kind` with the steps in order.
struct CopyStep {
  std::string text;  // literals, when length is 0
  uint32_t length = 0;
  uint32_t distance = 0;
};
CopyStep literals(std::string text) {
  return {std::move(text)};
}
CopyStep matchOf(uint32_t length, uint32_t distance) {
  return {{}, length, distance};
}

struct CopyCase {
  const char* name;
  size_t history;
  uint32_t seed;
  Kind kind;
  std::vector<CopyStep> steps;

  Crafted make() const {
    Crafted c;
    if (history > 0) c.stored(false, randomBytes(history, seed));
    BlockCodes f = beginBlock(c, kind, true);
    for (const CopyStep& step : steps) {
      if (step.length == 0) {
        c.text(f, step.text);
      } else {
        c.match(f, step.length, step.distance);
      }
    }
    f.endOfBlock(c.w);
    return c;
  }
};

void PrintTo(const CopyCase& c, std::ostream* os) {
  *os << c.name;
}

// Many matches of varied lengths and distances, each followed by a literal, after some text:
// the window wraps many times.
std::vector<CopyStep> wrappingSteps() {
  std::vector<CopyStep> steps{literals("wrap around the window ")};
  for (int k = 0; k < 1200; ++k) {
    steps.push_back(
        matchOf(3 + static_cast<uint32_t>(k * 7) % 256, 1 + static_cast<uint32_t>(k * 97) % 32768));
    steps.push_back(literals(std::string(1, static_cast<char>(static_cast<uint8_t>(k)))));
  }
  return steps;
}

class MatchCopies : public ::testing::TestWithParam<CopyCase> {};

TEST_P(MatchCopies, DeliverTheInputInEveryReadPattern) {
  Crafted c = GetParam().make();
  Bytes file = gzipOfCrafted(c);
  std::mt19937 rng(7);
  const std::pair<const char*, std::function<uint16_t()>> patterns[] = {
      {"1", [] { return uint16_t{1}; }},
      {"7", [] { return uint16_t{7}; }},
      {"100", [] { return uint16_t{100}; }},
      {"65535", [] { return uint16_t{65535}; }},
      {"mixed", [&rng] {
         uint32_t k = rng() % 4;
         return static_cast<uint16_t>(k == 0 ? 0 : k == 1 ? rng() % 300 : rng() % 70000);
       }}};
  for (const auto& [name, next] : patterns) {
    SCOPED_TRACE(name);
    Stream st(file);
    Bytes out;
    EXPECT_TRUE(st.readAll(out, next, 1000000));
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(st.close(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CodedBlocks, MatchCopies,
    ::testing::Values(CopyCase{"Distance1Length258RepeatsOneByte",
                               0,
                               0,
                               Kind::Fixed,
                               {literals("q"), matchOf(258, 1), literals("!"), matchOf(258, 1)}},
                      CopyCase{"Distance32768CopiesOntoItself",
                               32768,
                               3,
                               Kind::Fixed,
                               {matchOf(258, 32768), matchOf(258, 32768), literals("x"),
                                matchOf(3, 32768), matchOf(200, 32768)}},
                      // Window position 100; the source starts 100 bytes before the end.
                      CopyCase{"SourceSplitAtTheWindowEnd",
                               32768 + 100,
                               4,
                               Kind::Dynamic,
                               {matchOf(258, 200), matchOf(150, 32000)}},
                      CopyCase{"DestinationSplitAtTheWindowEnd",
                               32768 - 100,
                               5,
                               Kind::Fixed,
                               {matchOf(258, 1000), matchOf(258, 3)}},
                      CopyCase{"OverlappingCopySplitAtTheWindowEnd",
                               32768 - 5,
                               6,
                               Kind::Fixed,
                               {matchOf(258, 2), matchOf(258, 32768)}},
                      CopyCase{"WindowWrapsManyTimes", 0, 0, Kind::Dynamic, wrappingSteps()}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CodedBlocks, CountEndingAtTheWindowEndMidMatchWrapsAndResumesAtZero) {
  Crafted c;
  c.stored(false, randomBytes(WINDOW_SIZE - 100, 8));
  BlockCodes f = beginBlock(c, Kind::Fixed, true);
  c.match(f, 258, 1000);
  c.text(f, "tail");
  f.endOfBlock(c.w);
  Stream st(gzipOfCrafted(c));
  Bytes out;
  ASSERT_EQ(st.read(out, WINDOW_SIZE - 100), static_cast<int32_t>(WINDOW_SIZE - 100));
  ASSERT_EQ(st.read(out, 100), 100);
  EXPECT_NE(st.s.state & STATE_COPY_PENDING, 0);
  EXPECT_EQ(st.s.windowPos, 0) << "the window wrapped";
  EXPECT_EQ(st.s.copyLength, 158);
  EXPECT_EQ(st.s.copySource, WINDOW_SIZE - 100 - 1000 + 100) << "100 bytes past the match's source";
  EXPECT_TRUE(st.readAll(out, 65535));
  EXPECT_EQ(out, c.expected);
  EXPECT_EQ(st.close(), 0);
}

TEST(CodedBlocks, LiteralFillingTheWindowsLastByteWrapsAtOnce) {
  Crafted c;
  c.stored(false, randomBytes(WINDOW_SIZE - 1, 9));
  BlockCodes f = beginBlock(c, Kind::Fixed, true);
  c.text(f, "LM");
  f.endOfBlock(c.w);
  Stream st(gzipOfCrafted(c));
  Bytes out;
  ASSERT_EQ(st.read(out, WINDOW_SIZE - 1), static_cast<int32_t>(WINDOW_SIZE - 1));
  ASSERT_EQ(st.read(out, 1), 1);
  EXPECT_EQ(st.s.windowPos, 0);
  EXPECT_EQ(out.back(), 'L');
  EXPECT_TRUE(st.readAll(out, 65535));
  EXPECT_EQ(out, c.expected);
  EXPECT_EQ(st.close(), 0);
}

TEST(CodedBlocks, DistanceBeforeTheFirstByteYieldsZeros) {
  // A first stream fills a window with non-zero bytes and closes (the window is freed); the
  // next stream's window must not show them.
  Crafted dirty;
  dirty.stored(true, Bytes(32768, 0xA5));
  Crafted c;
  BlockCodes f = beginBlock(c, Kind::Fixed, true);
  c.text(f, "a");
  c.match(f, 10, 5);
  c.match(f, 258, 32768);
  c.match(f, 100, 20000);
  f.endOfBlock(c.w);
  ASSERT_EQ(c.expected[1], 0);
  Bytes dirtyFile = gzipOfCrafted(dirty);
  Bytes file = gzipOfCrafted(c);
  for (int round = 0; round < 2; ++round) {
    {
      Stream st(dirtyFile);
      Bytes out;
      EXPECT_TRUE(st.readAll(out, 65535));
      EXPECT_EQ(st.close(), 0);
    }
    Stream st(file);
    Bytes out;
    EXPECT_TRUE(st.readAll(out, 65535));
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(st.close(), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Failures of fixed blocks: invalid codes release the tables, and nothing decodes after.

struct FixedFailure {
  const char* name;
  std::function<void(BitWriter&)> invalid;
};

void PrintTo(const FixedFailure& c, std::ostream* os) {
  *os << c.name;
}

class FixedBlockFailures : public ::testing::TestWithParam<FixedFailure> {};

TEST_P(FixedBlockFailures, FailWithBadDataReleaseTheTablesAndStayFailed) {
  Crafted c;
  BlockCodes f = beginBlock(c, Kind::Fixed, true);
  c.text(f, "ok so far");
  GetParam().invalid(c.w);
  for (int k = 0; k < 8; ++k) c.w.byte(0x5A);  // input goes on: the failure is the code's
  Stream st(gzipOfCrafted(c));
  int64_t liveAtOpen = heapStats().liveBlocks;
  Bytes out;
  st.s.lastError = ERR_UNINITIALIZED;
  EXPECT_EQ(st.read(out, 1000), -1);
  EXPECT_EQ(st.s.lastError, ERR_BAD_DATA);
  EXPECT_EQ(st.s.status, StreamStatus::failed) << "an invalid code, not the end of the input";
  EXPECT_TRUE(tablesReleased(st.s, liveAtOpen));
  // The block is still the current one, its tables are gone: no read decodes through them.
  for (uint16_t n : {uint16_t{1}, uint16_t{100}, uint16_t{0}}) {
    st.s.lastError = ERR_UNINITIALIZED;
    EXPECT_EQ(st.read(out, n), -1) << n;
    EXPECT_EQ(st.s.lastError, ERR_BAD_DATA) << n;
  }
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(st.close(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    CodedBlocks, FixedBlockFailures,
    ::testing::Values(FixedFailure{"LiteralLength286", [](BitWriter& w) { w.fixedLiteral(286); }},
                      FixedFailure{"LiteralLength287", [](BitWriter& w) { w.fixedLiteral(287); }},
                      FixedFailure{"Distance30",
                                   [](BitWriter& w) {
                                     w.fixedLiteral(257);
                                     w.fixedDistance(30);
                                   }},
                      FixedFailure{"Distance31",
                                   [](BitWriter& w) {
                                     w.fixedLiteral(265);
                                     w.bits(1, 1);
                                     w.fixedDistance(31);
                                   }}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Dynamic block headers: every bound and failure.

namespace {

// A final dynamic block with this header, followed by the sample data written with the
// codes when they are given, or by filler bytes (so the input does not end in the header).
// A failing header is followed by data that a decoder which let the fault pass would
// decode without complaint.
Crafted dynamicStream(const DynamicHeader& h, const BlockCodes* codes) {
  Crafted c;
  c.w.blockHeader(true, 2);
  writeDynamicHeader(c.w, h);
  if (codes != nullptr && codes->litLengths.size() > 256 && codes->litLengths[256] != 0) {
    writeSample(c, *codes);
    codes->endOfBlock(c.w);
  } else {
    for (int k = 0; k < 40; ++k) c.w.byte(0x00);
  }
  return c;
}

Crafted acceptedStream(const std::vector<int>& lit, const std::vector<int>& dist) {
  BlockCodes codes(lit, dist);
  return dynamicStream(dynamicHeader(lit, dist), &codes);
}

Crafted acceptedStream(const std::vector<int>& lit, const std::vector<int>& dist,
                       const std::vector<CodeLengthToken>& tokens) {
  BlockCodes codes(lit, dist);
  return dynamicStream(dynamicHeader(lit.size(), dist.size(), tokens), &codes);
}

std::vector<int> range(int from, int to) {  // from..to-1
  std::vector<int> v;
  for (int k = from; k < to; ++k) v.push_back(k);
  return v;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<int> slice(const std::vector<int>& v, size_t from) {
  return std::vector<int>(v.begin() + static_cast<std::ptrdiff_t>(from), v.end());
}

std::vector<CodeLengthToken> concatTokens(std::vector<CodeLengthToken> a,
                                          const std::vector<CodeLengthToken>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A 16 right after a run of zeros repeats zero. The first literal/length length is given
// directly, then the run at its shortest (17: 3 zeros, 18: 11) and a 16 of 3: all those
// lengths are zero, the rest are sent as usual.
Crafted sixteenAfterZeroRun(int runSymbol) {
  const size_t firstKept = 1 + (runSymbol == 17 ? 3 : 11) + 3;
  std::vector<int> lit = completeLengths(286, concat({0}, range(static_cast<int>(firstKept), 286)));
  std::vector<CodeLengthToken> tokens =
      concatTokens({{lit[0]}, {runSymbol, 0}, {16, 0}},
                   runLengthTokens(concat(slice(lit, firstKept), standardDist())));
  return acceptedStream(lit, standardDist(), tokens);
}

// Whether some run token covers both the last literal/length length and the first distance
// length (checks that a case crafts what its name says).
bool runCrosses(const std::vector<CodeLengthToken>& tokens, size_t nl) {
  size_t i = 0;
  for (const CodeLengthToken& t : tokens) {
    size_t run = tokenRun(t);
    if (t.symbol >= 16 && i < nl && i + run > nl) return true;
    i += run;
  }
  return false;
}

// The standard header with the last token's run made one longer than the lengths left.
Crafted runPastTheEnd(const std::vector<int>& dist, int symbol) {
  DynamicHeader h = dynamicHeader(standardLit(), dist);
  if (h.tokens.back().symbol != symbol) ADD_FAILURE() << "the last run is not a " << symbol;
  h.tokens.back().extra += 1;
  return dynamicStream(h, nullptr);
}

Crafted runToTheEnd(const std::vector<int>& dist, int symbol) {
  DynamicHeader h = dynamicHeader(standardLit(), dist);
  if (h.tokens.back().symbol != symbol) ADD_FAILURE() << "the last run is not a " << symbol;
  BlockCodes codes(standardLit(), dist);
  return dynamicStream(h, &codes);
}

// The standard codes with a change to the header; the data follows, coded as the changed
// code-length code would read.
Crafted withHeaderChange(const std::function<void(DynamicHeader&)>& change) {
  DynamicHeader h = dynamicHeader(standardLit(), standardDist());
  change(h);
  BlockCodes codes(standardLit(), standardDist());
  return dynamicStream(h, &codes);
}

// The code-length symbol with the longest code in the header, and that code's length.
int longestCodeLengthSymbol(const DynamicHeader& h) {
  int best = 0;
  for (int sym = 0; sym < 19; ++sym)
    if (h.codeLengthLengths[static_cast<size_t>(sym)] >=
        h.codeLengthLengths[static_cast<size_t>(best)])
      best = sym;
  return best;
}

std::vector<int> changed(std::vector<int> v, size_t at, int length) {
  v[at] = length;
  return v;
}

// A header that sends exactly these lengths, followed by data in their codes.
Crafted failingCodes(const std::vector<int>& lit, const std::vector<int>& dist) {
  BlockCodes codes(lit, dist);
  return dynamicStream(dynamicHeader(lit, dist), &codes);
}

}  // namespace

struct HeaderCase {
  const char* name;
  std::function<Crafted()> make;
  int16_t error;  // ERR_UNINITIALIZED: the header is accepted and the block decodes
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.name;
}

class DynamicHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(DynamicHeaders, AreAcceptedOrFailAsTheyShould) {
  const HeaderCase& hc = GetParam();
  Crafted c = hc.make();
  Bytes file = gzipOfCrafted(c);
  int64_t liveBefore = heapStats().liveBlocks;
  if (hc.error == ERR_UNINITIALIZED) {
    for (uint16_t piece : {uint16_t{65535}, uint16_t{1}}) {
      SCOPED_TRACE(piece);
      Stream st(file);
      Bytes out;
      EXPECT_TRUE(st.readAll(out, piece));
      EXPECT_EQ(out, c.expected);
      EXPECT_EQ(st.close(), 0);
    }
  } else {
    Stream st(file);
    Bytes out;
    st.s.lastError = ERR_UNINITIALIZED;
    EXPECT_EQ(st.read(out, 1000), -1);
    EXPECT_EQ(st.s.lastError, hc.error);
    EXPECT_EQ(st.s.status, StreamStatus::failed)
        << "failed on the data, not on the end of the input";
    EXPECT_EQ(st.s.litTables, nullptr);
    EXPECT_EQ(st.s.distTables, nullptr);
  }
  EXPECT_EQ(heapStats().liveBlocks, liveBefore);
}

INSTANTIATE_TEST_SUITE_P(
    CodedBlocks, DynamicHeaders,
    ::testing::Values(
        // Counts.
        HeaderCase{"Hlit29Hdist29Hclen15AreAccepted",
                   [] {
                     DynamicHeader h = dynamicHeader(standardLit(), standardDist());
                     if (h.hlit != 29 || h.hdist != 29) ADD_FAILURE() << "not 286 and 30 codes";
                     h.hclen = 15;
                     BlockCodes codes(standardLit(), standardDist());
                     return dynamicStream(h, &codes);
                   },
                   ERR_UNINITIALIZED},
        HeaderCase{"HclenBelow15LeavesTheUnsentLengthsZero",
                   [] {
                     // Code-length symbols 4, 5, 8, 9, 16 and 18 only: 12 lengths are sent.
                     std::vector<int> lit = completeLengths(286, range(0, 257));
                     std::vector<int> dist = standardDist();
                     DynamicHeader h = dynamicHeader(lit, dist);
                     if (h.hclen >= 15) ADD_FAILURE() << "HCLEN " << h.hclen;
                     BlockCodes codes(lit, dist);
                     return dynamicStream(h, &codes);
                   },
                   ERR_UNINITIALIZED},
        // 287 and 288 literal/length codes, 31 and 32 distance codes: complete codes that a
        // decoder without the bounds would take.
        HeaderCase{"Hlit30Fails", [] { return failingCodes(completeLengths(287), standardDist()); },
                   ERR_BAD_DATA},
        HeaderCase{"Hlit31Fails", [] { return failingCodes(completeLengths(288), standardDist()); },
                   ERR_BAD_DATA},
        HeaderCase{"Hdist30Fails",
                   [] { return failingCodes(completeLengths(257), completeLengths(31)); },
                   ERR_BAD_DATA},
        HeaderCase{"Hdist31Fails",
                   [] { return failingCodes(completeLengths(257), completeLengths(32)); },
                   ERR_BAD_DATA},
        // The code-length code: its longest code one bit shorter (over-subscribed) or longer
        // (incomplete), the tokens coded with the changed code.
        HeaderCase{"CodeLengthCodeOverSubscribedFails",
                   [] {
                     return withHeaderChange([](DynamicHeader& h) {
                       h.codeLengthLengths[static_cast<size_t>(longestCodeLengthSymbol(h))] -= 1;
                     });
                   },
                   ERR_BAD_DATA},
        HeaderCase{"CodeLengthCodeIncompleteFails",
                   [] {
                     return withHeaderChange([](DynamicHeader& h) {
                       h.codeLengthLengths[static_cast<size_t>(longestCodeLengthSymbol(h))] += 1;
                     });
                   },
                   ERR_BAD_DATA},
        HeaderCase{"CodeLengthCodeWithoutCodesFails",
                   [] {
                     return withHeaderChange([](auto& h) {
                       h.codeLengthLengths = std::vector<int>(19, 0);
                       h.hclen = 15;
                     });
                   },
                   ERR_BAD_DATA},
        HeaderCase{"InvalidCodeLengthCodeFails",
                   [] {
                     // Only symbol 8 has a code (0); the bit 1 that follows three of them is
                     // no code at all.
                     DynamicHeader h;
                     h.codeLengthLengths[8] = 1;
                     h.hclen = 1;
                     h.tokens = {{8}, {8}, {8}};
                     Crafted c;
                     c.w.blockHeader(true, 2);
                     writeDynamicHeader(c.w, h);
                     c.w.bits(1, 1);
                     for (int k = 0; k < 40; ++k) c.w.byte(0xFF);
                     return c;
                   },
                   ERR_BAD_DATA},
        // Repeat codes.
        HeaderCase{"SixteenFirstRepeatsZero",
                   [] {
                     std::vector<int> lit = completeLengths(286, range(6, 286));
                     std::vector<CodeLengthToken> tokens = concatTokens(
                         {{16, 3}}, runLengthTokens(concat(slice(lit, 6), standardDist())));
                     return acceptedStream(lit, standardDist(), tokens);
                   },
                   ERR_UNINITIALIZED},
        HeaderCase{"SixteenAfterSeventeenRepeatsZero", [] { return sixteenAfterZeroRun(17); },
                   ERR_UNINITIALIZED},
        HeaderCase{"SixteenAfterEighteenRepeatsZero", [] { return sixteenAfterZeroRun(18); },
                   ERR_UNINITIALIZED},
        HeaderCase{"SixteensInARowRepeatTheLastDirectLength",
                   [] {
                     // 226 lengths of 8: one given directly, then 16s of 6 in a row.
                     std::vector<int> all = concat(standardLit(), standardDist());
                     std::vector<CodeLengthToken> tokens = runLengthTokens(all);
                     if (tokens[1].symbol != 16 || tokens[2].symbol != 16)
                       ADD_FAILURE() << "no 16s in a row";
                     return acceptedStream(standardLit(), standardDist(), tokens);
                   },
                   ERR_UNINITIALIZED},
        HeaderCase{"EighteenRunCrossesIntoTheDistanceLengths",
                   [] {
                     std::vector<int> lit = completeLengths(286, range(0, 280));
                     std::vector<int> dist = completeLengths(30, range(5, 30));
                     if (!runCrosses(runLengthTokens(concat(lit, dist)), 286)) ADD_FAILURE();
                     return acceptedStream(lit, dist);
                   },
                   ERR_UNINITIALIZED},
        HeaderCase{"SeventeenRunCrossesIntoTheDistanceLengths",
                   [] {
                     std::vector<int> lit = completeLengths(286, range(0, 282));
                     std::vector<int> dist = completeLengths(30, range(2, 30));
                     if (!runCrosses(runLengthTokens(concat(lit, dist)), 286)) ADD_FAILURE();
                     return acceptedStream(lit, dist);
                   },
                   ERR_UNINITIALIZED},
        HeaderCase{
            "SixteenRunCrossesIntoTheDistanceLengths",
            [] {
              std::vector<int> lit = completeLengths(286, {'A', 'B', 'C', 'D', 256, 257, 284, 285});
              std::vector<int> dist = completeLengths(30, range(0, 8));
              if (!runCrosses(runLengthTokens(concat(lit, dist)), 286)) ADD_FAILURE();
              return acceptedStream(lit, dist);
            },
            ERR_UNINITIALIZED},
        HeaderCase{"SixteenRunEndingAtTheLastLengthIsAccepted",
                   [] { return runToTheEnd(standardDist(), 16); }, ERR_UNINITIALIZED},
        HeaderCase{"SeventeenRunEndingAtTheLastLengthIsAccepted",
                   [] { return runToTheEnd(completeLengths(30, range(0, 26)), 17); },
                   ERR_UNINITIALIZED},
        HeaderCase{"EighteenRunEndingAtTheLastLengthIsAccepted",
                   [] { return runToTheEnd(completeLengths(30, range(0, 19)), 18); },
                   ERR_UNINITIALIZED},
        HeaderCase{"SixteenRunOnePastTheEndFails", [] { return runPastTheEnd(standardDist(), 16); },
                   ERR_BAD_DATA},
        HeaderCase{"SeventeenRunOnePastTheEndFails",
                   [] { return runPastTheEnd(completeLengths(30, range(0, 26)), 17); },
                   ERR_BAD_DATA},
        HeaderCase{"EighteenRunOnePastTheEndFails",
                   [] { return runPastTheEnd(completeLengths(30, range(0, 19)), 18); },
                   ERR_BAD_DATA},
        // The literal/length code.
        HeaderCase{"LiteralCodeOverSubscribedFails",
                   [] { return failingCodes(changed(standardLit(), 285, 8), standardDist()); },
                   ERR_BAD_DATA},
        HeaderCase{"LiteralCodeIncompleteFails",
                   [] { return failingCodes(changed(standardLit(), 285, 10), standardDist()); },
                   ERR_BAD_DATA},
        HeaderCase{"LiteralCodeWithoutCodesFails",
                   [] { return failingCodes(std::vector<int>(286, 0), standardDist()); },
                   ERR_BAD_DATA},
        // A complete code of the 256 literals alone: the block could never end, so it fails
        // at its header instead of handing out literals first (found by differential_fuzz:
        // fuzz/corpus/differential/regression_literal_code_without_end_of_block).
        HeaderCase{
            "LiteralCodeWithoutEndOfBlockCodeFails",
            [] { return failingCodes(changed(std::vector<int>(257, 8), 256, 0), standardDist()); },
            ERR_BAD_DATA},
        HeaderCase{"OnlyTheEndOfBlockCodeAsOneBitCodeIsAccepted",
                   [] { return acceptedStream(changed(std::vector<int>(257, 0), 256, 1), {1}); },
                   ERR_UNINITIALIZED},
        // The distance code.
        HeaderCase{"DistanceCodeOverSubscribedFails",
                   [] { return failingCodes(standardLit(), changed(standardDist(), 29, 4)); },
                   ERR_BAD_DATA},
        HeaderCase{"DistanceCodeIncompleteFails",
                   [] { return failingCodes(standardLit(), changed(standardDist(), 29, 6)); },
                   ERR_BAD_DATA},
        HeaderCase{"SingleOneBitDistanceCodeIsAccepted",
                   [] { return acceptedStream(standardLit(), {1}); }, ERR_UNINITIALIZED},
        HeaderCase{
            "SingleOneBitDistanceCodeAmong30IsAccepted",
            [] { return acceptedStream(standardLit(), changed(std::vector<int>(30, 0), 3, 1)); },
            ERR_UNINITIALIZED},
        HeaderCase{"NoDistanceCodesWithLiteralsOnlyIsAccepted",
                   [] { return acceptedStream(standardLit(), std::vector<int>(30, 0)); },
                   ERR_UNINITIALIZED}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CodedBlocks, LengthSymbolWithoutDistanceCodesFailsAndStaysFailed) {
  std::vector<int> dist(30, 0);
  BlockCodes codes(standardLit(), dist);
  Crafted c;
  c.w.blockHeader(true, 2);
  writeDynamicHeader(c.w, dynamicHeader(standardLit(), dist));
  c.text(codes, "abc");
  codes.symbol(c.w, 257);
  for (int k = 0; k < 8; ++k) c.w.byte(0x00);
  Stream st(gzipOfCrafted(c));
  int64_t liveAtOpen = heapStats().liveBlocks;
  Bytes out;
  EXPECT_EQ(st.read(out, 1000), -1);
  EXPECT_EQ(st.s.lastError, ERR_BAD_DATA);
  EXPECT_EQ(st.s.status, StreamStatus::failed);
  EXPECT_TRUE(tablesReleased(st.s, liveAtOpen));
  for (uint16_t n : {uint16_t{1}, uint16_t{0}, uint16_t{500}}) {
    st.s.lastError = ERR_UNINITIALIZED;
    EXPECT_EQ(st.read(out, n), -1) << n;
    EXPECT_EQ(st.s.lastError, ERR_BAD_DATA) << n;
  }
  EXPECT_EQ(st.close(), -1);
}

// A code shaped like text's (27 byte values, literals about 40% of the code space) makes the
// fast loop take its flat form. A distance pattern that no code takes (a one-symbol distance
// code leaves "1" unused) fails there as it does on the exact path, which delivers every byte
// before it. What follows would decode cleanly from that "1" on (it is the first bit of the
// space's code, and valid text follows), so a decoder that took the pattern as a distance
// without consuming it would go on to deliver a whole stream.
TEST(CodedBlocks, InvalidDistanceInTextFailsAlikeInTheFlatLoopAndTheExactPath) {
  std::vector<int> symbols = range(257, 273);  // the 5-bit codes 00000..01111
  symbols.push_back(' ');                      // the first 6-bit code, 100000
  for (int ch = 'a'; ch <= 'z'; ++ch) symbols.push_back(ch);
  symbols.push_back(256);
  for (int sym = 273; sym < 277; ++sym) symbols.push_back(sym);
  const std::vector<int> lit = completeLengths(286, symbols);
  const std::vector<int> dist = completeLengths(30, {0});
  BlockCodes codes(lit, dist);
  Crafted c;
  c.w.blockHeader(true, 2);
  writeDynamicHeader(c.w, dynamicHeader(lit, dist));
  for (int k = 0; k < 20; ++k) {
    c.text(codes, "a quick brown fox jumps over the lazy dog ");
    c.match(codes, 3 + static_cast<uint32_t>(k), 1);
  }
  const Bytes before = c.expected;
  codes.symbol(c.w, 260);
  c.w.bits(1, 1);
  c.w.bits(0, 5);
  for (int k = 0; k < 100; ++k) c.text(codes, "after the fault ");
  codes.endOfBlock(c.w);
  // One large read, which the flat loop decodes, and reads of 1 byte, which the exact path
  // decodes.
  for (uint16_t piece : {uint16_t{65535}, uint16_t{1}}) {
    SCOPED_TRACE(piece);
    Stream st(gzipOfCrafted(c));
    Bytes out;
    int32_t r = 0;
    while ((r = st.read(out, piece)) == piece) {
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(st.s.lastError, ERR_BAD_DATA);
    EXPECT_EQ(st.s.flatLoop, 1) << "the code should have chosen the flat form";
    EXPECT_EQ(out, piece == 1 ? before : Bytes{});
    EXPECT_EQ(st.close(), -1);
  }
}

// ---------------------------------------------------------------------------------------------
// A block's tables live in the stream's own block: with every allocation failing once the
// stream is open, each kind of block still decodes in full.

TEST_P(CodedBlockKinds, NoAllocationAfterTheOpenIsNeededToDecode) {
  // The block first in the stream, and after a stored block that puts its header across
  // the end of the first 64 KiB of the file (the input's buffer is refilled inside it).
  for (size_t prefix : {size_t{0}, size_t{65515}}) {
    SCOPED_TRACE("after " + std::to_string(prefix) + " stored bytes");
    Crafted c;
    if (prefix != 0) c.stored(false, randomBytes(prefix, 10));
    BlockCodes codes = beginBlock(c, GetParam(), true);
    writeSample(c, codes);
    codes.endOfBlock(c.w);
    Bytes file = gzipOfCrafted(c);
    int64_t liveBefore = heapStats().liveBlocks;
    Stream st(file);
    Bytes out;
    uint64_t before = heapStats().allocations;
    heapFailAt(1);
    EXPECT_TRUE(st.readAll(out, 65535));
    heapFailAt(0);
    EXPECT_EQ(heapStats().allocations, before);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(st.close(), 0);
    EXPECT_EQ(heapStats().liveBlocks, liveBefore);
  }
}

// ---------------------------------------------------------------------------------------------
// End of input.

namespace {

// A fixed block and a dynamic block, with matches whose length and distance take extra bits.
Crafted twoBlockStream() {
  Crafted c;
  BlockCodes f = beginBlock(c, Kind::Fixed, false);
  c.text(f, "fixed: abcabc");
  c.match(f, 100, 3);
  c.match(f, 13, 300);
  c.match(f, 258, 5000);
  f.endOfBlock(c.w);
  BlockCodes d = beginBlock(c, Kind::Dynamic, true);
  writeSample(c, d);
  c.match(d, 200, 5500);
  d.endOfBlock(c.w);
  return c;
}

Bytes containerHeaderOnly(bool zip) {
  Bytes empty;
  if (zip) {
    ZipOptions o;
    o.trailer = {};
    return zipWrap(empty, empty, o);
  }
  Bytes g = gzipWrap(empty, empty);
  g.resize(g.size() - 8);
  return g;
}

}  // namespace

TEST(CodedBlocks, InputEndingAnywhereInCodedDataFailsWithoutInventingBytes) {
  Crafted c = twoBlockStream();
  const Bytes& deflated = c.w.bytes;
  for (bool zip : {false, true}) {
    Bytes header = containerHeaderOnly(zip);
    for (size_t cut = 0; cut < deflated.size(); ++cut) {
      Bytes file = header;
      file.insert(file.end(), deflated.begin(),
                  deflated.begin() + static_cast<std::ptrdiff_t>(cut));
      for (uint16_t piece : {uint16_t{65535}, uint16_t{3}}) {
        SCOPED_TRACE((zip ? "PKZIP cut " : "gzip cut ") + std::to_string(cut) + " piece " +
                     std::to_string(piece));
        Stream st(file);
        Bytes out;
        int32_t r = 0;
        size_t reads = 0;
        while (reads < c.expected.size() + 10) {
          ++reads;
          r = st.read(out, piece);
          if (r != piece) break;
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(st.s.lastError, ERR_BAD_DATA);
        ASSERT_LE(out.size(), c.expected.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), c.expected.begin()))
            << "bytes delivered as success are the stream's own";
        // The stream stays failed, and the close fails too, wherever the input ended.
        EXPECT_EQ(st.read(out, piece), -1);
        EXPECT_EQ(st.close(), -1);
      }
    }
  }
}

TEST(CodedBlocks, DeflateDataEndingAtTheEndOfTheFileDecodesInFull) {
  std::vector<std::pair<std::string, Crafted>> streams;
  streams.emplace_back("fixed", sampleBlock(Kind::Fixed));
  streams.emplace_back("dynamic", sampleBlock(Kind::Dynamic));
  streams.emplace_back("two blocks", twoBlockStream());
  for (int strategy : {0, 1, 2, 3, 4}) {
    for (auto [name, input] : {std::pair<const char*, Bytes>{"text", textSample(3000, 9)},
                               {"one byte", Bytes{'x'}},
                               {"random", randomSample(700, 2)},
                               {"runs", runSample(5000, 3)}}) {
      Crafted c;
      c.w.bytes = deflateRaw(input, 6, strategy);
      c.expected = input;
      streams.emplace_back(std::string(name) + " strategy " + std::to_string(strategy), c);
    }
  }
  for (const auto& [name, c] : streams) {
    for (uint16_t piece : {uint16_t{65535}, uint16_t{1}}) {
      SCOPED_TRACE(name + " piece " + std::to_string(piece));
      {
        // A PKZIP entry with nothing after it: all bytes, then the missing record (5).
        ZipOptions o;
        o.trailer = {};
        Stream st(zipWrap(c.w.bytes, c.expected, o));
        Bytes out;
        EXPECT_TRUE(st.readAll(out, piece));
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(st.close(), 5);
      }
      {
        // A gzip file cut right after the deflate data: all bytes, then no trailer (-1).
        Bytes g = gzipWrap(c.w.bytes, c.expected);
        g.resize(g.size() - 8);
        Stream st(g);
        Bytes out;
        EXPECT_TRUE(st.readAll(out, piece));
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(st.close(), -1);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The fast path: long blocks whose matches meet the window's end in every way (distance 32768
// onto itself, a source just ahead across position 0, short and long distances) while the
// output crosses the window's end twice and the input crosses a refill of its buffer. Read in
// large pieces (the fast path runs up to the window's end and past it) and in odd ones (the
// exact path takes over near each count), the output is what the stream stands for.

namespace {

// Reads the crafted stream whole, once for each piece size, in reads of that size: every byte
// as the stream stands for it, and a clean close.
void expectReadInPieces(const Crafted& c, std::initializer_list<uint16_t> pieces) {
  const Bytes file = gzipOfCrafted(c);
  for (uint16_t piece : pieces) {
    SCOPED_TRACE(piece);
    Stream st(file);
    ASSERT_EQ(st.opened, 0);
    Bytes out;
    ASSERT_TRUE(st.readAll(out, piece));
    ASSERT_EQ(out.size(), c.expected.size());
    EXPECT_TRUE(out == c.expected) << "the bytes differ from what the stream stands for";
    EXPECT_EQ(st.close(), 0);
  }
}

struct FastCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> matches;  // length, distance
};

void PrintTo(const FastCase& f, std::ostream* os) {
  *os << f.name;
}

class FastPathAcrossTheWindowEnd : public ::testing::TestWithParam<std::tuple<Kind, FastCase>> {};

}  // namespace

TEST_P(FastPathAcrossTheWindowEnd, DeliversWhatTheStreamStandsFor) {
  const auto& [kind, fast] = GetParam();
  Crafted c;
  BlockCodes codes = beginBlock(c, kind, true);
  const Bytes prefix = randomBytes(2 * 32768 - 700, 77);
  for (uint8_t b : prefix) c.literal(codes, b);
  // The matches repeat until the output has passed the second window end by some way.
  while (c.expected.size() < 2 * 32768 + 2000) {
    for (auto [length, distance] : fast.matches) {
      c.match(codes, length, distance);
      c.literal(codes, static_cast<uint8_t>(c.expected.size()));
    }
  }
  for (uint8_t b : randomBytes(500, 78)) c.literal(codes, b);
  codes.endOfBlock(c.w);
  expectReadInPieces(c, {65534, 32768, 4093, 263});
}

INSTANTIATE_TEST_SUITE_P(
    CodedBlocks, FastPathAcrossTheWindowEnd,
    ::testing::Combine(
        ::testing::Values(Kind::Fixed, Kind::Dynamic),
        ::testing::Values(
            FastCase{"DistanceOfTheWholeWindow", {{258, 32768}, {3, 32768}, {40, 32768}}},
            FastCase{"SourceJustAheadAcrossPositionZero",
                     {{258, 32760}, {17, 32767}, {100, 32700}, {33, 32752}}},
            FastCase{"ShortDistances", {{258, 1}, {258, 2}, {100, 3}, {77, 7}, {31, 8}}},
            FastCase{"WordDistances", {{258, 8}, {258, 15}, {200, 16}, {258, 17}, {64, 31}}},
            FastCase{"LongAndMixed",
                     {{258, 20000}, {3, 4}, {258, 9}, {12, 32768}, {258, 1}, {5, 30000}}})),
    [](const ::testing::TestParamInfo<std::tuple<Kind, FastCase>>& info) {
      return std::string(std::get<0>(info.param) == Kind::Fixed ? "Fixed" : "Dynamic") + "_" +
             std::get<1>(info.param).name;
    });

// ---------------------------------------------------------------------------------------------
// History past a match's end. The fast path's word copies of a short-period match, and of a
// source that runs ahead across position 0, write up to a word past the match's end, over the
// window's oldest bytes; those are saved first and put back. The match that follows at once,
// reaching back 32761..32768 bytes, reads exactly the bytes that were put back, in the order
// they were written (a restore that swapped them, as a load that follows the machine's byte
// order would, shows here on big-endian machines).

namespace {

struct FirstMatch {
  const char* name;
  uint32_t length;
  uint32_t distance;
};

void PrintTo(const FirstMatch& f, std::ostream* os) {
  *os << f.name;
}

class HistoryPastAMatch : public ::testing::TestWithParam<std::tuple<FirstMatch, uint32_t>> {};

}  // namespace

TEST_P(HistoryPastAMatch, IsReadBackAsItWasByTheNextMatch) {
  const auto& [first, far] = GetParam();
  Crafted c;
  BlockCodes codes = beginBlock(c, Kind::Fixed, true);
  // A whole window of random bytes first, so that every byte past a match's end is history
  // that differs from its neighbours.
  for (uint8_t b : randomBytes(32768 + 1000, 91)) c.literal(codes, b);
  const Bytes fill = randomBytes(3, 92);
  for (uint32_t k = 0; c.expected.size() < 3 * 32768; ++k) {
    c.match(codes, first.length, first.distance);
    c.match(codes, 8 + k % 5, far);
    for (uint32_t j = 0; j < k % 3; ++j) c.literal(codes, fill[j]);
  }
  for (uint8_t b : randomBytes(500, 93)) c.literal(codes, b);
  codes.endOfBlock(c.w);
  expectReadInPieces(c, {65534, 4093});
}

INSTANTIATE_TEST_SUITE_P(
    CodedBlocks, HistoryPastAMatch,
    ::testing::Combine(::testing::Values(FirstMatch{"RunOfOneByte", 21, 1},
                                         FirstMatch{"PeriodOfThree", 22, 3},
                                         FirstMatch{"PeriodOfSeven", 13, 7},
                                         FirstMatch{"SourceAheadAcrossPositionZero", 19, 32760}),
                       ::testing::Range(uint32_t{32761}, uint32_t{32769})),
    [](const ::testing::TestParamInfo<std::tuple<FirstMatch, uint32_t>>& info) {
      return std::string(std::get<0>(info.param).name) + "_ThenDistance" +
             std::to_string(std::get<1>(info.param));
    });
