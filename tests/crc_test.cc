// CRC-32 (reflected polynomial 0xEDB88320, preset and final complement): the register's
// operations and the constant table. Expected values come from the published check value,
// a bitwise computation written here, and zlib's crc32 used as a black box.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crc/crc32.h"
#include "support/fixtures.h"

namespace {

// Bit by bit, straight from the definition.
uint32_t bitwiseCrc(const uint8_t* p, size_t n) {
  uint32_t reg = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int k = 0; k < 8; ++k) reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return reg ^ 0xFFFFFFFFu;
}

uint32_t crcInRuns(const Bytes& data, const std::vector<size_t>& runs) {
  uint32_t crc = CRC_REGISTER_START;
  size_t at = 0;
  for (size_t run : runs) {
    crc = crcRegisterUpdate(crc, data.data() + at, run);
    at += run;
  }
  EXPECT_EQ(at, data.size());
  return crcFinal(crc);
}

TEST(Crc32, CheckValueOverTheDigitsOneToNine) {
  const std::string digits = "123456789";
  uint32_t crc = CRC_REGISTER_START;
  crc = crcRegisterUpdate(crc, reinterpret_cast<const uint8_t*>(digits.data()), 9);
  EXPECT_EQ(crcFinal(crc), 0xCBF43926u);
}

TEST(Crc32, NoBytesGiveZeroAndZeroLengthRunsChangeNothing) {
  uint32_t crc = CRC_REGISTER_START;
  EXPECT_EQ(crc, 0xFFFFFFFFu);
  EXPECT_EQ(crcFinal(crc), 0u);
  crc = crcRegisterUpdate(crc, nullptr, 0);
  EXPECT_EQ(crc, 0xFFFFFFFFu);
  const uint8_t byte = 'a';
  crc = crcRegisterUpdate(crc, &byte, 1);
  uint32_t reg = crc;
  crc = crcRegisterUpdate(crc, &byte, 0);
  EXPECT_EQ(crc, reg);
}

TEST(Crc32, ValueCanBeReadAnyNumberOfTimesBetweenUpdates) {
  Bytes data = textSample(100);
  uint32_t crc = CRC_REGISTER_START;
  crc = crcRegisterUpdate(crc, data.data(), 50);
  uint32_t half = crcFinal(crc);
  EXPECT_EQ(crcFinal(crc), half);
  EXPECT_EQ(half, bitwiseCrc(data.data(), 50));
  crc = crcRegisterUpdate(crc, data.data() + 50, 50);
  EXPECT_EQ(crcFinal(crc), bitwiseCrc(data.data(), 100));
}

TEST(Crc32, SplitRunsGiveTheValueOfOneRun) {
  Bytes data = randomSample(100, 3);
  const uint32_t whole = bitwiseCrc(data.data(), data.size());
  struct Case {
    const char* name;
    std::vector<size_t> runs;
  };
  const Case cases[] = {
      {"one run", {100}},
      {"zero-length runs around and between", {0, 0, 37, 0, 63, 0}},
      {"single bytes then the rest", {1, 1, 1, 1, 1, 1, 1, 1, 1, 91}},
      {"runs around the eight-byte step", {7, 8, 9, 15, 16, 17, 28}},
      {"odd offsets", {3, 5, 11, 13, 17, 19, 23, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crcInRuns(data, c.runs), whole);
  }
  // Every split point into two runs.
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    EXPECT_EQ(crcInRuns(data, {cut, data.size() - cut}), whole);
  }
}

TEST(Crc32, RunOf65535BytesIsProcessedWhole) {
  Bytes data = randomSample(65535, 11);
  uint32_t crc = CRC_REGISTER_START;
  crc = crcRegisterUpdate(crc, data.data(), 65535);
  EXPECT_EQ(crcFinal(crc), crc32Of(data));
  EXPECT_EQ(crcFinal(crc), bitwiseCrc(data.data(), data.size()));
}

TEST(Crc32, RunsStartingAtUnalignedAddresses) {
  Bytes data = randomSample(300, 5);
  for (size_t offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    uint32_t crc = CRC_REGISTER_START;
    crc = crcRegisterUpdate(crc, data.data() + offset, 200);
    EXPECT_EQ(crcFinal(crc), bitwiseCrc(data.data() + offset, 200));
  }
}

TEST(Crc32, TableHoldsTheCrcOfEachSingleByte) {
  EXPECT_EQ(crcTable[0], 0u);
  EXPECT_EQ(crcTable[1], 0x77073096u);
  EXPECT_EQ(crcTable[255], 0x2D02EF8Du);
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    EXPECT_EQ(crcTable[n], c) << "entry " << n;
  }
}

}  // namespace

// The combined value of two runs is the direct CRC of the joined bytes, wherever the split.
TEST(CrcCombine, EqualsTheDirectCrcAtRandomSplits) {
  Bytes data = textSample(5000);
  uint32_t seed = 12345;
  for (int round = 0; round < 200; ++round) {
    seed = seed * 1103515245u + 12345u;
    const size_t split = round < 2 ? static_cast<size_t>(round) * data.size() : (seed >> 8) % (data.size() + 1);
    const uint32_t a = bitwiseCrc(data.data(), split);
    const uint32_t b = bitwiseCrc(data.data() + split, data.size() - split);
    EXPECT_EQ(crcCombine(a, b, data.size() - split), bitwiseCrc(data.data(), data.size()))
        << "split at " << split;
  }
}

// A run of zeros longer than 4 GiB after a short head: the combine's arithmetic against the
// register run over every byte (a 64-bit length whose upper half matters).
TEST(CrcCombine, ZeroRunBeyondFourGibibytes) {
  const Bytes zeros(1 << 20, 0);
  const uint64_t length = (uint64_t{1} << 32) + 3 * zeros.size() + 17;
  const uint8_t head[4] = {'h', 'e', 'a', 'd'};
  uint32_t withHead = crcRegisterUpdate(CRC_REGISTER_START, head, sizeof head);
  const uint32_t headCrc = crcFinal(withHead);
  uint32_t alone = CRC_REGISTER_START;
  for (uint64_t done = 0; done < length;) {
    const size_t run = static_cast<size_t>(std::min<uint64_t>(zeros.size(), length - done));
    withHead = crcRegisterUpdate(withHead, zeros.data(), run);
    alone = crcRegisterUpdate(alone, zeros.data(), run);
    done += run;
  }
  EXPECT_EQ(crcCombine(headCrc, crcFinal(alone), length), crcFinal(withHead));
  // Off by one byte of zeros is another value: the length's every bit counts.
  EXPECT_NE(crcCombine(headCrc, crcFinal(alone), length - 1), crcFinal(withHead));
}
