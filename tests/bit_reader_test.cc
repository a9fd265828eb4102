// BitReader: the byte fetch, the accumulator steps and readers built on them, and the
// end-of-input rule (zero bits supplied past the end are counted in padBits; consuming one
// of them is an overrun; readWord32 reads every missing byte as 0xFF).
#include "inflate/bit_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/stream.h"
#include "runtime/buffered_file.h"
#include "support/deflate_writer.h"
#include "support/fixtures.h"

namespace {

// A record whose input is a temporary file holding the given bytes, with the accumulator
// empty, as after an open.
class ByteSource {
 public:
  explicit ByteSource(const Bytes& content) : file_(content) {
    s.input = fileOpen(file_.path());
    if (s.input == nullptr) ADD_FAILURE() << "cannot open " << file_.path();
  }
  ~ByteSource() { fileRelease(s.input); }
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // The bytes not yet consumed from the file (consumes them).
  Bytes rest() {
    Bytes out;
    for (int16_t b = nextByte(s); b >= 0; b = nextByte(s)) out.push_back(static_cast<uint8_t>(b));
    return out;
  }

  UnzipState s{};

 private:
  TempFile file_;
};

TEST(BitReader, LowBitMaskHoldsTheLowNBitsForEveryWidth) {
  for (uint32_t n = 0; n <= 16; ++n) {
    EXPECT_EQ(lowBitMask[n], (1u << n) - 1u) << "n = " << n;
  }
}

TEST(BitReader, NextByteGivesEachByteThenMinusOneForGood) {
  ByteSource src({0x00, 0xFF, 0x7F});
  EXPECT_EQ(nextByte(src.s), 0x00);
  EXPECT_EQ(nextByte(src.s), 0xFF);
  EXPECT_EQ(nextByte(src.s), 0x7F);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nextByte(src.s), -1);
  EXPECT_EQ(src.s.bitCount, 0);
}

TEST(BitReader, NextByteWithoutInputIsMinusOne) {
  UnzipState s{};
  EXPECT_EQ(nextByte(s), -1);
}

TEST(BitReader, NextByteTreatsAReadErrorLikeTheEnd) {
  // More than one buffer's worth, so a second refill is needed; it fails as a read error.
  Bytes content = randomSample(FILE_BUFFER_SIZE + 10);
  ByteSource src(content);
  fileFailRefillAt(2);
  size_t got = 0;
  while (nextByte(src.s) >= 0) ++got;
  fileFailRefillAt(0);
  EXPECT_EQ(got, FILE_BUFFER_SIZE);
  EXPECT_EQ(nextByte(src.s), -1);
}

TEST(BitReader, ReadBitsTakesLeastSignificantBitFirst) {
  ByteSource src({0xB5});
  EXPECT_EQ(readBits(src.s, 3), 5);
  EXPECT_EQ(readBits(src.s, 5), 22);
  EXPECT_EQ(src.s.bitCount, 0);
  EXPECT_EQ(src.s.padBits, 0);
  EXPECT_FALSE(bitsOverrun(src.s));
}

TEST(BitReader, ReadBitsSpansBytesLowByteFirst) {
  ByteSource src({0x34, 0x12, 0xCD, 0xAB});
  EXPECT_EQ(readBits(src.s, 4), 0x4);
  EXPECT_EQ(readBits(src.s, 16), 0xD123);
  EXPECT_EQ(readBits(src.s, 12), 0xABC);
  EXPECT_EQ(src.s.bitCount, 0);
}

TEST(BitReader, ReadBitsZeroFetchesNothingEvenAtTheEnd) {
  ByteSource src({0x5A});
  EXPECT_EQ(readBits(src.s, 0), 0);
  EXPECT_EQ(src.s.bitCount, 0);
  EXPECT_EQ(src.rest(), Bytes({0x5A}));
  EXPECT_EQ(readBits(src.s, 0), 0);  // input now at its end
  EXPECT_EQ(src.s.bitCount, 0);
  EXPECT_EQ(src.s.padBits, 0);
}

TEST(BitReader, ReadBitsWithEnoughHeldFetchesNothing) {
  ByteSource src({0xFF, 0x01, 0x02});
  fillBits(src.s, 16);
  ASSERT_EQ(src.s.bitCount, 16);
  EXPECT_EQ(readBits(src.s, 10), 0x1FF);
  EXPECT_EQ(src.s.bitCount, 6);
  EXPECT_EQ(src.rest(), Bytes({0x02}));
}

TEST(BitReader, ReadSixteenWithFifteenHeldFetchesOneByteAndKeepsSeven) {
  ByteSource src({0xFF, 0x80, 0x55, 0x99});
  fillBits(src.s, 16);
  dropBits(src.s, 1);
  ASSERT_EQ(src.s.bitCount, 15);
  // 15 held bits (0x407F) and the low bit of 0x55 on top.
  EXPECT_EQ(readBits(src.s, 16), 0xC07F);
  EXPECT_EQ(src.s.bitCount, 7);
  EXPECT_EQ(readBits(src.s, 7), 0x55 >> 1);
  EXPECT_EQ(src.rest(), Bytes({0x99}));
}

TEST(BitReader, FillBitsFetchesWholeBytesUntilEnoughAndDropBitsShifts) {
  ByteSource src({0x81, 0x42, 0x24});
  fillBits(src.s, 0);
  EXPECT_EQ(src.s.bitCount, 0);
  fillBits(src.s, 1);
  EXPECT_EQ(src.s.bitCount, 8);
  EXPECT_EQ(src.s.bitBuffer, 0x81u);
  fillBits(src.s, 8);
  EXPECT_EQ(src.s.bitCount, 8);
  fillBits(src.s, 9);
  EXPECT_EQ(src.s.bitCount, 16);
  EXPECT_EQ(src.s.bitBuffer, 0x4281u);
  dropBits(src.s, 7);
  EXPECT_EQ(src.s.bitCount, 9);
  EXPECT_EQ(src.s.bitBuffer, 0x4281u >> 7);
  fillBits(src.s, 16);
  EXPECT_EQ(src.s.bitCount, 17);
  EXPECT_EQ(src.s.bitBuffer, 0x244281u >> 7);
}

TEST(BitReader, SkipBytesCases) {
  struct Case {
    const char* name;
    size_t available;
    uint16_t skip;
    int16_t result;
    size_t left;  // bytes still readable afterwards
  };
  const Case cases[] = {
      {"zero skip returns at once", 4, 0, 0, 4},
      {"zero skip at end of input", 0, 0, 0, 0},
      {"skip fewer than held", 5, 3, 0, 2},
      {"skip exactly all", 5, 5, 0, 0},
      {"skip past the end consumes all and fails", 3, 5, -1, 0},
      {"skip on empty input fails", 0, 1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes content(c.available);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i + 1);
    ByteSource src(content);
    EXPECT_EQ(skipBytes(src.s, c.skip), c.result);
    Bytes rest = src.rest();
    EXPECT_EQ(rest.size(), c.left);
    if (!rest.empty()) {
      EXPECT_EQ(rest.front(), content[c.available - c.left]);
    }
  }
}

TEST(BitReader, ReadWord16Cases) {
  struct Case {
    const char* name;
    Bytes content;
    uint16_t value;
  };
  const Case cases[] = {
      {"low byte first", {0x50, 0x4B}, 0x4B50},
      {"no byte left reads all ones", {}, 0xFFFF},
      {"one byte left is the low byte under 0xFF", {0x12}, 0xFF12},
      {"takes only two bytes", {0x01, 0x02, 0x03}, 0x0201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteSource src(c.content);
    EXPECT_EQ(readWord16(src.s), c.value);
    EXPECT_EQ(src.s.bitCount, 0);
  }
}

TEST(BitReader, ReadWord32Cases) {
  struct Case {
    const char* name;
    Bytes content;
    uint16_t bitsConsumedFirst;  // taken with readBits before the word (fills whole bytes)
    uint16_t fillTo;             // then filled to at least this many bits
    uint32_t value;
    Bytes rest;
  };
  const Case cases[] = {
      {"nothing held reads four bytes", {1, 2, 3, 4, 5}, 0, 0, 0x04030201, {5}},
      {"twelve held drops four and uses the held byte first",
       {0xA5, 0x11, 0x22, 0x33, 0x44, 0x55},
       4,
       12,
       0x44332211u,
       {0x55}},
      {"five held drops all five and reads four", {0xA5, 1, 2, 3, 4, 9}, 3, 0, 0x04030201, {9}},
      {"two whole bytes and a partial byte held",
       {0xFF, 0x10, 0x20, 0x30, 0x40, 0x50},
       2,
       16,
       0x40302010,
       {0x50}},
      {"no byte left reads all ones", {}, 0, 0, 0xFFFFFFFFu, {}},
      {"missing high bytes read as 0xFF", {0x12, 0x34}, 0, 0, 0xFFFF3412u, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteSource src(c.content);
    if (c.bitsConsumedFirst > 0) readBits(src.s, c.bitsConsumedFirst);
    fillBits(src.s, c.fillTo);
    EXPECT_EQ(readWord32(src.s), c.value);
    EXPECT_EQ(src.s.bitCount, 0);
    EXPECT_EQ(src.s.bitBuffer, 0u);
    EXPECT_EQ(src.s.padBits, 0);
    EXPECT_EQ(src.rest(), c.rest);
  }
}

// End of input: a fill past the end supplies zero bits so that a lookup may peek, counts
// them, and only consuming one of them is an overrun.
TEST(BitReader, FillPastTheEndSuppliesCountedZeroBits) {
  ByteSource src({0xAB});
  fillBits(src.s, 16);
  EXPECT_EQ(src.s.bitCount, 16);
  EXPECT_EQ(src.s.padBits, 8);
  EXPECT_EQ(src.s.bitBuffer, 0x00ABu);
  EXPECT_FALSE(bitsOverrun(src.s));
  dropBits(src.s, 8);  // every real bit consumed, none supplied
  EXPECT_FALSE(bitsOverrun(src.s));
  dropBits(src.s, 1);
  EXPECT_TRUE(bitsOverrun(src.s));
}

TEST(BitReader, ReadBitsOverAnEmptyInputIsAnOverrun) {
  ByteSource src({});
  EXPECT_EQ(readBits(src.s, 3), 0);
  EXPECT_EQ(src.s.padBits, 8);
  EXPECT_TRUE(bitsOverrun(src.s));
}

TEST(BitReader, EveryFillAfterTheEndSuppliesAndCounts) {
  ByteSource src({0x01});
  EXPECT_EQ(readBits(src.s, 8), 0x01);
  fillBits(src.s, 16);
  EXPECT_EQ(src.s.padBits, 16);
  EXPECT_FALSE(bitsOverrun(src.s));
  dropBits(src.s, 1);
  EXPECT_TRUE(bitsOverrun(src.s));
}

TEST(BitReader, ReadWord32NeverHandsOutSuppliedBits) {
  struct Case {
    const char* name;
    Bytes content;
    uint16_t fillTo;
    uint16_t drop;
    uint32_t value;
  };
  const Case cases[] = {
      {"one real whole byte held under a supplied one", {0x12}, 16, 0, 0xFFFFFF12u},
      {"two real bytes held under a supplied one", {0x12, 0x34}, 17, 0, 0xFFFF3412u},
      {"partial real byte dropped, supplied byte reads as 0xFF", {0xA5}, 9, 3, 0xFFFFFFFFu},
      {"after an overrun", {}, 3, 3, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteSource src(c.content);
    fillBits(src.s, c.fillTo);
    dropBits(src.s, c.drop);
    ASSERT_GT(src.s.padBits, 0);
    EXPECT_EQ(readWord32(src.s), c.value);
    EXPECT_EQ(src.s.bitCount, 0);
    EXPECT_EQ(src.s.padBits, 0);
  }
}

// The rule seen from a whole stream: a fixed-code block whose last code ends exactly at the
// end of the file decodes in full although lookups peek past it; one byte less fails the
// read with ERR_BAD_DATA and the stream stays failed.
TEST(BitReader, StreamEndingAtTheLastByteDecodesAndOneByteLessFails) {
  const std::string text = "peek past the end";
  Bytes original(text.begin(), text.end());
  BitWriter w;
  w.blockHeader(true, 1);
  for (uint8_t c : original) w.fixedLiteral(c);
  w.fixedLiteral(256);
  ZipOptions bare;
  bare.trailer = {};  // nothing after the deflate data

  {
    SCOPED_TRACE("whole stream");
    TempFile f(zipWrap(w.bytes, original, bare));
    UnzipState s{};
    ASSERT_EQ(openStream(s, f.path(), FORMAT_PKZIP), 0);
    Bytes out(original.size() + 8);
    EXPECT_EQ(readInflated(s, out.data(), static_cast<uint16_t>(out.size())),
              static_cast<int32_t>(original.size()));
    out.resize(original.size());
    EXPECT_EQ(out, original);
    // CRC and length match; the record after the entry is missing, which reads as 0xFFFFFFFF.
    EXPECT_EQ(closeStream(s), 5);
    EXPECT_EQ(s.lastError, ERR_BAD_DATA);
    fileRelease(s.openedFile);
  }
  {
    SCOPED_TRACE("last byte missing");
    Bytes cut = w.bytes;
    cut.pop_back();
    TempFile f(zipWrap(cut, original, bare));
    UnzipState s{};
    ASSERT_EQ(openStream(s, f.path(), FORMAT_PKZIP), 0);
    Bytes out(original.size() + 8);
    EXPECT_EQ(readInflated(s, out.data(), static_cast<uint16_t>(out.size())), -1);
    EXPECT_EQ(s.lastError, ERR_BAD_DATA);
    s.lastError = 0;
    EXPECT_EQ(readInflated(s, out.data(), 1), -1);
    EXPECT_EQ(s.lastError, ERR_BAD_DATA);
    EXPECT_EQ(closeStream(s), -1);
    EXPECT_EQ(s.lastError, ERR_BAD_DATA);
    fileRelease(s.openedFile);
  }
}

}  // namespace
