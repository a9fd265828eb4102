// The fast loop and the exact path decode the same streams to the same bytes and results.
//
// Every stream is decoded on records of its own: with large reads, where the fast loop does
// nearly all the work; with reads of a few hundred to a few thousand bytes, where many reads
// end in the fast loop's checked form near the count's end (which leaves a match that does
// not fit to the exact path); and with reads smaller than the room the fast loop needs for
// one pass (two literals and a longest match), where the exact path does all of it. No read
// may deliver more than its count.
// Valid streams must give identical bytes (the input that was compressed, where the test
// has it) and a clean close; damaged ones must fail with the same error and close result,
// each path having delivered only a prefix of the same bytes. Streams: the files of the
// shared benchmark corpus when it is present (../shared/bench/corpus next to the source
// tree, or the directory in VAVAVO_BENCH_CORPUS), and streams made here with zlib's deflate
// at several levels and strategies, cut short and with flipped bits.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/stream.h"
#include "runtime/buffered_file.h"
#include "support/fixtures.h"

#ifndef VAVAVO_BENCH_CORPUS
#define VAVAVO_BENCH_CORPUS ""
#endif

namespace {

// Large reads, as the tool and the benchmark make them.
constexpr uint16_t kLargeRead = 65534;
// Reads below the fast loop's threshold (260 bytes): a cycle of sizes, so that reads end at
// every kind of place (inside matches, at block ends, at the window's end).
constexpr uint16_t kSmallReads[] = {259, 1, 97, 258, 13, 200, 2, 255};
// Reads just above that threshold and a few thousand bytes long.
constexpr uint16_t kMediumReads[] = {261, 4099, 300, 1000, 520, 2047, 263, 777};

enum class Reads : uint8_t { large, medium, small };

struct Outcome {
  Bytes out;
  int32_t lastRead = 0;
  int16_t readError = ERR_UNINITIALIZED;
  int16_t close = -100;
  int16_t closeError = ERR_UNINITIALIZED;
  bool flatLoop = false;  // some block chose the fast loop's flat form
};

Outcome decodeFile(const std::string& path, Reads reads) {
  Outcome o;
  UnzipState s{};
  EXPECT_EQ(openStream(s, path.c_str(), FORMAT_DETECT), 0) << path;
  Bytes buffer(kLargeRead);
  for (size_t k = 0;; ++k) {
    const uint16_t count =
        reads == Reads::small    ? kSmallReads[k % (sizeof kSmallReads / sizeof kSmallReads[0])]
        : reads == Reads::medium ? kMediumReads[k % (sizeof kMediumReads / sizeof kMediumReads[0])]
                                 : kLargeRead;
    s.lastError = ERR_UNINITIALIZED;
    const int32_t r = readInflated(s, buffer.data(), count);
    o.lastRead = r;
    o.flatLoop = o.flatLoop || s.flatLoop != 0;
    EXPECT_LE(r, count) << "a read delivered more than its count";
    if (r > count) break;
    if (r < 0) {
      o.readError = s.lastError;
      break;
    }
    o.out.insert(o.out.end(), buffer.begin(), buffer.begin() + r);
    if (r < count) break;
  }
  o.close = closeStream(s);
  o.closeError = s.lastError;
  freeBuffers(s);
  fileRelease(s.openedFile);
  return o;
}

bool isPrefix(const Bytes& shorter, const Bytes& longer) {
  return shorter.size() <= longer.size() &&
         std::equal(shorter.begin(), shorter.end(), longer.begin());
}

// Decodes with large and medium reads and compares each with the exact path; `expected` is
// the true content where known.
void expectPathsAgree(const std::string& path, const Bytes* expected, bool valid) {
  const Outcome exact = decodeFile(path, Reads::small);
  for (const Reads reads : {Reads::large, Reads::medium}) {
    SCOPED_TRACE(reads == Reads::large ? "large reads" : "medium reads");
    const Outcome fast = decodeFile(path, reads);
    EXPECT_EQ(fast.lastRead < 0, exact.lastRead < 0);
    EXPECT_EQ(fast.readError, exact.readError);
    EXPECT_EQ(fast.close, exact.close);
    EXPECT_EQ(fast.closeError, exact.closeError);
    if (valid) {
      EXPECT_GE(fast.lastRead, 0);
      EXPECT_EQ(fast.close, 0);
      EXPECT_TRUE(fast.out == exact.out) << "the paths gave different bytes";
      if (expected != nullptr) {
        EXPECT_TRUE(fast.out == *expected) << "wrong bytes";
      }
    } else {
      EXPECT_TRUE(isPrefix(fast.out, exact.out) || isPrefix(exact.out, fast.out))
          << "the paths delivered different bytes before the failure";
      if (expected != nullptr) {
        EXPECT_TRUE(isPrefix(fast.out, *expected));
        EXPECT_TRUE(isPrefix(exact.out, *expected));
      }
    }
  }
}

// The content of a gzip file, from zlib's inflate (a cross-check, not our decoder).
bool gunzipWithZlib(const Bytes& file, Bytes& out) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(file.data());
  z.avail_in = static_cast<uInt>(file.size());
  Bytes chunk(1 << 16);
  int r;
  do {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    r = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), chunk.begin(), chunk.begin() + (chunk.size() - z.avail_out));
  } while (r == Z_OK);
  inflateEnd(&z);
  return r == Z_STREAM_END;
}

Bytes readWhole(const std::filesystem::path& path) {
  Bytes b(std::filesystem::file_size(path));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  size_t got = std::fread(b.data(), 1, b.size(), f);
  std::fclose(f);
  b.resize(got);
  return b;
}

std::filesystem::path corpusDirectory() {
  if (const char* env = std::getenv("VAVAVO_BENCH_CORPUS"); env != nullptr && *env != '\0') {
    return env;
  }
  return VAVAVO_BENCH_CORPUS;
}

}  // namespace

TEST(DecoderPaths, EveryCorpusFileDecodesAlikeOnBothPaths) {
  const std::filesystem::path dir = corpusDirectory();
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) {
    GTEST_SKIP() << "no benchmark corpus at '" << dir.string()
                 << "' (set VAVAVO_BENCH_CORPUS to its directory)";
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".gz") || name.ends_with(".zip")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "the corpus directory holds no .gz or .zip file";
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    Bytes expected;
    const bool gz = path.extension() == ".gz";
    if (gz) {
      ASSERT_TRUE(gunzipWithZlib(readWhole(path), expected));
    }
    expectPathsAgree(path.string(), gz ? &expected : nullptr, true);
    if (::testing::Test::HasFailure()) return;
  }
}

struct Generated {
  std::string name;
  Bytes original;
  int level;
  int strategy;
  bool zip;
};

std::vector<Generated> generatedStreams() {
  std::vector<Generated> g;
  const Bytes text = textSample(300000, 3);
  const Bytes runs = runSample(200000, 4);
  const Bytes random = randomSample(100000, 5);
  const Bytes prose = proseSample(400000, 7);
  Bytes mixed = textSample(50000, 6);
  mixed.insert(mixed.end(), random.begin(), random.begin() + 40000);
  mixed.insert(mixed.end(), runs.begin(), runs.begin() + 80000);
  for (int level : {1, 6, 9}) {
    g.push_back({"text_l" + std::to_string(level), text, level, Z_DEFAULT_STRATEGY, false});
    g.push_back({"mixed_l" + std::to_string(level), mixed, level, Z_DEFAULT_STRATEGY, true});
  }
  for (int level : {1, 6, 9}) {
    g.push_back({"prose_l" + std::to_string(level), prose, level, Z_DEFAULT_STRATEGY, false});
  }
  g.push_back({"runs_rle", runs, 6, Z_RLE, false});
  g.push_back({"runs_l9", runs, 9, Z_DEFAULT_STRATEGY, false});
  g.push_back({"text_fixed", text, 6, Z_FIXED, false});
  g.push_back({"text_huffman_only", text, 6, Z_HUFFMAN_ONLY, true});
  g.push_back({"text_filtered", text, 6, Z_FILTERED, false});
  g.push_back({"random_stored", random, 0, Z_DEFAULT_STRATEGY, false});
  g.push_back({"random_l6", random, 6, Z_DEFAULT_STRATEGY, true});
  g.push_back({"empty", Bytes{}, 6, Z_DEFAULT_STRATEGY, false});
  return g;
}

TEST(DecoderPaths, GeneratedStreamsDecodeAlikeOnBothPaths) {
  for (const Generated& gen : generatedStreams()) {
    SCOPED_TRACE(gen.name);
    Bytes deflated = deflateRaw(gen.original, gen.level, gen.strategy);
    Bytes file = gen.zip ? zipWrap(deflated, gen.original) : gzipWrap(deflated, gen.original);
    TempFile f(file);
    expectPathsAgree(f.path(), &gen.original, true);
    // The prose streams are there to put the fast loop's flat form through this test.
    if (gen.name.starts_with("prose")) {
      EXPECT_TRUE(decodeFile(f.path(), Reads::large).flatLoop);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(DecoderPaths, DamagedStreamsFailAlikeOnBothPaths) {
  int cases = 0;
  for (const Generated& gen : generatedStreams()) {
    if (gen.original.empty()) continue;
    Bytes deflated = deflateRaw(gen.original, gen.level, gen.strategy);
    Bytes file = gzipWrap(deflated, gen.original);
    const size_t headerSize = file.size() - deflated.size() - 8;
    // Cut short at a few places, and one bit flipped at a few places, inside the deflate data.
    for (size_t k = 1; k <= 4; ++k) {
      const size_t at = headerSize + deflated.size() * k / 5;
      SCOPED_TRACE(gen.name + " at byte " + std::to_string(at));
      Bytes cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(at));
      TempFile fc(cut);
      expectPathsAgree(fc.path(), &gen.original, false);
      Bytes flipped = file;
      flipped[at] ^= static_cast<uint8_t>(1u << (k % 8));
      TempFile ff(flipped);
      // A flipped bit may still decode (a literal changed): then both paths must agree on
      // the bytes and on the close's verdict, which is why no content is expected here.
      Outcome fast = decodeFile(ff.path(), Reads::large);
      Outcome exact = decodeFile(ff.path(), Reads::small);
      EXPECT_EQ(fast.lastRead < 0, exact.lastRead < 0);
      EXPECT_EQ(fast.readError, exact.readError);
      EXPECT_EQ(fast.close, exact.close);
      EXPECT_EQ(fast.closeError, exact.closeError);
      if (fast.lastRead >= 0 && exact.lastRead >= 0) {
        EXPECT_TRUE(fast.out == exact.out);
      } else {
        EXPECT_TRUE(isPrefix(fast.out, exact.out) || isPrefix(exact.out, fast.out));
      }
      cases += 2;
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(cases, 0);
}
