// Round trips against a real encoder: inputs of every character compressed by zlib at each
// level with each strategy, wrapped as gzip or PKZIP (with and without a data descriptor),
// and read back in pieces of many sizes. The bytes delivered must be the input and the close
// must find the trailer sound.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "api/stream.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "support/fixtures.h"

namespace {

// Fixed-size records of counters, small integers and float bits: typical binary data.
Bytes binarySample(size_t size) {
  Bytes out;
  uint32_t x = 12345;
  for (uint32_t i = 0; out.size() < size; ++i) {
    putLe32(out, i);
    putLe16(out, (i * 7) % 1000);
    putLe16(out, 0);
    float f = static_cast<float>(i) * 0.25f;
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    putLe32(out, bits);
    x = x * 1103515245u + 12345u;
    putLe32(out, (x >> 16) & 0xFF);
  }
  out.resize(size);
  return out;
}

// Several MiB of mixed data: long enough that the window wraps a hundred times, with matches
// reaching across the whole window.
Bytes largeSample() {
  Bytes out;
  uint32_t seed = 21;
  while (out.size() < 3u * 1024 * 1024) {
    Bytes parts[] = {textSample(150000, seed), runSample(120000, seed), randomSample(20000, seed),
                     binarySample(60000)};
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    // A repeat of bytes 30000 back, so that matches of the longest distances occur.
    size_t from = out.size() - 30000;
    for (size_t k = 0; k < 5000; ++k) out.push_back(out[from + k]);
    ++seed;
  }
  return out;
}

// Inputs are made when a case first needs them, so that a process that runs one case (as
// the test runner does) makes only its own.
struct Input {
  const char* name;
  bool large;
  Bytes (*make)();
};

const std::vector<Input>& inputs() {
  static const std::vector<Input> all = {
      {"Text", false, [] { return textSample(30000, 11); }},
      {"Binary", false, [] { return binarySample(30000); }},
      {"Random", false, [] { return randomSample(20000, 12); }},
      {"LongRuns", false, [] { return runSample(50000, 13); }},
      {"Empty", false, [] { return Bytes{}; }},
      {"OneByte", false, [] { return Bytes{'Z'}; }},
      {"SeveralMiB", true, largeSample},
  };
  return all;
}

const Bytes& inputData(size_t i) {
  static std::vector<Bytes> made(inputs().size());
  static std::vector<bool> done(inputs().size(), false);
  if (!done[i]) {
    made[i] = inputs()[i].make();
    done[i] = true;
  }
  return made[i];
}

constexpr size_t SMALL_INPUT = 70000;  // read one byte at a time only up to this size

const char* strategyName(int strategy) {
  switch (strategy) {
    case Z_FILTERED:
      return "Filtered";
    case Z_HUFFMAN_ONLY:
      return "HuffmanOnly";
    case Z_RLE:
      return "Rle";
    case Z_FIXED:
      return "Fixed";
    default:
      return "Default";
  }
}

struct Combo {
  size_t input;
  int level;
  int strategy;
};

void PrintTo(const Combo& c, std::ostream* os) {
  *os << inputs()[c.input].name << " level " << c.level << " " << strategyName(c.strategy);
}

// Every level with every strategy for the small inputs; for the large one, each strategy at
// one or more levels spread over 1..9.
std::vector<Combo> combos() {
  std::vector<Combo> out;
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (size_t i = 0; i < inputs().size(); ++i) {
    if (inputs()[i].large) {
      const Combo large[] = {{i, 1, Z_DEFAULT_STRATEGY},
                             {i, 6, Z_DEFAULT_STRATEGY},
                             {i, 9, Z_DEFAULT_STRATEGY},
                             {i, 4, Z_FILTERED},
                             {i, 2, Z_HUFFMAN_ONLY},
                             {i, 5, Z_RLE},
                             {i, 8, Z_FIXED}};
      out.insert(out.end(), std::begin(large), std::end(large));
      continue;
    }
    for (int level = 1; level <= 9; ++level)
      for (int strategy : strategies) out.push_back({i, level, strategy});
  }
  return out;
}

enum class Container { Gzip, Pkzip, PkzipDescriptor, PkzipDescriptorNoSignature };
const char* containerName(Container c) {
  switch (c) {
    case Container::Gzip:
      return "gzip";
    case Container::Pkzip:
      return "PKZIP";
    case Container::PkzipDescriptor:
      return "PKZIP with descriptor";
    default:
      return "PKZIP with unsigned descriptor";
  }
}

Bytes wrap(Container c, const Bytes& deflated, const Bytes& input) {
  if (c == Container::Gzip) return gzipWrap(deflated, input);
  ZipOptions o;
  o.descriptor = c != Container::Pkzip;
  o.descriptorSignature = c == Container::PkzipDescriptor;
  return zipWrap(deflated, input, o);
}

struct Decoded {
  Bytes bytes;
  bool ended = false;  // a read returned fewer bytes than asked for
  int16_t close = 99;
};

Decoded decode(const Bytes& file, int16_t format, const std::function<uint16_t()>& nextCount,
               size_t readLimit) {
  TempFile f(file);
  UnzipState s{};
  Decoded d;
  if (openStream(s, f.path(), format) != 0) return d;
  Bytes buffer(65536);
  for (size_t k = 0; k < readLimit; ++k) {
    uint16_t n = nextCount();
    int32_t r = readInflated(s, buffer.data(), n);
    if (r < 0 || r > n) break;
    d.bytes.insert(d.bytes.end(), buffer.begin(), buffer.begin() + r);
    if (r < n) {
      d.ended = true;
      break;
    }
  }
  d.close = closeStream(s);
  freeBuffers(s);
  if (s.openedFile != nullptr) fileRelease(s.openedFile);
  return d;
}

class RoundTrip : public ::testing::TestWithParam<Combo> {};

}  // namespace

TEST_P(RoundTrip, DeliversTheInputInEveryReadPattern) {
  const Combo& c = GetParam();
  const Bytes& input = inputData(c.input);
  Bytes deflated = deflateRaw(input, c.level, c.strategy);
  std::mt19937 rng(static_cast<uint32_t>(c.input * 100 + static_cast<size_t>(c.level) * 10 +
                                         static_cast<size_t>(c.strategy)));
  struct Pattern {
    const char* name;
    std::function<uint16_t()> next;
  };
  std::vector<Pattern> patterns;
  if (input.size() <= SMALL_INPUT) patterns.push_back({"1", [] { return uint16_t{1}; }});
  patterns.push_back({"7", [] { return uint16_t{7}; }});
  patterns.push_back({"65534", [] { return uint16_t{65534}; }});
  patterns.push_back({"65535", [] { return uint16_t{65535}; }});
  patterns.push_back({"mixed", [&rng] {
                        uint32_t kind = rng() % 8;
                        if (kind == 0) return uint16_t{0};
                        if (kind < 4) return static_cast<uint16_t>(1 + rng() % 300);
                        if (kind < 6) return static_cast<uint16_t>(1 + rng() % 5000);
                        if (kind == 6) return uint16_t{65535};
                        return static_cast<uint16_t>(1 + rng() % 65535);
                      }});
  int64_t liveBefore = heapStats().liveBlocks;
  for (size_t p = 0; p < patterns.size(); ++p) {
    // Containers and the format argument rotate over the patterns and the cases.
    size_t turn = p + static_cast<size_t>(c.level) + static_cast<size_t>(c.strategy);
    auto container = static_cast<Container>(turn % 4);
    int16_t format = turn % 3 == 0                  ? FORMAT_DETECT
                     : container == Container::Gzip ? FORMAT_GZIP
                                                    : FORMAT_PKZIP;
    SCOPED_TRACE(std::string("reads of ") + patterns[p].name + ", " + containerName(container) +
                 ", format " + std::to_string(format));
    Decoded d =
        decode(wrap(container, deflated, input), format, patterns[p].next, 2 * input.size() + 1000);
    EXPECT_TRUE(d.ended);
    EXPECT_EQ(d.bytes.size(), input.size());
    EXPECT_TRUE(d.bytes == input) << "the bytes differ from the input";
    EXPECT_EQ(d.close, 0);
    EXPECT_EQ(heapStats().liveBlocks, liveBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(ZlibLevelsAndStrategies, RoundTrip, ::testing::ValuesIn(combos()),
                         [](const ::testing::TestParamInfo<Combo>& p) {
                           return std::string(inputs()[p.param.input].name) + "_Level" +
                                  std::to_string(p.param.level) + "_" +
                                  strategyName(p.param.strategy);
                         });
