// StreamOptions, StreamVersion, StreamEntryRecord: the parts of the stream interface that let
// it grow without breaking programs built against an older header. The options record is read
// as the caller laid it out (a 1.0 record of two fields, a sized record shorter or longer than
// this library's), each given in a block of exactly its size so that the address sanitizer
// catches a read past it; the version query agrees with the header; the entry record's appended
// fields are filled.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "support/stream_support.h"

namespace {

// Two gzip members: FIRST_MEMBER_ONLY shows whether the flags were read.
struct TwoMembers {
  Bytes first = textSample(3000, 1);
  Bytes second = textSample(2000, 2);
  Bytes file;
  TwoMembers() {
    file = gzipOf(first);
    Bytes more = gzipOf(second);
    file.insert(file.end(), more.begin(), more.end());
  }
};

// The record as a caller of some header version lays it out: `size` bytes of which the first
// four fields are set, the rest as given.
struct Record {
  size_t size;
  int32_t format;
  uint32_t flags;
  uint32_t structSize;
  uint32_t reserved;
  size_t tailByte;  // index of a byte past 16 set to 1, or 0 for none
};

struct OptionsCase {
  const char* behaviour;
  Record record;
  int opened;       // the open's result
  bool firstOnly;   // the output is the first member only
};

void PrintTo(const OptionsCase& c, std::ostream* os) {
  *os << c.behaviour;
}

constexpr uint32_t SIZED = VAVAVO_OPTIONS_SIZED;
constexpr uint32_t FIRST = VAVAVO_FIRST_MEMBER_ONLY;
constexpr uint32_t OURS = sizeof(vavavo_options);

const OptionsCase optionsCases[] = {
    {"Record1_0OfFormatAndFlagsIsRead", {8, VAVAVO_FORMAT_GZIP, FIRST, 0, 0, 0}, 0, true},
    {"Record1_0OfZerosMeansTheDefaults", {8, 0, 0, 0, 0, 0}, 0, false},
    {"Record1_0WithBadFormatIsRefused", {8, 7, 0, 0, 0, 0}, VAVAVO_E_ARGUMENT, false},
    {"ZeroRecordOfThisSizeMeansTheDefaults", {OURS, 0, 0, 0, 0, 0}, 0, false},
    {"SizedRecordOfThisSizeIsRead", {OURS, VAVAVO_FORMAT_GZIP, SIZED | FIRST, OURS, 0, 0}, 0, true},
    {"SizeBelowTheFirstSizedLayoutIsRefused", {OURS, 0, SIZED | FIRST, 12, 0, 0},
     VAVAVO_E_ARGUMENT, false},
    {"SizeZeroWithTheSizedBitIsRefused", {OURS, 0, SIZED, 0, 0, 0}, VAVAVO_E_ARGUMENT, false},
    {"NewerLongerRecordWithZeroTailIsRead", {OURS + 24, 0, SIZED | FIRST, OURS + 24, 0, 0}, 0,
     true},
    {"NewerRecordAskingForAnUnknownFieldIsRefused",
     {OURS + 24, 0, SIZED | FIRST, OURS + 24, 0, OURS + 23}, VAVAVO_E_ARGUMENT, false},
    {"NonZeroReservedFieldIsRefused", {OURS, 0, SIZED, OURS, 1, 0}, VAVAVO_E_ARGUMENT, false},
    {"UnknownFlagBitIsRefused", {OURS, 0, SIZED | 0x100u, OURS, 0, 0}, VAVAVO_E_ARGUMENT, false},
    {"UnknownHighFlagBitIsRefused", {OURS, 0, SIZED | 0x40000000u, OURS, 0, 0}, VAVAVO_E_ARGUMENT,
     false},
};

class StreamOptions : public testing::TestWithParam<OptionsCase> {};

TEST_P(StreamOptions, EveryOpenReadsTheRecordAsItsCallerLaidItOut) {
  const OptionsCase& c = GetParam();
  static const TwoMembers input;
  // Exactly the record's size on the heap: a read beyond it is a reported overflow.
  std::unique_ptr<unsigned char[]> block(new unsigned char[c.record.size]());
  std::memcpy(block.get(), &c.record.format, 4);
  std::memcpy(block.get() + 4, &c.record.flags, 4);
  if (c.record.size >= 16) {
    std::memcpy(block.get() + 8, &c.record.structSize, 4);
    std::memcpy(block.get() + 12, &c.record.reserved, 4);
  }
  if (c.record.tailByte != 0) block[c.record.tailByte] = 1;
  const auto* options = reinterpret_cast<const vavavo_options*>(block.get());
  Bytes expected = input.first;
  if (!c.firstOnly) expected.insert(expected.end(), input.second.begin(), input.second.end());
  for (SourceKind kind : {SourceKind::File, SourceKind::Memory, SourceKind::ReaderWhole}) {
    SCOPED_TRACE(sourceName(kind));
    SourceStream s(kind, input.file, options);
    ASSERT_EQ(s.opened(), c.opened);
    if (c.opened != 0) {
      EXPECT_EQ(s.get(), nullptr);
      continue;
    }
    ReadAll r = readAll(s.get(), 4096);
    EXPECT_EQ(r.last, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(s.close(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, StreamOptions, testing::ValuesIn(optionsCases),
                         [](const testing::TestParamInfo<OptionsCase>& info) {
                           return std::string(info.param.behaviour);
                         });

TEST(StreamOptionsInit, MacroAndFunctionGiveTheSameDefaultsAndTheCallersSize) {
  const vavavo_options fromMacro = VAVAVO_OPTIONS_INIT;
  EXPECT_EQ(fromMacro.format, VAVAVO_FORMAT_AUTO);
  EXPECT_EQ(fromMacro.flags, VAVAVO_OPTIONS_SIZED);
  EXPECT_EQ(fromMacro.struct_size, sizeof(vavavo_options));
  EXPECT_EQ(fromMacro.reserved, 0u);

  vavavo_options fromFunction;
  std::memset(&fromFunction, 0xA5, sizeof fromFunction);
  ASSERT_EQ(vavavo_options_init(&fromFunction, sizeof fromFunction), 0);
  EXPECT_EQ(std::memcmp(&fromFunction, &fromMacro, sizeof fromMacro), 0);

  // A caller of a newer header: all of its bytes cleared, its own size recorded, and the
  // record is then accepted by this library.
  const size_t newer = sizeof(vavavo_options) + 24;
  std::unique_ptr<unsigned char[]> block(new unsigned char[newer]);
  std::memset(block.get(), 0xA5, newer);
  auto* options = reinterpret_cast<vavavo_options*>(block.get());
  ASSERT_EQ(vavavo_options_init(options, newer), 0);
  EXPECT_EQ(options->struct_size, newer);
  for (size_t i = 16; i < newer; ++i) EXPECT_EQ(block[i], 0) << i;
  const Bytes file = gzipOf(textSample(100));
  SourceStream s(SourceKind::Memory, file, options);
  EXPECT_EQ(s.opened(), 0);

  EXPECT_EQ(vavavo_options_init(nullptr, sizeof(vavavo_options)), VAVAVO_E_ARGUMENT);
  vavavo_options small = VAVAVO_OPTIONS_INIT;
  EXPECT_EQ(vavavo_options_init(&small, 15), VAVAVO_E_ARGUMENT);
  EXPECT_EQ(small.struct_size, sizeof(vavavo_options)) << "a refused call writes nothing";
}

TEST(StreamVersion, TheLibraryReportsTheHeadersVersion) {
  EXPECT_EQ(vavavo_version(), static_cast<uint32_t>(VAVAVO_VERSION));
  EXPECT_EQ(VAVAVO_VERSION,
            VAVAVO_VERSION_MAJOR * 10000 + VAVAVO_VERSION_MINOR * 100 + VAVAVO_VERSION_PATCH);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%d.%d.%d", VAVAVO_VERSION_MAJOR, VAVAVO_VERSION_MINOR,
                VAVAVO_VERSION_PATCH);
  ASSERT_NE(vavavo_version_string(), nullptr);
  EXPECT_STREQ(vavavo_version_string(), expected);
  EXPECT_STREQ(VAVAVO_VERSION_STRING, expected);
}

TEST(StreamEntryRecord, EntryIndexAndStructSizeAreFilledForEveryEntryAndMember) {
  const Bytes zip = buildZip({{"a", textSample(100, 1)}, {"b", textSample(200, 2)},
                              {"c", textSample(300, 3)}});
  SourceStream z(SourceKind::Memory, zip);
  ASSERT_EQ(z.opened(), 0);
  uint64_t expected = 0;
  for (int moved = 1; moved == 1; moved = vavavo_next_entry(z.get()), ++expected) {
    const vavavo_entry_info* info = vavavo_entry(z.get());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->struct_size, sizeof(vavavo_entry_info));
    EXPECT_EQ(info->entry_index, expected);
    EXPECT_EQ(info->index, expected);
  }
  EXPECT_EQ(expected, 3u) << "three entries seen, then the walk's end";

  // gzip: the record describes the member being read.
  Bytes gz = gzipOf(textSample(100, 1));
  const Bytes second = gzipOf(textSample(100, 2));
  gz.insert(gz.end(), second.begin(), second.end());
  SourceStream g(SourceKind::Memory, gz);
  ASSERT_EQ(g.opened(), 0);
  const vavavo_entry_info* info = vavavo_entry(g.get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->entry_index, 0u);
  EXPECT_EQ(info->struct_size, sizeof(vavavo_entry_info));
  unsigned char buffer[150];
  ASSERT_EQ(vavavo_read(g.get(), buffer, sizeof buffer), 150);
  EXPECT_EQ(info->entry_index, 1u);
  EXPECT_EQ(info->index, 1u);
  EXPECT_EQ(info->struct_size, sizeof(vavavo_entry_info));
}

}  // namespace
