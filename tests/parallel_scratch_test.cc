// BlockFinder: block starts found in compressed bytes without decoding what comes before them.
// The true boundaries of a stream come from zlib's inflate (a black box) stopping at each
// block's end; the finder must accept every one of them and little else.
// ParallelScratch: one deflate stream decoded on threads from scratch gives what the ordinary
// decoder gives alone: the same bytes, and the same fault after the same bytes; the decoding
// ahead's hand-off is a true block boundary from which the ordinary decoder goes on. Chunks
// are made small here so that small inputs make many of them. Through the stream interface:
// the same reads, errors, fault offsets and close as one thread, and a close in the middle.
#include "parallel/parallel_scratch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "container/container.h"
#include "container/stream.h"
#include "crc/crc32.h"
#include "index/index.h"
#include "index/index_file.h"
#include "inflate/block_boundary.h"
#include "inflate/window.h"
#include "parallel/block_finder.h"
#include "runtime/buffered_file.h"
#include "support/fixtures.h"
#include "support/scratch_join.h"
#include "support/stream_support.h"

namespace {

struct Boundary {
  uint64_t bit;
  uint32_t type;  // BTYPE of the block that starts there
  bool last;
};

// Every block start of raw deflate data, as zlib's inflate reports them.
std::vector<Boundary> blockStarts(const Bytes& deflated) {
  std::vector<Boundary> found;
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = const_cast<Bytes::value_type*>(deflated.data());
  z.avail_in = static_cast<uInt>(deflated.size());
  std::vector<uint8_t> sink(1 << 16);
  for (;;) {
    z.next_out = sink.data();
    z.avail_out = static_cast<uInt>(sink.size());
    const int r = inflate(&z, Z_BLOCK);
    if (r == Z_STREAM_END) break;
    EXPECT_EQ(r, Z_OK);
    if (r != Z_OK) break;
    if ((z.data_type & 128) != 0 && (z.data_type & 64) == 0) {
      const uint64_t bit = z.total_in * 8 - static_cast<uint64_t>(z.data_type & 7);
      const auto at = static_cast<size_t>(bit >> 3);
      const uint32_t type =
          static_cast<uint32_t>(deflated[at] | deflated[at + 1] << 8) >> (bit & 7);
      if (found.empty() || found.back().bit != bit) {
        found.push_back({bit, (type >> 1) & 3, (type & 1) != 0});
      }
    }
  }
  inflateEnd(&z);
  return found;
}

// zlib's raw deflate with a flush every `every` bytes of input.
Bytes deflateFlushed(const Bytes& input, int level, size_t every, int flush) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(input.size())) + input.size() / every * 16 + 64);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  for (size_t at = 0; at < input.size(); at += every) {
    const size_t n = std::min(every, input.size() - at);
    z.next_in = const_cast<uint8_t*>(input.data() + at);
    z.avail_in = static_cast<uInt>(n);
    EXPECT_EQ(deflate(&z, at + n == input.size() ? Z_FINISH : flush),
              at + n == input.size() ? Z_STREAM_END : Z_OK);
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Every start the finder accepts, scanning the whole of `data`.
std::vector<BlockStart> allStarts(const Bytes& data) {
  std::vector<BlockStart> found;
  const uint64_t end = data.size() * uint64_t{8};
  for (uint64_t from = 0;;) {
    const BlockStart s = findBlockStart(data.data(), data.size(), from, end);
    if (s.bit == NO_BLOCK_START) break;
    EXPECT_GE(s.bit, from);
    found.push_back(s);
    from = s.bit + 1;
  }
  return found;
}

// zlib's raw deflate of pieces of `piece` bytes, every other one with fixed codes only (a block
// the finder cannot see) and the others with their own codes.
Bytes deflateAlternating(const Bytes& input, size_t piece) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(input.size())) + input.size() / piece * 64 + 64);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  bool fixed = false;
  for (size_t at = 0; at < input.size(); at += piece) {
    EXPECT_EQ(deflateParams(&z, 6, fixed ? Z_FIXED : Z_DEFAULT_STRATEGY), Z_OK);
    fixed = !fixed;
    const size_t n = std::min(piece, input.size() - at);
    z.next_in = const_cast<uint8_t*>(input.data() + at);
    z.avail_in = static_cast<uInt>(n);
    const bool last = at + n == input.size();
    EXPECT_EQ(deflate(&z, last ? Z_FINISH : Z_BLOCK), last ? Z_STREAM_END : Z_OK);
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct FinderCase {
  const char* name;
  Bytes deflated;
};

std::vector<FinderCase> finderCases() {
  const Bytes text = textSample(3 << 20, 7);
  Bytes mixed = proseSample(1 << 20, 3);
  const Bytes noise = randomSample(256 << 10, 4);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  const Bytes more = textSample(1 << 20, 5);
  mixed.insert(mixed.end(), more.begin(), more.end());
  return {
      {"TextLevel1", deflateRaw(text, 1)},
      {"TextLevel6", deflateRaw(text, 6)},
      {"TextLevel9", deflateRaw(text, 9)},
      {"MixedWithStoredStretch", deflateRaw(mixed, 6)},
      {"SyncFlushedEvery4000Bytes", deflateFlushed(text, 6, 4000, Z_SYNC_FLUSH)},
  };
}

TEST(BlockFinder, AcceptsEveryBlockStartAndFewOtherPositions) {
  for (const FinderCase& c : finderCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Boundary> truth = blockStarts(c.deflated);
    uint32_t dynamicStarts = 0;
    uint32_t storedStarts = 0;
    for (const Boundary& b : truth) {
      if (b.last) continue;
      if (b.type == 2) {
        ++dynamicStarts;
        EXPECT_TRUE(dynamicHeaderAt(c.deflated.data(), c.deflated.size(), b.bit)) << b.bit;
      }
      storedStarts += b.type == 0 ? 1u : 0u;
    }
    ASSERT_GT(dynamicStarts + storedStarts, 1u);

    // A scan over the whole stream meets every dynamic and stored start, and what else it
    // accepts is rare.
    const std::vector<BlockStart> found = allStarts(c.deflated);
    size_t next = 0;
    uint32_t matched = 0;
    for (const Boundary& b : truth) {
      if (b.last || b.type == 1) continue;
      while (next < found.size() && found[next].bit < b.bit &&
             !startsSameBlock(found[next], b.bit)) {
        ++next;
      }
      ASSERT_LT(next, found.size()) << "block start at bit " << b.bit << " not found";
      EXPECT_TRUE(startsSameBlock(found[next], b.bit)) << b.bit;
      EXPECT_EQ(found[next].stored, b.type == 0) << b.bit;
      ++matched;
    }
    const size_t falseStarts = found.size() - matched;
    EXPECT_LT(falseStarts * 8192, c.deflated.size()) << falseStarts << " false starts";
  }
}

TEST(BlockFinder, FindsNothingWhereOnlyFixedCodesAreUsed) {
  const Bytes deflated = deflateRaw(textSample(1 << 20, 9), 6, Z_FIXED);
  for (const Boundary& b : blockStarts(deflated)) ASSERT_EQ(b.type, 1u);
  EXPECT_LT(allStarts(deflated).size() * 8192u, deflated.size());
}

TEST(BlockFinder, RefusesHeadersCutByTheEndOfTheData) {
  const Bytes deflated = deflateRaw(textSample(1 << 20, 2), 6);
  std::vector<Boundary> truth = blockStarts(deflated);
  ASSERT_GT(truth.size(), 2u);
  const uint64_t bit = truth[1].bit;
  ASSERT_EQ(truth[1].type, 2u);
  // The header takes well over 100 bits; ending the data 8 bytes after its start cuts it.
  const size_t cut = static_cast<size_t>(bit / 8 + 8);
  EXPECT_TRUE(dynamicHeaderAt(deflated.data(), deflated.size(), bit));
  EXPECT_FALSE(dynamicHeaderAt(deflated.data(), cut, bit));
  EXPECT_EQ(findBlockStart(deflated.data(), cut, bit, bit + 1).bit, NO_BLOCK_START);
}

TEST(BlockFinder, RandomBytesGiveFewCandidates) {
  const Bytes noise = randomSample(4 << 20, 11);
  const size_t found = allStarts(noise).size();
  EXPECT_LT(found * 65536u, noise.size()) << found;
}

// ---- ParallelScratch ----

struct Decoded {
  Bytes out;
  bool failed = false;
};

// The ordinary decoder over raw deflate data from `bit` on, with the given history, to the end
// or past `most` bytes; with `boundaries`, the output offset of every block boundary it passes
// is appended there.
Decoded decodeFrom(const Bytes& deflated, uint64_t bit, const uint8_t* window, uint32_t length,
                   uint64_t output, uint32_t crc, std::vector<uint64_t>* boundaries = nullptr,
                   size_t most = SIZE_MAX) {
  const BoundaryDecode d = decodeFromBoundary(deflated.data(), deflated.size(), bit, window,
                                              length, output, crc, most, boundaries);
  EXPECT_TRUE(d.resumed);
  if (!d.failed && !d.capped) {
    EXPECT_EQ(d.crc, crcRegisterUpdate(crc, d.out.data(), d.out.size()));
  }
  return {d.out, d.failed};
}

// The decoding ahead, then the ordinary decoder from its hand-off (joinScratch's checks). With
// `index`, the decoding ahead records its checkpoints there.
Decoded decodeAhead(const Bytes& deflated, const ScratchSettings& settings,
                    ScratchTimes* times = nullptr, Index* index = nullptr) {
  const ScratchJoin j = joinScratch(deflated.data(), deflated.size(), settings, 77777, SIZE_MAX,
                                    index);
  EXPECT_EQ(j.fault, nullptr) << j.fault;
  if (times != nullptr) *times = j.times;
  return {j.joined.out, j.joined.failed};
}

Bytes mixedInput(size_t size, uint32_t seed) {
  Bytes out = proseSample(size / 2, seed);
  const Bytes noise = randomSample(size / 8, seed);
  out.insert(out.end(), noise.begin(), noise.end());
  const Bytes text = textSample(size - out.size(), seed + 1);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

struct ScratchCase {
  const char* name;
  Bytes input;
  Bytes deflated;
  bool joinsMost;  // four chunks in five must be taken from their marker decode
};

std::vector<ScratchCase> scratchCases() {
  std::vector<ScratchCase> cases;
  const Bytes text = mixedInput(1 << 20, 21);
  cases.push_back({"TextLevel1", text, deflateRaw(text, 1), true});
  cases.push_back({"TextLevel6", text, deflateRaw(text, 6), true});
  cases.push_back({"TextLevel9", text, deflateRaw(text, 9), true});
  // Stored blocks whose bytes are a gzip file: its dynamic blocks are block starts to the
  // finder, never to the decoder.
  Bytes trap = textSample(200000, 4);
  const Bytes inner = gzipOf(mixedInput(600000, 5), 6);
  trap.insert(trap.end(), inner.begin(), inner.end());
  const Bytes tail = textSample(200000, 6);
  trap.insert(trap.end(), tail.begin(), tail.end());
  cases.push_back({"StoredBlocksHoldingAGzipFile", trap, deflateRaw(trap, 6), false});
  cases.push_back({"FixedCodesOnly", text, deflateRaw(text, 6, Z_FIXED), false});
  // A chunk whose first blocks have fixed codes starts at the first block the finder sees:
  // the ordinary decoder bridges the gap, and the chunk still joins.
  cases.push_back({"FixedBlocksBetweenOthers", text, deflateAlternating(text, 6000), true});
  const Bytes small = textSample(300000, 8);
  cases.push_back({"FlushedEvery50Bytes", small, deflateFlushed(small, 6, 50, Z_SYNC_FLUSH), true});
  // 1000:1 and more: chunks outgrow their buffers.
  const Bytes zeros(8 << 20, 0);
  cases.push_back({"ZerosAtLevel9", zeros, deflateRaw(zeros, 9), false});
  return cases;
}

TEST(ParallelScratch, GivesTheOrdinaryDecodersOutputWhateverTheChunking) {
  for (const ScratchCase& c : scratchCases()) {
    for (const ScratchSettings settings :
         {ScratchSettings{2, 8 << 10, 256 << 10}, ScratchSettings{3, 48 << 10, 1 << 20}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(settings.chunkBytes));
      ScratchTimes times{};
      const Decoded d = decodeAhead(c.deflated, settings, &times);
      EXPECT_FALSE(d.failed);
      EXPECT_TRUE(d.out == c.input) << d.out.size() << " bytes instead of " << c.input.size();
      if (c.joinsMost) {
        EXPECT_GE(times.joined * 5, times.chunks * 4) << times.joined << " of " << times.chunks;
      }
    }
  }
}

// With an index recorded: each checkpoint after the start lies at or after the spacing step
// from the one before, carries the CRC register and window of the output before it, and the
// ordinary decoder resumed there gives the output after it.
TEST(ParallelScratch, RecordsCheckpointsTheOrdinaryDecoderResumesFrom) {
  constexpr uint64_t spacing = 48 << 10;
  // Chunks too small to go on as bytes, and chunks that do.
  for (const ScratchCase& c : scratchCases()) {
    for (const ScratchSettings settings :
         {ScratchSettings{2, 8 << 10, 256 << 10}, ScratchSettings{3, 48 << 10, 1 << 20}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(settings.chunkBytes));
      Index index{};
      indexInit(index, spacing);
      ASSERT_TRUE(indexAddMember(index, 0, 0));
      IndexCheckpoint start{};
      start.crc = CRC_REGISTER_START;
      start.memberStart = 1;
      ASSERT_TRUE(indexAddCheckpoint(index, start, nullptr));
      const Decoded d = decodeAhead(c.deflated, settings, nullptr, &index);
      EXPECT_TRUE(d.out == c.input);
      // Two thirds at least of what the walk records (the first boundary at or after each
      // spacing step): a chunk keeps only some of its boundaries, a few per spacing.
      std::vector<uint64_t> boundaries;
      decodeFrom(c.deflated, 0, nullptr, 0, 0, CRC_REGISTER_START, &boundaries);
      size_t walk = 1;
      for (uint64_t due = spacing; const uint64_t b : boundaries) {
        if (b >= due && b < c.input.size()) {
          ++walk;
          due = b + spacing;
        }
      }
      EXPECT_GE(index.pointCount * 3, walk * 2)
          << index.pointCount << " checkpoints, the walk " << walk;
      for (size_t i = 1; i < index.pointCount; ++i) {
        const IndexCheckpoint& p = index.points[i];
        SCOPED_TRACE("checkpoint at " + std::to_string(p.output));
        ASSERT_LT(p.output, c.input.size());
        EXPECT_GE(p.output, index.points[i - 1].output + spacing);
        EXPECT_EQ(p.member, 0u);
        EXPECT_EQ(p.memberStart, 0);
        EXPECT_EQ(p.crc, crcRegisterUpdate(CRC_REGISTER_START, c.input.data(),
                                           static_cast<size_t>(p.output)));
        const auto at = static_cast<ptrdiff_t>(p.output);
        ASSERT_EQ(p.windowLength, std::min<uint64_t>(p.output, MAX_DISTANCE));
        EXPECT_TRUE(std::equal(p.window, p.window + p.windowLength,
                               c.input.begin() + at - static_cast<ptrdiff_t>(p.windowLength)));
        const Decoded rest = decodeFrom(c.deflated, p.inputBit, p.window, p.windowLength, p.output,
                                        p.crc, nullptr, 100000);
        EXPECT_FALSE(rest.failed);
        ASSERT_GE(rest.out.size(), std::min<uint64_t>(100000, c.input.size() - p.output));
        ASSERT_LE(rest.out.size(), c.input.size() - p.output);
        EXPECT_TRUE(std::equal(rest.out.begin(), rest.out.end(), c.input.begin() + at));
      }
      indexRelease(index);
    }
  }
}

// A chunk goes on as bytes once 32 KiB of its output are free of markers: text broken by
// stretches of noise longer than 32 KiB (past one, nothing refers before it). A pattern
// repeated at a distance of 30000 bytes, changed a little each time, keeps every chunk's
// markers to its end. Both give the ordinary decoder's output, their chunks joined.
TEST(ParallelScratch, ChunksGoOnAsBytesOnlyOnceTheirWindowIsKnown) {
  Bytes brokenText;
  for (uint32_t k = 0; brokenText.size() < (1u << 20); ++k) {
    const Bytes text = textSample(40000, 60 + k);
    const Bytes noise = randomSample(40000, 70 + k);
    brokenText.insert(brokenText.end(), text.begin(), text.end());
    brokenText.insert(brokenText.end(), noise.begin(), noise.end());
  }
  Bytes repeats = randomSample(30000, 80);
  const Bytes changes = randomSample(1 << 20, 81);
  for (size_t i = 30000; i < (1u << 20); ++i) {
    repeats.push_back(i % 97 == 0 ? changes[i] : repeats[i - 30000]);
  }
  const struct {
    const char* name;
    const Bytes& input;
    bool switches;
  } cases[] = {{"TextBrokenByNoise", brokenText, true}, {"RepeatsAt30000", repeats, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes deflated = deflateFlushed(c.input, 6, 20000, Z_SYNC_FLUSH);
    ScratchTimes times{};
    const Decoded d =
        decodeAhead(deflated, ScratchSettings{2, deflated.size() / 12, 1 << 20}, &times);
    EXPECT_FALSE(d.failed);
    EXPECT_TRUE(d.out == c.input) << d.out.size() << " bytes instead of " << c.input.size();
    EXPECT_GE(times.joined * 5, times.chunks * 4) << times.joined << " of " << times.chunks;
    if (c.switches) {
      EXPECT_GE(times.switched * 2, times.chunks) << times.switched << " of " << times.chunks;
    } else {
      // Only the first chunk, which starts with the stream, knows its history.
      EXPECT_LE(times.switched, 1u);
    }
  }
}

// The data cut, or bytes overwritten, in each chunk in turn: the output up to the fault and
// the fault itself are the ordinary decoder's (a change that still decodes must give the same
// changed bytes).
TEST(ParallelScratch, AFaultInAnyChunkComesAfterTheSameBytes) {
  const Bytes input = mixedInput(600000, 31);
  const Bytes deflated = deflateRaw(input, 6);
  const ScratchSettings settings{2, 16 << 10, 512 << 10};
  uint32_t faults = 0;
  uint32_t cases = 0;
  for (size_t at = 5000; at + 16 < deflated.size(); at += settings.chunkBytes) {
    for (const int change : {0, 1, 2}) {
      SCOPED_TRACE("change " + std::to_string(change) + " at byte " + std::to_string(at));
      Bytes broken = deflated;
      if (change == 0) {
        broken.resize(at);
      } else {
        std::fill(broken.begin() + static_cast<ptrdiff_t>(at),
                  broken.begin() + static_cast<ptrdiff_t>(at + 16), change == 1 ? 0x00 : 0xFF);
      }
      const Decoded serial = decodeFrom(broken, 0, nullptr, 0, 0, CRC_REGISTER_START);
      const Decoded ahead = decodeAhead(broken, settings);
      EXPECT_EQ(ahead.failed, serial.failed);
      EXPECT_TRUE(ahead.out == serial.out) << ahead.out.size() << " vs " << serial.out.size();
      faults += serial.failed ? 1u : 0u;
      ++cases;
    }
  }
  // Every cut fails.
  EXPECT_GE(faults * 3, cases);
}

// The corpus's gzip files (VAVAVO_BENCH_CORPUS, or the directory the build names), each
// member's first MiB of compressed data with chunks of 4 and 64 KiB: the decoding ahead and
// the ordinary decoder agree, on the output and on the cut at the end.
TEST(ParallelScratch, CorpusFilesGiveTheOrdinaryDecodersOutput) {
  const char* env = std::getenv("VAVAVO_BENCH_CORPUS");
  const std::filesystem::path dir = env != nullptr && *env != '\0' ? env : VAVAVO_BENCH_CORPUS;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) GTEST_SKIP() << "no corpus at " << dir;
  uint32_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".gz") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 18u);
    ASSERT_EQ(file[3], 0);  // the corpus's files carry no optional header fields
    const Bytes deflated(
        file.begin() + 10,
        file.begin() + static_cast<ptrdiff_t>(std::min(file.size(), size_t{10} + (1 << 20))));
    const Decoded serial = decodeFrom(deflated, 0, nullptr, 0, 0, CRC_REGISTER_START);
    for (const size_t chunk : {size_t{4} << 10, size_t{64} << 10}) {
      const Decoded ahead = decodeAhead(deflated, ScratchSettings{3, chunk, chunk * 8});
      EXPECT_EQ(ahead.failed, serial.failed);
      EXPECT_TRUE(ahead.out == serial.out) << ahead.out.size() << " vs " << serial.out.size();
    }
    ++files;
  }
  EXPECT_GT(files, 0u);
}

// ---- Through the stream interface ----

struct NamedFile {
  const char* name;
  Bytes file;
};

// gzip files of `input` with a fault: the trailer's CRC wrong, cut at two thirds, a byte
// changed in the middle.
std::vector<NamedFile> faultyFiles(const Bytes& input) {
  Bytes badCrc = gzipOf(input, 6);
  badCrc[badCrc.size() - 6] ^= 1;
  Bytes cut = gzipOf(input, 1);
  cut.resize(cut.size() * 2 / 3);
  Bytes corrupt = gzipOf(input, 9);
  corrupt[corrupt.size() / 2] ^= 0x5A;
  return {
      {"TrailerCrcWrong", badCrc}, {"CutInTheMiddle", cut}, {"ByteChangedInTheMiddle", corrupt}};
}

TEST(ParallelScratch, StreamsGiveWhatOneThreadGives) {
  const Bytes input = mixedInput(3 << 20, 41);
  Bytes twoMembers = gzipOf(input, 6);
  const Bytes second = gzipOf(textSample(100000, 42), 1);
  twoMembers.insert(twoMembers.end(), second.begin(), second.end());
  std::vector<NamedFile> files = faultyFiles(input);
  files.insert(files.begin(), NamedFile{"TwoMembers", twoMembers});
  for (const auto& f : files) {
    for (const SourceKind kind : {SourceKind::File, SourceKind::Memory}) {
      for (const size_t readSize : {size_t{1} << 20, size_t{65536 + 3}}) {
        SCOPED_TRACE(std::string(f.name) + ", " + sourceName(kind) + ", reads of " +
                     std::to_string(readSize));
        expectSameOutcome(decode(f.file, 1, readSize, kind), decode(f.file, 6, readSize, kind));
      }
    }
  }
}

TEST(ParallelScratch, ACloseInTheMiddleStopsTheWorkers) {
  const Bytes input = mixedInput(4 << 20, 51);
  const Bytes file = gzipOf(input, 6);
  for (const size_t before : {size_t{0}, size_t{1}, size_t{3} << 20}) {
    int closed[2] = {0, 0};
    for (const uint32_t threads : {1u, 6u}) {
      vavavo_options o = VAVAVO_OPTIONS_INIT;
      o.threads = threads;
      vavavo_stream* s = nullptr;
      ASSERT_EQ(vavavo_open_memory(&s, file.data(), file.size(), &o), 0);
      Bytes buffer(before + 1);
      std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first one
      const int idle = threadCount();
      if (before > 0) {
        ASSERT_EQ(vavavo_read(s, buffer.data(), before), static_cast<ptrdiff_t>(before));
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(before),
                               input.begin()));
        // The workers run (this file is decoded from scratch, not by one thread); an emulator
        // shows threads of its own.
        if (idle > 0 && threads > 1 && VAVAVO_TOOL_EMULATOR[0] == '\0') {
          EXPECT_EQ(threadCount(), idle + static_cast<int>(threads) - 1);
        }
      }
      closed[threads == 1 ? 0 : 1] = vavavo_close(s);
    }
    EXPECT_EQ(closed[1], closed[0]);
  }
}

// A stream with the index and threads over a file or memory: the first full read (decoded
// from scratch) leaves the index complete, each checkpoint with the CRC register and window of
// the output before it; then seeks to every checkpoint, next to it and to the end read the
// input's bytes, on this stream, on a fresh one-thread stream that imports
// the exported index, and a second full read gives the input again.
struct IndexedRead {
  Bytes out;
  ptrdiff_t last = 0;
  int workers = -1;  // threads started by the first read, -1 where that cannot be told
};

IndexedRead readWithIndex(vavavo_stream* s, size_t first) {
  IndexedRead r;
  std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first one
  const int idle = threadCount();
  Bytes buffer(1 << 20);
  for (size_t want = first;; want = buffer.size()) {
    r.last = vavavo_read(s, buffer.data(), want);
    if (r.workers < 0 && idle > 0 && VAVAVO_TOOL_EMULATOR[0] == '\0') {
      r.workers = threadCount() - idle;
    }
    if (r.last <= 0) break;
    r.out.insert(r.out.end(), buffer.begin(), buffer.begin() + r.last);
  }
  return r;
}

// The exported index's checkpoints. With `input`, the output they stand in: each carries
// the CRC register of its member's output before it and (`windows`) the window of the output
// before it.
std::vector<uint64_t> checkpointsOf(const char* path, const Bytes* input = nullptr,
                                    bool windows = true) {
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Index x{};
  IndexIdentity id{};
  EXPECT_EQ(indexDecode(x, id, bytes.data(), bytes.size()), INDEX_FILE_OK);
  std::vector<uint64_t> points;
  uint32_t crc = CRC_REGISTER_START;
  uint64_t summed = 0;
  for (size_t i = 0; i < x.pointCount; ++i) {
    const IndexCheckpoint& p = x.points[i];
    points.push_back(p.output);
    if (input == nullptr || p.memberStart != 0) continue;
    SCOPED_TRACE("checkpoint at " + std::to_string(p.output));
    const bool inRange = p.member < x.memberCount && p.output <= input->size() &&
                         x.members[p.member].output <= p.output;
    EXPECT_TRUE(inRange);
    if (!inRange) break;
    const uint64_t memberStart = x.members[p.member].output;
    if (summed < memberStart) {
      crc = CRC_REGISTER_START;
      summed = memberStart;
    }
    crc = crcRegisterUpdate(crc, input->data() + summed, static_cast<size_t>(p.output - summed));
    summed = p.output;
    EXPECT_EQ(p.crc, crc);
    EXPECT_EQ(p.windowLength, std::min<uint64_t>(p.output - memberStart, MAX_DISTANCE));
    if (!windows || p.windowLength > p.output) continue;
    EXPECT_TRUE(std::equal(p.window, p.window + p.windowLength,
                           input->begin() + static_cast<ptrdiff_t>(p.output - p.windowLength)));
  }
  indexRelease(x);
  return points;
}

void expectSeeksRead(vavavo_stream* s, const Bytes& input, const std::vector<uint64_t>& offsets) {
  Bytes buffer(3000);
  for (const uint64_t at : offsets) {
    SCOPED_TRACE("seek to " + std::to_string(at));
    ASSERT_EQ(vavavo_seek(s, at), 0);
    EXPECT_EQ(vavavo_tell(s), at);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), input.size() - at));
    ASSERT_EQ(vavavo_read(s, buffer.data(), buffer.size()), static_cast<ptrdiff_t>(want));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(want),
                           input.begin() + static_cast<ptrdiff_t>(at)));
  }
}

TEST(ParallelScratch, AFirstReadWithThreadsFillsTheIndex) {
  constexpr uint64_t spacing = 200 << 10;
  const Bytes input = mixedInput(3 << 20, 61);
  Bytes stored = gzipOf(input, 0);
  const Bytes other = gzipOf(textSample(300000, 62), 6);
  Bytes twoMembers = gzipOf(input, 1);
  twoMembers.insert(twoMembers.end(), other.begin(), other.end());
  Bytes twoInputs = input;
  const Bytes otherInput = textSample(300000, 62);
  twoInputs.insert(twoInputs.end(), otherInput.begin(), otherInput.end());
  // Stored data refers to nothing: the decoder leaves the bytes of a window that no distance
  // can reach as they were, so only coded data's windows are compared.
  const struct {
    const char* name;
    Bytes file;
    const Bytes& input;
    bool coded;
  } files[] = {
      {"TextLevel6", gzipOf(input, 6), input, true},
      {"TextLevel1AndASecondMember", twoMembers, twoInputs, true},
      {"FlushedEvery3000Bytes", gzipWrap(deflateFlushed(input, 6, 3000, Z_SYNC_FLUSH), input),
       input, true},
      {"StoredBlocks", stored, input, false},
  };
  // The index filled by a first read, built by vavavo_build_index before any read, or built
  // after a part was read with the index (the build goes on from there and comes back).
  enum class Order { Read, Build, BuildAfterAPart };
  constexpr size_t part = 1 << 19;
  for (const auto& f : files) {
    for (const auto& [kind, order] :
         {std::pair{SourceKind::File, Order::Read}, std::pair{SourceKind::Memory, Order::Read},
          std::pair{SourceKind::File, Order::Build},
          std::pair{SourceKind::Memory, Order::BuildAfterAPart}}) {
      SCOPED_TRACE(std::string(f.name) + ", " + sourceName(kind) + ", order " +
                   std::to_string(static_cast<int>(order)));
      vavavo_options o = optionsOf(VAVAVO_FORMAT_AUTO, order == Order::Build ? 0 : VAVAVO_INDEX);
      o.threads = 6;
      o.index_spacing = spacing;
      SourceStream ss(kind, f.file, &o);
      ASSERT_EQ(ss.opened(), 0);
      Bytes before(order == Order::BuildAfterAPart ? part : 0);
      if (order == Order::BuildAfterAPart) {
        ASSERT_EQ(vavavo_read(ss.get(), before.data(), part), static_cast<ptrdiff_t>(part));
      }
      if (order != Order::Read) {
        ASSERT_EQ(vavavo_build_index(ss.get()), 0);
        EXPECT_EQ(vavavo_tell(ss.get()), before.size());
      }
      IndexedRead first = readWithIndex(ss.get(), part);
      first.out.insert(first.out.begin(), before.begin(), before.end());
      EXPECT_EQ(first.last, 0);
      EXPECT_TRUE(first.out == f.input) << first.out.size() << " vs " << f.input.size();
      // Decoded from scratch, not by the walk alone (threads of the stream before may still
      // be leaving: at least one of the five workers is seen).
      if (order == Order::Read && first.workers >= 0) {
        EXPECT_GE(first.workers, 1);
        EXPECT_LE(first.workers, 5);
      }
      uint64_t size = 0;
      EXPECT_EQ(vavavo_output_size(ss.get(), &size), 1);
      EXPECT_EQ(size, f.input.size());

      TempFile exported;
      ASSERT_EQ(vavavo_export_index(ss.get(), exported.path()), 0);
      const std::vector<uint64_t> points = checkpointsOf(exported.path(), &f.input, f.coded);
      ASSERT_FALSE(points.empty());
      EXPECT_GE(points.size(), f.input.size() / (4 * spacing));
      std::vector<uint64_t> offsets;
      for (const uint64_t p : points) {
        for (const uint64_t at : {p - 1, p, p + 1}) {
          if (at <= f.input.size()) offsets.push_back(at);
        }
      }
      // Here a read after a seek starts decoding ahead on threads from the index: every
      // seventh offset, then the end and the start.
      std::vector<uint64_t> some;
      for (size_t i = 0; i < offsets.size(); i += 7) some.push_back(offsets[i]);
      offsets.push_back(f.input.size());
      offsets.push_back(0);
      some.push_back(f.input.size());
      some.push_back(0);
      expectSeeksRead(ss.get(), f.input, some);

      SourceStream fresh(kind, f.file);
      ASSERT_EQ(fresh.opened(), 0);
      ASSERT_EQ(vavavo_import_index(fresh.get(), exported.path()), 0);
      expectSeeksRead(fresh.get(), f.input, offsets);

      ASSERT_EQ(vavavo_seek(ss.get(), 0), 0);
      const IndexedRead second = readWithIndex(ss.get(), 1 << 20);
      EXPECT_EQ(second.last, 0);
      EXPECT_TRUE(second.out == f.input);
      EXPECT_EQ(ss.close(), 0);
    }
  }
}

// Faults with the index and threads: a whole read gives what one thread gives (bytes, result,
// error, fault offset, close), and so does a read on from a checkpoint recorded by a first
// read of a quarter of the output, before the fault.
struct IndexedOutcome {
  Bytes out;
  ptrdiff_t last = 0;
  int error = 0;
  int64_t fault = 0;
};

IndexedOutcome readOn(vavavo_stream* s, uint64_t from) {
  IndexedOutcome r;
  EXPECT_EQ(vavavo_seek(s, from), 0);
  const IndexedRead all = readWithIndex(s, 1 << 20);
  r.out = all.out;
  r.last = all.last;
  r.error = vavavo_error(s);
  r.fault = vavavo_fault_offset(s);
  return r;
}

TEST(ParallelScratch, FaultsWithTheIndexComeAsWithOneThread) {
  const Bytes input = mixedInput(3 << 20, 71);
  // A changed byte that decodes: only the member's CRC tells.
  Bytes storedChanged = gzipOf(input, 0);
  storedChanged[storedChanged.size() * 2 / 3] ^= 0x20;
  std::vector<NamedFile> files = faultyFiles(input);
  files.push_back(NamedFile{"StoredByteChanged", storedChanged});
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    IndexedOutcome whole[2];
    for (const uint32_t threads : {1u, 6u}) {
      vavavo_options o = optionsOf(VAVAVO_FORMAT_AUTO, VAVAVO_INDEX);
      o.threads = threads;
      o.index_spacing = 200 << 10;
      SourceStream ss(SourceKind::File, f.file, &o);
      ASSERT_EQ(ss.opened(), 0);
      whole[threads == 1 ? 0 : 1] = readOn(ss.get(), 0);
    }
    EXPECT_TRUE(whole[1].out == whole[0].out)
        << whole[1].out.size() << " vs " << whole[0].out.size();
    EXPECT_EQ(whole[1].last, whole[0].last);
    EXPECT_EQ(whole[1].error, whole[0].error);
    EXPECT_EQ(whole[1].fault, whole[0].fault);
    EXPECT_LT(whole[0].last, 0);
    ASSERT_GT(whole[0].out.size(), input.size() / 4);

    vavavo_options o = optionsOf(VAVAVO_FORMAT_AUTO, VAVAVO_INDEX);
    o.threads = 6;
    o.index_spacing = 200 << 10;
    SourceStream ss(SourceKind::File, f.file, &o);
    ASSERT_EQ(ss.opened(), 0);
    Bytes part(input.size() / 4);
    ASSERT_EQ(vavavo_read(ss.get(), part.data(), part.size()), static_cast<ptrdiff_t>(part.size()));
    TempFile exported;
    ASSERT_EQ(vavavo_export_index(ss.get(), exported.path()), 0);
    const std::vector<uint64_t> points = checkpointsOf(exported.path());
    ASSERT_GT(points.size(), 1u);
    const uint64_t from = points.back();
    SCOPED_TRACE("read on from " + std::to_string(from));
    const IndexedOutcome rest = readOn(ss.get(), from);
    EXPECT_TRUE(std::equal(rest.out.begin(), rest.out.end(),
                           whole[0].out.begin() + static_cast<ptrdiff_t>(from),
                           whole[0].out.end()));
    EXPECT_EQ(rest.out.size() + from, whole[0].out.size());
    EXPECT_EQ(rest.last, whole[0].last);
    EXPECT_EQ(rest.error, whole[0].error);
    EXPECT_EQ(rest.fault, whole[0].fault);
    if (std::string(f.name) == "StoredByteChanged") {
      EXPECT_EQ(rest.error, VAVAVO_E_CRC);
    }
  }
}

}  // namespace
