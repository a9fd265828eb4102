// HeaderRecognition: the gzip member header and the PKZIP local header at the start of the
// file, format detection, the results 2 (signature), 3 (refused flag) and 4 (input ended in
// a skipped part, or PKZIP name and extra too long), and the method test on every read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "api/stream.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "support/fixtures.h"
#include "support/open_stream.h"

namespace {

// A fresh record with a file of its own, with readers that replace what they hold.
struct Stream : OpenStream {
  Stream(const Bytes& content, int16_t format) : OpenStream(content, format) {}

  int32_t read(Bytes& out, uint16_t count) {
    out.assign(count, 0);
    int32_t r = readInflated(s, out.data(), count);
    if (r >= 0 && r <= count) out.resize(static_cast<size_t>(r));
    return r;
  }
  // Reads until a short read; returns the bytes, or sets failed.
  Bytes readAll(bool& failed) {
    Bytes all;
    failed = false;
    for (;;) {
      Bytes piece;
      int32_t r = read(piece, 4096);
      if (r < 0) {
        failed = true;
        return all;
      }
      all.insert(all.end(), piece.begin(), piece.end());
      if (r < 4096) return all;
    }
  }
};

const Bytes kText = textSample(3000, 7);

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct RejectCase {
  const char* name;
  Bytes content;
  int16_t format;
  int32_t result;
};

class HeaderRejection : public ::testing::TestWithParam<RejectCase> {};

// A rejected header gives its code as the read's result and leaves lastError untouched.
TEST_P(HeaderRejection, GivesItsCodeAndLeavesLastErrorAlone) {
  const RejectCase& c = GetParam();
  Stream st(c.content, c.format);
  ASSERT_EQ(st.opened, 0);
  st.s.lastError = ERR_SIZE_MISMATCH;  // any value: a rejection must not write it
  Bytes out;
  EXPECT_EQ(st.read(out, 100), c.result);
  EXPECT_EQ(st.s.lastError, ERR_SIZE_MISMATCH);
  EXPECT_EQ(st.s.state & STATE_HEADER_DONE, 0);
  // A stream whose header was never accepted closes with -1 and lastError 0.
  EXPECT_EQ(closeStream(st.s), -1);
  EXPECT_EQ(st.s.lastError, ERR_UNINITIALIZED);
}

Bytes gzipHeader(uint8_t flags, uint8_t method = 8) {
  return {0x1F, 0x8B, method, flags, 0, 0, 0, 0, 0, 3};
}

Bytes zipWithFlags(uint16_t flags) {
  ZipOptions o;
  o.flags = flags;
  return zipWrap(deflateRaw(kText), kText, o);
}

Bytes zipWithLengths(uint32_t nameLength, uint32_t extraLength) {
  Bytes out = {0x50, 0x4B, 0x03, 0x04};
  putLe16(out, 20);
  putLe16(out, 0);
  putLe16(out, 8);
  putLe32(out, 0);
  putLe32(out, 0);
  putLe32(out, 0);
  putLe32(out, 0);
  putLe16(out, nameLength);
  putLe16(out, extraLength);
  return out;
}

const RejectCase kRejections[] = {
    {"EmptyFileDetect", {}, 0, 2},
    {"EmptyFilePkzip", {}, 1, 2},
    {"EmptyFileGzip", {}, 2, 2},
    {"OnlyByte1FDetect", {0x1F}, 0, 2},
    {"OnlyByte1FGzip", {0x1F}, 2, 2},
    {"GzipOpenedAsPkzip", gzipOf(kText), 1, 2},
    {"PkzipOpenedAsGzip", zipOf(kText), 2, 2},
    {"EmptyArchiveDetect", {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0}, 0, 2},
    {"EmptyArchivePkzip", {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0}, 1, 2},
    {"NeitherSignature", {'h', 'e', 'l', 'l', 'o'}, 0, 2},
    {"GzipHeaderCrcFlag", cat(gzipHeader(0x02), deflateRaw(kText)), 2, 3},
    {"GzipReservedFlag20", cat(gzipHeader(0x20), deflateRaw(kText)), 0, 3},
    {"GzipReservedFlag40", cat(gzipHeader(0x40), deflateRaw(kText)), 0, 3},
    {"GzipReservedFlag80", cat(gzipHeader(0x80), deflateRaw(kText)), 0, 3},
    {"GzipOfTwoBytes", {0x1F, 0x8B}, 0, 3},
    {"GzipOfThreeBytes", {0x1F, 0x8B, 0x08}, 2, 3},
    {"GzipEndsAfterFlags", {0x1F, 0x8B, 0x08, 0x00}, 0, 4},
    {"GzipEndsInsideMtime", {0x1F, 0x8B, 0x08, 0x01, 0, 0, 0}, 0, 4},
    {"GzipExtraLongerThanFile", {0x1F, 0x8B, 8, 0x04, 0, 0, 0, 0, 0, 3, 10, 0, 1, 2, 3}, 0, 4},
    {"GzipNameWithoutEnd", {0x1F, 0x8B, 8, 0x08, 0, 0, 0, 0, 0, 3, 'a', 'b'}, 0, 4},
    {"GzipCommentWithoutEnd", {0x1F, 0x8B, 8, 0x18, 0, 0, 0, 0, 0, 3, 'a', 0, 'c'}, 0, 4},
    {"PkzipEncrypted", zipWithFlags(0x0001), 0, 3},
    {"PkzipUtf8Name", zipWithFlags(0x0800), 1, 3},
    {"PkzipFlagBit4", zipWithFlags(0x0010), 0, 3},
    {"PkzipFlagBit12", zipWithFlags(0x1000), 0, 3},
    {"PkzipNameAndExtraOf65506", cat(zipWithLengths(65000, 506), Bytes(65506, 'x')), 0, 4},
    {"PkzipNameAndExtraAtMost", cat(zipWithLengths(0xFFFF, 0xFFFF), Bytes(100, 'x')), 1, 4},
    {"PkzipNameLongerThanFile", cat(zipWithLengths(40, 0), Bytes(39, 'x')), 0, 4},
};

INSTANTIATE_TEST_SUITE_P(HeaderRecognition, HeaderRejection, ::testing::ValuesIn(kRejections),
                         [](const auto& p) { return std::string(p.param.name); });

struct AcceptCase {
  const char* name;
  Bytes content;
  int16_t format;
  uint8_t detected;
};

class HeaderAcceptance : public ::testing::TestWithParam<AcceptCase> {};

// An accepted header settles the format and decoding starts at the first byte after it.
TEST_P(HeaderAcceptance, DecodesTheDataRightAfterTheHeader) {
  const AcceptCase& c = GetParam();
  Stream st(c.content, c.format);
  ASSERT_EQ(st.opened, 0);
  bool failed = false;
  Bytes out = st.readAll(failed);
  EXPECT_FALSE(failed) << "lastError " << st.s.lastError;
  EXPECT_EQ(out, kText);
  EXPECT_EQ(st.s.format, c.detected);
  EXPECT_EQ(closeStream(st.s), 0);
}

Bytes gzipWith(const GzipOptions& o) {
  return gzipWrap(deflateRaw(kText), kText, o);
}

GzipOptions allOptionalFields() {
  GzipOptions o;
  o.flags = 0x04 | 0x08 | 0x10;
  // Field contents that look like signatures or terminators must not confuse the skip.
  o.extra = {0x1F, 0x8B, 0x00, 0x50, 0x4B, 0x03, 0x04, 0x00};
  o.name = "name\x1F\x8B.txt";
  o.comment = "a comment with PK\x03\x04 inside";
  return o;
}

GzipOptions withFlags(uint8_t flags) {
  GzipOptions o;
  o.flags = flags;
  return o;
}

ZipOptions zipFlags(uint16_t flags) {
  ZipOptions o;
  o.flags = flags;
  return o;
}

ZipOptions zipNameAndExtra(size_t name, size_t extra) {
  ZipOptions o;
  o.name.assign(name, 'n');
  o.extra.assign(extra, 'e');
  return o;
}

const AcceptCase kAcceptances[] = {
    {"GzipDetectedAfterTwoBytes", gzipOf(kText), 0, FORMAT_GZIP},
    {"GzipAsGzip", gzipOf(kText), 2, FORMAT_GZIP},
    {"PkzipDetected", zipOf(kText), 0, FORMAT_PKZIP},
    {"PkzipAsPkzip", zipOf(kText), 1, FORMAT_PKZIP},
    {"FormatThreeDetects", zipOf(kText), 3, FORMAT_PKZIP},
    {"FormatLowByteCounts", gzipOf(kText), 0x0102, FORMAT_GZIP},
    {"GzipFtextAccepted", gzipWith(withFlags(0x01)), 0, FORMAT_GZIP},
    {"GzipEmptyExtraField", gzipWith([] {
       GzipOptions o;
       o.flags = 0x04;
       return o;
     }()),
     0, FORMAT_GZIP},
    {"GzipAllOptionalFieldsSkipped", gzipWith(allOptionalFields()), 2, FORMAT_GZIP},
    {"PkzipDeflateOptionBits", zipWrap(deflateRaw(kText), kText, zipFlags(0x0006)), 0,
     FORMAT_PKZIP},
    {"PkzipHighFlagBits", zipWrap(deflateRaw(kText), kText, zipFlags(0xE000)), 0, FORMAT_PKZIP},
    {"PkzipNameAndExtraOf65505", zipWrap(deflateRaw(kText), kText, zipNameAndExtra(65000, 505)), 0,
     FORMAT_PKZIP},
    {"PkzipNameOnly", zipWrap(deflateRaw(kText), kText, zipNameAndExtra(300, 0)), 1, FORMAT_PKZIP},
};

INSTANTIATE_TEST_SUITE_P(HeaderRecognition, HeaderAcceptance, ::testing::ValuesIn(kAcceptances),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(HeaderRecognition, PkzipHeaderFieldsAreRecorded) {
  ZipOptions o;
  o.flags = 0x0002;
  Bytes file = zipWrap(deflateRaw(kText), kText, o);
  Stream st(file, 0);
  Bytes out;
  EXPECT_EQ(st.read(out, 0), 0);
  EXPECT_NE(st.s.state & STATE_HEADER_DONE, 0);
  EXPECT_EQ(st.s.method, 8);
  EXPECT_EQ(st.s.headerFlags, 0x0002);
  EXPECT_EQ(st.s.expectedCrc, crc32Of(kText));
  EXPECT_EQ(st.s.expectedSize, kText.size());
}

TEST(HeaderRecognition, PkzipWithDataDescriptorIsAcceptedWithItsHeaderValuesStored) {
  ZipOptions o;
  o.descriptor = true;
  o.zeroHeaderFields = false;
  Stream st(zipWrap(deflateRaw(kText), kText, o), 1);
  Bytes out;
  EXPECT_EQ(st.read(out, 10), 10);
  EXPECT_EQ(st.s.headerFlags, 0x0008);
  EXPECT_EQ(st.s.expectedCrc, crc32Of(kText));
  EXPECT_EQ(st.s.expectedSize, kText.size());
}

TEST(HeaderRecognition, GzipHeaderFieldsAreRecorded) {
  GzipOptions o;
  o.flags = 0x09;
  Stream st(gzipWith(o), 0);
  Bytes out;
  EXPECT_EQ(st.read(out, 1), 1);
  EXPECT_EQ(st.s.method, 8);
  EXPECT_EQ(st.s.headerFlags, 0x09);
}

// A method other than deflate is accepted as a header, and then every read fails with
// lastError 3; the close finds the last block never reached.
TEST(HeaderRecognition, MethodOtherThanDeflateFailsEveryRead) {
  struct Case {
    const char* name;
    Bytes content;
  };
  GzipOptions gzipMethod7;
  gzipMethod7.method = 7;
  ZipOptions stored;
  stored.method = 0;
  const Case cases[] = {
      {"gzip CM 7", gzipWrap(deflateRaw(kText), kText, gzipMethod7)},
      {"PKZIP stored entry", zipWrap(kText, kText, stored)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream st(c.content, 0);
    for (int i = 0; i < 3; ++i) {
      st.s.lastError = ERR_UNINITIALIZED;
      Bytes out;
      EXPECT_EQ(st.read(out, 100), -1);
      EXPECT_EQ(st.s.lastError, ERR_BAD_METHOD);
      EXPECT_NE(st.s.state & STATE_HEADER_DONE, 0);
    }
    EXPECT_EQ(closeStream(st.s), 6);
    EXPECT_EQ(st.s.lastError, ERR_DATA_LEFT);
  }
}

// After a rejection the next read looks for a header where the first attempt stopped, with
// the format that detection may have settled.
TEST(HeaderRecognition, RejectionLeavesTheInputWhereItStopped) {
  struct Case {
    const char* name;
    Bytes content;
    int16_t format;
    int32_t first;
  };
  const Bytes member = gzipOf(kText);
  const Case cases[] = {
      // Two bytes of a wrong signature, then a whole gzip member.
      {"wrong signature consumed two bytes", cat({'x', 'y'}, member), 0, 2},
      // Detection reads four bytes before it rejects 50 4B 05 06.
      {"empty-archive signature consumed four bytes", cat({0x50, 0x4B, 0x05, 0x06}, member), 0, 2},
      // FHCRC refused after four bytes; detection has settled gzip for the next header.
      {"refused flag consumed four bytes", cat({0x1F, 0x8B, 0x08, 0x02}, member), 0, 3},
      {"refused flag with explicit gzip", cat({0x1F, 0x8B, 0x08, 0x80}, member), 2, 3},
      // An explicit PKZIP format reads no second word after a wrong first one.
      {"wrong first word with explicit PKZIP", cat({'x', 'y'}, zipOf(kText)), 1, 2},
      {"wrong second word with explicit PKZIP", cat({0x50, 0x4B, 0x01, 0x02}, zipOf(kText)), 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream st(c.content, c.format);
    Bytes out;
    EXPECT_EQ(st.read(out, 100), c.first);
    bool failed = false;
    EXPECT_EQ(st.readAll(failed), kText);
    EXPECT_FALSE(failed);
    EXPECT_EQ(closeStream(st.s), 0);
  }
}

TEST(HeaderRecognition, RejectionKeepsTheFormatThatDetectionSettled) {
  // 1F 8B then a refused flag: detection has set gzip, so a following PKZIP archive is no
  // longer recognised.
  Stream st(cat({0x1F, 0x8B, 0x08, 0x02}, zipOf(kText)), 0);
  Bytes out;
  EXPECT_EQ(st.read(out, 10), 3);
  EXPECT_EQ(st.s.format, FORMAT_GZIP);
  EXPECT_EQ(st.read(out, 10), 2);
}

TEST(HeaderRecognition, ReadsAfterAcceptanceReadNoHeaderAgain) {
  // One byte at a time: a header read again would either fail or shift the output.
  Stream st(gzipWith(allOptionalFields()), 0);
  Bytes all;
  for (;;) {
    Bytes out;
    int32_t r = st.read(out, 1);
    ASSERT_GE(r, 0);
    if (r == 0) break;
    all.push_back(out[0]);
  }
  EXPECT_EQ(all, kText);
  EXPECT_EQ(closeStream(st.s), 0);
}

// A header cut at every byte offset: within the signature 2; inside the gzip method or flag
// byte 3 (the flag reads 0xFFFF); inside a skipped part 4; inside PKZIP numeric fields the
// missing bytes read as 0xFF, so a cut flag word gives 3 and every later cut gives 4.
TEST(HeaderRecognition, HeaderCutAtEveryOffset) {
  GzipOptions full = allOptionalFields();
  Bytes gz = gzipWith(full);
  const size_t gzipHeaderLength =
      10 + 2 + full.extra.size() + full.name.size() + 1 + full.comment.size() + 1;
  for (int format : {0, 2}) {
    for (size_t cut = 0; cut < gzipHeaderLength; ++cut) {
      SCOPED_TRACE("gzip format " + std::to_string(format) + " cut " + std::to_string(cut));
      int32_t expected = cut < 2 ? 2 : cut < 4 ? 3 : 4;
      Stream st(Bytes(gz.begin(), gz.begin() + static_cast<long>(cut)),
                static_cast<int16_t>(format));
      Bytes out;
      EXPECT_EQ(st.read(out, 10), expected);
      EXPECT_EQ(st.s.lastError, 0);
    }
  }
  ZipOptions zo;
  zo.name = "some/name.txt";
  zo.extra = {1, 2, 3, 4, 5, 6};
  Bytes zip = zipWrap(deflateRaw(kText), kText, zo);
  const size_t zipHeaderLength = 30 + zo.name.size() + zo.extra.size();
  for (int format : {0, 1}) {
    for (size_t cut = 0; cut < zipHeaderLength; ++cut) {
      SCOPED_TRACE("PKZIP format " + std::to_string(format) + " cut " + std::to_string(cut));
      int32_t expected = cut < 4 ? 2 : (cut == 6 || cut == 7) ? 3 : 4;
      Stream st(Bytes(zip.begin(), zip.begin() + static_cast<long>(cut)),
                static_cast<int16_t>(format));
      Bytes out;
      EXPECT_EQ(st.read(out, 10), expected);
      EXPECT_EQ(st.s.lastError, 0);
    }
  }
}

TEST(HeaderRecognition, HeaderWithNothingAfterItFailsInTheBlockLoop) {
  Stream st(gzipHeader(0), 0);
  Bytes out;
  EXPECT_EQ(st.read(out, 10), -1);
  EXPECT_EQ(st.s.lastError, ERR_BAD_DATA);
  EXPECT_NE(st.s.state & STATE_HEADER_DONE, 0);
}

TEST(HeaderRecognition, DirectoryOpenedAsAFileIsNeverDecoded) {
  TempFile dirName;
  ASSERT_EQ(mkdir(dirName.path(), 0700), 0);
  int32_t filesBefore = fileOpenCount();
  UnzipState s{};
  int16_t opened = openStream(s, dirName.path(), 0);
  // The open may refuse the directory (10); if it accepts it, nothing can be read from it,
  // so it reads like an empty file.
  if (opened == 0) {
    uint8_t buffer[16];
    EXPECT_EQ(readInflated(s, buffer, sizeof buffer), 2);
    EXPECT_EQ(closeStream(s), -1);
    EXPECT_EQ(s.lastError, 0);
  } else {
    EXPECT_EQ(opened, 10);
    EXPECT_EQ(closeStream(s), 0);
  }
  EXPECT_EQ(fileOpenCount(), filesBefore);
  freeBuffers(s);
  fileRelease(s.openedFile);
  rmdir(dirName.path());
}

TEST(HeaderRecognition, RejectedStreamsHoldNothingAfterTheClose) {
  HeapStats before = heapStats();
  int32_t filesBefore = fileOpenCount();
  {
    Stream st({0x1F, 0x8B, 0x08, 0x02}, 0);
    Bytes out;
    EXPECT_EQ(st.read(out, 10), 3);
    EXPECT_EQ(fileOpenCount(), filesBefore + 1);
    EXPECT_EQ(closeStream(st.s), -1);
    EXPECT_EQ(heapStats().liveBlocks, before.liveBlocks);
    EXPECT_EQ(fileOpenCount(), filesBefore);
  }
}

}  // namespace
