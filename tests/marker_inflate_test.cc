// MarkerDecode: raw deflate decoded into 16-bit symbols from a block boundary with the
// history unknown, then resolved with the true history.
#include "inflate/marker_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/unzip_state.h"
#include "support/fixtures.h"
#include "support/zero_window_check.h"

namespace {

// A block boundary that zlib's flush made: where the next block starts in the compressed
// bytes, and how much of the input came before it.
struct Boundary {
  size_t compressed;
  size_t original;
};

struct Flushed {
  Bytes data;
  std::vector<Boundary> boundaries;
};

// zlib's raw deflate of `input`, flushed with `flush` after every `every` bytes (0: never).
Flushed deflateFlushed(const Bytes& input, int level, int strategy, size_t every, int flush) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  Flushed result;
  result.data.resize(deflateBound(&z, input.size()) + input.size() / 4 + 1024);
  z.next_out = result.data.data();
  z.avail_out = static_cast<uInt>(result.data.size());
  size_t done = 0;
  do {
    const size_t piece = every == 0 ? input.size() - done : std::min(every, input.size() - done);
    z.next_in = const_cast<Bytef*>(input.data() + done);
    z.avail_in = static_cast<uInt>(piece);
    done += piece;
    const int mode = done == input.size() ? Z_FINISH : flush;
    const int r = deflate(&z, mode);
    EXPECT_TRUE(r == Z_OK || r == Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);
    if (mode != Z_FINISH) result.boundaries.push_back(Boundary{z.total_out, z.total_in});
  } while (done < input.size());
  result.data.resize(z.total_out);
  deflateEnd(&z);
  return result;
}

// The 32768 bytes before `position` of `original`, zeros before its start.
Bytes historyBefore(const Bytes& original, size_t position) {
  Bytes window(MAX_DISTANCE, 0);
  const size_t have = std::min<size_t>(position, MAX_DISTANCE);
  std::memcpy(window.data() + (MAX_DISTANCE - have), original.data() + position - have, have);
  return window;
}

struct Decoded {
  MarkerDecode d{};
  std::vector<uint16_t> symbols;
  std::vector<BlockMark> marks;
};

Decoded decodeMarkers(const Bytes& data, uint64_t startBit, size_t capacity,
                      uint64_t stopBit = UINT64_MAX, size_t markCapacity = 0) {
  Decoded run;
  run.symbols.assign(capacity, 0xFFFF);
  run.marks.resize(markCapacity);
  run.d.input = data.data();
  run.d.inputSize = data.size();
  run.d.startBit = startBit;
  run.d.stopBit = stopBit;
  run.d.out = run.symbols.data();
  run.d.outCapacity = capacity;
  run.d.marks = run.marks.data();
  run.d.markCapacity = markCapacity;
  inflateMarkers(run.d);
  return run;
}

Bytes resolved(const Decoded& run, const Bytes& window) {
  Bytes bytes(run.d.produced);
  resolveMarkers(run.symbols.data(), run.d.produced, window.data(), bytes.data());
  return bytes;
}

bool anyMarker(const uint16_t* symbols, size_t count) {
  return std::any_of(symbols, symbols + count, [](uint16_t v) { return v >= MARKER_BASE; });
}

struct Case {
  const char* name;
  Bytes (*sample)(size_t, uint32_t);
  int level;
  int strategy;
  size_t every;
  int flush;
};

const Case cases[] = {
    {"ProseLevel6SyncFlushed", proseSample, 6, Z_DEFAULT_STRATEGY, 50000, Z_SYNC_FLUSH},
    {"ProseLevel1SyncFlushed", proseSample, 1, Z_DEFAULT_STRATEGY, 40000, Z_SYNC_FLUSH},
    {"TextLevel9SyncFlushed", textSample, 9, Z_DEFAULT_STRATEGY, 70000, Z_SYNC_FLUSH},
    {"RunsFixedCodesSyncFlushed", runSample, 6, Z_FIXED, 30000, Z_SYNC_FLUSH},
    {"TextFlushedEveryFewBytes", textSample, 6, Z_DEFAULT_STRATEGY, 7, Z_SYNC_FLUSH},
    {"RandomStoredFlushed", randomSample, 0, Z_DEFAULT_STRATEGY, 20000, Z_SYNC_FLUSH},
    {"ProseFullFlushed", proseSample, 6, Z_DEFAULT_STRATEGY, 60000, Z_FULL_FLUSH},
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class MarkerCases : public ::testing::TestWithParam<Case> {};

// From the stream's start nothing lies before the output: every symbol is a byte, the last
// block ends the stream, and each flush point is among the block boundaries met.
TEST_P(MarkerCases, FromTheStartGivesTheBytes) {
  const Case& c = GetParam();
  const Bytes original = c.sample(c.every == 7 ? 30000 : 300000, 3);
  const Flushed f = deflateFlushed(original, c.level, c.strategy, c.every, c.flush);
  const Decoded run = decodeMarkers(f.data, 0, original.size(), UINT64_MAX, 100000);
  ASSERT_EQ(run.d.status, 0);
  EXPECT_TRUE(run.d.lastBlock);
  EXPECT_EQ((run.d.endBit + 7) / 8, f.data.size());
  ASSERT_EQ(run.d.produced, original.size());
  EXPECT_FALSE(anyMarker(run.symbols.data(), run.d.produced));
  EXPECT_EQ(run.d.firstPlainRun, 0u);
  EXPECT_EQ(resolved(run, Bytes(MAX_DISTANCE, 0)), original);
  ASSERT_LT(run.d.markCount, run.marks.size());
  for (const Boundary& b : f.boundaries) {
    const BlockMark want{b.compressed * 8, b.original};
    EXPECT_TRUE(std::any_of(
        run.marks.begin(), run.marks.begin() + run.d.markCount,
        [&](const BlockMark& m) { return m.inputBit == want.inputBit && m.output == want.output; }))
        << "boundary at byte " << b.compressed;
  }
}

// From a later boundary the history is unknown: resolved with the true 32 KiB before it,
// the symbols are the original bytes, and no marker comes after firstPlainRun.
TEST_P(MarkerCases, FromALaterBoundaryResolvesToTheBytes) {
  const Case& c = GetParam();
  const Bytes original = c.sample(c.every == 7 ? 30000 : 300000, 4);
  const Flushed f = deflateFlushed(original, c.level, c.strategy, c.every, c.flush);
  ASSERT_GE(f.boundaries.size(), 2u);
  for (const Boundary& b : {f.boundaries[1], f.boundaries[f.boundaries.size() / 2]}) {
    const size_t rest = original.size() - b.original;
    const Decoded run = decodeMarkers(f.data, b.compressed * 8, rest);
    ASSERT_EQ(run.d.status, 0);
    ASSERT_EQ(run.d.produced, rest);
    const Bytes expected(original.begin() + static_cast<ptrdiff_t>(b.original), original.end());
    EXPECT_EQ(resolved(run, historyBefore(original, b.original)), expected);
    EXPECT_LE(run.d.firstPlainRun, run.d.produced);
    EXPECT_FALSE(
        anyMarker(run.symbols.data() + run.d.firstPlainRun, run.d.produced - run.d.firstPlainRun));
    // After a full flush nothing refers back; after a sync flush text does.
    if (c.flush == Z_FULL_FLUSH || c.level == 0) {
      EXPECT_FALSE(anyMarker(run.symbols.data(), run.d.produced));
    } else if (c.sample != randomSample) {
      EXPECT_TRUE(anyMarker(run.symbols.data(), run.d.produced));
    }
  }
}

// Decoding stops at the first boundary at or after stopBit, and a second call from there
// continues where the first stopped.
TEST_P(MarkerCases, StopsAtTheBoundaryAfterStopBit) {
  const Case& c = GetParam();
  const Bytes original = c.sample(c.every == 7 ? 30000 : 300000, 5);
  const Flushed f = deflateFlushed(original, c.level, c.strategy, c.every, c.flush);
  const Boundary b = f.boundaries[f.boundaries.size() / 2];
  const Decoded first = decodeMarkers(f.data, 0, original.size(), b.compressed * 8);
  ASSERT_EQ(first.d.status, 0);
  EXPECT_FALSE(first.d.lastBlock);
  EXPECT_EQ(first.d.endBit, b.compressed * 8);
  EXPECT_EQ(first.d.produced, b.original);
  const Decoded second = decodeMarkers(f.data, first.d.endBit, original.size());
  ASSERT_EQ(second.d.status, 0);
  EXPECT_TRUE(second.d.lastBlock);
  Bytes both = resolved(first, Bytes(MAX_DISTANCE, 0));
  const Bytes rest = resolved(second, historyBefore(original, b.original));
  both.insert(both.end(), rest.begin(), rest.end());
  EXPECT_EQ(both, original);
}

INSTANTIATE_TEST_SUITE_P(MarkerDecode, MarkerCases, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// Where the history becomes known: asked to, decoding stops at the first block boundary
// whose last 32768 symbols hold no marker (told from a run without the stop, by its marks),
// with firstPlainRun just after the last marker. Text with 40000 bytes of noise after it gets
// there; a pattern repeated every 30000 bytes never does and is decoded to its end.
TEST(MarkerDecode, StopsOnceTheWindowIsKnown) {
  Bytes textThenNoise = proseSample(100000, 7);
  const Bytes noise = randomSample(40000, 8);
  textThenNoise.insert(textThenNoise.end(), noise.begin(), noise.end());
  const Bytes more = proseSample(100000, 9);
  textThenNoise.insert(textThenNoise.end(), more.begin(), more.end());
  Bytes repeats = randomSample(30000, 10);
  for (size_t i = 30000; i < 200000; ++i) repeats.push_back(repeats[i - 30000] ^ (i % 97 == 0));
  for (const Bytes* original : {&textThenNoise, &repeats}) {
    const Flushed f = deflateFlushed(*original, 6, Z_DEFAULT_STRATEGY, 7000, Z_SYNC_FLUSH);
    const Boundary b = f.boundaries[3];
    const size_t rest = original->size() - b.original;
    const Decoded whole = decodeMarkers(f.data, b.compressed * 8, rest, UINT64_MAX, 1000);
    ASSERT_EQ(whole.d.status, 0);
    ASSERT_LT(whole.d.markCount, 1000u);
    // The first mark after which 32768 symbols without a marker come.
    size_t expected = whole.d.markCount;
    for (size_t m = 1; m < whole.d.markCount && expected == whole.d.markCount; ++m) {
      const size_t at = whole.marks[m].output;
      if (at >= MAX_DISTANCE &&
          !anyMarker(whole.symbols.data() + at - MAX_DISTANCE, MAX_DISTANCE)) {
        expected = m;
      }
    }
    Decoded run;
    run.symbols.assign(rest, 0xFFFF);
    run.d = whole.d;
    run.d.out = run.symbols.data();
    run.d.marks = nullptr;
    run.d.markCapacity = 0;
    run.d.stopOnceWindowKnown = true;
    ASSERT_EQ(inflateMarkers(run.d), 0);
    if (original == &repeats) {
      EXPECT_EQ(expected, whole.d.markCount);
      EXPECT_FALSE(run.d.windowKnown);
      EXPECT_TRUE(run.d.lastBlock);
      EXPECT_EQ(run.d.produced, rest);
      continue;
    }
    ASSERT_LT(expected, whole.d.markCount);
    EXPECT_TRUE(run.d.windowKnown);
    EXPECT_FALSE(run.d.lastBlock);
    EXPECT_EQ(run.d.endBit, whole.marks[expected].inputBit);
    ASSERT_EQ(run.d.produced, whole.marks[expected].output);
    ASSERT_GT(run.d.firstPlainRun, 0u);
    EXPECT_GE(run.symbols[run.d.firstPlainRun - 1], MARKER_BASE);
    EXPECT_FALSE(
        anyMarker(run.symbols.data() + run.d.firstPlainRun, run.d.produced - run.d.firstPlainRun));
    EXPECT_EQ(resolved(run, historyBefore(*original, b.original)),
              Bytes(original->begin() + static_cast<ptrdiff_t>(b.original),
                    original->begin() + static_cast<ptrdiff_t>(b.original + run.d.produced)));
  }
}

// The output's capacity: a block that does not fit fails with MARKER_FULL and leaves the
// whole blocks before it; a capacity that ends exactly where a block ends stops there, and
// decoding goes on from its end bit.
TEST(MarkerDecode, CapacityStopsAtABoundaryOrFailsInsideABlock) {
  const Bytes original = proseSample(200000, 6);
  const Flushed f = deflateFlushed(original, 6, Z_DEFAULT_STRATEGY, 30000, Z_SYNC_FLUSH);
  const Boundary b = f.boundaries[2];
  const Decoded exact = decodeMarkers(f.data, 0, b.original);
  ASSERT_EQ(exact.d.status, 0);
  ASSERT_EQ(exact.d.produced, b.original);
  const Decoded rest = decodeMarkers(f.data, exact.d.endBit, original.size() - b.original);
  ASSERT_EQ(rest.d.status, 0);
  EXPECT_TRUE(rest.d.lastBlock);
  EXPECT_EQ(resolved(rest, historyBefore(original, b.original)),
            Bytes(original.begin() + static_cast<ptrdiff_t>(b.original), original.end()));

  for (size_t capacity : {b.original - 1, b.original + 1000, size_t{100}, size_t{1}}) {
    const Decoded run = decodeMarkers(f.data, 0, capacity);
    EXPECT_EQ(run.d.status, MARKER_FULL) << capacity;
    ASSERT_LE(run.d.produced, capacity);
    EXPECT_EQ(resolved(run, Bytes(MAX_DISTANCE, 0)),
              Bytes(original.begin(), original.begin() + static_cast<ptrdiff_t>(run.d.produced)));
  }
}

// Data that is not deflate from the given bit fails with ERR_BAD_DATA.
TEST(MarkerDecode, InvalidDataFails) {
  const Bytes original = textSample(100000, 7);
  const Bytes data = deflateRaw(original, 6);
  struct Bad {
    const char* name;
    Bytes bytes;
  };
  const Bad bad[] = {
      {"ReservedBlockType", {0x07, 0, 0, 0}},
      {"StoredLengthsDisagree", {0x01, 0x05, 0x00, 0xFA, 0xF0, 1, 2, 3, 4, 5}},
      {"StoredDataCutShort", {0x01, 0x05, 0x00, 0xFA, 0xFF, 1, 2, 3}},
      {"CutInsideTheLastBlock", Bytes(data.begin(), data.begin() + data.size() / 2)},
      {"CutOneByteShort", Bytes(data.begin(), data.end() - 1)},
      {"NoInput", {}},
  };
  for (const Bad& b : bad) {
    const Decoded run = decodeMarkers(b.bytes, 0, original.size() + 100);
    EXPECT_EQ(run.d.status, ERR_BAD_DATA) << b.name;
  }
}

// From any bit of any input, the marker decoder agrees with the byte decoder started there
// over a window of zeros: the same bytes once markers are resolved to zeros, failing and
// ending alike. Starts at random bits of real data are mostly false starts.
TEST(MarkerDecode, AnyStartAgreesWithTheByteDecoderOverZeros) {
  const Bytes prose = proseSample(120000, 8);
  const Bytes inputs[] = {deflateRaw(prose, 6), deflateRaw(prose, 1, Z_FIXED),
                          deflateRaw(runSample(100000, 9), 9), randomSample(3000, 10)};
  std::mt19937_64 random(11);
  for (const Bytes& data : inputs) {
    for (int trial = 0; trial < 700; ++trial) {
      const uint64_t start = random() % (data.size() * 8);
      const size_t capacity = trial % 4 == 0 ? 300 + random() % 3000 : 200000;
      const std::string difference =
          compareWithZeroWindow(data.data(), data.size(), start, capacity);
      ASSERT_EQ(difference, "") << "start bit " << start << ", capacity " << capacity;
    }
    // From the true start, it decodes the whole stream.
    ASSERT_EQ(compareWithZeroWindow(data.data(), data.size(), 0, 200000), "");
  }
}

}  // namespace
