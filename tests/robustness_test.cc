// Robustness: the decoder under memory that runs out at each allocation, files cut short at
// every byte, a single flipped bit at every position, read errors of the file, and hostile
// but valid inputs (longest header fields, longest stored block, a 1000:1 expansion over
// 100 MB with bounded memory). Whatever the input, nothing may crash, hang or stay
// allocated or open after the close.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/stream.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "support/deflate_writer.h"
#include "support/fixtures.h"

namespace {

enum class Blocks { Stored, Fixed, Dynamic, Mixed };
enum class Container { Gzip, Pkzip };

// What one pass over a file gave.
struct Outcome {
  int16_t open = -100;
  Bytes out;
  int32_t lastRead = 0;   // the result of the last read made
  int16_t readError = 0;  // lastError after it
  bool headerRejected = false;
  bool bounded = true;  // false when the reads went on past the bound given
  int16_t close = -100;

  bool operator==(const Outcome&) const = default;
};

// Opens, reads pieces of readSize bytes until the data ends or a read fails, and closes. A
// decoder that delivers more than maxOutput bytes counts as one that does not stop.
Outcome decodeOnce(UnzipState& s, const char* path, uint16_t readSize, size_t maxOutput) {
  Outcome o;
  o.open = openStream(s, path, 0);
  if (o.open == 0) {
    Bytes buffer(readSize);
    for (;;) {
      int32_t r = readInflated(s, buffer.data(), readSize);
      o.lastRead = r;
      o.readError = s.lastError;
      if (r != -1 && (s.state & STATE_HEADER_DONE) == 0) {
        o.headerRejected = true;
        break;
      }
      if (r < 0) break;
      o.out.insert(o.out.end(), buffer.begin(), buffer.begin() + r);
      if (r < readSize) break;
      if (o.out.size() > maxOutput) {
        o.bounded = false;
        break;
      }
    }
  }
  o.close = closeStream(s);
  return o;
}

// Frees what the record still holds: the window and the closed file's handle.
void release(UnzipState& s) {
  freeBuffers(s);
  if (s.openedFile != nullptr) fileRelease(s.openedFile);
  s.openedFile = nullptr;
}

Outcome decodeFresh(const char* path, uint16_t readSize, size_t maxOutput) {
  UnzipState s{};
  Outcome o = decodeOnce(s, path, readSize, maxOutput);
  release(s);
  return o;
}

// Rewrites one byte of a file in place. The cases below change files in place (and cut them
// with truncate) rather than rewrite them: opening a file with truncation can make the file
// system flush its old contents first, which costs milliseconds per case.
bool patchByte(const char* path, size_t offset, uint32_t value) {
  std::FILE* f = std::fopen(path, "r+b");
  if (f == nullptr) return false;
  bool ok = std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 &&
            std::fputc(static_cast<int>(value & 0xFF), f) != EOF;
  return std::fclose(f) == 0 && ok;
}

bool isPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Raw deflate data of the wanted block kinds, from zlib. Mixed: a stored part, a fixed-code
// part and a dynamic-code part, switched with deflateParams, which ends the block in course.
Bytes rawDeflate(const Bytes& original, Blocks blocks) {
  switch (blocks) {
    case Blocks::Stored:
      return deflateRaw(original, 0);
    case Blocks::Fixed:
      return deflateRaw(original, 6, Z_FIXED);
    case Blocks::Dynamic:
      return deflateRaw(original, 9);
    case Blocks::Mixed:
      break;
  }
  z_stream z{};
  if (deflateInit2(&z, 0, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  Bytes out(deflateBound(&z, static_cast<uLong>(original.size())) + 1024);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const size_t third = original.size() / 3;
  const int levels[3] = {0, 6, 9};
  const int strategies[3] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_DEFAULT_STRATEGY};
  for (size_t part = 0; part < 3; ++part) {
    if (part > 0 && deflateParams(&z, levels[part], strategies[part]) != Z_OK) std::abort();
    size_t end = part == 2 ? original.size() : third * (part + 1);
    z.next_in = const_cast<Bytef*>(original.data() + third * part);
    z.avail_in = static_cast<uInt>(end - third * part);
    int flush = part == 2 ? Z_FINISH : Z_NO_FLUSH;
    int r = deflate(&z, flush);
    if (r != (part == 2 ? Z_STREAM_END : Z_OK)) std::abort();
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// BTYPE of the first block (RFC 1951, 3.2.3).
int firstBlockType(const Bytes& raw) {
  return raw.empty() ? -1 : (raw[0] >> 1) & 3;
}

struct Sample {
  std::string name;
  Blocks blocks;
  Bytes original;
  Bytes file;
};

Sample makeSample(Container container, Blocks blocks, const Bytes& original) {
  static const char* const blockNames[] = {"stored", "fixed", "dynamic", "mixed"};
  Bytes raw = rawDeflate(original, blocks);
  const int expectedType[] = {0, 1, 2, 0};
  EXPECT_EQ(firstBlockType(raw), expectedType[static_cast<int>(blocks)])
      << "zlib did not make the block kind that the sample is named for";
  Sample sample;
  sample.name = std::string(container == Container::Gzip ? "gzip_" : "pkzip_") +
                blockNames[static_cast<int>(blocks)];
  sample.blocks = blocks;
  sample.original = original;
  // The record after the entry is only its signature: every cut of the file is a cut of
  // what the six exports look at.
  ZipOptions signatureAfter;
  signatureAfter.directory = false;
  sample.file = container == Container::Gzip ? gzipWrap(raw, original)
                                             : zipWrap(raw, original, signatureAfter);
  return sample;
}

// Small files: every byte offset and every bit of them is tried.
std::vector<Sample> smallSamples() {
  std::vector<Sample> samples;
  for (Container c : {Container::Gzip, Container::Pkzip}) {
    samples.push_back(makeSample(c, Blocks::Stored, textSample(250, 3)));
    samples.push_back(makeSample(c, Blocks::Fixed, textSample(700, 4)));
    samples.push_back(makeSample(c, Blocks::Dynamic, textSample(900, 5)));
    samples.push_back(makeSample(c, Blocks::Mixed, textSample(1200, 6)));
  }
  return samples;
}

// Files of several blocks for the allocation failures.
std::vector<Sample> multiBlockSamples() {
  std::vector<Sample> samples;
  for (Container c : {Container::Gzip, Container::Pkzip}) {
    samples.push_back(makeSample(c, Blocks::Stored, randomSample(70000, 6)));
    samples.push_back(makeSample(c, Blocks::Fixed, textSample(60000, 7)));
    samples.push_back(makeSample(c, Blocks::Dynamic, textSample(60000, 8)));
    samples.push_back(makeSample(c, Blocks::Mixed, runSample(30000, 9)));
  }
  return samples;
}

// Bytes the window's block takes (the window with its slack, and whatever the decoder keeps
// beside it in the same block), as the heap counts them.
int64_t windowBlockBytes() {
  int64_t before = heapStats().liveBytes;
  UnzipState s{};
  EXPECT_EQ(allocWindow(s), 0);
  int64_t bytes = heapStats().liveBytes - before;
  freeBuffers(s);
  return bytes;
}

class Robustness : public ::testing::Test {
 protected:
  void SetUp() override {
    heapFailAt(0);
    fileFailRefillAt(0);
    liveBlocksBefore_ = heapStats().liveBlocks;
    ASSERT_EQ(fileOpenCount(), 0);
  }
  void TearDown() override {
    heapFailAt(0);
    fileFailRefillAt(0);
  }
  // Nothing that a stream allocated or opened is left once it was closed and freed.
  void expectNothingHeld(const std::string& where) {
    EXPECT_EQ(heapStats().liveBlocks, liveBlocksBefore_) << where << ": heap blocks leaked";
    EXPECT_EQ(fileOpenCount(), 0) << where << ": a file left open";
  }

  int64_t liveBlocksBefore_ = 0;
};

TEST_F(Robustness, OutOfMemoryAtEveryAllocationFailsCleanlyAndTheNextOpenWorks) {
  uint64_t pointsExercised = 0;
  for (const Sample& sample : multiBlockSamples()) {
    TempFile file(sample.file);
    uint32_t failAt = 1;
    for (;; ++failAt) {
      SCOPED_TRACE(sample.name + ", allocation " + std::to_string(failAt) + " fails");
      UnzipState s{};
      const uint64_t allocationsBefore = heapStats().allocations;
      heapFailAt(failAt);
      Outcome o = decodeOnce(s, file.path(), 4096, sample.original.size());
      const uint64_t attempted = heapStats().allocations - allocationsBefore;
      heapFailAt(0);
      if (attempted < failAt) {
        // The run needed no failure: it is the plain decompression.
        EXPECT_EQ(o.open, 0);
        EXPECT_EQ(o.out, sample.original);
        EXPECT_EQ(o.close, 0);
        release(s);
        expectNothingHeld(sample.name);
        break;
      }
      ++pointsExercised;
      if (o.open != 0) {
        // The window is the open's only allocation.
        EXPECT_EQ(failAt, 1u);
        EXPECT_EQ(o.open, 1);
      } else {
        EXPECT_EQ(o.lastRead, -1);
        EXPECT_EQ(o.readError, ERR_NO_MEMORY);
        EXPECT_TRUE(isPrefix(o.out, sample.original));
      }
      // The next open on the same record decodes the whole file.
      Outcome again = decodeOnce(s, file.path(), 4096, sample.original.size());
      EXPECT_EQ(again.open, 0);
      EXPECT_EQ(again.out, sample.original);
      EXPECT_EQ(again.close, 0);
      release(s);
      expectNothingHeld(sample.name);
      if (::testing::Test::HasFailure()) return;
    }
    // The window's block, which holds the decoding tables too, is the one allocation.
    EXPECT_EQ(failAt, 2u) << sample.name << ": a decompression allocated after the open";
  }
  std::printf("[ figures  ] allocation failure points exercised: %llu\n",
              static_cast<unsigned long long>(pointsExercised));
  RecordProperty("allocation_failure_points", std::to_string(pointsExercised));
}

TEST_F(Robustness, TruncationAtEveryByteNeverClosesCleanly) {
  uint64_t cases = 0;
  TempFile file;
  for (const Sample& sample : smallSamples()) {
    file.write(sample.file);
    for (size_t cut = sample.file.size(); cut-- > 0;) {
      SCOPED_TRACE(sample.name + " cut to " + std::to_string(cut) + " bytes");
      ASSERT_EQ(truncate(file.path(), static_cast<off_t>(cut)), 0);
      for (uint16_t readSize : {uint16_t{1}, uint16_t{61}, uint16_t{65534}}) {
        Outcome o = decodeFresh(file.path(), readSize, sample.original.size());
        ++cases;
        EXPECT_EQ(o.open, 0);
        EXPECT_TRUE(o.bounded);
        EXPECT_TRUE(isPrefix(o.out, sample.original)) << "read size " << readSize;
        EXPECT_NE(o.close, 0) << "read size " << readSize;
        expectNothingHeld(sample.name);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("[ figures  ] truncation cases run: %llu\n", static_cast<unsigned long long>(cases));
  RecordProperty("truncation_cases", std::to_string(cases));
}

TEST_F(Robustness, SingleFlippedBitAnywhereEndsAndOnlyTheTrueDataClosesCleanly) {
  uint64_t cases = 0;
  TempFile file;
  for (const Sample& sample : smallSamples()) {
    file.write(sample.file);
    for (size_t bit = 0; bit < sample.file.size() * 8; ++bit) {
      SCOPED_TRACE(sample.name + ", bit " + std::to_string(bit) + " flipped");
      const size_t at = bit / 8;
      ASSERT_TRUE(patchByte(file.path(), at, sample.file[at] ^ (1u << (bit % 8))));
      Outcome o = decodeFresh(file.path(), 997, 4u << 20);
      ASSERT_TRUE(patchByte(file.path(), at, sample.file[at]));
      ++cases;
      EXPECT_TRUE(o.bounded);
      if (o.close == 0) {
        EXPECT_EQ(o.out, sample.original);
      }
      expectNothingHeld(sample.name);
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("[ figures  ] bit-flip cases run: %llu\n", static_cast<unsigned long long>(cases));
  RecordProperty("bit_flip_cases", std::to_string(cases));
}

// A failed refill ends the input as the end of the file would: the k-th refill failing gives
// exactly what the file cut after k - 1 buffers gives.
TEST_F(Robustness, ReadErrorsEndTheInputLikeTheEndOfTheFile) {
  // Random letters of a 16-letter alphabet: about half their size under either code.
  Bytes letters = randomSample(320000, 10);
  for (uint8_t& b : letters) b = static_cast<uint8_t>('a' + (b & 15));
  std::vector<Sample> samples;
  samples.push_back(makeSample(Container::Gzip, Blocks::Stored, randomSample(150000, 11)));
  samples.push_back(makeSample(Container::Gzip, Blocks::Dynamic, letters));
  samples.push_back(makeSample(Container::Pkzip, Blocks::Fixed, letters));
  TempFile cut;
  for (const Sample& sample : samples) {
    ASSERT_GT(sample.file.size(), 2 * FILE_BUFFER_SIZE) << sample.name;
    TempFile file(sample.file);
    uint32_t failAt = 1;
    for (;; ++failAt) {
      SCOPED_TRACE(sample.name + ", refill " + std::to_string(failAt) + " fails");
      ASSERT_LT(failAt, 100u);
      fileFailRefillAt(failAt);
      Outcome injected = decodeFresh(file.path(), 10000, sample.original.size());
      fileFailRefillAt(0);
      expectNothingHeld(sample.name);
      size_t keep = std::min(sample.file.size(), size_t{failAt - 1} * FILE_BUFFER_SIZE);
      if (keep == sample.file.size()) {
        // The refill that fails comes after the last byte: the end of the file itself.
        EXPECT_EQ(injected.out, sample.original);
        EXPECT_EQ(injected.close, 0);
        break;
      }
      cut.write(Bytes(sample.file.begin(), sample.file.begin() + static_cast<long>(keep)));
      Outcome truncated = decodeFresh(cut.path(), 10000, sample.original.size());
      EXPECT_TRUE(injected == truncated);
      EXPECT_NE(injected.close, 0);
      EXPECT_TRUE(isPrefix(injected.out, sample.original));
    }
    EXPECT_GE(failAt, 3u);
  }
}

struct HostileCase {
  const char* name;
  Bytes original;
  Bytes file;
  uint16_t readSize;
  int32_t firstRead;  // the first read's result when it is not a full read
};

std::vector<HostileCase> hostileCases() {
  std::vector<HostileCase> cases;
  Bytes text = textSample(5000, 13);
  Bytes raw = deflateRaw(text);
  auto zipWithHeaderFields = [&](size_t nameLength, size_t extraLength) {
    ZipOptions o;
    o.name = std::string(nameLength, 'n');
    o.extra = Bytes(extraLength, 0xEE);
    return zipWrap(raw, text, o);
  };
  cases.push_back({"pkzip name and extra of 65505 bytes decode", text,
                   zipWithHeaderFields(65000, 505), 4096, 4096});
  cases.push_back({"pkzip name and extra of 65506 bytes are rejected", text,
                   zipWithHeaderFields(65000, 506), 4096, 4});
  GzipOptions extra;
  extra.flags = 0x04;
  extra.extra = Bytes(65535, 0xAB);
  cases.push_back(
      {"gzip extra field of 65535 bytes decodes", text, gzipWrap(raw, text, extra), 4096, 4096});
  GzipOptions all = extra;
  all.flags = 0x1C;
  all.name = std::string(100000, 'f');
  all.comment = std::string(100000, 'c');
  cases.push_back({"gzip longest extra, long name and comment decode", text,
                   gzipWrap(raw, text, all), 4096, 4096});
  Bytes block = randomSample(65535, 14);
  BitWriter stored;
  stored.storedBlock(true, block);
  cases.push_back({"stored block of 65535 bytes in one read of 65535", block,
                   gzipWrap(stored.bytes, block), 65535, 65535});
  cases.push_back({"stored block of 65535 bytes in reads of 65534", block,
                   zipWrap(stored.bytes, block), 65534, 65534});
  return cases;
}

TEST_F(Robustness, HostileButValidInputs) {
  TempFile file;
  for (const HostileCase& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    file.write(c.file);
    UnzipState s{};
    ASSERT_EQ(openStream(s, file.path(), 0), 0);
    Bytes buffer(c.readSize);
    int32_t r = readInflated(s, buffer.data(), c.readSize);
    EXPECT_EQ(r, c.firstRead);
    if (r == c.readSize) {
      Bytes out(buffer.begin(), buffer.end());
      while (r == c.readSize) {
        r = readInflated(s, buffer.data(), c.readSize);
        ASSERT_GE(r, 0);
        out.insert(out.end(), buffer.begin(), buffer.begin() + r);
      }
      EXPECT_EQ(out, c.original);
      EXPECT_EQ(closeStream(s), 0);
    } else {
      EXPECT_NE(closeStream(s), 0);
    }
    release(s);
    expectNothingHeld(c.name);
  }
}

// 100 MB of zeros compressed more than 1000:1 (streamed through zlib, never held whole):
// decoding it keeps the heap within the window's block and the largest table set.
TEST_F(Robustness, ExpansionOf1000To1Over100MBKeepsMemoryBounded) {
  constexpr uint32_t kChunk = 1u << 20;
  constexpr uint32_t kChunks = 100;
  const Bytes zeros(kChunk, 0);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes raw;
  Bytes piece(1u << 16);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (uint32_t k = 0; k < kChunks; ++k) {
    crc = crc32(crc, zeros.data(), kChunk);
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = kChunk;
    int flush = k + 1 == kChunks ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = piece.data();
      z.avail_out = static_cast<uInt>(piece.size());
      deflate(&z, flush);
      raw.insert(raw.end(), piece.data(), z.next_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  const uint64_t total = uint64_t{kChunk} * kChunks;
  ASSERT_GE(total / raw.size(), 1000u) << "compressed to " << raw.size() << " bytes";

  Bytes file;
  file.reserve(raw.size() + 18);
  const uint8_t header[] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  for (uint8_t b : header) file.push_back(b);
  file.insert(file.end(), raw.begin(), raw.end());
  putLe32(file, static_cast<uint32_t>(crc));
  putLe32(file, static_cast<uint32_t>(total));
  TempFile f(file);

  const int64_t window = windowBlockBytes();
  const int64_t bytesBefore = heapStats().liveBytes;
  heapResetPeak();
  UnzipState s{};
  ASSERT_EQ(openStream(s, f.path(), 0), 0);
  Bytes buffer(65534);
  uint64_t delivered = 0;
  bool allZero = true;
  for (;;) {
    int32_t r = readInflated(s, buffer.data(), 65534);
    ASSERT_GE(r, 0);
    allZero = allZero &&
              std::all_of(buffer.begin(), buffer.begin() + r, [](uint8_t b) { return b == 0; });
    delivered += static_cast<uint32_t>(r);
    if (r < 65534) break;
    ASSERT_LE(delivered, total);
  }
  EXPECT_EQ(delivered, total);
  EXPECT_TRUE(allZero);
  EXPECT_EQ(closeStream(s), 0);
  const int64_t peak = heapStats().peakBytes - bytesBefore;
  release(s);
  expectNothingHeld("expansion");
  // The decoding tables live in the window's block: it is all a stream holds.
  EXPECT_EQ(peak, window);
  std::printf(
      "[ figures  ] 1000:1 expansion (%zu -> %llu bytes): peak heap %lld bytes "
      "(window block %lld)\n",
      raw.size(), static_cast<unsigned long long>(total), static_cast<long long>(peak),
      static_cast<long long>(window));
  RecordProperty("expansion_peak_heap_bytes", std::to_string(peak));
}

// The peak over ordinary files of each block kind is the window block alone.
TEST_F(Robustness, PeakHeapOfEachBlockKindStaysWithinTheWindowAndOneTableSet) {
  const int64_t window = windowBlockBytes();
  for (const Sample& sample : multiBlockSamples()) {
    TempFile file(sample.file);
    const int64_t bytesBefore = heapStats().liveBytes;
    heapResetPeak();
    Outcome o = decodeFresh(file.path(), 65534, sample.original.size());
    const int64_t peak = heapStats().peakBytes - bytesBefore;
    EXPECT_EQ(o.out, sample.original) << sample.name;
    EXPECT_EQ(o.close, 0) << sample.name;
    EXPECT_EQ(peak, window) << sample.name;
    std::printf("[ figures  ] %s: peak heap %lld bytes (window block %lld)\n", sample.name.c_str(),
                static_cast<long long>(peak), static_cast<long long>(window));
    expectNothingHeld(sample.name);
  }
}

// Found by exports_fuzz: a match that reaches back across the window's start to a source just
// ahead of the destination (distance close to 32768) was moved with overlapping memcpy
// calls in the fast loop, undefined behaviour that AddressSanitizer reports. The stream
// writes a window and a few bytes of literals, then such a match, then enough literals that
// the fast loop decodes the match.
TEST_F(Robustness, MatchesReachingBackAcrossTheWindowStartToASourceJustAhead) {
  struct Case {
    uint32_t pastWindow;  // literals after the first WINDOW_SIZE (the ring)
    uint32_t distance;
    uint32_t length;
  };
  // The ring is longer than the longest distance: sources just ahead of the destination
  // come from distances a little longer than the bytes past the ring's end, and the longest
  // distances (close to 32768) reach into the ring's middle.
  const Case cases[] = {
      {5, 16, 20},         {5, 8, 3},           {5, 8, 258},         {9, 10, 258},
      {9, 16, 40},         {2, 17, 100},        {0, 1, 258},         {30, 50, 16},
      {5, 32768 - 11, 20}, {5, 32768 - 3, 258}, {9, 32768 - 1, 258}, {0, 32768, 258},
  };
  TempFile file;
  for (const Case& c : cases) {
    SCOPED_TRACE("distance " + std::to_string(c.distance) + ", length " + std::to_string(c.length) +
                 ", " + std::to_string(c.pastWindow) + " bytes past the window");
    Bytes original = randomSample(WINDOW_SIZE + c.pastWindow, c.distance);
    BitWriter w;
    w.blockHeader(true, 1);
    for (uint8_t b : original) w.fixedLiteral(b);
    w.fixedMatch(c.length, c.distance);
    const size_t from = original.size() - c.distance;
    for (size_t k = 0; k < c.length; ++k) original.push_back(original[from + k]);
    for (uint8_t b : randomSample(600, c.length)) {
      w.fixedLiteral(b);
      original.push_back(b);
    }
    w.fixedLiteral(256);
    file.write(gzipWrap(w.bytes, original));
    Outcome o = decodeFresh(file.path(), 65534, original.size());
    EXPECT_EQ(o.out, original);
    EXPECT_EQ(o.close, 0);
    expectNothingHeld("match across the window start");
  }
}

}  // namespace
