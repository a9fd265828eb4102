// StreamThreads, the stress case: as many threads as the machine has cores, each opening
// streams over good, truncated and damaged inputs from every kind of source, reading a random
// amount in random sizes, and closing them, for a bounded time (VAVAVO_STRESS_SECONDS, 2 s
// unless set; CI's ThreadSanitizer step gives it 10). What each stream hands out is compared
// with what the same input gives when read alone, on one thread, before the threads start:
// the same bytes as far as it read, and, when read to its end, the same result and close.
// Expected bytes of the good inputs are the data that was compressed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/heap.h"
#include "support/stream_support.h"

namespace {

// What a stream over one input gives when read to the end, walking every zip entry. Where the
// input fails, how many of the bytes decoded before the fault reach the caller depends on
// the read sizes (bytes still in the window at the fault are not handed out); read one byte
// at a time, every decoded byte is handed out, so that run gives the longest output.
struct Outcome {
  int opened = 0;
  Bytes out;
  ptrdiff_t last = 0;  // the final read's or vavavo_next_entry's result (0: the end)
  int close = 0;
};

struct Input {
  std::string name;
  Bytes content;
  vavavo_options options{};
  std::unique_ptr<TempFile> file;
  Outcome alone;
};

// Reads the stream until `limit` bytes, its end or an error, in reads whose sizes come from
// `sizes`; true when it stopped at the end or an error (not at the limit).
template <typename Sizes>
bool drain(vavavo_stream* s, size_t limit, Sizes sizes, Outcome& o) {
  Bytes buffer;
  for (;;) {
    if (o.out.size() >= limit) return false;
    const size_t want = std::min(sizes(), limit - o.out.size());
    buffer.resize(want);
    const ptrdiff_t n = vavavo_read(s, buffer.data(), want);
    if (n < 0) {
      o.last = n;
      return true;
    }
    o.out.insert(o.out.end(), buffer.begin(), buffer.begin() + n);
    if (n == 0 && want > 0) {
      const int next = vavavo_next_entry(s);
      if (next <= 0) {
        o.last = next;
        return true;
      }
    }
  }
}

std::vector<Input> makeInputs() {
  const Bytes text = textSample(70000, 3);
  const Bytes runs = runSample(50000, 4);
  const Bytes noise = randomSample(9000, 5);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  std::vector<Input> inputs;
  auto add = [&](std::string name, Bytes content, int format, const Bytes* expected) {
    Input in;
    in.name = std::move(name);
    in.content = std::move(content);
    in.options.format = format;
    in.file = std::make_unique<TempFile>(in.content);
    vavavo_stream* s = nullptr;
    in.alone.opened = vavavo_open_memory(&s, in.content.data(), in.content.size(), &in.options);
    if (in.alone.opened == 0) {
      drain(
          s, SIZE_MAX, [] { return size_t{1}; }, in.alone);
      in.alone.close = vavavo_close(s);
    }
    if (expected != nullptr) {
      EXPECT_EQ(in.alone.out, *expected) << in.name;
      EXPECT_EQ(in.alone.close, 0) << in.name;
    }
    inputs.push_back(std::move(in));
  };
  const Bytes all = cat({text, runs, noise});
  std::vector<std::pair<std::string, Bytes>> good = {
      {"gzip", gzipOf(text, 9)},
      {"gzip of three members", cat({gzipOf(text), gzipOf(runs, 1), gzipOf(noise, 0)})},
  };
  ZipEntry a{"text", text};
  ZipEntry b{"runs", runs};
  b.descriptor = true;
  ZipEntry c{"noise", noise};
  c.method = 0;
  good.emplace_back("zip of three entries", buildZip({a, b, c}));
  add("gzip", good[0].second, VAVAVO_FORMAT_AUTO, &text);
  add("gzip of three members", good[1].second, VAVAVO_FORMAT_AUTO, &all);
  add("zip of three entries", good[2].second, VAVAVO_FORMAT_AUTO, &all);
  add("raw deflate", deflateRaw(runs, 6), VAVAVO_FORMAT_DEFLATE, &runs);
  for (const auto& [name, content] : good) {
    for (size_t cut : {content.size() / 3, content.size() * 2 / 3}) {
      add(name + " cut at " + std::to_string(cut),
          Bytes(content.begin(), content.begin() + static_cast<ptrdiff_t>(cut)), VAVAVO_FORMAT_AUTO,
          nullptr);
    }
    Bytes damaged = content;
    for (size_t at = 40; at < damaged.size(); at += damaged.size() / 5) damaged[at] ^= 0x5A;
    add(name + " damaged", damaged, VAVAVO_FORMAT_AUTO, nullptr);
  }
  return inputs;
}

double stressSeconds() {
  const char* v = std::getenv("VAVAVO_STRESS_SECONDS");
  return v != nullptr && *v != '\0' ? std::atof(v) : 2.0;
}

TEST(StreamThreads, StressOpenReadAndCloseOnEveryCore) {
  const std::vector<Input> inputs = makeInputs();
  // Each damaged or cut input fails somewhere, alone: the stress compares against that.
  for (const Input& in : inputs) {
    if (in.name.find("cut") != std::string::npos || in.name.find("damaged") != std::string::npos) {
      EXPECT_NE(in.alone.close, 0) << in.name;
    }
  }
  const unsigned threadCount = std::max(2u, std::thread::hardware_concurrency());
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(stressSeconds()));
  std::atomic<int> mismatches{0};
  std::atomic<long> streams{0};
  std::atomic<long> readToEnd{0};
  const HeapStats before = heapStats();
  auto work = [&](unsigned t) {
    std::mt19937 rng(1234 + t);
    while (std::chrono::steady_clock::now() < deadline) {
      const Input& in = inputs[rng() % inputs.size()];
      const SourceKind kind = ALL_GOOD_SOURCES[rng() % std::size(ALL_GOOD_SOURCES)];
      SourceStream stream(kind, in.content, &in.options);
      if (stream.opened() != 0) {
        // Only an input that fails to open alone may fail to open here, and with its code.
        if (stream.opened() != in.alone.opened) ++mismatches;
        ++streams;
        continue;
      }
      const size_t limit = rng() % 3 == 0 ? SIZE_MAX : rng() % (in.alone.out.size() + 2);
      Outcome o;
      const bool ended = drain(
          stream.get(), limit,
          [&] { return rng() % 4 == 0 ? size_t{rng() % 70000} : size_t{rng() % 600}; }, o);
      const int closed = stream.close();
      const bool prefix = o.out.size() <= in.alone.out.size() &&
                          std::equal(o.out.begin(), o.out.end(), in.alone.out.begin());
      if (!prefix) ++mismatches;
      if (ended) {
        // The same end; all of the output where the input is good.
        if (o.last != in.alone.last || closed != in.alone.close ||
            (in.alone.last == 0 && o.out.size() != in.alone.out.size())) {
          ++mismatches;
        }
        ++readToEnd;
      } else if (closed == 0 && o.out.size() < in.alone.out.size() && in.alone.close != 0) {
        ++mismatches;  // a stream that fails alone never closes clean before its end
      }
      ++streams;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < threadCount; ++t) threads.emplace_back(work, t);
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(readToEnd.load(), 0);
  EXPECT_EQ(heapStats().liveBlocks, before.liveBlocks);
  std::printf("%u threads, %ld streams, %ld read to their end\n", threadCount, streams.load(),
              readToEnd.load());
}

}  // namespace
