// ParallelIndex: a gzip file with a complete index (built by the stream or imported from an
// index file) read on threads from its checkpoints gives what one thread gives: the same
// bytes for any read size, from the start and after seeks, and the same fault after the same
// bytes with the same code and fault offset. Checkpoints are made 64 KiB apart so that small
// files make many stretches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/buffered_file.h"
#include "support/fixtures.h"
#include "support/stream_support.h"
#include "vavavo_stream.h"

namespace {

constexpr uint64_t SPACING = uint64_t{64} << 10;

struct Sample {
  const char* name;
  Bytes original;
  Bytes file;
};

// One member, and four members of different data (so that stretches end at member ends too).
const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = [] {
    std::vector<Sample> out;
    Bytes text = textSample(2500000, 7);
    out.push_back({"one member", text, gzipOf(text, 6)});
    Sample multi{"four members", {}, {}};
    const Bytes pieces[] = {proseSample(600000, 2), textSample(900000, 3), runSample(500000, 4),
                            textSample(700000, 5)};
    for (const Bytes& piece : pieces) {
      multi.original.insert(multi.original.end(), piece.begin(), piece.end());
      const Bytes member = gzipOf(piece, 6);
      multi.file.insert(multi.file.end(), member.begin(), member.end());
    }
    out.push_back(multi);
    return out;
  }();
  return all;
}

vavavo_options optionsWith(uint32_t threads) {
  vavavo_options o = VAVAVO_OPTIONS_INIT;
  o.index_spacing = SPACING;
  o.threads = threads;
  return o;
}

// An index file of `file`, made by a one-thread stream.
void exportIndex(const Bytes& file, const TempFile& saved) {
  const vavavo_options o = optionsWith(1);
  vavavo_stream* s = nullptr;
  ASSERT_EQ(vavavo_open_memory(&s, file.data(), file.size(), &o), 0);
  ASSERT_EQ(vavavo_build_index(s), 0);
  ASSERT_EQ(vavavo_export_index(s, saved.path()), 0);
  EXPECT_EQ(vavavo_close(s), VAVAVO_E_NOT_AT_END);
}

enum class IndexFrom { Built, Imported };

// A stream over `source` (a file or memory) with its complete index.
vavavo_stream* openIndexed(const Bytes& file, const TempFile& source, bool fromFile, IndexFrom from,
                           const TempFile& saved, uint32_t threads) {
  const vavavo_options o = optionsWith(threads);
  vavavo_stream* s = nullptr;
  const int opened = fromFile ? vavavo_open_file(&s, source.path(), &o)
                              : vavavo_open_memory(&s, file.data(), file.size(), &o);
  EXPECT_EQ(opened, 0);
  if (opened != 0) return nullptr;
  EXPECT_EQ(from == IndexFrom::Built ? vavavo_build_index(s) : vavavo_import_index(s, saved.path()),
            0);
  return s;
}

struct Outcome {
  Bytes out;
  ptrdiff_t last;
  int64_t fault;
  int closed;
};

Outcome readThrough(vavavo_stream* s, size_t readSize) {
  const ReadAll all = readAll(s, readSize);
  Outcome o{all.out, all.last, vavavo_fault_offset(s), vavavo_close(s)};
  return o;
}

TEST(ParallelIndex, ReadsFromTheStartGiveTheOriginalForEveryReadSize) {
  for (const Sample& sample : samples()) {
    const TempFile source(sample.file);
    const TempFile saved;
    exportIndex(sample.file, saved);
    // Two threads: the caller's thread decodes about half the stretches into the reads
    // itself; three: it mostly copies them out of slots. Reads of 1 MiB take many stretches.
    for (const IndexFrom from : {IndexFrom::Built, IndexFrom::Imported}) {
      for (const bool fromFile : {false, true}) {
        for (const size_t readSize : {size_t{7}, size_t{4096}, size_t{65539}, size_t{1} << 20}) {
          for (const uint32_t threads : {2u, 3u}) {
            SCOPED_TRACE(std::string(sample.name) + (fromFile ? " file" : " memory") +
                         (from == IndexFrom::Built ? " built" : " imported") + " reads of " +
                         std::to_string(readSize) + " threads " + std::to_string(threads));
            vavavo_stream* s = openIndexed(sample.file, source, fromFile, from, saved, threads);
            ASSERT_NE(s, nullptr);
            const Outcome o = readThrough(s, readSize);
            EXPECT_EQ(o.last, 0);
            EXPECT_EQ(o.closed, 0);
            EXPECT_TRUE(o.out == sample.original);
          }
        }
      }
    }
  }
}

TEST(ParallelIndex, ReadsAfterSeeksGiveTheOriginal) {
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(sample.name);
    const TempFile source(sample.file);
    const TempFile saved;
    exportIndex(sample.file, saved);
    vavavo_stream* s = openIndexed(sample.file, source, true, IndexFrom::Imported, saved, 2);
    ASSERT_NE(s, nullptr);
    vavavo_stream* one = openIndexed(sample.file, source, true, IndexFrom::Imported, saved, 1);
    ASSERT_NE(one, nullptr);
    const uint64_t size = sample.original.size();
    // Backward and forward, onto and between checkpoints, across member ends.
    const uint64_t offsets[] = {size / 2, 1, SPACING * 3, size - 300000, 12345, size / 3 + 7, 0};
    for (const uint64_t offset : offsets) {
      SCOPED_TRACE(offset);
      ASSERT_EQ(vavavo_seek(s, offset), 0);
      const size_t want = static_cast<size_t>(size - offset < 400000 ? size - offset : 400000);
      Bytes got(want);
      size_t have = 0;
      while (have < want) {
        const size_t ask = 9000 + have % 7000;
        const ptrdiff_t r =
            vavavo_read(s, got.data() + have, ask < want - have ? ask : want - have);
        ASSERT_GT(r, 0);
        have += static_cast<size_t>(r);
      }
      EXPECT_TRUE(std::equal(got.begin(), got.end(),
                             sample.original.begin() + static_cast<ptrdiff_t>(offset)));
      EXPECT_EQ(vavavo_tell(s), offset + have);
      // The member's CRC so far, in the middle of a stretch a worker or the caller decoded.
      ASSERT_EQ(vavavo_seek(one, offset + have), 0);
      EXPECT_EQ(vavavo_computed_crc(s), vavavo_computed_crc(one));
      // An index operation in the middle of a stretch takes the walk back right there.
      ASSERT_EQ(vavavo_export_index(s, saved.path()), 0);
      EXPECT_EQ(vavavo_tell(s), offset + have);
      uint8_t next[1000];
      const size_t rest = static_cast<size_t>(size - offset - have);
      const ptrdiff_t r = vavavo_read(s, next, sizeof next);
      ASSERT_EQ(static_cast<size_t>(r), rest < sizeof next ? rest : sizeof next);
      EXPECT_EQ(std::memcmp(next, sample.original.data() + offset + have, static_cast<size_t>(r)),
                0);
    }
    EXPECT_EQ(vavavo_close(s), VAVAVO_E_NOT_AT_END);
    EXPECT_EQ(vavavo_close(one), VAVAVO_E_NOT_AT_END);
  }
}

// A damaged copy of sample.file read with the good file's index from offset `from` on, on one
// thread and on two and three (with two, the caller's thread decodes a run's first stretch
// into the reads itself).
void expectSerialFault(const Bytes& good, const Bytes& damaged, uint64_t from = 0) {
  const TempFile saved;
  exportIndex(good, saved);
  const TempFile source(damaged);
  Outcome seen[3];
  const uint32_t threads[] = {1, 2, 3};
  for (int i = 0; i < 3; ++i) {
    vavavo_stream* s = openIndexed(damaged, source, true, IndexFrom::Imported, saved, threads[i]);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(vavavo_seek(s, from), 0);
    seen[i] = readThrough(s, 50000);
  }
  ASSERT_LT(seen[0].last, 0);
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(threads[i]);
    EXPECT_EQ(seen[i].last, seen[0].last);
    EXPECT_EQ(seen[i].fault, seen[0].fault);
    EXPECT_EQ(seen[i].closed, seen[0].closed);
    EXPECT_EQ(seen[i].out.size(), seen[0].out.size());
    EXPECT_TRUE(seen[i].out == seen[0].out);
  }
}

TEST(ParallelIndex, AByteDamagedInAMiddleStretchFailsAsOnOneThread) {
  const Sample& sample = samples()[0];
  const size_t fileSize = sample.file.size();
  const size_t outSize = sample.original.size();
  // From the middle of a stretch, the walk decodes to the next checkpoint and a run starts
  // there: damage about half a spacing's share of the compressed bytes after it lands in the
  // run's first stretch.
  const uint64_t from = SPACING * 20 + 1000;
  const auto runStart =
      static_cast<size_t>(uint64_t{fileSize} * (SPACING * 21 + SPACING / 2) / outSize);
  const struct {
    size_t at;
    uint64_t from;
  } cases[] = {{fileSize / 2, 0}, {fileSize / 3 + 1001, 0}, {runStart, from}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    Bytes damaged = sample.file;
    damaged[c.at] ^= 0x10;
    expectSerialFault(sample.file, damaged, c.from);
  }
}

TEST(ParallelIndex, AChangedTrailerCrcFailsAsOnOneThread) {
  const Sample& sample = samples()[1];
  // The first member's trailer: its CRC is the 8 bytes before the second member's header.
  const Bytes first = gzipOf(proseSample(600000, 2), 6);
  ASSERT_TRUE(std::equal(first.begin(), first.end(), sample.file.begin()));
  Bytes damaged = sample.file;
  damaged[first.size() - 8] ^= 0x01;
  expectSerialFault(sample.file, damaged);
}

TEST(ParallelIndex, WorkersRunAndACloseInTheMiddleJoinsThem) {
  const Sample& sample = samples()[0];
  const TempFile source(sample.file);
  const TempFile saved;
  exportIndex(sample.file, saved);
  const bool counted = threadCount() >= 0 && VAVAVO_TOOL_EMULATOR[0] == '\0';
  // A runtime that starts a helper thread with the process's first thread (ThreadSanitizer's)
  // has it running before anything is counted.
  std::thread([] {}).join();
  const int handles = fileOpenCount();
  for (const size_t before : {size_t{1}, size_t{300000}, size_t{1500000}}) {
    SCOPED_TRACE(before);
    vavavo_stream* s = openIndexed(sample.file, source, true, IndexFrom::Imported, saved, 4);
    ASSERT_NE(s, nullptr);
    const int atOpen = threadCount();
    Bytes got(before);
    size_t have = 0;
    while (have < before) {
      const ptrdiff_t r = vavavo_read(s, got.data() + have, before - have);
      ASSERT_GT(r, 0);
      have += static_cast<size_t>(r);
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sample.original.begin()));
    if (counted && before > SPACING * 2) {
      EXPECT_EQ(threadCount(), atOpen + 3) << "threads - 1 workers, the caller decodes too";
    }
    EXPECT_EQ(vavavo_close(s), VAVAVO_E_NOT_AT_END);
    if (counted) {
      EXPECT_EQ(threadCount(), atOpen) << "the close joins every worker";
    }
  }
  EXPECT_EQ(fileOpenCount(), handles);
}

TEST(ParallelIndex, StretchesAroundStoredDataStayOnTheThreads) {
  // Incompressible pieces become stored blocks: a checkpoint before one records a window whose
  // oldest bytes no distance can reach, and the decoding does not keep them up to date.
  Bytes original;
  for (uint32_t i = 0; i < 12; ++i) {
    const Bytes piece = i % 2 == 0 ? textSample(150000, i) : randomSample(150000, i);
    original.insert(original.end(), piece.begin(), piece.end());
  }
  const Bytes file = gzipOf(original, 6);
  const TempFile source(file);
  const TempFile saved;
  exportIndex(file, saved);
  const bool counted = threadCount() >= 0 && VAVAVO_TOOL_EMULATOR[0] == '\0';
  std::thread([] {}).join();
  vavavo_stream* s = openIndexed(file, source, false, IndexFrom::Imported, saved, 2);
  ASSERT_NE(s, nullptr);
  const int atOpen = threadCount();
  Bytes got(original.size());
  size_t have = 0;
  while (have < got.size()) {
    const ptrdiff_t r = vavavo_read(s, got.data() + have, 20000);
    ASSERT_GT(r, 0);
    have += static_cast<size_t>(r);
    // Past the middle, stretches before and after stored data have been delivered.
    if (counted && have >= got.size() * 3 / 4 &&
        have - static_cast<size_t>(r) < got.size() * 3 / 4) {
      EXPECT_EQ(threadCount(), atOpen + 1) << "the run goes on past stored data";
    }
  }
  EXPECT_TRUE(got == original);
  EXPECT_EQ(vavavo_close(s), VAVAVO_E_NOT_AT_END);
}

}  // namespace
