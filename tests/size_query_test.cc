// SizeQuery: the uncompressed-size query reads the last four bytes of a file, least
// significant first, and gives 0 on every failure; it opens a file of its own, closes it on
// every path, and touches no decoding state. Positions are 64-bit, so files of 2 GiB and more
// are read at their real end.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/stream.h"
#include "runtime/buffered_file.h"
#include "support/fixtures.h"
#include "vavavo.h"

namespace {

int openDescriptorCount() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(d);
  return count - 1;  // the directory stream's own descriptor
}

// The bytes of a state record, padding included, to show that nothing in it changed.
struct Snapshot {
  unsigned char bytes[sizeof(UnzipState)];
  explicit Snapshot(const UnzipState& s) { std::memcpy(bytes, &s, sizeof bytes); }
  bool sameAs(const UnzipState& s) const { return std::memcmp(bytes, &s, sizeof bytes) == 0; }
};

// Through the internal operation and through the export: both must agree.
uint32_t queryBoth(const char* name) {
  uint32_t internal = recordedSize(name);
  uint32_t exported = DORAVEVAZEZIDU(name);
  EXPECT_EQ(internal, exported) << name;
  return internal;
}

struct ContentCase {
  const char* behaviour;
  Bytes content;
  uint32_t expected;
};

void PrintTo(const ContentCase& c, std::ostream* os) {
  *os << c.behaviour;
}

std::vector<ContentCase> contentCases() {
  Bytes abc = {'a', 'b', 'c'};
  Bytes text = textSample(100000, 7);
  return {
      {"GzipOfThreeBytesGivesThree", gzipOf(abc), 3},
      {"GzipOfEmptyContentGivesZero", gzipOf({}), 0},
      {"GzipOfTextGivesItsLength", gzipOf(text), 100000},
      {"EmptyFileGivesZero", {}, 0},
      {"OneByteFileGivesZero", {0x11}, 0},
      {"TwoByteFileGivesZero", {0x11, 0x22}, 0},
      {"ThreeByteFileGivesZero", {0x11, 0x22, 0x33}, 0},
      {"FourByteFileGivesThemLeastSignificantFirst", {0x01, 0x02, 0x03, 0x04}, 0x04030201u},
      {"FiveByteFileGivesTheLastFour", {0xEE, 0xA1, 0xB2, 0xC3, 0xD4}, 0xD4C3B2A1u},
      {"AllOnesGiveTheLargestValue", {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
      // The query does not look at the format: whatever the last four bytes hold.
      {"TrailingBytesAfterGzipAreWhatCounts",
       [&] {
         Bytes b = gzipOf(abc);
         b.insert(b.end(), {0x78, 0x56, 0x34, 0x12});
         return b;
       }(),
       0x12345678u},
      {"SecondGzipMemberGivesTheLastMembersLength",
       [&] {
         Bytes b = gzipOf(text);
         Bytes second = gzipOf(abc);
         b.insert(b.end(), second.begin(), second.end());
         return b;
       }(),
       3},
  };
}

class SizeQueryContent : public testing::TestWithParam<ContentCase> {};

TEST_P(SizeQueryContent, GivesTheLastFourBytes) {
  const ContentCase& c = GetParam();
  TempFile f(c.content);
  EXPECT_EQ(queryBoth(f.path()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(SizeQuery, SizeQueryContent, testing::ValuesIn(contentCases()),
                         [](const testing::TestParamInfo<ContentCase>& info) {
                           return std::string(info.param.behaviour);
                         });

TEST(SizeQuery, PkzipArchiveGivesItsLastFourBytes) {
  Bytes zip = zipOf(textSample(5000));
  uint32_t last = static_cast<uint32_t>(zip[zip.size() - 4]) |
                  static_cast<uint32_t>(zip[zip.size() - 3]) << 8 |
                  static_cast<uint32_t>(zip[zip.size() - 2]) << 16 |
                  static_cast<uint32_t>(zip[zip.size() - 1]) << 24;
  TempFile f(zip);
  EXPECT_EQ(queryBoth(f.path()), last);
}

TEST(SizeQuery, NamesThatCannotBeReadGiveZero) {
  TempFile missing;  // a unique name, never created
  EXPECT_EQ(queryBoth(missing.path()), 0u);
  EXPECT_EQ(recordedSize(nullptr), 0u);
  EXPECT_EQ(queryBoth(""), 0u);
  EXPECT_EQ(queryBoth("/"), 0u);  // a directory: no bytes to read at its end
  EXPECT_EQ(fileOpenCount(), 0);
}

// A gzip file whose content is 2^32 + 5 zero bytes, made without holding the content: one
// chunk of 64 MiB of zeros is compressed with a full flush (byte-aligned and independent of
// what came before) and repeated, then an empty final block and the trailer follow.
TEST(SizeQuery, ContentBeyondFourGibibytesGivesTheLengthModuloTwoToThe32) {
  const size_t chunkSize = 64u << 20;
  const uint64_t total = (uint64_t{1} << 32) + 5;
  std::vector<uint8_t> zeros(chunkSize, 0);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes chunk(deflateBound(&z, chunkSize) + 64);
  z.next_in = zeros.data();
  z.avail_in = static_cast<uInt>(chunkSize);
  z.next_out = chunk.data();
  z.avail_out = static_cast<uInt>(chunk.size());
  ASSERT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  chunk.resize(chunk.size() - z.avail_out);
  Bytes tail(64);
  z.next_in = zeros.data();
  z.avail_in = 5;
  z.next_out = tail.data();
  z.avail_out = static_cast<uInt>(tail.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  tail.resize(tail.size() - z.avail_out);
  deflateEnd(&z);

  uLong chunkCrc = crc32(0L, zeros.data(), static_cast<uInt>(chunkSize));
  uLong crc = 0;
  for (int i = 0; i < 64; ++i) crc = crc32_combine(crc, chunkCrc, static_cast<z_off_t>(chunkSize));
  crc = crc32_combine(crc, crc32(0L, zeros.data(), 5), 5);

  TempFile f;
  std::FILE* out = std::fopen(f.path(), "wb");
  ASSERT_NE(out, nullptr);
  const uint8_t header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  std::fwrite(header, 1, sizeof header, out);
  for (int i = 0; i < 64; ++i) std::fwrite(chunk.data(), 1, chunk.size(), out);
  std::fwrite(tail.data(), 1, tail.size(), out);
  Bytes trailer;
  putLe32(trailer, static_cast<uint32_t>(crc));
  putLe32(trailer, static_cast<uint32_t>(total & 0xFFFFFFFFu));
  std::fwrite(trailer.data(), 1, trailer.size(), out);
  ASSERT_EQ(std::fclose(out), 0);

  EXPECT_EQ(queryBoth(f.path()), 5u);
}

// Sparse files whose length needs more than 32 bits, or more than 31: a query that took the
// length as a signed 32-bit value would fail or read from the middle of the file. The only
// data written are the last four bytes (and a decoy where a 32-bit position would land).
struct LargeCase {
  const char* behaviour;
  uint64_t length;
};

void PrintTo(const LargeCase& c, std::ostream* os) {
  *os << c.behaviour;
}

class SizeQueryLargeFile : public testing::TestWithParam<LargeCase> {};

TEST_P(SizeQueryLargeFile, ReadsAtTheRealEnd) {
  const LargeCase& c = GetParam();
  TempFile f;
  // The file is made with the C library's explicitly 64-bit calls, so that it has its length
  // whatever width the build gives off_t: only the query's own positions are under test.
  int fd = open64(f.path(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  if (ftruncate64(fd, static_cast<off64_t>(c.length)) != 0) {
    int e = errno;
    close(fd);
    GTEST_SKIP() << "the file system refuses a sparse file of " << c.length
                 << " bytes: " << std::strerror(e);
  }
  const uint8_t last[4] = {0x5A, 0xA5, 0x3C, 0xC3};
  const uint8_t decoy[4] = {0x11, 0x11, 0x11, 0x11};
  uint64_t truncatedEnd = c.length & 0xFFFFFFFFu;
  bool wrote = pwrite64(fd, last, 4, static_cast<off64_t>(c.length - 4)) == 4;
  if (wrote && truncatedEnd != c.length && truncatedEnd >= 4) {
    wrote = pwrite64(fd, decoy, 4, static_cast<off64_t>(truncatedEnd - 4)) == 4;
  }
  int e = errno;
  close(fd);
  if (!wrote) GTEST_SKIP() << "cannot write into the sparse file: " << std::strerror(e);

  EXPECT_EQ(queryBoth(f.path()), 0xC33CA55Au);
  EXPECT_EQ(fileOpenCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(SizeQuery, SizeQueryLargeFile,
                         testing::Values(LargeCase{"JustOverTwoGibibytes", (uint64_t{1} << 31) + 3},
                                         LargeCase{"FourGibibytesPlusOne", (uint64_t{1} << 32) + 1},
                                         LargeCase{"OverFourGibibytes",
                                                   (uint64_t{1} << 32) + 4096 + 7},
                                         LargeCase{"FiveGibibytes", uint64_t{5} << 30}),
                         [](const testing::TestParamInfo<LargeCase>& info) {
                           return std::string(info.param.behaviour);
                         });

// The query between the reads of a stream on the same file changes nothing that the stream
// delivers or verifies, and leaves the stream's record untouched, for any read size.
TEST(SizeQuery, DuringAnOpenStreamOnTheSameFileChangesNothingDelivered) {
  Bytes input = textSample(300000, 3);
  Bytes stored = randomSample(70000, 4);  // incompressible: stored blocks too
  input.insert(input.end(), stored.begin(), stored.end());
  const Bytes gz = gzipOf(input);
  const Bytes zip = zipOf(input);
  for (const Bytes* file : {&gz, &zip}) {
    TempFile f(*file);
    for (uint16_t readSize : {uint16_t{1}, uint16_t{1000}, uint16_t{32768}, uint16_t{65534}}) {
      SCOPED_TRACE(testing::Message()
                   << (file == &gz ? "gzip" : "zip") << " reads of " << readSize);
      if (readSize == 1 && file == &zip) continue;  // one pass with single bytes is enough
      UnzipState s{};
      ASSERT_EQ(openStream(s, f.path(), 0), 0);
      Bytes out(input.size() + 65534);
      size_t got = 0;
      size_t reads = 0;
      for (;;) {
        // Query on every read for the larger sizes, every 997th for single bytes.
        if (readSize > 1 || reads % 997 == 0) {
          Snapshot before(s);
          uint32_t q = DORAVEVAZEZIDU(f.path());
          ASSERT_TRUE(before.sameAs(s));
          if (file == &gz) {
            ASSERT_EQ(q, input.size());
          }
        }
        int32_t r = readInflated(s, out.data() + got, readSize);
        ASSERT_GE(r, 0);
        ++reads;
        got += static_cast<size_t>(r);
        if (r < readSize) break;
      }
      out.resize(got);
      EXPECT_EQ(out, input);
      (void)recordedSize(f.path());
      EXPECT_EQ(closeStream(s), 0);
      freeBuffers(s);
      fileRelease(s.openedFile);
    }
  }
  EXPECT_EQ(fileOpenCount(), 0);
}

// The same through the exports: the shared record is not touched by the query.
TEST(SizeQuery, LeavesTheSharedStateAlone) {
  Bytes input = textSample(50000, 9);
  TempFile f(gzipOf(input));
  ASSERT_EQ(VAVAVOOPEN(f.path(), 2), 0);
  Bytes out(input.size() + 100);
  size_t got = 0;
  for (;;) {
    Snapshot before(globalState());
    EXPECT_EQ(DORAVEVAZEZIDU(f.path()), input.size());
    EXPECT_EQ(DORAVEVAZEZIDU("/nonexistent/vavavo"), 0u);
    ASSERT_TRUE(before.sameAs(globalState()));
    int16_t r = VAVAVOREAD(out.data() + got, 4096);
    ASSERT_NE(r, -1);
    got += static_cast<uint16_t>(r);
    if (r < 4096) break;
  }
  out.resize(got);
  EXPECT_EQ(out, input);
  EXPECT_EQ(VAVAVOCLOSE(), 0);
}

// Thousands of queries, failed ones among them, with the limit of open descriptors lowered
// to a few above what is open now: a single leaked file per query would soon make the good
// queries fail. Afterwards the count of open handles and descriptors is what it was.
TEST(SizeQuery, ThousandsOfCallsLeaveNoFileOpen) {
  TempFile good(gzipOf(textSample(1000)));
  TempFile shortFile(Bytes{1, 2});
  TempFile empty(Bytes{});
  TempFile missing;
  const int handlesBefore = fileOpenCount();
  const int descriptorsBefore = openDescriptorCount();
  ASSERT_GE(descriptorsBefore, 0);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // Room for the open descriptors, the ones gtest may hold, and one query.
  tight.rlim_cur = static_cast<rlim_t>(descriptorsBefore + 8);
  bool lowered = tight.rlim_cur < saved.rlim_cur && setrlimit(RLIMIT_NOFILE, &tight) == 0;

  int wrong = 0;
  for (int i = 0; i < 4000; ++i) {
    switch (i % 5) {
      case 0:
        if (recordedSize(good.path()) != 1000) ++wrong;
        break;
      case 1:
        if (recordedSize(shortFile.path()) != 0) ++wrong;
        break;
      case 2:
        if (recordedSize(empty.path()) != 0) ++wrong;
        break;
      case 3:
        if (recordedSize(missing.path()) != 0) ++wrong;
        break;
      default:
        if (DORAVEVAZEZIDU(good.path()) != 1000) ++wrong;
        break;
    }
  }
  if (lowered) setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(fileOpenCount(), handlesBefore);
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
  // As many files can be opened as before.
  std::vector<std::FILE*> opened;
  for (int i = 0; i < 64; ++i) {
    std::FILE* f = std::fopen(good.path(), "rb");
    if (f == nullptr) break;
    opened.push_back(f);
  }
  EXPECT_EQ(opened.size(), 64u);
  for (std::FILE* f : opened) std::fclose(f);
}

}  // namespace
