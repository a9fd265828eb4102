// StoredBlocks: the block loop with stored blocks (RFC 1951, 3.2.4) and delivery through the
// window: streams crafted with the bit writer, and zlib's level 0 where a real encoder's
// stored blocks are wanted. Expected output is always the input that was stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/stream.h"
#include "container/container.h"
#include "crc/crc32.h"
#include "inflate/window.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "support/deflate_writer.h"
#include "support/fixtures.h"
#include "support/open_stream.h"

namespace {

// A fresh record over a file of its own, gzip unless said otherwise.
struct Stream : OpenStream {
  explicit Stream(const Bytes& content, int16_t format = FORMAT_GZIP)
      : OpenStream(content, format) {}
};

struct Outcome {
  Bytes out;
  bool failed = false;
  int16_t lastError = 0;
  int16_t close = -100;
  uint32_t outTotal = 0;
};

// Reads in pieces of `chunk` until a short read (or a failure), then closes.
Outcome readThrough(const Bytes& file, uint16_t chunk) {
  Outcome o;
  Stream st(file);
  EXPECT_EQ(st.opened, 0);
  Bytes buffer(chunk);
  for (int guard = 0; guard < 1000000; ++guard) {
    int32_t r = readInflated(st.s, buffer.data(), chunk);
    if (r < 0) {
      o.failed = true;
      o.lastError = st.s.lastError;
      break;
    }
    o.out.insert(o.out.end(), buffer.begin(), buffer.begin() + r);
    if (r < chunk) break;
  }
  o.close = closeStream(st.s);
  o.outTotal = st.s.outTotal;
  return o;
}

Bytes gzipAround(const BitWriter& w, const Bytes& original) {
  return gzipWrap(w.bytes, original);
}

struct StreamCase {
  std::string name;
  Bytes file;
  Bytes original;
};
void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<StreamCase> storedStreams() {
  std::vector<StreamCase> cases;
  auto add = [&](std::string name, const std::vector<Bytes>& blocks) {
    BitWriter w;
    Bytes original;
    for (size_t i = 0; i < blocks.size(); ++i) {
      w.storedBlock(i + 1 == blocks.size(), blocks[i]);
      original.insert(original.end(), blocks[i].begin(), blocks[i].end());
    }
    cases.push_back({std::move(name), gzipAround(w, original), original});
  };
  add("EmptyNonLastBlockThenData", {{}, {'a', 'b', 'c'}});
  add("OnlyEmptyBlocks", {{}, {}, {}});
  add("MaximalBlock", {randomSample(65535, 1)});
  add("MaximalBlockThenMore", {randomSample(65535, 2), textSample(1000, 3)});
  add("CrossesTheWindowEnd", {randomSample(30000, 4), randomSample(10000, 5)});
  add("EndsExactlyAtTheWindowEnd", {randomSample(32768, 6)});
  {
    std::vector<Bytes> small;
    for (uint32_t i = 0; i < 60; ++i) small.push_back(randomSample((i * 37) % 301, i + 10));
    add("ManySmallBlocks", small);
  }
  // A fixed-code block before the stored block: k literals of nine bits each leave the
  // stored block's header at every bit position, so the length fields start in every way
  // relative to what the bit reader holds.
  for (uint32_t k = 0; k < 8; ++k) {
    BitWriter w;
    Bytes original;
    w.blockHeader(false, 1);
    for (uint32_t i = 0; i < k; ++i) {
      w.fixedLiteral(0x90 + i);
      original.push_back(static_cast<uint8_t>(0x90 + i));
    }
    w.fixedLiteral(256);
    Bytes data = textSample(700, k + 1);
    w.storedBlock(true, data);
    original.insert(original.end(), data.begin(), data.end());
    cases.push_back({"FixedBlockWith" + std::to_string(k) + "LiteralsThenStored",
                     gzipAround(w, original), original});
  }
  {
    Bytes input = randomSample(200000, 9);
    cases.push_back({"ZlibLevelZero", gzipWrap(deflateRaw(input, 0), input), input});
    Bytes text = textSample(70000, 9);
    cases.push_back({"ZlibLevelZeroText", gzipWrap(deflateRaw(text, 0), text), text});
  }
  return cases;
}

class StoredStream : public ::testing::TestWithParam<std::tuple<StreamCase, uint16_t>> {};

// The same stream read in pieces of any size gives the same bytes, CRC and close result.
TEST_P(StoredStream, DecodesWholeInPiecesOfAnySize) {
  const StreamCase& c = std::get<0>(GetParam());
  uint16_t chunk = std::get<1>(GetParam());
  HeapStats before = heapStats();
  Outcome o = readThrough(c.file, chunk);
  EXPECT_FALSE(o.failed) << "lastError " << o.lastError;
  EXPECT_TRUE(o.out == c.original) << "got " << o.out.size() << " of " << c.original.size();
  EXPECT_EQ(o.outTotal, c.original.size());
  EXPECT_EQ(o.close, 0);
  EXPECT_EQ(heapStats().liveBlocks, before.liveBlocks);
}

INSTANTIATE_TEST_SUITE_P(StoredBlocks, StoredStream,
                         ::testing::Combine(::testing::ValuesIn(storedStreams()),
                                            ::testing::Values<uint16_t>(1, 7, 65534, 65535)),
                         [](const auto& p) {
                           return std::get<0>(p.param).name + "_ReadBy" +
                                  std::to_string(std::get<1>(p.param));
                         });

TEST(StoredBlocks, ReadOf65535ReturnsFFFFAndTheStreamGoesOn) {
  Bytes first = randomSample(65535, 21);
  Bytes second = randomSample(65535, 22);
  Bytes third = textSample(5000, 23);
  BitWriter w;
  w.storedBlock(false, first);
  w.storedBlock(false, second);
  w.storedBlock(true, third);
  Bytes original = first;
  original.insert(original.end(), second.begin(), second.end());
  original.insert(original.end(), third.begin(), third.end());
  Stream st(gzipAround(w, original));
  Bytes buffer(65535);
  // The wide internal result keeps 65535 apart from -1 ...
  EXPECT_EQ(readInflated(st.s, buffer.data(), 65535), 65535);
  EXPECT_EQ(buffer, first);
  // ... and the exported form gives the 16-bit word 0xFFFF for a full read.
  st.s.lastError = 0;
  EXPECT_EQ(static_cast<uint16_t>(readStream(st.s, buffer.data(), 65535)), 0xFFFF);
  EXPECT_EQ(buffer, second);
  EXPECT_EQ(st.s.lastError, 0);
  EXPECT_EQ(readStream(st.s, buffer.data(), 65535), 5000);
  EXPECT_TRUE(std::equal(third.begin(), third.end(), buffer.begin()));
  EXPECT_EQ(readStream(st.s, buffer.data(), 65535), 0);
  EXPECT_EQ(st.s.outTotal, original.size());
  EXPECT_EQ(crcFinal(st.s.crc), crc32Of(original));
  EXPECT_EQ(closeStream(st.s), 0);
}

TEST(StoredBlocks, ReadOfZeroBytesSetsTheNextBlockUp) {
  Bytes data = textSample(1234, 30);
  BitWriter w;
  w.storedBlock(true, data);
  Stream st(gzipAround(w, data));
  uint8_t none[1];
  EXPECT_EQ(readInflated(st.s, none, 0), 0);
  EXPECT_EQ(st.s.state & STATE_BLOCK_KIND, BLOCK_STORED);
  EXPECT_NE(st.s.state & STATE_BLOCK_READY, 0);
  EXPECT_NE(st.s.state & STATE_LAST_BLOCK, 0);
  EXPECT_EQ(st.s.storedLeft, data.size());
  EXPECT_EQ(st.s.outTotal, 0u);
  Bytes out(2000);
  EXPECT_EQ(readInflated(st.s, out.data(), 2000), static_cast<int32_t>(data.size()));
  out.resize(data.size());
  EXPECT_EQ(out, data);
  EXPECT_EQ(closeStream(st.s), 0);
}

TEST(StoredBlocks, ReadOfZeroBytesVerifiesTheLengths) {
  BitWriter w;
  w.blockHeader(true, 0);
  w.align();
  for (int b : {0x05, 0x00, 0xFA, 0xFE}) w.byte(static_cast<uint8_t>(b));  // NLEN off by 0x0100
  for (int i = 0; i < 5; ++i) w.byte('x');
  Stream st(gzipAround(w, Bytes(5, 'x')));
  uint8_t none[1];
  EXPECT_EQ(readInflated(st.s, none, 0), -1);
  EXPECT_EQ(st.s.lastError, ERR_BAD_DATA);
}

TEST(StoredBlocks, CountEndingWithTheLastByteThenZeroForever) {
  Bytes data = textSample(100, 31);
  BitWriter w;
  w.storedBlock(false, Bytes(data.begin(), data.begin() + 60));
  w.storedBlock(true, Bytes(data.begin() + 60, data.end()));
  Stream st(gzipAround(w, data));
  Bytes out(100);
  EXPECT_EQ(readInflated(st.s, out.data(), 100), 100);
  EXPECT_EQ(out, data);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readInflated(st.s, out.data(), 100), 0);
  EXPECT_EQ(st.s.outTotal, 100u);
  EXPECT_EQ(closeStream(st.s), 0);
}

// The failures of the block loop and of a stored block's set-up.
TEST(StoredBlocks, BadBlocksFailWithBadData) {
  struct Case {
    const char* name;
    BitWriter stream;
    Bytes before;       // bytes delivered by earlier blocks of the same read
    int32_t laterRead;  // what a following read returns (-2: not checked)
  };
  auto mismatch = [] {
    BitWriter w;
    w.blockHeader(true, 0);
    w.align();
    for (int b : {0x03, 0x00, 0xFC, 0xFF})
      w.byte(static_cast<uint8_t>(b));  // LEN 3, NLEN 0xFFFC: correct
    for (uint8_t b : Bytes{'a', 'b', 'c'}) w.byte(b);
    w.bytes[3] = 0xFD;  // NLEN now 0xFFFD
    return w;
  };
  auto reserved = [](bool final) {
    BitWriter w;
    w.blockHeader(final, 3);
    w.bits(0, 13);
    return w;
  };
  auto afterData = [] {
    BitWriter w;
    w.storedBlock(false, {'h', 'e', 'l', 'l', 'o'});
    w.blockHeader(false, 3);
    w.bits(0, 5);
    return w;
  };
  const Case cases[] = {
      {"LEN and NLEN do not match", mismatch(), {}, -2},
      {"BTYPE 3 not last", reserved(false), {}, -2},
      // BFINAL was read before the failing type: the stream is failed all the same.
      {"BTYPE 3 last", reserved(true), {}, -1},
      {"BTYPE 3 after a stored block in the same read", afterData(), {'h', 'e', 'l', 'l', 'o'}, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream st(gzipWrap(c.stream.bytes, {}));
    Bytes out(100, 0);
    EXPECT_EQ(readInflated(st.s, out.data(), 100), -1);
    EXPECT_EQ(st.s.lastError, ERR_BAD_DATA);
    EXPECT_TRUE(std::equal(c.before.begin(), c.before.end(), out.begin()));
    EXPECT_EQ(st.s.outTotal, c.before.size());
    if (c.laterRead != -2) {
      EXPECT_EQ(readInflated(st.s, out.data(), 100), c.laterRead);
    }
  }
}

// A stream that failed on its data stays failed, even where what follows the failure could be
// read as a valid end with a matching trailer (here: an empty final stored block, and the
// trailer of no output). Found by the differential fuzz target (fuzz/corpus/differential/
// regression_reserved_type_last_closes_clean): the close returned 0.
TEST(StoredBlocks, FailedStreamStaysFailedThoughAValidEndFollows) {
  auto emptyEnd = [](BitWriter& w) {
    w.align();
    for (int b : {0x00, 0x00, 0xFF, 0xFF}) w.byte(static_cast<uint8_t>(b));  // LEN 0, NLEN
  };
  struct Case {
    const char* name;
    BitWriter stream;
  };
  auto reservedLast = [] {
    BitWriter w;
    w.blockHeader(true, 3);
    w.align();
    return w;
  };
  auto reservedThenEnd = [&] {
    BitWriter w;
    w.blockHeader(false, 3);
    w.blockHeader(true, 0);
    emptyEnd(w);
    return w;
  };
  auto mismatchThenLength = [&] {
    BitWriter w;
    w.blockHeader(true, 0);
    w.align();
    for (int b : {0x03, 0x00, 0xFD, 0xFF}) w.byte(static_cast<uint8_t>(b));  // NLEN off by one
    emptyEnd(w);
    return w;
  };
  const Case cases[] = {
      {"BTYPE 3 last", reservedLast()},
      {"BTYPE 3, then a final empty stored block", reservedThenEnd()},
      {"LEN and NLEN mismatch, then a valid empty length", mismatchThenLength()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream st(gzipWrap(c.stream.bytes, {}));
    uint8_t out[100];
    EXPECT_EQ(readInflated(st.s, out, 100), -1);
    for (uint16_t n : {uint16_t{0}, uint16_t{1}, uint16_t{100}}) {
      st.s.lastError = ERR_UNINITIALIZED;
      EXPECT_EQ(readInflated(st.s, out, n), -1) << n;
      EXPECT_EQ(st.s.lastError, ERR_BAD_DATA) << n;
    }
    EXPECT_EQ(closeStream(st.s), -1);
    EXPECT_EQ(st.s.lastError, ERR_BAD_DATA);
  }
}

TEST(StoredBlocks, LengthMismatchLeavesTheBlockNotSetUp) {
  BitWriter w;
  w.blockHeader(true, 0);
  w.align();
  for (int b : {0x03, 0x00, 0xFD, 0xFF}) w.byte(static_cast<uint8_t>(b));
  Stream st(gzipWrap(w.bytes, {}));
  uint8_t out[10];
  EXPECT_EQ(readInflated(st.s, out, 10), -1);
  EXPECT_EQ(st.s.state & STATE_BLOCK_KIND, BLOCK_STORED);
  EXPECT_EQ(st.s.state & STATE_BLOCK_READY, 0);
}

// When the bit reader holds a whole byte after a stored block's header bits, that byte is
// the low byte of LEN.
TEST(StoredBlocks, LengthStartsWithAByteHeldByTheBitReader) {
  Bytes data = textSample(300, 40);
  auto len = static_cast<uint16_t>(data.size());
  Bytes raw = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(~len & 0xFF),
               static_cast<uint8_t>((~len >> 8) & 0xFF)};
  raw.insert(raw.end(), data.begin(), data.end());
  Stream st(gzipWrap(raw, data));
  ASSERT_EQ(readContainerHeader(st.s), 0);
  // Held: BFINAL 1 and BTYPE 0, five bits of the partly used byte, then LEN's low byte.
  st.s.bitBuffer = 0x1u | 0x18u | static_cast<uint32_t>(len & 0xFF) << 8;
  st.s.bitCount = 16;
  Bytes out(1000);
  EXPECT_EQ(readInflated(st.s, out.data(), 1000), static_cast<int32_t>(data.size()));
  out.resize(data.size());
  EXPECT_EQ(out, data);
  EXPECT_EQ(closeStream(st.s), 0);
}

// Stored data that crosses the window's end arrives in order, and a later match copies
// from it across the end.
TEST(StoredBlocks, MatchCopiesFromStoredDataAcrossTheWindowEnd) {
  Bytes stored = randomSample(32868, 50);
  BitWriter w;
  w.storedBlock(false, stored);
  w.blockHeader(true, 1);
  w.fixedMatch(258, 200);  // from 32668: 100 bytes before the window's end, then past it
  w.fixedLiteral(256);
  Bytes original = stored;
  for (size_t i = 0; i < 258; ++i) original.push_back(original[original.size() - 200]);
  for (uint16_t chunk : std::vector<uint16_t>{1000, 32768, 65535}) {
    SCOPED_TRACE("read by " + std::to_string(chunk));
    Outcome o = readThrough(gzipAround(w, original), chunk);
    EXPECT_FALSE(o.failed);
    EXPECT_TRUE(o.out == original);
    EXPECT_EQ(o.close, 0);
  }
}

// Stored data that no later match can reach goes to the caller without passing through the
// window, judged by the stored bytes still to come in this block and in the following stored
// blocks whose headers are already buffered. A coded block after stored blocks of every
// shape must still find each of the last 32768 bytes where a distance says.
TEST(StoredBlocks, MatchesReachBackIntoStoredDataOfAnyShape) {
  struct Shape {
    const char* name;
    std::vector<uint32_t> blocks;
  };
  const Shape shapes[] = {
      {"OneLongBlock", {65535}},
      {"LongBlockThenShortOne", {65535, 100}},
      {"LongBlockThenEmptyOne", {65535, 0}},
      {"ShortBlocksAddingUpToTheReach", {20000, 12768}},
      {"ManySizes", {40000, 20000, 5000, 65535, 30000, 33000}},
      {"ShortBlocksPastTheReach", {9000, 9000, 9000, 9000, 200, 9000, 9000, 6000}},
  };
  const uint32_t distances[] = {32768, 32767, 32000, 20000, 4097, 300, 1};
  for (const Shape& shape : shapes) {
    BitWriter w;
    Bytes original;
    uint32_t seed = 70;
    for (uint32_t size : shape.blocks) {
      Bytes data = randomSample(size, seed++);
      w.storedBlock(false, data);
      original.insert(original.end(), data.begin(), data.end());
    }
    w.blockHeader(true, 1);
    for (uint32_t distance : distances) {
      w.fixedMatch(258, distance);
      for (size_t i = 0; i < 258; ++i) original.push_back(original[original.size() - distance]);
    }
    w.fixedLiteral(256);
    for (uint16_t chunk : std::vector<uint16_t>{1, 4096, 40000, 65534, 65535}) {
      SCOPED_TRACE(std::string(shape.name) + ", read by " + std::to_string(chunk));
      Outcome o = readThrough(gzipAround(w, original), chunk);
      EXPECT_FALSE(o.failed);
      EXPECT_TRUE(o.out == original);
      EXPECT_EQ(o.close, 0);
    }
  }
}

// End of input inside a block header, a stored block's length fields or its data fails the
// read with ERR_BAD_DATA; later reads fail too, the close does not succeed, nothing hangs. Whatever
// was delivered before is a prefix of the stored data.
TEST(StoredBlocks, StreamCutAtEveryOffsetFails) {
  Bytes a = randomSample(300, 60);
  Bytes b = randomSample(200, 61);
  BitWriter w;
  w.storedBlock(false, a);
  w.storedBlock(true, b);
  Bytes original = a;
  original.insert(original.end(), b.begin(), b.end());
  const Bytes header = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  HeapStats before = heapStats();
  int32_t filesBefore = fileOpenCount();
  for (size_t cut = 0; cut < w.bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // Sized once and filled: an insert into a copy of the header draws a false
    // out-of-bounds warning from GCC 12.
    Bytes file(header.size() + cut);
    std::copy(header.begin(), header.end(), file.begin());
    std::copy_n(w.bytes.begin(), cut, file.begin() + static_cast<long>(header.size()));
    Stream st(file);
    Bytes got;
    Bytes buffer(64);
    int32_t r = 0;
    for (int guard = 0; guard < 100; ++guard) {
      r = readInflated(st.s, buffer.data(), 64);
      if (r < 0 || r < 64) break;
      got.insert(got.end(), buffer.begin(), buffer.end());
    }
    ASSERT_EQ(r, -1);
    EXPECT_EQ(st.s.lastError, ERR_BAD_DATA);
    EXPECT_LE(got.size(), original.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), original.begin()));
    st.s.lastError = 0;
    EXPECT_EQ(readInflated(st.s, buffer.data(), 64), -1);
    EXPECT_EQ(st.s.lastError, ERR_BAD_DATA);
    // The close fails the failed stream, whether or not the last block was reached.
    EXPECT_EQ(closeStream(st.s), -1);
    EXPECT_EQ(st.s.lastError, ERR_BAD_DATA);
  }
  EXPECT_EQ(heapStats().liveBlocks, before.liveBlocks);
  EXPECT_EQ(fileOpenCount(), filesBefore);
}

// Delivery from the window.
TEST(StoredBlocks, FlushWithNothingNewChangesNothing) {
  UnzipState s{};
  ASSERT_EQ(allocWindow(s), 0);
  s.crc = CRC_REGISTER_START;
  uint8_t out[4] = {};
  s.outCursor = out;
  s.windowPos = s.flushPos = 1234;
  s.outTotal = 77;
  EXPECT_EQ(flushWindow(s), 0);
  EXPECT_EQ(s.outCursor, out);
  EXPECT_EQ(s.outTotal, 77u);
  EXPECT_EQ(s.crc, 0xFFFFFFFFu);
  freeBuffers(s);
}

TEST(StoredBlocks, OneFlushDeliversAWholeWindow) {
  UnzipState s{};
  ASSERT_EQ(allocWindow(s), 0);
  s.crc = CRC_REGISTER_START;
  Bytes pattern = randomSample(WINDOW_SIZE, 70);
  std::copy(pattern.begin(), pattern.end(), s.window);
  Bytes out(WINDOW_SIZE + 1, 0xEE);
  s.outCursor = out.data();
  s.windowPos = static_cast<uint16_t>(WINDOW_SIZE);
  s.flushPos = 0;
  EXPECT_EQ(flushWindow(s), WINDOW_SIZE);
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), out.begin()));
  EXPECT_EQ(out.back(), 0xEE);
  EXPECT_EQ(s.outCursor, out.data() + WINDOW_SIZE);
  EXPECT_EQ(s.outTotal, WINDOW_SIZE);
  EXPECT_EQ(crcFinal(s.crc), crc32Of(pattern));
  freeBuffers(s);
}

TEST(StoredBlocks, ReadEndingAtTheWindowEndLeavesBothPositionsAtZero) {
  Bytes data = randomSample(40000, 71);
  BitWriter w;
  w.storedBlock(true, data);
  Stream st(gzipAround(w, data));
  Bytes out(40000);
  ASSERT_EQ(readInflated(st.s, out.data(), 100), 100);
  const auto toEnd = static_cast<uint16_t>(WINDOW_SIZE - 100);
  ASSERT_EQ(readInflated(st.s, out.data() + 100, toEnd), toEnd);
  EXPECT_EQ(st.s.windowPos, 0);
  EXPECT_EQ(st.s.flushPos, 0);
  EXPECT_EQ(st.s.outTotal, WINDOW_SIZE);
  ASSERT_EQ(readInflated(st.s, out.data() + WINDOW_SIZE, 10000),
            static_cast<int32_t>(40000 - WINDOW_SIZE));
  EXPECT_EQ(out, data);
  EXPECT_EQ(closeStream(st.s), 0);
}

// A read error while copying a stored block ends the stream like the end of the file.
TEST(StoredBlocks, ReadErrorInsideStoredDataFailsTheStream) {
  Bytes data = randomSample(60000, 80);
  BitWriter w;
  w.storedBlock(false, data);
  w.storedBlock(false, data);
  w.storedBlock(true, {});
  Bytes original = data;
  original.insert(original.end(), data.begin(), data.end());
  Stream st(gzipAround(w, original));
  Bytes out(50000);
  ASSERT_EQ(readInflated(st.s, out.data(), 50000), 50000);  // within the file's first buffer
  fileFailRefillAt(1);
  int32_t r = 0;
  size_t got = 50000;
  while ((r = readInflated(st.s, out.data(), 50000)) == 50000) got += 50000;
  fileFailRefillAt(0);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(st.s.lastError, ERR_BAD_DATA);
  EXPECT_LT(got, original.size());
  EXPECT_EQ(readInflated(st.s, out.data(), 10), -1);
  EXPECT_EQ(closeStream(st.s), -1);  // failed, though the last block was never reached
}

}  // namespace
