// StreamMembers: gzip through the stream interface. Every member in turn, each verified as
// it ends; what may follow the last member; the header fields; faults at each place, with
// what was delivered before them; raw deflate; the close's verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "support/deflate_writer.h"
#include "support/stream_support.h"

namespace {

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes member(const Bytes& data, const std::string& name = "", int level = 6) {
  GzipOptions o;
  if (!name.empty()) {
    o.flags = 0x08;
    o.name = name;
  }
  return gzipWrap(deflateRaw(data, level), data, o);
}

TEST(StreamMembers, EveryMemberIsDecodedAndVerifiedInTurn) {
  struct Case {
    const char* name;
    std::vector<Bytes> members;  // the data of each member
  };
  std::vector<Bytes> hundred;
  for (uint32_t i = 0; i < 100; ++i) hundred.push_back(textSample(50 + i * 37, i + 1));
  hundred[40].clear();  // a member of 0 bytes among them
  const Case cases[] = {
      {"One", {textSample(100000, 1)}},
      {"Two", {textSample(40000, 2), randomSample(70000, 3)}},
      {"Hundred", hundred},
      {"OnlyAnEmptyMember", {Bytes{}}},
      {"EmptyBetween", {textSample(10, 4), Bytes{}, textSample(20, 5)}},
      {"LargeRuns", {runSample(300000, 6), runSample(300000, 7)}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> members;
    for (size_t i = 0; i < c.members.size(); ++i) {
      members.push_back(member(c.members[i], "", static_cast<int>(i % 10)));
    }
    const Bytes content = concat(members);
    const Bytes expected = concat(c.members);
    for (SourceKind kind : ALL_GOOD_SOURCES) {
      for (size_t readSize : {size_t{0}, size_t{4093}, size_t{1} << 20}) {
        SCOPED_TRACE(std::string(c.name) + " " + sourceName(kind) + " " + std::to_string(readSize));
        SourceStream s(kind, content);
        ASSERT_EQ(s.opened(), 0);
        ReadAll r = readAll(s.get(), readSize);
        EXPECT_EQ(r.last, 0);
        EXPECT_TRUE(r.out == expected);
        const vavavo_entry_info* info = vavavo_entry(s.get());
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->index, c.members.size() - 1);
        EXPECT_EQ(info->format, VAVAVO_FORMAT_GZIP);
        EXPECT_EQ(info->known, VAVAVO_KNOWN_SIZES | VAVAVO_KNOWN_CRC);
        EXPECT_EQ(info->crc, crc32Of(c.members.back()));
        EXPECT_EQ(info->uncompressed_size, c.members.back().size());
        EXPECT_EQ(info->compressed_size, members.back().size());
        EXPECT_EQ(info->header_offset,
                  static_cast<int64_t>(content.size() - members.back().size()));
        EXPECT_EQ(vavavo_computed_crc(s.get()), crc32Of(c.members.back()));
        EXPECT_EQ(vavavo_entry_output(s.get()), c.members.back().size());
        EXPECT_EQ(vavavo_input_offset(s.get()), static_cast<int64_t>(content.size()));
        EXPECT_EQ(vavavo_next_entry(s.get()), 0);
        EXPECT_EQ(s.close(), 0);
      }
    }
  }
}

TEST(StreamMembers, FirstMemberOnlyStopsAfterTheFirstAndLooksNoFurther) {
  const Bytes a = textSample(30000, 1);
  const Bytes content = concat({member(a), Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e'}});
  const Bytes two = concat({member(a), member(textSample(100, 2))});
  const vavavo_options first{VAVAVO_FORMAT_AUTO, VAVAVO_FIRST_MEMBER_ONLY, 0, 0, 0, 0, 0};
  for (const Bytes* input : {&content, &two}) {
    SourceStream s(SourceKind::Memory, *input, &first);
    ASSERT_EQ(s.opened(), 0);
    ReadAll r = readAll(s.get(), 0);
    EXPECT_EQ(r.last, 0);
    EXPECT_TRUE(r.out == a);
    EXPECT_EQ(s.close(), 0);
  }
}

TEST(StreamMembers, WhatFollowsTheLastMemberZeroPaddingIsIgnoredOtherDataIsReportedAfterTheOutput) {
  const Bytes a = textSample(20000, 1);
  const Bytes b = textSample(30000, 2);
  const Bytes members = concat({member(a), member(b)});
  struct Case {
    const char* name;
    Bytes tail;
    int expected;         // the last read's result and the close's
    int64_t faultOffset;  // from the end of the members
  };
  const Case cases[] = {
      {"Nothing", {}, 0, -1},
      {"OneZero", {0}, 0, -1},
      {"ManyZeros", Bytes(5000, 0), 0, -1},
      {"Garbage", {'x', 'y', 'z'}, VAVAVO_E_TRAILING_DATA, 0},
      {"ZerosThenGarbage", {0, 0, 0, 7}, VAVAVO_E_TRAILING_DATA, 3},
      {"HalfAMagic", {0x1F}, VAVAVO_E_TRAILING_DATA, 0},
      {"MagicOfAnotherKind", {0x1F, 0x9D, 0x90}, VAVAVO_E_TRAILING_DATA, 0},
      {"AZipAfterIt", {'P', 'K', 3, 4, 0, 0}, VAVAVO_E_TRAILING_DATA, 0},
      {"AMemberCutInItsHeader", {0x1F, 0x8B, 8, 0, 0}, VAVAVO_E_HEADER_TRUNCATED, 5},
      {"AMemberWithAnotherMethod", {0x1F, 0x8B, 7, 0, 0, 0, 0, 0, 0, 3}, VAVAVO_E_METHOD, 0},
  };
  for (const Case& c : cases) {
    for (SourceKind kind : ALL_GOOD_SOURCES) {
      SCOPED_TRACE(std::string(c.name) + " " + sourceName(kind));
      const Bytes content = concat({members, c.tail});
      SourceStream s(kind, content);
      ASSERT_EQ(s.opened(), 0);
      ReadAll r = readAll(s.get(), 7000);
      // Every byte of both members first, then the verdict on what follows.
      EXPECT_TRUE(r.out == concat({a, b}));
      EXPECT_EQ(r.last, c.expected);
      EXPECT_EQ(vavavo_error(s.get()), c.expected);
      EXPECT_EQ(vavavo_at_end(s.get()), c.expected == 0 ? 1 : 0);
      if (c.faultOffset >= 0) {
        EXPECT_EQ(vavavo_fault_offset(s.get()),
                  static_cast<int64_t>(members.size()) + c.faultOffset);
      }
      EXPECT_EQ(s.close(), c.expected);
    }
  }
}

TEST(StreamMembers, HeaderFieldsNameTimeExtraCommentAndHeaderCrc) {
  const Bytes data = textSample(5000, 3);
  const Bytes deflated = deflateRaw(data);
  auto withHeaderCrc = [&](GzipOptions o, bool damage) {
    Bytes m = gzipWrap(deflated, data, o);
    // Insert FHCRC: the low 16 bits of the CRC-32 of the header before it.
    size_t headerLength = m.size() - deflated.size() - 8;
    m[3] = static_cast<uint8_t>(m[3] | 0x02);
    uint32_t crc = crc32Of(Bytes(m.begin(), m.begin() + static_cast<ptrdiff_t>(headerLength)));
    if (damage) crc ^= 1;
    m.insert(m.begin() + static_cast<ptrdiff_t>(headerLength),
             {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)});
    return m;
  };
  GzipOptions all;
  all.flags = 0x04 | 0x08 | 0x10 | 0x01;
  all.extra = {'A', 'B', 2, 0, 'x', 'y'};
  all.name = "report.txt";
  all.comment = "a comment";
  GzipOptions nameOnly;
  nameOnly.flags = 0x08;
  nameOnly.name = "n";
  struct Case {
    const char* name;
    Bytes content;
    int opened;
    const char* entryName;
  };
  const Case cases[] = {
      {"NoName", gzipWrap(deflated, data), 0, nullptr},
      {"Name", gzipWrap(deflated, data, nameOnly), 0, "n"},
      {"AllFields", gzipWrap(deflated, data, all), 0, "report.txt"},
      {"HeaderCrc", withHeaderCrc(all, false), 0, "report.txt"},
      {"HeaderCrcWrong", withHeaderCrc(all, true), VAVAVO_E_BAD_HEADER, nullptr},
      {"ReservedFlag", gzipWrap(deflated, data, GzipOptions{0x20, {}, "", "", 8}),
       VAVAVO_E_BAD_HEADER, nullptr},
      {"OtherMethod", gzipWrap(deflated, data, GzipOptions{0, {}, "", "", 9}), VAVAVO_E_METHOD,
       nullptr},
  };
  for (const Case& c : cases) {
    for (SourceKind kind : ALL_GOOD_SOURCES) {
      SCOPED_TRACE(std::string(c.name) + " " + sourceName(kind));
      SourceStream s(kind, c.content);
      ASSERT_EQ(s.opened(), c.opened);
      if (c.opened != 0) continue;
      if (c.entryName == nullptr) {
        EXPECT_EQ(vavavo_entry_name(s.get()), nullptr);
      } else {
        EXPECT_STREQ(vavavo_entry_name(s.get()), c.entryName);
        EXPECT_EQ(vavavo_entry(s.get())->name_length, std::string(c.entryName).size());
      }
      const vavavo_entry_info* info = vavavo_entry(s.get());
      EXPECT_EQ(info->method, 8u);
      EXPECT_EQ(info->flags, c.content[3]);
      EXPECT_EQ(info->known, 0u);  // nothing recorded is known before the trailer
      EXPECT_EQ(info->data_offset, static_cast<int64_t>(c.content.size() - deflated.size() - 8));
      // The open consumed the header and nothing more.
      EXPECT_EQ(vavavo_input_offset(s.get()), info->data_offset);
      EXPECT_EQ(vavavo_entry_offset(s.get()), 0);
      ReadAll r = readAll(s.get(), 1000);
      EXPECT_EQ(r.last, 0);
      EXPECT_TRUE(r.out == data);
      EXPECT_EQ(s.close(), 0);
    }
  }
}

TEST(StreamMembers, EachMemberNamesItselfWhileItIsRead) {
  const Bytes a = textSample(3000, 1);
  const Bytes b = textSample(4000, 2);
  const Bytes content = concat({member(a, "first"), member(b), member(a, "third")});
  SourceStream s(SourceKind::Memory, content);
  ASSERT_EQ(s.opened(), 0);
  Bytes buffer(a.size() + b.size());
  EXPECT_STREQ(vavavo_entry_name(s.get()), "first");
  ASSERT_EQ(vavavo_read(s.get(), buffer.data(), a.size()), static_cast<ptrdiff_t>(a.size()));
  EXPECT_STREQ(vavavo_entry_name(s.get()), "first");  // the next member is not looked at yet
  ASSERT_EQ(vavavo_read(s.get(), buffer.data(), 10), 10);
  EXPECT_EQ(vavavo_entry_name(s.get()), nullptr);
  EXPECT_EQ(vavavo_entry(s.get())->index, 1u);
  EXPECT_EQ(vavavo_entry_offset(s.get()), static_cast<int64_t>(member(a, "first").size()));
  EXPECT_EQ(vavavo_entry_output(s.get()), 10u);
  EXPECT_EQ(vavavo_computed_crc(s.get()), crc32Of(Bytes(b.begin(), b.begin() + 10)));
  ASSERT_EQ(vavavo_read(s.get(), buffer.data(), b.size() - 10),
            static_cast<ptrdiff_t>(b.size() - 10));
  EXPECT_EQ(vavavo_entry_name(s.get()), nullptr);
  ASSERT_EQ(vavavo_read(s.get(), buffer.data(), 1), 1);
  EXPECT_STREQ(vavavo_entry_name(s.get()), "third");
  EXPECT_EQ(vavavo_entry(s.get())->index, 2u);
  EXPECT_EQ(vavavo_total_output(s.get()), a.size() + b.size() + 1);
}

TEST(StreamMembers, FaultsFailTheReadAfterTheGoodBytesAndStayFailed) {
  const Bytes a = textSample(40000, 1);
  const Bytes b = textSample(50000, 2);
  const Bytes ma = member(a);
  const Bytes mb = member(b);
  auto damaged = [&](size_t at, uint8_t bits) {
    Bytes m = mb;
    m[at] ^= bits;
    return concat({ma, m});
  };
  auto cut = [&](size_t keep) {
    return concat({ma, Bytes(mb.begin(), mb.begin() + static_cast<ptrdiff_t>(keep))});
  };
  // A deflate stream whose second block has the reserved type.
  Bytes reserved = deflateRaw(Bytes(100, 'r'));
  reserved[0] = static_cast<uint8_t>(reserved[0] & ~1u);  // not final
  reserved.push_back(0x07);                               // final, type 3
  const Bytes both = concat({a, b});
  const Bytes beforeReserved = concat({a, Bytes(100, 'r')});
  struct Case {
    const char* name;
    Bytes content;
    int expected;
    size_t goodBytes;    // delivered before the fault, at least
    const Bytes* whole;  // what the delivered bytes are the start of
  };
  const Case cases[] = {
      {"CrcOfSecond", damaged(mb.size() - 8, 0x01), VAVAVO_E_CRC, a.size() + b.size(), &both},
      {"LengthOfSecond", damaged(mb.size() - 4, 0x01), VAVAVO_E_LENGTH, a.size() + b.size(),
       &both},
      {"CutInTrailer", cut(mb.size() - 3), VAVAVO_E_TRUNCATED, a.size() + b.size(), &both},
      {"CutInData", cut(mb.size() / 2), VAVAVO_E_TRUNCATED, a.size(), &both},
      {"CutAfterHeader", cut(10), VAVAVO_E_TRUNCATED, a.size(), &both},
      {"CutInHeader", cut(6), VAVAVO_E_HEADER_TRUNCATED, a.size(), &both},
      // The block before the reserved one is delivered too.
      {"ReservedBlock", concat({ma, gzipWrap(reserved, Bytes(100, 'r'))}), VAVAVO_E_BAD_DATA,
       a.size() + 100, &beforeReserved},
  };
  for (const Case& c : cases) {
    for (SourceKind kind : ALL_GOOD_SOURCES) {
      SCOPED_TRACE(std::string(c.name) + " " + sourceName(kind));
      SourceStream s(kind, c.content);
      ASSERT_EQ(s.opened(), 0);
      ReadAll r = readAll(s.get(), 0);
      EXPECT_EQ(r.last, c.expected);
      EXPECT_GE(r.out.size(), c.goodBytes);
      ASSERT_LE(r.out.size(), c.whole->size());
      EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), c.whole->begin()));
      Bytes buffer(100);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(vavavo_read(s.get(), buffer.data(), 100), c.expected);
      // Members are no entries: there is nothing to move to, and the error stays.
      EXPECT_EQ(vavavo_next_entry(s.get()), 0);
      EXPECT_EQ(vavavo_error(s.get()), c.expected);
      EXPECT_GE(vavavo_fault_offset(s.get()), static_cast<int64_t>(ma.size()));
      EXPECT_LE(vavavo_fault_offset(s.get()), static_cast<int64_t>(c.content.size()));
      EXPECT_EQ(s.close(), c.expected);
    }
  }
}

TEST(StreamMembers, TheCloseSaysWhetherEverythingWasReadAndVerified) {
  const Bytes a = textSample(20000, 1);
  const Bytes content = concat({member(a), member(a)});
  struct Case {
    const char* name;
    size_t read;
    int expected;
  };
  const Case cases[] = {
      {"NothingRead", 0, VAVAVO_E_NOT_AT_END},
      {"PartOfTheFirst", 100, VAVAVO_E_NOT_AT_END},
      {"AllOfTheFirst", a.size(), VAVAVO_E_NOT_AT_END},
      {"AllButOne", 2 * a.size() - 1, VAVAVO_E_NOT_AT_END},
      // Every byte, though no read returned 0: the close reads nothing, so it cannot know
      // that the end follows (the read that returns 0 verifies it).
      {"EverythingWithoutTheFinalRead", 2 * a.size(), VAVAVO_E_NOT_AT_END},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceStream s(SourceKind::Memory, content);
    ASSERT_EQ(s.opened(), 0);
    Bytes buffer(c.read + 1);
    size_t got = 0;
    while (got < c.read) {
      ptrdiff_t r = vavavo_read(s.get(), buffer.data() + got, c.read - got);
      ASSERT_GT(r, 0);
      got += static_cast<size_t>(r);
    }
    EXPECT_EQ(s.close(), c.expected);
  }
}

TEST(StreamMembers, RawDeflateEndsWithItsFinalBlockAndIgnoresWhatFollows) {
  const Bytes data = textSample(80000, 4);
  const vavavo_options raw{VAVAVO_FORMAT_DEFLATE, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes content;
    int expected;
  };
  Bytes cutShort = deflateRaw(data);
  cutShort.resize(cutShort.size() / 2);
  const Case cases[] = {
      {"Plain", deflateRaw(data), 0},
      {"FollowedByBytes", concat({deflateRaw(data), Bytes{1, 2, 3}}), 0},
      {"Stored", deflateRaw(data, 0), 0},
      {"CutShort", cutShort, VAVAVO_E_TRUNCATED},
  };
  for (const Case& c : cases) {
    for (SourceKind kind : ALL_GOOD_SOURCES) {
      SCOPED_TRACE(std::string(c.name) + " " + sourceName(kind));
      SourceStream s(kind, c.content, &raw);
      ASSERT_EQ(s.opened(), 0);
      EXPECT_EQ(vavavo_entry_name(s.get()), nullptr);
      EXPECT_EQ(vavavo_entry(s.get())->format, VAVAVO_FORMAT_DEFLATE);
      ReadAll r = readAll(s.get(), 0);
      EXPECT_EQ(r.last, c.expected);
      if (c.expected == 0) {
        EXPECT_TRUE(r.out == data);
      }
      EXPECT_EQ(s.close(), c.expected);
    }
  }
}

// A distance that reaches before the first byte of the member (gzip member, zip entry, raw
// deflate stream) is invalid data on the stream interface, even where an earlier member's
// bytes would be in reach: the read delivers the bytes before the match, the next read fails
// with VAVAVO_E_BAD_DATA. A distance back to exactly the first byte decodes. (The six
// exports copy zeros from the cleared window instead: Exports, CodedBlocks.)
struct FarCase {
  const char* name;
  uint32_t before;    // bytes of the member before the match
  uint32_t distance;  // the match's distance; too far when it exceeds `before`
  bool storedPrefix;  // those bytes come in a stored block, the match in a fixed block
};

// The member's deflate data and the bytes it stands for (the match, 20 bytes, copied from
// `before`, then 400 literals so that the fast loop has input to run on).
struct FarMember {
  Bytes deflated;
  Bytes prefix;
  Bytes whole;
};

FarMember farMember(const FarCase& c) {
  FarMember m;
  m.prefix = textSample(c.before, 11);
  const Bytes tail = textSample(400, 12);
  BitWriter w;
  if (c.storedPrefix) {
    w.storedBlock(false, m.prefix);
    w.blockHeader(true, 1);
  } else {
    w.blockHeader(true, 1);
    for (uint8_t b : m.prefix) w.fixedLiteral(b);
  }
  w.fixedMatch(20, c.distance);
  for (uint8_t b : tail) w.fixedLiteral(b);
  w.fixedLiteral(256);
  w.align();
  m.deflated = w.bytes;
  m.whole = m.prefix;
  if (c.distance <= c.before) {
    for (uint32_t k = 0; k < 20; ++k) m.whole.push_back(m.whole[m.whole.size() - c.distance]);
  }
  m.whole.insert(m.whole.end(), tail.begin(), tail.end());
  return m;
}

TEST(StreamMembers, ADistanceBeforeTheMembersStartIsInvalidDataAfterTheBytesBeforeIt) {
  const FarCase cases[] = {
      {"OneTooFarAtTheStart", 0, 1, false},
      {"OneTooFarAfterOneByte", 1, 2, false},
      {"BackToTheFirstByteOfOne", 1, 1, false},
      {"OneTooFarAfter1000", 1000, 1001, false},
      {"BackToTheFirstByteOf1000", 1000, 1000, false},
      {"OneTooFarAfterAStoredBlock", 5000, 5001, true},
      {"BackToTheFirstByteOfAStoredBlock", 5000, 5000, true},
      {"OneTooFarAtTheWindowsReach", 32767, 32768, false},
      {"BackToTheFirstByteAtTheWindowsReach", 32767, 32767, false},
  };
  const Bytes earlier = textSample(40000, 13);
  for (const FarCase& c : cases) {
    const FarMember m = farMember(c);
    const bool tooFar = c.distance > c.before;
    struct Container {
      const char* name;
      Bytes content;
      int format;
      Bytes before;  // what the stream delivers ahead of this member
    };
    ZipOptions noDirectory;
    noDirectory.trailer = {};
    const Container containers[] = {
        {"RawDeflate", m.deflated, VAVAVO_FORMAT_DEFLATE, {}},
        {"SecondGzipMember", concat({member(earlier), gzipWrap(m.deflated, m.whole)}),
         VAVAVO_FORMAT_GZIP, earlier},
        {"FirstZipEntry", zipWrap(m.deflated, m.whole), VAVAVO_FORMAT_ZIP, {}},
    };
    for (const Container& k : containers) {
      for (size_t readSize : {size_t{0}, size_t{65536}}) {
        SCOPED_TRACE(std::string(c.name) + " " + k.name + " read " + std::to_string(readSize));
        const vavavo_options options{k.format, 0, 0, 0, 0, 0, 0};
        SourceStream s(SourceKind::Memory, k.content, &options);
        ASSERT_EQ(s.opened(), 0);
        ReadAll r = readAll(s.get(), readSize);
        if (tooFar) {
          EXPECT_EQ(r.last, VAVAVO_E_BAD_DATA);
          EXPECT_TRUE(r.out == concat({k.before, m.prefix}));
          EXPECT_EQ(vavavo_error(s.get()), VAVAVO_E_BAD_DATA);
          EXPECT_EQ(s.close(), VAVAVO_E_BAD_DATA);
        } else {
          EXPECT_EQ(r.last, 0);
          EXPECT_TRUE(r.out == concat({k.before, m.whole}));
          EXPECT_EQ(s.close(), 0);
        }
      }
    }
  }
  // A zip entry after another, too.
  const FarCase far{"", 1000, 1001, false};
  const FarMember m = farMember(far);
  ZipOptions first;
  first.trailer = {};
  first.name = "first";
  ZipOptions second;
  second.trailer = {};
  SourceStream s(SourceKind::Memory,
                 withCentralDirectory(concat({zipWrap(deflateRaw(earlier), earlier, first),
                                              zipWrap(m.deflated, m.whole, second)})));
  ASSERT_EQ(s.opened(), 0);
  ReadAll r = readAll(s.get(), 65536);
  EXPECT_EQ(r.last, 0);
  EXPECT_TRUE(r.out == earlier);
  ASSERT_EQ(vavavo_next_entry(s.get()), 1);
  r = readAll(s.get(), 65536);
  EXPECT_EQ(r.last, VAVAVO_E_BAD_DATA);
  EXPECT_TRUE(r.out == m.prefix);
}

// The close reads nothing and calls no reader, whatever the stream's state: its verdict comes
// from what the reads found. A caller that read exactly the output and stopped has not had
// the end verified (that is the read that returns 0).
TEST(StreamMembers, TheCloseCallsNoReaderInAnyState) {
  const Bytes a = textSample(20000, 1);
  const Bytes gzip = concat({member(a), member(a)});
  const Bytes whole = concat({a, a});
  ZipOptions zo;
  const Bytes zip = zipWrap(deflateRaw(a), a, zo);
  const Bytes raw = deflateRaw(a);
  struct Input {
    const char* name;
    const Bytes* content;
    int format;
    size_t outputSize;
  };
  const Input inputs[] = {{"Gzip", &gzip, VAVAVO_FORMAT_GZIP, whole.size()},
                          {"Zip", &zip, VAVAVO_FORMAT_ZIP, a.size()},
                          {"RawDeflate", &raw, VAVAVO_FORMAT_DEFLATE, a.size()}};
  enum class Upto { Nothing, Part, ExactlyTheOutput, TheFinalRead, AFailure };
  struct State {
    const char* name;
    Upto upto;
    int expected;
  };
  const State states[] = {
      {"NeverRead", Upto::Nothing, VAVAVO_E_NOT_AT_END},
      {"PartlyRead", Upto::Part, VAVAVO_E_NOT_AT_END},
      {"ReadExactlyTheOutputWithoutTheFinalRead", Upto::ExactlyTheOutput, VAVAVO_E_NOT_AT_END},
      {"ReadToTheFinalZero", Upto::TheFinalRead, 0},
      {"ReaderFailed", Upto::AFailure, VAVAVO_E_READ},
  };
  for (const Input& in : inputs) {
    for (const State& st : states) {
      SCOPED_TRACE(std::string(in.name) + " " + st.name);
      ByteReaderSource reader;
      reader.data = in.content;
      reader.small = true;
      if (st.upto == Upto::AFailure) reader.failAt = in.content->size() / 2;
      const vavavo_options options{in.format, 0, 0, 0, 0, 0, 0};
      vavavo_stream* s = nullptr;
      ASSERT_EQ(vavavo_open_reader(&s, &ByteReaderSource::read, &reader, &options), 0);
      Bytes buffer(in.outputSize + 1);
      size_t want = 0;
      if (st.upto == Upto::Part) want = 100;
      if (st.upto == Upto::ExactlyTheOutput || st.upto == Upto::AFailure) want = in.outputSize;
      size_t got = 0;
      ptrdiff_t r = 1;
      while (got < want && r > 0) {
        r = vavavo_read(s, buffer.data() + got, want - got);
        if (r > 0) got += static_cast<size_t>(r);
      }
      if (st.upto == Upto::TheFinalRead) {
        ReadAll all = readAll(s, 4096);
        ASSERT_EQ(all.last, 0);
      }
      if (st.upto == Upto::AFailure) {
        ASSERT_EQ(r, VAVAVO_E_READ);
      } else if (want > 0) {
        ASSERT_EQ(got, want);
      }
      const uint32_t callsBefore = reader.calls;
      EXPECT_EQ(vavavo_close(s), st.expected);
      EXPECT_EQ(reader.calls, callsBefore);
    }
  }
}

// With VAVAVO_FIRST_MEMBER_ONLY nothing after the member is decoded, and the input read ahead
// past it is the caller's: vavavo_pending_input points at it. Whatever the source, the
// pending bytes are the input from vavavo_input_offset on, and for a reader they end exactly
// where its reads ended; after the member they start right after its trailer.
TEST(StreamMembers, PendingInputIsTheInputReadAheadAndAfterTheFirstMemberWhatFollowsIt) {
  const Bytes a = textSample(50000, 5);
  const Bytes first = member(a);
  const Bytes after = concat({member(textSample(3000, 6)), randomSample(90000, 7)});
  const Bytes content = concat({first, after});
  const vavavo_options only{VAVAVO_FORMAT_GZIP, VAVAVO_FIRST_MEMBER_ONLY, 0, 0, 0, 0, 0};
  // Whether the pending bytes are the input at the input offset (and, for a reader, end
  // where its reads ended).
  auto check = [&](vavavo_stream* s, const ByteReaderSource* reader) {
    const void* data = nullptr;
    const size_t n = vavavo_pending_input(s, &data);
    const int64_t offset = vavavo_input_offset(s);
    ASSERT_GE(offset, 0);
    const auto at = static_cast<size_t>(offset);
    ASSERT_LE(at + n, content.size());
    if (n > 0) {
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(std::memcmp(data, content.data() + at, n), 0);
    }
    if (reader != nullptr) {
      EXPECT_EQ(at + n, reader->at);
    }
  };
  for (SourceKind kind : {SourceKind::File, SourceKind::Memory, SourceKind::ReaderWhole,
                          SourceKind::ReaderSmall}) {
    SCOPED_TRACE(sourceName(kind));
    ByteReaderSource reader;
    reader.data = &content;
    reader.small = kind == SourceKind::ReaderSmall;
    const bool isReader = kind == SourceKind::ReaderWhole || kind == SourceKind::ReaderSmall;
    std::unique_ptr<TempFile> file;
    vavavo_stream* s = nullptr;
    if (kind == SourceKind::File) {
      file = std::make_unique<TempFile>(content);
      ASSERT_EQ(vavavo_open_file(&s, file->path(), &only), 0);
    } else if (kind == SourceKind::Memory) {
      ASSERT_EQ(vavavo_open_memory(&s, content.data(), content.size(), &only), 0);
    } else {
      ASSERT_EQ(vavavo_open_reader(&s, &ByteReaderSource::read, &reader, &only), 0);
    }
    check(s, isReader ? &reader : nullptr);
    Bytes out;
    Bytes buffer(7001);
    ptrdiff_t r;
    while ((r = vavavo_read(s, buffer.data(), buffer.size())) > 0) {
      out.insert(out.end(), buffer.begin(), buffer.begin() + r);
      check(s, isReader ? &reader : nullptr);
    }
    ASSERT_EQ(r, 0);
    EXPECT_TRUE(out == a);
    EXPECT_EQ(vavavo_input_offset(s), static_cast<int64_t>(first.size()));
    check(s, isReader ? &reader : nullptr);
    const void* data = nullptr;
    const size_t n = vavavo_pending_input(s, &data);
    if (kind == SourceKind::Memory) {
      EXPECT_EQ(n, after.size());
      EXPECT_EQ(data, content.data() + first.size());
    }
    if (isReader) {
      // What was read ahead, then what the reader has not given yet: exactly what follows.
      Bytes rest(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
      rest.insert(rest.end(), content.begin() + static_cast<ptrdiff_t>(reader.at), content.end());
      EXPECT_TRUE(rest == after);
    }
    EXPECT_EQ(vavavo_close(s), 0);
  }
  EXPECT_EQ(vavavo_pending_input(nullptr, nullptr), 0u);
  const void* none = &content;
  EXPECT_EQ(vavavo_pending_input(nullptr, &none), 0u);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
