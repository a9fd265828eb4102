// BlockFinder: block starts found in compressed bytes without decoding what comes before them.
// The true boundaries of a stream come from zlib's inflate (a black box) stopping at each
// block's end; the finder must accept every one of them and little else.
#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "parallel/block_finder.h"
#include "support/fixtures.h"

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
      const uint32_t type = (deflated[bit >> 3] | deflated[(bit >> 3) + 1] << 8) >> (bit & 7);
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
    std::vector<BlockStart> found;
    const uint64_t end = c.deflated.size() * uint64_t{8};
    for (uint64_t from = 0;;) {
      const BlockStart s = findBlockStart(c.deflated.data(), c.deflated.size(), from, end);
      if (s.bit == NO_BLOCK_START) break;
      ASSERT_GE(s.bit, from);
      found.push_back(s);
      from = s.bit + 1;
    }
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
  uint32_t found = 0;
  const uint64_t end = deflated.size() * uint64_t{8};
  for (uint64_t from = 0;;) {
    const BlockStart s = findBlockStart(deflated.data(), deflated.size(), from, end);
    if (s.bit == NO_BLOCK_START) break;
    ++found;
    from = s.bit + 1;
  }
  EXPECT_LT(found * 8192u, deflated.size());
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
  uint32_t found = 0;
  const uint64_t end = noise.size() * uint64_t{8};
  for (uint64_t from = 0;;) {
    const BlockStart s = findBlockStart(noise.data(), noise.size(), from, end);
    if (s.bit == NO_BLOCK_START) break;
    ++found;
    from = s.bit + 1;
  }
  EXPECT_LT(found * 65536u, noise.size()) << found;
}

}  // namespace
