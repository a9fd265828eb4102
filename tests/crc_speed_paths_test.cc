// The CRC register update has a sliced way (every machine), a carry-less multiply folding
// way (x86-64 with PCLMULQDQ) and a wide one (VPCLMULQDQ with AVX-512). Both must agree with a
// plain bit-at-a-time CRC for every length, start alignment and starting register, and across any
// split of a run. The wide way must also hand back the vector registers clean (read from the
// built library's code).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "crc/crc32.h"

namespace {

uint32_t bitwiseUpdate(uint32_t reg, const uint8_t* p, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    reg ^= p[i];
    for (int k = 0; k < 8; ++k) reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return reg;
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

using UpdateFn = uint32_t (*)(uint32_t, const uint8_t*, size_t);

struct Way {
  const char* name;
  UpdateFn update;
  bool needsFolding;
  bool needsWideFolding = false;
};

// The delivery path: the CRC of a run that is copied at the same time. The copy must equal
// the run and touch nothing around it.
uint32_t updateByCopying(uint32_t reg, const uint8_t* p, size_t length) {
  constexpr size_t guard = 16;
  std::vector<uint8_t> to(length + 2 * guard, 0xA5);
  const uint32_t result = crcRegisterUpdateCopy(reg, p, to.data() + guard, length);
  EXPECT_TRUE(std::equal(p, p + length, to.begin() + guard)) << "copy differs, length " << length;
  for (size_t k = 0; k < guard; ++k) {
    EXPECT_EQ(to[k], 0xA5) << "byte before the copy, length " << length;
    EXPECT_EQ(to[guard + length + k], 0xA5) << "byte after the copy, length " << length;
  }
  return result;
}

const Way kWays[] = {
    {"Dispatching", crcRegisterUpdate, false},         {"Copying", updateByCopying, false},
    {"Sliced", crcRegisterUpdateSliced, false},        {"Folded", crcRegisterUpdateFolded, true},
    {"WideFolded", crcRegisterUpdateWide, true, true},
};

class CrcPaths : public testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    if (GetParam().needsFolding && !crcFoldingAvailable()) {
      GTEST_SKIP() << "this processor has no carry-less multiply";
    }
    if (GetParam().needsWideFolding && !crcWideFoldingAvailable()) {
      GTEST_SKIP() << "this processor has no 512-bit carry-less multiply";
    }
  }
};

// Every length from 0 to 300 at every start offset within 16 bytes, from several registers:
// covers runs below the folding minimum, exact multiples of 16 and 64, and every tail length.
TEST_P(CrcPaths, MatchesBitwiseForShortRunsAtEveryAlignment) {
  const auto data = randomBytes(300 + 16, 1);
  const uint32_t registers[] = {0xFFFFFFFFu, 0u, 0x12345678u};
  for (uint32_t reg : registers) {
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t length = 0; length <= 300; ++length) {
        const uint8_t* p = data.data() + offset;
        ASSERT_EQ(GetParam().update(reg, p, length), bitwiseUpdate(reg, p, length))
            << "length " << length << " offset " << offset << " register " << reg;
      }
    }
  }
}

TEST_P(CrcPaths, MatchesBitwiseForLongRuns) {
  const size_t lengths[] = {1000, 4095, 4096, 32767, 32768, 65534, 65535, 65536, 1000003};
  const auto data = randomBytes(1000003 + 7, 2);
  for (size_t length : lengths) {
    for (size_t offset : {size_t{0}, size_t{3}, size_t{7}}) {
      const uint8_t* p = data.data() + offset;
      EXPECT_EQ(GetParam().update(0xFFFFFFFFu, p, length), bitwiseUpdate(0xFFFFFFFFu, p, length))
          << "length " << length << " offset " << offset;
    }
  }
}

// Uniform contents (all zeros, all ones bits) next to random ones: a wrong folding constant
// can cancel out on one kind of data and not on another.
TEST_P(CrcPaths, MatchesBitwiseForUniformContents) {
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}, uint8_t{0x01}}) {
    const std::vector<uint8_t> data(4096 + 45, fill);
    for (size_t length : {size_t{64}, size_t{80}, size_t{127}, size_t{4096 + 45}}) {
      for (uint32_t reg : {0xFFFFFFFFu, 0u}) {
        EXPECT_EQ(GetParam().update(reg, data.data(), length),
                  bitwiseUpdate(reg, data.data(), length))
            << "fill " << int{fill} << " length " << length << " register " << reg;
      }
    }
  }
}

// Random registers over random runs of random lengths.
TEST_P(CrcPaths, MatchesBitwiseForRandomRegistersAndRuns) {
  std::mt19937 gen(3);
  const auto data = randomBytes(20000, 4);
  for (int trial = 0; trial < 500; ++trial) {
    const uint32_t reg = static_cast<uint32_t>(gen());
    const size_t offset = gen() % 64;
    const size_t length = gen() % (data.size() - offset);
    const uint8_t* p = data.data() + offset;
    ASSERT_EQ(GetParam().update(reg, p, length), bitwiseUpdate(reg, p, length))
        << "trial " << trial << " length " << length << " offset " << offset;
  }
}

// Any split of a run into consecutive pieces gives the CRC of the whole run.
TEST_P(CrcPaths, PiecesGiveTheCrcOfTheWhole) {
  std::mt19937 gen(5);
  const auto data = randomBytes(100000, 6);
  const uint32_t whole = bitwiseUpdate(0xFFFFFFFFu, data.data(), data.size());
  for (int trial = 0; trial < 20; ++trial) {
    uint32_t reg = 0xFFFFFFFFu;
    size_t at = 0;
    while (at < data.size()) {
      const size_t piece = std::min<size_t>(data.size() - at, gen() % 700);
      reg = GetParam().update(reg, data.data() + at, piece);
      at += piece;
    }
    ASSERT_EQ(reg, whole) << "trial " << trial;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, CrcPaths, testing::ValuesIn(kWays),
                         [](const testing::TestParamInfo<Way>& info) {
                           return std::string(info.param.name);
                         });

// A running value over pieces of up to 65535 bytes, as the window flushes them:
// the check value of "123456789" and a long random stream.
TEST(CrcPathsState, RunningValueInPiecesGivesTheCheckValue) {
  uint32_t crc = CRC_REGISTER_START;
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  crc = crcRegisterUpdate(crc, check, sizeof check);
  EXPECT_EQ(crcFinal(crc), 0xCBF43926u);

  const auto data = randomBytes(300000, 7);
  crc = CRC_REGISTER_START;
  for (size_t at = 0; at < data.size(); at += 65535) {
    const auto n = static_cast<uint16_t>(std::min<size_t>(65535, data.size() - at));
    crc = crcRegisterUpdate(crc, data.data() + at, n);
  }
  EXPECT_EQ(crcFinal(crc), bitwiseUpdate(0xFFFFFFFFu, data.data(), data.size()) ^ 0xFFFFFFFFu);
}

TEST(CrcPathsState, TableHoldsTheCrcOfEachByte) {
  for (uint32_t n = 0; n < 256; ++n) {
    const auto byte = static_cast<uint8_t>(n);
    EXPECT_EQ(crcTable[n], bitwiseUpdate(0, &byte, 1)) << "byte " << n;
  }
}

// The wide fold clears the upper halves of the vector registers before its 128-bit finish and
// the callers' SSE code run. A 512-bit instruction after the clearing makes the state dirty
// again, and every later SSE instruction pays for it: stored data took 1.6 times the user
// time to copy and check when the compiler moved the lane extraction there. Where the
// instructions go is the compiler's choice, so this reads the library as built, optimised
// and without a sanitizer's instrumentation (which adds 512-bit stores of its own).
TEST(CrcPathsCode, WideFoldUsesNo512BitRegisterAfterClearingTheUpperHalves) {
#if !(defined(__x86_64__) && defined(__GNUC__))
  GTEST_SKIP() << "the wide fold is built for x86-64 only";
#elif !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "checked in optimised builds without sanitizers";
#else
  const std::string command =
      std::string("objdump -d --no-show-raw-insn -C '") + VAVAVO_SHARED_LIBRARY + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string line;
  bool inFold = false;
  bool cleared = false;
  int folds = 0;
  int clearings = 0;
  size_t lines = 0;
  std::vector<std::string> late;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
    line += chunk;
    if (line.back() != '\n') continue;
    ++lines;
    // A function starts at an unindented line "<address> <name>:".
    if (line[0] != ' ' && line.find(">:") != std::string::npos) {
      inFold = line.find("wideFoldedRun") != std::string::npos;
      cleared = false;
      if (inFold) ++folds;
    } else if (inFold && line.find("vzeroupper") != std::string::npos) {
      if (!cleared) ++clearings;
      cleared = true;
    } else if (inFold && cleared && line.find("%zmm") != std::string::npos) {
      late.push_back(line);
    }
    line.clear();
  }
  pclose(pipe);
  if (lines == 0) GTEST_SKIP() << "objdump is not installed";
  ASSERT_GE(folds, 1) << "no wide fold found in " << VAVAVO_SHARED_LIBRARY;
  EXPECT_EQ(clearings, folds) << "a wide fold that never clears the upper halves";
  for (const auto& l : late) ADD_FAILURE() << "512-bit register used after the clearing: " << l;
#endif
}

}  // namespace
