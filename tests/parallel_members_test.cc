// ParallelMembers: gzip files of many members decoded with threads give what one thread gives:
// the same bytes, the same read results, the same error at the same output position and input
// offset, and the same close; the workers hold bounded memory, start only when there is work for
// them, and a close in the middle joins them. BGZF files are made here: zlib's raw deflate of
// pieces of at most 64 KiB in gzip headers that carry the 'B','C' subfield, and the 28-byte
// empty member. Other multi-member files are zlib's gzip members one after the other, as
// concatenated gzip files are, with names and header CRCs on some; random pieces among them make
// several megabytes of input, so that the stretches the threads take turn over in the ring.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "container/container_index.h"
#include "container/container_stream.h"
#include "parallel/parallel_members.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "support/deflate_writer.h"
#include "support/stream_support.h"

namespace {

struct Bgzf {
  Bytes data;                  // what was compressed
  Bytes file;                  // the members, then the empty one
  std::vector<size_t> starts;  // each member's offset in `file`, the empty one's last
};

Bgzf bgzfFile(const Bytes& data, size_t piece, int level = 6) {
  Bgzf b;
  b.data = data;
  b.file = bgzfOf(data, piece, level, &b.starts);
  return b;
}

// Text and incompressible stretches, so that members differ in size and speed.
Bytes mixedSample(size_t size, uint32_t seed) {
  Bytes out = textSample(size / 2, seed);
  const Bytes noise = randomSample(size / 4, seed);
  const Bytes runs = runSample(size - out.size() - noise.size(), seed);
  out.insert(out.end(), noise.begin(), noise.end());
  out.insert(out.end(), runs.begin(), runs.end());
  return out;
}

// A gzip file of many members, not BGZF: `starts` holds each member's offset and the file's size.
struct Members {
  Bytes data;
  Bytes file;
  std::vector<size_t> starts;
};

constexpr uint8_t FHCRC = 0x02;
constexpr uint8_t FNAME = 0x08;

// A member of `piece` with the given header flags (FNAME: a name; FHCRC: the header's CRC-16).
Bytes memberOf(const Bytes& piece, int level, uint8_t flags, const std::string& name = "m") {
  GzipOptions g;
  g.flags = static_cast<uint8_t>(flags & ~FHCRC);
  g.name = name;
  Bytes header = gzipWrap({}, {}, g);
  header.resize(header.size() - 8);
  if ((flags & FHCRC) != 0) {
    header[3] = flags;
    putLe16(header, crc32Of(header) & 0xFFFFu);
  }
  const Bytes rest = gzipWrap(deflateRaw(piece, level), piece);
  header.insert(header.end(), rest.begin() + 10, rest.end());
  return header;
}

void append(Members& m, const Bytes& piece, const Bytes& member) {
  m.starts.push_back(m.file.size());
  m.data.insert(m.data.end(), piece.begin(), piece.end());
  m.file.insert(m.file.end(), member.begin(), member.end());
}

// Three rounds of members from empty to 700 KB, text and incompressible, some named, some
// with a header CRC: about 3 MB of input.
const Members& variedMembers() {
  static const Members m = [] {
    Members out;
    const size_t sizes[] = {0, 1, 3000, 40000, 250000, 700000, 90000, 5};
    for (uint32_t round = 0; round < 3; ++round) {
      for (size_t i = 0; i < std::size(sizes); ++i) {
        const uint32_t seed = round * 10 + static_cast<uint32_t>(i);
        const bool noise = sizes[i] >= 250000;
        const Bytes piece = noise ? randomSample(sizes[i], seed) : textSample(sizes[i], seed);
        const uint8_t flags = static_cast<uint8_t>((i % 3 == 1 ? FNAME : 0) | (i % 4 == 2 ? FHCRC : 0));
        append(out, piece, memberOf(piece, noise ? 1 : 6, flags, "part" + std::to_string(seed)));
      }
    }
    out.starts.push_back(out.file.size());
    return out;
  }();
  return m;
}

// Members whose data holds other gzip files: stored blocks whose bytes are a gzip file of
// several members, so that every member header inside is a candidate that no member ends at.
Members falseCandidates() {
  Members out;
  Bytes inner;
  for (uint32_t i = 0; i < 6; ++i) {
    const Bytes m = gzipOf(randomSample(150000, 40 + i), 1);
    inner.insert(inner.end(), m.begin(), m.end());
  }
  const Bytes text = textSample(200000, 41);
  append(out, text, memberOf(text, 6, 0));
  append(out, inner, memberOf(inner, 0, 0));
  append(out, text, memberOf(text, 6, FNAME));
  append(out, inner, memberOf(inner, 0, FHCRC));
  out.starts.push_back(out.file.size());
  return out;
}

Members oneByteMembers(size_t count) {
  Members out;
  const Bytes text = textSample(count, 6);
  for (size_t i = 0; i < count; ++i) {
    const Bytes piece(text.begin() + static_cast<ptrdiff_t>(i),
                      text.begin() + static_cast<ptrdiff_t>(i + 1));
    append(out, piece, memberOf(piece, 6, 0));
  }
  out.starts.push_back(out.file.size());
  return out;
}

// Members around one that is too big for a stretch: 40 MB of runs (more output than a stretch
// holds) or 9 MB of noise (more input than a stretch reads while it looks for a header).
Members aroundAHugeMember(bool output) {
  Members out;
  for (uint32_t i = 0; i < 3; ++i) {
    const Bytes piece = randomSample(300000, 50 + i);
    append(out, piece, memberOf(piece, 1, 0));
    if (i == 1) {
      const Bytes huge = output ? runSample(40000000, 5) : randomSample(9000000, 5);
      append(out, huge, memberOf(huge, 1, 0));
    }
  }
  out.starts.push_back(out.file.size());
  return out;
}

TEST(ParallelMembers, GoodFilesGiveTheSerialOutputForEveryThreadCountAndReadSize) {
  const Bgzf b = bgzfFile(mixedSample(1500000, 3), 60000);
  const Outcome serial = decode(b.file, 0, 65536);
  ASSERT_TRUE(serial.out == b.data);
  ASSERT_EQ(serial.closed, 0);
  for (uint32_t threads : {2u, 3u, 8u}) {
    for (size_t readSize : {size_t{1}, size_t{7}, size_t{65536}, size_t{1} << 20}) {
      const std::string what =
          "threads " + std::to_string(threads) + ", reads of " + std::to_string(readSize);
      Outcome one = decode(b.file, 0, readSize);
      expectSameOutcome(one, decode(b.file, threads, readSize), what);
    }
  }
}

// Thousands of members of one byte each: the ring of slots turns over thousands of times,
// with reads of one byte and reads that span many members.
TEST(ParallelMembers, ThousandsOfOneByteMembersGiveTheSerialOutput) {
  const Bgzf b = bgzfFile(textSample(3000, 6), 1);
  ASSERT_EQ(b.starts.size(), 3001u);
  for (size_t readSize : {size_t{1}, size_t{65537}, size_t{1} << 20}) {
    const Outcome serial = decode(b.file, 0, readSize, SourceKind::Memory);
    ASSERT_TRUE(serial.out == b.data);
    for (uint32_t threads : {2u, 5u}) {
      expectSameOutcome(serial, decode(b.file, threads, readSize, SourceKind::Memory),
                 "threads " + std::to_string(threads) + ", reads of " + std::to_string(readSize));
    }
  }
}

// Between reads, the queries of the member being delivered answer as on one thread (its
// recorded CRC and sizes aside: see "Threads" in vavavo_stream.h).
TEST(ParallelMembers, QueriesBetweenReadsAnswerAsOnOneThread) {
  const Bgzf b = bgzfFile(mixedSample(700000, 4), 40000);
  for (const Bytes* file : {&b.file, &variedMembers().file}) {
    vavavo_options serialOptions = VAVAVO_OPTIONS_INIT;
    vavavo_options parallelOptions = VAVAVO_OPTIONS_INIT;
    parallelOptions.threads = 2;
    SourceStream one(SourceKind::Memory, *file, &serialOptions);
    SourceStream many(SourceKind::Memory, *file, &parallelOptions);
    Bytes a(7919);
    Bytes c(7919);
    for (int i = 0;; ++i) {
      const ptrdiff_t ra = vavavo_read(one.get(), a.data(), a.size());
      const ptrdiff_t rc = vavavo_read(many.get(), c.data(), c.size());
      SCOPED_TRACE(std::to_string(i) + (file == &b.file ? " BGZF" : " other members"));
      ASSERT_EQ(rc, ra);
      EXPECT_EQ(vavavo_computed_crc(many.get()), vavavo_computed_crc(one.get()));
      EXPECT_EQ(vavavo_entry_output(many.get()), vavavo_entry_output(one.get()));
      EXPECT_EQ(vavavo_total_output(many.get()), vavavo_total_output(one.get()));
      const vavavo_entry_info* e = vavavo_entry(many.get());
      const vavavo_entry_info* f = vavavo_entry(one.get());
      EXPECT_EQ(e->entry_index, f->entry_index);
      EXPECT_EQ(vavavo_entry_offset(many.get()), vavavo_entry_offset(one.get()));
      EXPECT_EQ(e->data_offset, f->data_offset);
      EXPECT_EQ(e->flags, f->flags);
      EXPECT_EQ(e->mtime, f->mtime);
      EXPECT_EQ(std::string(e->name == nullptr ? "(none)" : e->name, e->name_length),
                std::string(f->name == nullptr ? "(none)" : f->name, f->name_length));
      EXPECT_EQ(vavavo_at_end(many.get()), vavavo_at_end(one.get()));
      if (ra <= 0) break;
    }
    EXPECT_EQ(many.close(), 0);
  }
}

TEST(ParallelMembers, EverySourceKindGivesTheSerialOutput) {
  const Bgzf b = bgzfFile(textSample(400000, 5), 20000, 1);
  for (SourceKind kind : ALL_GOOD_SOURCES) {
    expectSameOutcome(decode(b.file, 0, 0, kind), decode(b.file, 4, 0, kind), sourceName(kind));
  }
}

// A damaged or unusual file: how to make it from a good one.
struct Damage {
  const char* name;
  void (*apply)(Bgzf& b);
};

void flipData(Bgzf& b, size_t member) {
  b.file[b.starts[member] + 18 + (b.starts[member + 1] - b.starts[member] - 26) / 2] ^= 0x55;
}
void flipCrc(Bgzf& b, size_t member) {
  b.file[b.starts[member + 1] - 8] ^= 1;
}
void cut(Bgzf& b, size_t at) {
  b.file.resize(at);
}
void insertAt(Bgzf& b, size_t at, const Bytes& what) {
  b.file.insert(b.file.begin() + static_cast<ptrdiff_t>(at), what.begin(), what.end());
}

const Damage DAMAGES[] = {
    {"a corrupt byte in the first member", [](Bgzf& b) { flipData(b, 0); }},
    {"a corrupt byte in a middle member", [](Bgzf& b) { flipData(b, 5); }},
    {"a corrupt byte in the last member", [](Bgzf& b) { flipData(b, b.starts.size() - 2); }},
    {"a CRC mismatch in a middle member", [](Bgzf& b) { flipCrc(b, 6); }},
    {"an ISIZE mismatch in a middle member",
     [](Bgzf& b) { b.file[b.starts[7] - 4] ^= 1; }},
    {"cut inside a middle member's header", [](Bgzf& b) { cut(b, b.starts[4] + 5); }},
    {"cut inside a middle member's data", [](Bgzf& b) { cut(b, b.starts[4] + 300); }},
    {"cut inside a middle member's trailer", [](Bgzf& b) { cut(b, b.starts[5] - 3); }},
    {"cut after a member, no empty member", [](Bgzf& b) { cut(b, b.starts[9]); }},
    {"cut inside the empty member", [](Bgzf& b) { cut(b, b.file.size() - 4); }},
    {"trailing garbage", [](Bgzf& b) { insertAt(b, b.file.size(), {'x', 'y', 'z'}); }},
    {"zero padding", [](Bgzf& b) { insertAt(b, b.file.size(), Bytes(1000, 0)); }},
    {"a gzip member without BC in the middle",
     [](Bgzf& b) { insertAt(b, b.starts[3], gzipOf(textSample(30000, 9))); }},
    {"a BC member that decodes to more than 64 KiB",
     [](Bgzf& b) { insertAt(b, b.starts[2], bgzfMember(runSample(300000, 4), 9)); }},
    {"a BSIZE one too large",
     [](Bgzf& b) {
       const size_t s = b.starts[3];
       b.file[s + 16] = static_cast<uint8_t>(b.file[s + 16] + 1);
     }},
    {"a BSIZE one too small",
     [](Bgzf& b) {
       const size_t s = b.starts[3];
       b.file[s + 16] = static_cast<uint8_t>(b.file[s + 16] - 1);
     }},
    {"a BSIZE too small for a header",
     [](Bgzf& b) {
       b.file[b.starts[2] + 16] = 10;
       b.file[b.starts[2] + 17] = 0;
     }},
    {"garbage where a member should start",
     [](Bgzf& b) { insertAt(b, b.starts[8], {0x1F, 0x8C, 0, 0}); }},
};

TEST(ParallelMembers, FaultsComeAtTheSerialPositionWithTheSerialCode) {
  const Bgzf good = bgzfFile(mixedSample(200000, 7), 16000);
  ASSERT_GE(good.starts.size(), 12u);
  for (const Damage& d : DAMAGES) {
    Bgzf b = good;
    d.apply(b);
    for (size_t readSize : {size_t{7}, size_t{65536}, size_t{1} << 20}) {
      const Outcome serial = decode(b.file, 0, readSize);
      for (uint32_t threads : {2u, 8u}) {
        expectSameOutcome(serial, decode(b.file, threads, readSize),
                   std::string(d.name) + ", threads " + std::to_string(threads) + ", reads of " +
                       std::to_string(readSize));
      }
    }
  }
}

// An invalid code near a member's end: the threaded run hands that member back to the walk
// over a reader that holds only the member's bytes, so the walk decodes it on the exact path,
// while one thread over the whole file decodes it in the fast loop. Both must place the fault
// at the first byte after the bits before the invalid code, whatever its bit position.
TEST(ParallelMembers, AnInvalidCodeNearAMemberEndFaultsWhereOneThreadFaults) {
  // The invalid code, after a length symbol for a distance (the length's bits are consumed).
  struct BadCode {
    const char* name;
    bool afterLength;
    uint32_t symbol;
  };
  const BadCode codes[] = {
      {"literal/length 286", false, 286},
      {"literal/length 287", false, 287},
      {"distance 30", true, 30},
      {"distance 31", true, 31},
  };
  const Bgzf good = bgzfFile(textSample(200000, 12), 20000);
  for (const BadCode& c : codes) {
    for (size_t literals = 1; literals <= 12; ++literals) {
      BitWriter w;
      w.blockHeader(true, 1);
      Bytes original;
      for (size_t i = 0; i < literals; ++i) {
        // Literals of 8 and 9 bits, so that the invalid code starts at every bit position.
        const uint8_t byte = i % 3 == 0 ? 200 : 'a';
        w.fixedLiteral(byte);
        original.push_back(byte);
      }
      if (c.afterLength) w.fixedLiteral(257);
      const int64_t expected = static_cast<int64_t>(w.bytes.size());
      if (c.afterLength) {
        w.fixedDistance(c.symbol);
      } else {
        w.fixedLiteral(c.symbol);
      }
      w.fixedLiteral(256);
      GzipOptions g;
      g.flags = 4;
      g.extra = {'B', 'C', 2, 0};
      putLe16(g.extra, static_cast<uint32_t>(18 + w.bytes.size() + 8 - 1));
      const Bytes bad = gzipWrap(w.bytes, original, g);
      Bgzf b = good;
      insertAt(b, b.starts[2], bad);
      const int64_t dataStart = static_cast<int64_t>(b.starts[2]) + 18;
      const std::string what = std::string(c.name) + " after " + std::to_string(literals) +
                               " literals";
      const Outcome serial = decode(b.file, 0, 65536, SourceKind::Memory);
      EXPECT_EQ(serial.error, VAVAVO_E_BAD_DATA) << what;
      EXPECT_EQ(serial.fault, dataStart + expected) << what;
      const Outcome small = decode(b.file, 0, 65536, SourceKind::ReaderSmall);
      EXPECT_EQ(small.fault, serial.fault) << what;
      expectSameOutcome(serial, decode(b.file, 2, 65536, SourceKind::Memory), what);
    }
  }
}

TEST(ParallelMembers, MultiMemberFilesGiveTheSerialOutput) {
  struct Case {
    const char* name;
    Members file;
    size_t smallest;  // the smallest read size tried
  };
  const Case cases[] = {
      {"members of varied sizes", variedMembers(), 4099},
      {"stored blocks whose bytes are gzip files", falseCandidates(), 4099},
      {"five thousand one-byte members", oneByteMembers(5000), 7},
      {"a member with more output than a stretch holds", aroundAHugeMember(true), 65536},
      {"a member with more input than a stretch reads", aroundAHugeMember(false), 65536},
  };
  for (const Case& c : cases) {
    for (size_t readSize : {size_t{7}, size_t{4099}, size_t{65536}, size_t{3} << 20}) {
      if (readSize < c.smallest) continue;
      const Outcome serial = decode(c.file.file, 0, readSize, SourceKind::Memory);
      ASSERT_TRUE(serial.out == c.file.data) << c.name;
      ASSERT_EQ(serial.closed, 0) << c.name;
      for (uint32_t threads : {2u, 3u}) {
        expectSameOutcome(serial, decode(c.file.file, threads, readSize, SourceKind::Memory),
                          std::string(c.name) + ", threads " + std::to_string(threads) +
                              ", reads of " + std::to_string(readSize));
      }
    }
  }
}

TEST(ParallelMembers, MultiMemberFilesFromEverySourceKindGiveTheSerialOutput) {
  const Members& m = variedMembers();
  for (SourceKind kind : ALL_GOOD_SOURCES) {
    expectSameOutcome(decode(m.file, 0, 0, kind), decode(m.file, 4, 0, kind), sourceName(kind));
  }
}

struct MembersDamage {
  const char* name;
  void (*apply)(Members& m);
  bool accepted = false;  // one thread decodes it in full all the same
};

size_t middleOf(const Members& m, size_t member) {
  return (m.starts[member] + m.starts[member + 1]) / 2;
}

// In variedMembers(), member 0 is empty, 4, 5, 12, 13, 20 and 21 are the large ones, and 10
// carries a header CRC.
const MembersDamage MEMBERS_DAMAGES[] = {
    {"a corrupt byte in the first member", [](Members& m) { m.file[m.starts[0] + 10] ^= 0x55; }},
    {"a corrupt byte in a large middle member", [](Members& m) { m.file[middleOf(m, 13)] ^= 0x55; }},
    {"a corrupt byte in the last member", [](Members& m) { m.file[middleOf(m, 23)] ^= 0x55; }},
    {"a CRC mismatch in the first member", [](Members& m) { m.file[m.starts[1] - 8] ^= 1; }},
    {"a CRC mismatch in a middle member", [](Members& m) { m.file[m.starts[13] - 8] ^= 1; }},
    {"a CRC mismatch in the last member", [](Members& m) { m.file[m.file.size() - 5] ^= 1; }},
    {"an ISIZE mismatch in a middle member", [](Members& m) { m.file[m.starts[6] - 4] ^= 1; }},
    {"a header CRC that does not match", [](Members& m) { m.file[m.starts[10] + 10] ^= 1; }},
    {"a reserved flag in a middle member", [](Members& m) { m.file[m.starts[12] + 3] |= 0x20; }},
    {"a method that is not deflate", [](Members& m) { m.file[m.starts[21] + 2] = 7; }},
    {"cut inside a middle member's header", [](Members& m) { m.file.resize(m.starts[9] + 6); }},
    {"cut inside a middle member's data", [](Members& m) { m.file.resize(middleOf(m, 12)); }},
    {"cut inside a middle member's trailer", [](Members& m) { m.file.resize(m.starts[14] - 3); }},
    {"trailing garbage", [](Members& m) { m.file.insert(m.file.end(), {'x', 'y', 'z'}); }},
    {"zero padding", [](Members& m) { m.file.insert(m.file.end(), 1000, 0); }, true},
    {"garbage between members",
     [](Members& m) {
       m.file.insert(m.file.begin() + static_cast<ptrdiff_t>(m.starts[11]), {0x1F, 0x8C, 0, 0});
     }},
};

TEST(ParallelMembers, FaultsInMultiMemberFilesComeAtTheSerialPositionWithTheSerialCode) {
  ASSERT_EQ(variedMembers().starts.size(), 25u);
  for (const MembersDamage& d : MEMBERS_DAMAGES) {
    Members m = variedMembers();
    d.apply(m);
    for (size_t readSize : {size_t{4099}, size_t{1} << 20}) {
      const Outcome serial = decode(m.file, 0, readSize, SourceKind::Memory);
      EXPECT_EQ(serial.error == 0 && serial.closed == 0, d.accepted) << d.name;
      for (uint32_t threads : {2u, 4u}) {
        expectSameOutcome(serial, decode(m.file, threads, readSize, SourceKind::Memory),
                          std::string(d.name) + ", threads " + std::to_string(threads) +
                              ", reads of " + std::to_string(readSize));
      }
    }
  }
}

// A seek or an index operation works on the walk: the settle hands it back exactly where the
// output handed out ends (inside a member the walk decodes that member's head again), and the
// walk seeks from there as it would alone.
TEST(ParallelMembers, ASettleLeavesTheWalkWhereTheOutputHandedOutEnds) {
  const Bgzf b = bgzfFile(mixedSample(1500000, 13), 50000);
  const Members& m = variedMembers();
  for (const Bgzf* file : {&b, static_cast<const Bgzf*>(nullptr)}) {
    const Bytes& packed = file != nullptr ? file->file : m.file;
    const Bytes& data = file != nullptr ? file->data : m.data;
    // Nothing, inside the first member, at a member's end, inside a later member.
    const size_t ends = file != nullptr ? 50000 : 1 + 3000 + 40000 + 250000 + 700000;
    for (size_t readFirst : {size_t{0}, size_t{1}, ends, size_t{1200000}}) {
      SCOPED_TRACE(std::string(file != nullptr ? "BGZF, " : "other members, ") +
                   std::to_string(readFirst));
      ContainerStream c{};
      ASSERT_EQ(containerStart(c, memoryOpen(packed.data(), packed.size()), VAVAVO_FORMAT_GZIP, 0),
                0);
      ParallelMembers* p = parallelStart(c, 2);
      ASSERT_NE(p, nullptr);
      Bytes out(readFirst + 1000);
      size_t got = 0;
      while (got < readFirst) {
        const ptrdiff_t r = parallelRead(*p, c, out.data() + got, readFirst - got);
        ASSERT_GT(r, 0);
        got += static_cast<size_t>(r);
      }
      ASSERT_EQ(parallelSettle(*p, c), 0);
      EXPECT_FALSE(parallelActive(*p));
      EXPECT_EQ(containerTell(c), readFirst);
      for (uint64_t target : {uint64_t{readFirst}, uint64_t{readFirst / 2}, uint64_t{data.size() - 5000}}) {
        ASSERT_EQ(containerSeek(c, target), 0) << target;
        ASSERT_EQ(parallelRead(*p, c, out.data(), 1000), 1000) << target;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1000,
                               data.begin() + static_cast<ptrdiff_t>(target)))
            << target;
      }
      parallelRelease(p);
      containerRelease(c);
    }
  }
}

// Through the stream interface: a seek, an index built or imported after threaded reads take
// the walk back where the output handed out ends, and a stream with an index read from the
// start again decodes on threads from its checkpoints.
TEST(ParallelMembers, SeeksAndIndexesAfterThreadedReadsGiveTheRightBytes) {
  const Bgzf b = bgzfFile(mixedSample(1500000, 17), 50000);
  const Members& m = variedMembers();
  struct Case {
    const char* name;
    const Bytes& packed;
    const Bytes& data;
  } cases[] = {{"BGZF", b.file, b.data}, {"other members", m.file, m.data}};
  for (const Case& k : cases) {
    for (bool buildFirst : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (buildFirst ? ", index built" : ", seeks only"));
      vavavo_options o = VAVAVO_OPTIONS_INIT;
      o.threads = 2;
      SourceStream s(SourceKind::Memory, k.packed, &o);
      ASSERT_EQ(s.opened(), 0);
      Bytes out(70000);
      ASSERT_EQ(vavavo_read(s.get(), out.data(), 1000), 1000);
      if (buildFirst) {
        ASSERT_EQ(vavavo_build_index(s.get()), 0);
      }
      for (uint64_t target : {uint64_t{300000}, uint64_t{1000}, uint64_t{k.data.size() - 70000},
                              uint64_t{0}}) {
        ASSERT_EQ(vavavo_seek(s.get(), target), 0) << target;
        size_t got = 0;
        while (got < out.size()) {
          const ptrdiff_t r = vavavo_read(s.get(), out.data() + got, out.size() - got);
          ASSERT_GT(r, 0) << target;
          got += static_cast<size_t>(r);
        }
        EXPECT_TRUE(std::equal(out.begin(), out.end(),
                               k.data.begin() + static_cast<ptrdiff_t>(target)))
            << target;
      }
    }
  }
}

TEST(ParallelMembers, AReadErrorComesWhereTheSerialDecoderMeetsIt) {
  const Bgzf b = bgzfFile(textSample(300000, 2), 16000);
  for (size_t failAt : {size_t{100}, size_t{50000}, b.file.size() - 10}) {
    vavavo_options serialOptions = VAVAVO_OPTIONS_INIT;
    vavavo_options parallelOptions = VAVAVO_OPTIONS_INIT;
    parallelOptions.threads = 3;
    SourceStream one(SourceKind::ReaderFailing, b.file, &serialOptions, failAt);
    SourceStream many(SourceKind::ReaderFailing, b.file, &parallelOptions, failAt);
    const ReadAll a = readAll(one.get(), 4096);
    const ReadAll c = readAll(many.get(), 4096);
    SCOPED_TRACE(failAt);
    ASSERT_EQ(one.opened(), 0);
    ASSERT_EQ(many.opened(), 0);
    EXPECT_EQ(a.last, VAVAVO_E_READ);
    EXPECT_EQ(c.last, a.last);
    EXPECT_TRUE(c.out == a.out);
    EXPECT_EQ(vavavo_fault_offset(many.get()), vavavo_fault_offset(one.get()));
  }
}

TEST(ParallelMembers, ACloseInTheMiddleJoinsTheWorkersAndFreesEverything) {
  const Bgzf b = bgzfFile(mixedSample(2000000, 11), 50000);
  const Members& m = variedMembers();
  const HeapStats before = heapStats();
  const int32_t handles = fileOpenCount();
  for (const Bytes* data : {&b.data, &m.data}) {
    const TempFile file(data == &b.data ? b.file : m.file);
    for (uint32_t threads : {2u, 8u}) {
      for (size_t readFirst : {size_t{0}, size_t{1}, size_t{300000}, data->size()}) {
        vavavo_options o = VAVAVO_OPTIONS_INIT;
        o.threads = threads;
        vavavo_stream* s = nullptr;
        ASSERT_EQ(vavavo_open_file(&s, file.path(), &o), 0);
        Bytes buffer(readFirst + 1);
        size_t got = 0;
        while (got < readFirst) {
          const ptrdiff_t r = vavavo_read(s, buffer.data() + got, readFirst - got);
          ASSERT_GT(r, 0);
          got += static_cast<size_t>(r);
        }
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(got),
                               data->begin()));
        // Exactly the output read, without the read that verifies the end: not at the end.
        EXPECT_EQ(vavavo_close(s), VAVAVO_E_NOT_AT_END) << threads << " threads, " << readFirst;
      }
    }
  }
  EXPECT_EQ(heapStats().liveBlocks, before.liveBlocks);
  EXPECT_EQ(fileOpenCount(), handles);
}

TEST(ParallelMembers, WorkersStartOnlyWhenThereIsWorkForThem) {
  if (threadCount() < 0) GTEST_SKIP() << "no /proc/self/task";
  // Under a user-mode emulator /proc/self/task lists the emulator's own threads too, which it
  // starts as it sees fit.
  if (VAVAVO_TOOL_EMULATOR[0] != '\0') GTEST_SKIP() << "threads counted under an emulator";
  // A runtime that starts a helper thread of its own with the first thread of the process
  // (ThreadSanitizer's) has it running before anything is counted.
  std::thread([] {}).join();
  struct Case {
    const char* name;
    Bytes file;
    int workers;  // started by the first read, for 4 threads
  };
  const Bytes noise = randomSample(3000000, 2);
  Bytes twoMembers = gzipOf(randomSample(9000000, 2), 1);
  const Bytes second = gzipOf(textSample(1000, 3));
  twoMembers.insert(twoMembers.end(), second.begin(), second.end());
  const Case cases[] = {
      {"three BGZF members do not pay for a thread", bgzfFile(textSample(100000, 1), 60000).file,
       0},
      {"many BGZF members: threads - 1 workers, the caller decodes too",
       bgzfFile(textSample(1000000, 1), 60000).file, 3},
      {"many other members: threads - 1 workers", variedMembers().file, 3},
      {"one member: left to one thread", gzipOf(noise, 1), 0},
      {"a second member beyond the first stretches' reach: left to one thread", twoMembers, 0},
  };
  for (const Case& c : cases) {
    vavavo_options o = VAVAVO_OPTIONS_INIT;
    o.threads = 4;
    vavavo_stream* s = nullptr;
    ASSERT_EQ(vavavo_open_memory(&s, c.file.data(), c.file.size(), &o), 0);
    const int atOpen = threadCount();
    uint8_t byte = 0;
    ASSERT_EQ(vavavo_read(s, &byte, 1), 1);
    EXPECT_EQ(threadCount(), atOpen + c.workers) << c.name;
    EXPECT_EQ(vavavo_close(s), VAVAVO_E_NOT_AT_END);
    EXPECT_EQ(threadCount(), atOpen) << c.name << ": the close joins every worker";
  }
}

TEST(ParallelMembers, MemoryStaysWithinTheStatedBoundOnAHostileFile) {
  // Members that each claim a small BSIZE and decode to 1000 times more.
  Bytes file;
  const Bytes runs(4000000, 'a');
  for (int i = 0; i < 6; ++i) {
    const Bytes m = bgzfMember(runs, 9);
    file.insert(file.end(), m.begin(), m.end());
  }
  for (uint32_t threads : {2u, 8u}) {
    heapResetPeak();
    const int64_t base = heapStats().liveBytes;
    const Outcome serial = decode(file, 0, 1 << 20, SourceKind::Memory);
    const int64_t serialPeak = heapStats().peakBytes - base;
    heapResetPeak();
    expectSameOutcome(serial, decode(file, threads, 1 << 20, SourceKind::Memory), "runs");
    const int64_t parallelPeak = heapStats().peakBytes - base;
    EXPECT_LE(parallelPeak, serialPeak + static_cast<int64_t>(threads) * 580 * 1024);
    ASSERT_EQ(serial.out.size(), 6 * runs.size());
  }
}

// Memory for slots or a decoder that cannot be had leaves the rest to the one-thread walk,
// whose memory the open already took: the output is whole whichever allocation fails.
TEST(ParallelMembers, AnAllocationThatFailsLeavesTheRestToOneThread) {
  const Bgzf b = bgzfFile(textSample(600000, 8), 30000);
  const HeapStats before = heapStats();
  for (uint32_t failAt = 1; failAt <= 24; ++failAt) {
    vavavo_options o = VAVAVO_OPTIONS_INIT;
    o.threads = 3;
    vavavo_stream* s = nullptr;
    ASSERT_EQ(vavavo_open_memory(&s, b.file.data(), b.file.size(), &o), 0);
    heapFailAt(failAt);
    const ReadAll r = readAll(s, 100000);
    heapFailAt(0);
    EXPECT_EQ(r.last, 0) << failAt;
    EXPECT_TRUE(r.out == b.data) << failAt;
    EXPECT_EQ(vavavo_close(s), 0) << failAt;
  }
  EXPECT_EQ(heapStats().liveBlocks, before.liveBlocks);
}

TEST(ParallelMembers, TheThreadCountIsCheckedAtTheOpen) {
  const Bgzf b = bgzfFile(textSample(1000, 1), 1000);
  vavavo_options o = VAVAVO_OPTIONS_INIT;
  vavavo_stream* s = nullptr;
  o.threads = VAVAVO_THREADS_MAX + 1;
  EXPECT_EQ(vavavo_open_memory(&s, b.file.data(), b.file.size(), &o), VAVAVO_E_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  o.threads = VAVAVO_THREADS_MAX;
  ASSERT_EQ(vavavo_open_memory(&s, b.file.data(), b.file.size(), &o), 0);
  EXPECT_EQ(readAll(s, 0).out, b.data);
  EXPECT_EQ(vavavo_close(s), 0);
  o.threads = 0;
  o.reserved2 = 1;
  EXPECT_EQ(vavavo_open_memory(&s, b.file.data(), b.file.size(), &o), VAVAVO_E_ARGUMENT);
}

TEST(ParallelMembers, OutputOfTheCommandLineCompressorMatchesWhenItIsInstalled) {
  if (std::system("command -v bgzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bgzip";
  const Bytes data = mixedSample(800000, 21);
  TempFile plain(data);
  TempFile packed;
  const std::string command =
      std::string("bgzip -c ") + plain.path() + " > " + packed.path();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::FILE* f = std::fopen(packed.path(), "rb");
  ASSERT_NE(f, nullptr);
  Bytes file;
  for (int c; (c = std::fgetc(f)) != EOF;) file.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  const Outcome serial = decode(file, 0, 65536);
  EXPECT_TRUE(serial.out == data);
  expectSameOutcome(serial, decode(file, 2, 65536), "bgzip's output");
}

}  // namespace
