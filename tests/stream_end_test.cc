// StreamEnd: the close's verification in its order (readiness, last block reached, drain,
// gzip trailer or PKZIP data descriptor, CRC before length, the record after a PKZIP entry,
// the drained marker) and the release of everything on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "api/stream.h"
#include "crc/crc32.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "support/deflate_writer.h"
#include "support/fixtures.h"

namespace {

const Bytes kText = textSample(20000, 77);

// Appends four bytes that bring the CRC-32 of data to target. After four steps the
// register no longer depends on its value before them, so the table indices are found
// from the target backwards (each entry's top byte is unique) and the bytes forwards.
Bytes withCrc(Bytes data, uint32_t target) {
  uint32_t table[256];
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[n] = c;
  }
  uint32_t index[4];
  uint32_t t = target ^ 0xFFFFFFFFu;
  for (int k = 3; k >= 0; --k) {
    uint32_t j = 0;
    while ((table[j] >> 24) != (t >> 24)) ++j;
    index[k] = j;
    t = (t ^ table[j]) << 8;
  }
  uint32_t reg = crc32Of(data) ^ 0xFFFFFFFFu;
  for (uint32_t idx : index) {
    data.push_back(static_cast<uint8_t>((reg ^ idx) & 0xFF));
    reg = table[idx] ^ (reg >> 8);
  }
  return data;
}

void patchLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// A stream of two stored blocks: 1000 bytes not last, then the rest, last.
Bytes storedTwoBlocks(const Bytes& data) {
  BitWriter w;
  w.storedBlock(false, Bytes(data.begin(), data.begin() + 1000));
  w.storedBlock(true, Bytes(data.begin() + 1000, data.end()));
  return w.bytes;
}

enum class Plan {
  NoRead,          // close right after the open
  ReadZero,        // one read of 0 bytes
  ReadExactly,     // exactly `amount` bytes, in pieces
  ReadUntilShort,  // until a read returns fewer bytes than asked for
  ReadThenFree,    // `amount` bytes, then VAVAVOFREE before the close
};

struct CloseCase {
  std::string name;
  Bytes file;
  Plan plan;
  size_t amount;
  int16_t result;
  int16_t lastError;
  // The stream was decoded whole by the reads and the drain: outTotal and the CRC cover it.
  bool wholeCounted;
  Bytes original = kText;
};
void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<CloseCase> closeCases() {
  std::vector<CloseCase> cases;
  const Bytes deflated = deflateRaw(kText);
  const Bytes stored = storedTwoBlocks(kText);
  const Bytes gzipCoded = gzipWrap(deflated, kText);
  const Bytes gzipStored = gzipWrap(stored, kText);
  const size_t n = kText.size();
  const size_t trailerAt = gzipCoded.size() - 8;

  cases.push_back({"NoReadAtAll", gzipCoded, Plan::NoRead, 0, -1, 0, false});
  cases.push_back(
      {"HeaderRejected", Bytes{'n', 'o', 'p', 'e'}, Plan::ReadExactly, 10, -1, 0, false, {}});
  cases.push_back({"LastBlockNotReached", gzipStored, Plan::ReadExactly, 500, 6, 6, false});
  cases.push_back({"ReadZeroSetsUpTheFirstBlockOnly", gzipStored, Plan::ReadZero, 0, 6, 6, false});
  cases.push_back({"ExactLengthStored", gzipStored, Plan::ReadExactly, n, 0, 0, true});
  cases.push_back({"ExactLengthCoded", gzipCoded, Plan::ReadExactly, n, 0, 0, true});
  cases.push_back({"ReadUntilShortStored", gzipStored, Plan::ReadUntilShort, 0, 0, 0, true});
  cases.push_back({"ReadUntilShortCoded", gzipCoded, Plan::ReadUntilShort, 0, 0, 0, true});
  cases.push_back(
      {"OneByteLeftInLastBlockStored", gzipStored, Plan::ReadExactly, n - 1, 6, 6, true});
  cases.push_back({"OneByteLeftInLastBlockCoded", gzipCoded, Plan::ReadExactly, n - 1, 6, 6, true});
  cases.push_back({"EarlyStopInLastBlockStored", gzipStored, Plan::ReadExactly, 1500, 6, 6, true});
  cases.push_back({"EarlyStopCoded", gzipCoded, Plan::ReadExactly, 10, 6, 6, true});
  {
    // A single last block, set up by the 0-byte read and drained whole by the close.
    BitWriter w;
    w.storedBlock(true, kText);
    cases.push_back(
        {"ReadZeroThenDrainEverything", gzipWrap(w.bytes, kText), Plan::ReadZero, 0, 6, 6, true});
  }
  {
    Bytes f = gzipCoded;
    patchLe32(f, trailerAt, crc32Of(kText) ^ 1u);
    cases.push_back({"GzipCrcMismatch", f, Plan::ReadUntilShort, 0, -1, ERR_BAD_CRC, true});
    cases.push_back(
        {"GzipCrcMismatchAfterEarlyStop", f, Plan::ReadExactly, 100, -1, ERR_BAD_CRC, true});
  }
  {
    Bytes f = gzipCoded;
    patchLe32(f, trailerAt + 4, static_cast<uint32_t>(n + 1));
    cases.push_back(
        {"GzipLengthMismatch", f, Plan::ReadUntilShort, 0, -1, ERR_SIZE_MISMATCH, true});
    patchLe32(f, trailerAt, crc32Of(kText) ^ 0x80000000u);
    cases.push_back(
        {"GzipCrcComparedBeforeLength", f, Plan::ReadUntilShort, 0, -1, ERR_BAD_CRC, true});
  }
  {
    Bytes f = gzipCoded;
    f.resize(trailerAt);
    cases.push_back({"GzipTrailerMissing", f, Plan::ReadUntilShort, 0, -1, ERR_BAD_CRC, true});
    Bytes junk = gzipCoded;
    for (uint8_t b : Bytes{0x50, 0x4B, 0x05, 0x06, 0x00}) junk.push_back(b);
    cases.push_back({"GzipWithTrailingBytes", junk, Plan::ReadUntilShort, 0, 0, 0, true});
    Bytes twoMembers = gzipCoded;
    Bytes second = gzipOf(textSample(100, 5));
    twoMembers.insert(twoMembers.end(), second.begin(), second.end());
    cases.push_back({"GzipWithASecondMember", twoMembers, Plan::ReadUntilShort, 0, 0, 0, true});
  }

  auto zip = [&](ZipOptions o) { return zipWrap(deflated, kText, o); };
  ZipOptions plain;
  cases.push_back({"PkzipOneEntry", zip(plain), Plan::ReadUntilShort, 0, 0, 0, true});
  cases.push_back({"PkzipOneEntryEarlyStop", zip(plain), Plan::ReadExactly, 3000, 6, 6, true});
  ZipOptions twoEntries;
  twoEntries.trailer = zipOf(textSample(50, 1));
  cases.push_back({"PkzipTwoEntries", zip(twoEntries), Plan::ReadUntilShort, 0, 6, 6, true});
  ZipOptions junk;
  junk.trailer = {'j', 'u', 'n', 'k', '!'};
  cases.push_back({"PkzipEntryFollowedByJunk", zip(junk), Plan::ReadUntilShort, 0, 5, 5, true});
  ZipOptions nothing;
  nothing.trailer = {};
  cases.push_back(
      {"PkzipEntryFollowedByNothing", zip(nothing), Plan::ReadUntilShort, 0, 5, 5, true});
  {
    Bytes f = zip(plain);
    patchLe32(f, 14, crc32Of(kText) + 1);
    cases.push_back({"PkzipHeaderCrcMismatch", f, Plan::ReadUntilShort, 0, -1, ERR_BAD_CRC, true});
    f = zip(plain);
    patchLe32(f, 22, static_cast<uint32_t>(n - 1));
    cases.push_back(
        {"PkzipHeaderLengthMismatch", f, Plan::ReadUntilShort, 0, -1, ERR_SIZE_MISMATCH, true});
  }
  for (bool signature : {true, false}) {
    std::string kind = signature ? "Signed" : "Unsigned";
    ZipOptions o;
    o.descriptor = true;
    o.descriptorSignature = signature;
    cases.push_back({"PkzipDescriptor" + kind, zip(o), Plan::ReadUntilShort, 0, 0, 0, true});
    // A misjudged descriptor length would misread the record that follows.
    o.trailer = zipOf(textSample(50, 2));
    cases.push_back({"PkzipDescriptor" + kind + "ThenAnotherEntry", zip(o), Plan::ReadUntilShort, 0,
                     6, 6, true});
    o.trailer = {'x', 'x', 'x', 'x'};
    cases.push_back(
        {"PkzipDescriptor" + kind + "ThenJunk", zip(o), Plan::ReadUntilShort, 0, 5, 5, true});
  }
  {
    // Data whose CRC is the descriptor signature value: an unsigned descriptor then starts
    // with what looks like a signature, and its second word (the compressed size) does not
    // match the CRC, so it is read as unsigned.
    Bytes data = withCrc(textSample(3000, 8), 0x08074B50u);
    ZipOptions o;
    o.descriptor = true;
    o.descriptorSignature = false;
    cases.push_back({"PkzipUnsignedDescriptorWhoseCrcIsTheSignature",
                     zipWrap(deflateRaw(data), data, o), Plan::ReadUntilShort, 0, 0, 0, true,
                     data});
    o.descriptorSignature = true;
    cases.push_back({"PkzipSignedDescriptorWhoseCrcIsTheSignature",
                     zipWrap(deflateRaw(data), data, o), Plan::ReadUntilShort, 0, 0, 0, true,
                     data});
  }
  {
    // A signed descriptor with a wrong CRC is re-read as unsigned: its expected CRC becomes
    // the signature value.
    ZipOptions o;
    o.descriptor = true;
    Bytes f = zip(o);
    size_t descriptorAt = 30 + o.name.size() + deflated.size();
    patchLe32(f, descriptorAt + 4, crc32Of(kText) ^ 0xFFu);
    cases.push_back(
        {"PkzipSignedDescriptorWithWrongCrc", f, Plan::ReadUntilShort, 0, -1, ERR_BAD_CRC, true});
  }
  {
    // End of input inside the last block: the drain fails.
    Bytes cutStored = gzipStored;
    cutStored.resize(gzipStored.size() - 8 - 100);
    cases.push_back({"DrainMeetsTheEndOfInputStored", cutStored, Plan::ReadExactly, 1500, -1,
                     ERR_BAD_DATA, false});
    Bytes cutCoded = gzipCoded;
    cutCoded.resize(10 + deflated.size() / 2);
    cases.push_back(
        {"DrainMeetsTheEndOfInputCoded", cutCoded, Plan::ReadExactly, 10, -1, ERR_BAD_DATA, false});
  }
  {
    GzipOptions o;
    o.method = 9;
    cases.push_back(
        {"MethodNeverDeflate", gzipWrap(deflated, kText, o), Plan::ReadExactly, 10, 6, 6, false});
  }
  cases.push_back({"CloseAfterFree", gzipCoded, Plan::ReadThenFree, 100, -1, 0, false});
  cases.push_back(
      {"CloseAfterFreeWithHeaderPending", gzipCoded, Plan::ReadThenFree, 0, -1, 0, false});
  return cases;
}

class CloseTable : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseTable, ResultLastErrorAndRelease) {
  const CloseCase& c = GetParam();
  TempFile f(c.file);
  const HeapStats before = heapStats();
  const int32_t filesBefore = fileOpenCount();
  UnzipState s{};
  ASSERT_EQ(openStream(s, f.path(), FORMAT_DETECT), 0);
  Bytes buffer(4096);
  size_t got = 0;
  switch (c.plan) {
    case Plan::NoRead:
      break;
    case Plan::ReadZero:
      ASSERT_EQ(readInflated(s, buffer.data(), 0), 0);
      break;
    case Plan::ReadExactly:
    case Plan::ReadThenFree:
      while (got < c.amount) {
        auto want = static_cast<uint16_t>(std::min<size_t>(buffer.size(), c.amount - got));
        int32_t r = readInflated(s, buffer.data(), want);
        if (r != want) break;  // a rejected header, a failure or the stream's end
        got += want;
      }
      if (c.plan == Plan::ReadThenFree) freeBuffers(s);
      break;
    case Plan::ReadUntilShort:
      for (;;) {
        int32_t r = readInflated(s, buffer.data(), 4096);
        ASSERT_GE(r, 0) << "lastError " << s.lastError;
        got += static_cast<size_t>(r);
        if (r < 4096) break;
      }
      ASSERT_EQ(got, c.original.size());
      break;
  }
  s.lastError = ERR_WRITE;  // the close sets it on every path
  EXPECT_EQ(closeStream(s), c.result);
  EXPECT_EQ(s.lastError, c.lastError);
  if (c.wholeCounted) {
    EXPECT_EQ(s.outTotal, c.original.size());
    EXPECT_EQ(crcFinal(s.crc), crc32Of(c.original));
  }
  // Everything of the stream is released, and the file closed.
  EXPECT_EQ(s.state, 0);
  EXPECT_EQ(s.input, nullptr);
  EXPECT_EQ(s.window, nullptr);
  EXPECT_EQ(s.litTables, nullptr);
  EXPECT_EQ(s.distTables, nullptr);
  EXPECT_EQ(heapStats().liveBlocks, before.liveBlocks);
  EXPECT_EQ(fileOpenCount(), filesBefore);
  // A read after the close fails without touching anything released.
  EXPECT_EQ(readInflated(s, buffer.data(), 10), -1);
  EXPECT_EQ(s.lastError, 0);
  fileRelease(s.openedFile);
}

INSTANTIATE_TEST_SUITE_P(StreamEnd, CloseTable, ::testing::ValuesIn(closeCases()),
                         [](const auto& p) { return p.param.name; });

TEST(StreamEnd, ForgedSuffixGivesTheWantedCrc) {
  // The fixture behind the descriptor cases whose CRC equals the signature value.
  for (uint32_t target : {0x08074B50u, 0u, 0xFFFFFFFFu}) {
    EXPECT_EQ(crc32Of(withCrc(textSample(3000, 8), target)), target);
  }
}

TEST(StreamEnd, LastBlockNotReachedReadsNothingFromTheInput) {
  TempFile f(gzipWrap(storedTwoBlocks(kText), kText));
  UnzipState s{};
  ASSERT_EQ(openStream(s, f.path(), FORMAT_GZIP), 0);
  Bytes buffer(300);
  ASSERT_EQ(readInflated(s, buffer.data(), 300), 300);
  BufferedFile* file = s.input;
  const uint8_t* position = file->next;
  const uint32_t bits = s.bitBuffer;
  EXPECT_EQ(finishStream(s), 6);
  EXPECT_EQ(s.lastError, ERR_DATA_LEFT);
  EXPECT_EQ(file->next, position);
  EXPECT_EQ(bits, s.bitBuffer);
  EXPECT_EQ(s.outTotal, 300u);
  EXPECT_EQ(closeStream(s), -1);  // nothing left to verify; closes the file
  EXPECT_FALSE(fileIsOpen(*file));
  fileRelease(s.openedFile);
}

TEST(StreamEnd, DescriptorOfTheRightLengthIsConsumed) {
  // After the close the recorded values are those of the descriptor, not of the header.
  for (bool signature : {true, false}) {
    SCOPED_TRACE(signature ? "signed" : "unsigned");
    ZipOptions o;
    o.descriptor = true;
    o.descriptorSignature = signature;
    TempFile f(zipWrap(deflateRaw(kText), kText, o));
    UnzipState s{};
    ASSERT_EQ(openStream(s, f.path(), FORMAT_PKZIP), 0);
    Bytes buffer(kText.size() + 1);
    ASSERT_EQ(readInflated(s, buffer.data(), static_cast<uint16_t>(buffer.size())),
              static_cast<int32_t>(kText.size()));
    EXPECT_EQ(s.expectedCrc, 0u);  // the local header's fields are zero
    EXPECT_EQ(closeStream(s), 0);
    EXPECT_EQ(s.expectedCrc, crc32Of(kText));
    EXPECT_EQ(s.expectedSize, kText.size());
    fileRelease(s.openedFile);
  }
}

TEST(StreamEnd, SignedDescriptorWithWrongCrcIsReadAsUnsigned) {
  ZipOptions o;
  o.descriptor = true;
  Bytes deflated = deflateRaw(kText);
  Bytes file = zipWrap(deflated, kText, o);
  patchLe32(file, 30 + o.name.size() + deflated.size() + 4, 0x12345678u);
  TempFile f(file);
  UnzipState s{};
  ASSERT_EQ(openStream(s, f.path(), FORMAT_DETECT), 0);
  Bytes buffer(kText.size() + 1);
  ASSERT_EQ(readInflated(s, buffer.data(), static_cast<uint16_t>(buffer.size())),
            static_cast<int32_t>(kText.size()));
  EXPECT_EQ(closeStream(s), -1);
  EXPECT_EQ(s.lastError, ERR_BAD_CRC);
  EXPECT_EQ(s.expectedCrc, 0x08074B50u);
  fileRelease(s.openedFile);
}

// outTotal counts modulo 2^32: a stream whose count passes 2^32 matches a trailer that
// holds the length modulo 2^32. Shown by starting the count just below 2^32.
TEST(StreamEnd, LengthComparedModulo2To32) {
  Bytes data = randomSample(0x300, 90);
  Bytes file = gzipOf(data);
  const uint32_t start = 0xFFFFFF00u;
  patchLe32(file, file.size() - 4, start + static_cast<uint32_t>(data.size()));  // 0x200
  TempFile f(file);
  for (uint16_t chunk : std::vector<uint16_t>{1, 0x100, 0x1000}) {
    SCOPED_TRACE("read by " + std::to_string(chunk));
    UnzipState s{};
    ASSERT_EQ(openStream(s, f.path(), FORMAT_GZIP), 0);
    s.outTotal = start;
    Bytes buffer(chunk);
    for (;;) {
      int32_t r = readInflated(s, buffer.data(), chunk);
      ASSERT_GE(r, 0);
      if (r < chunk) break;
    }
    EXPECT_EQ(s.outTotal, 0x200u);
    EXPECT_EQ(closeStream(s), 0);
    fileRelease(s.openedFile);
  }
}

TEST(StreamEnd, CloseWithHeaderAcceptedAfterFreeAndAllocFails) {
  TempFile f(gzipOf(kText));
  UnzipState s{};
  ASSERT_EQ(openStream(s, f.path(), FORMAT_DETECT), 0);
  Bytes buffer(100);
  ASSERT_EQ(readInflated(s, buffer.data(), 100), 100);
  freeBuffers(s);
  ASSERT_EQ(allocWindow(s), 0);
  EXPECT_EQ(closeStream(s), -1);
  EXPECT_EQ(s.lastError, 0);
  EXPECT_EQ(s.window, nullptr);
  fileRelease(s.openedFile);
}

}  // namespace

// The stream's one status through its life: each step of a valid stream, and the status a
// failure leaves, which every later read and the close then keep to.
TEST(StreamEnd, StatusFollowsTheStreamFromOpenToClose) {
  BitWriter w;
  w.storedBlock(false, Bytes{'a', 'b'});
  w.blockHeader(true, 1);
  w.fixedLiteral('c');
  w.fixedLiteral(256);
  const Bytes original = {'a', 'b', 'c'};
  TempFile f(gzipWrap(w.bytes, original));
  UnzipState s{};
  EXPECT_EQ(s.status, StreamStatus::idle);
  ASSERT_EQ(openStream(s, f.path(), FORMAT_DETECT), 0);
  EXPECT_EQ(s.status, StreamStatus::headerPending);
  uint8_t out[8] = {};
  ASSERT_EQ(readInflated(s, out, 0), 0);
  EXPECT_EQ(s.status, StreamStatus::inBlock) << "the first block header is read by a read of 0";
  ASSERT_EQ(readInflated(s, out, 2), 2);
  EXPECT_EQ(s.status, StreamStatus::inBlock) << "the stored block's end is not yet seen";
  ASSERT_EQ(readInflated(s, out + 2, 6), 1);
  EXPECT_EQ(s.status, StreamStatus::ended);
  EXPECT_EQ(readInflated(s, out, 6), 0);
  EXPECT_EQ(s.status, StreamStatus::ended);
  EXPECT_EQ(closeStream(s), 0);
  EXPECT_EQ(s.status, StreamStatus::idle);
  freeBuffers(s);
  fileRelease(s.openedFile);
}

TEST(StreamEnd, FailuresLeaveTheirStatusForEveryLaterReadAndTheClose) {
  struct Case {
    const char* name;
    Bytes deflated;
    StreamStatus status;
    bool cutTrailer;  // the file ends with the deflate data
  };
  BitWriter reserved;
  reserved.blockHeader(true, 3);
  BitWriter cut;
  cut.blockHeader(true, 1);
  cut.fixedLiteral('x');
  std::vector<Case> cases = {{"ReservedBlockType", reserved.bytes, StreamStatus::failed, false},
                             {"DeflateDataCutShort", cut.bytes, StreamStatus::cutShort, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = gzipWrap(c.deflated, Bytes{'x'});
    if (c.cutTrailer) file.resize(file.size() - 8);
    TempFile f(file);
    UnzipState s{};
    ASSERT_EQ(openStream(s, f.path(), FORMAT_DETECT), 0);
    uint8_t out[8] = {};
    EXPECT_EQ(readInflated(s, out, 8), -1);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(readInflated(s, out, 8), -1);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(closeStream(s), -1);
    EXPECT_EQ(s.lastError, ERR_BAD_DATA);
    freeBuffers(s);
    fileRelease(s.openedFile);
  }
  // Freeing the buffers of a stream whose header was accepted loses it.
  TempFile f(gzipWrap(cut.bytes, Bytes{'x'}));
  UnzipState s{};
  ASSERT_EQ(openStream(s, f.path(), FORMAT_DETECT), 0);
  uint8_t out[1] = {};
  ASSERT_EQ(readInflated(s, out, 0), 0);
  freeBuffers(s);
  EXPECT_EQ(s.status, StreamStatus::lost);
  ASSERT_EQ(allocWindow(s), 0);
  EXPECT_EQ(readInflated(s, out, 1), -1);
  EXPECT_EQ(s.lastError, ERR_UNINITIALIZED);
  EXPECT_EQ(closeStream(s), -1);
  freeBuffers(s);
  fileRelease(s.openedFile);
}
