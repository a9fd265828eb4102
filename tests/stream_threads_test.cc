// StreamThreads: streams on several threads at once, each thread opening many streams over
// files, memory and readers of different content, interleaving reads of two streams of its
// own; every output is compared with the bytes that were compressed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/heap.h"
#include "support/stream_support.h"

namespace {

// Each input holds the original bytes, their compressed container, and a temporary file with that
// same container.
struct Input {
  Bytes expected;
  Bytes content;
  std::unique_ptr<TempFile> file;
};

// The twelve inputs pair i % 3 (text, runs or random bytes) with i % 4 (gzip, two gzip members,
// ZIP with a data descriptor, stored ZIP), so each pairing occurs exactly once; i = 5, for
// example, gives runs in two gzip members.
std::vector<Input> makeInputs() {
  std::vector<Input> inputs;
  for (uint32_t i = 0; i < 12; ++i) {
    Input in;
    Bytes data = i % 3 == 0   ? textSample(40000 + i * 5000, i + 1)
                 : i % 3 == 1 ? runSample(60000, i + 1)
                              : randomSample(20000, i + 1);
    in.expected = data;
    if (i % 4 == 0) {
      // Levels i % 10 are 0, 4 and 8 for i = 0, 4 and 8, so level 0 puts stored deflate blocks
      // inside gzip.
      in.content = gzipOf(data, static_cast<int>(i % 10));
    } else if (i % 4 == 1) {
      // Two members.
      Bytes half(data.begin(), data.begin() + static_cast<ptrdiff_t>(data.size() / 3));
      // The data splits at one third: the first member uses the default level and the second level
      // 9, and the concatenated members must read back as one sequence.
      Bytes rest(data.begin() + static_cast<ptrdiff_t>(data.size() / 3), data.end());
      in.content = gzipOf(half);
      Bytes second = gzipOf(rest, 9);
      in.content.insert(in.content.end(), second.begin(), second.end());
    } else if (i % 4 == 2) {
      ZipEntry e{"entry", data};
      e.descriptor = true;
      in.content = buildZip({e});
    } else {
      ZipEntry e{"stored", data};
      e.method = 0;
      in.content = buildZip({e});
    }
    in.file = std::make_unique<TempFile>(in.content);
    inputs.push_back(std::move(in));
  }
  return inputs;
}

TEST(StreamThreads, ManyStreamsOnSeveralThreadsEachDeliverTheirOwnBytes) {
  const std::vector<Input> inputs = makeInputs();
  const unsigned threadCount = 4;
  const int streamsPerThread = 40;
  std::atomic<int> mismatches{0};
  std::atomic<int> completed{0};
  auto work = [&](unsigned t) {
    for (int k = 0; k < streamsPerThread; ++k) {
      // Two streams at a time, read in alternation, over different inputs and sources.
      const Input& a = inputs[(t * 7 + static_cast<unsigned>(k)) % inputs.size()];
      // For thread t and stream k, a is input (7t + k) mod 12 and b is input (3t + 5k + 1) mod 12;
      // for t = 1, k = 0 these are inputs 7 and 4.
      const Input& b = inputs[(t * 3 + static_cast<unsigned>(k) * 5 + 1) % inputs.size()];
      vavavo_stream* sa = nullptr;
      vavavo_stream* sb = nullptr;
      // reader is local to the iteration and sb is closed before the iteration ends, so the source
      // outlives the stream reading it.
      ByteReaderSource reader;
      reader.data = &b.content;
      reader.small = k % 8 == 0;
      // a alternates between opening the file (even k) and the memory buffer (odd k). b always
      // comes through the reader callback, with small set on every eighth stream.
      int ra = k % 2 == 0 ? vavavo_open_file(&sa, a.file->path(), nullptr)
                          : vavavo_open_memory(&sa, a.content.data(), a.content.size(), nullptr);
      int rb = vavavo_open_reader(&sb, &ByteReaderSource::read, &reader, nullptr);
      // After a failed open both handles are still closed, and one of them may still be null.
      if (ra != 0 || rb != 0) {
        ++mismatches;
        vavavo_close(sa);
        vavavo_close(sb);
        continue;
      }
      Bytes outA;
      Bytes outB;
      // Buffer length varies by thread and stream (3000 for t = 0, k = 0; 4039 for t = 1, k = 39),
      // and b reads half of it, so the two streams consume chunks of different sizes.
      Bytes buffer(3000 + t * 1000 + static_cast<unsigned>(k));
      bool doneA = false;
      bool doneB = false;
      while (!doneA || !doneB) {
        if (!doneA) {
          ptrdiff_t n = vavavo_read(sa, buffer.data(), buffer.size());
          if (n > 0) outA.insert(outA.end(), buffer.begin(), buffer.begin() + n);
          // A read of 0 ends the stream; a negative result also stops it but counts as a mismatch.
          doneA = n <= 0;
          if (n < 0) ++mismatches;
        }
        if (!doneB) {
          ptrdiff_t n = vavavo_read(sb, buffer.data(), buffer.size() / 2);
          if (n > 0) outB.insert(outB.end(), buffer.begin(), buffer.begin() + n);
          doneB = n <= 0;
          if (n < 0) ++mismatches;
        }
      }
      if (outA != a.expected || outB != b.expected) ++mismatches;
      if (vavavo_close(sa) != 0 || vavavo_close(sb) != 0) ++mismatches;
      ++completed;
    }
  };
  // Live blocks are counted once the inputs exist and again after every thread has joined, so any
  // block a stream keeps after close shows up as a difference.
  HeapStats before = heapStats();
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < threadCount; ++t) threads.emplace_back(work, t);
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(completed.load(), static_cast<int>(threadCount) * streamsPerThread);
  EXPECT_EQ(heapStats().liveBlocks, before.liveBlocks);
}

}  // namespace
