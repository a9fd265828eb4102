// Random access (vavavo_seek, vavavo_tell, vavavo_build_index) on gzip files, raw deflate
// data and zip entries: reads after seeks compared byte for byte with the data that was compressed, on files
// from zlib and from the command-line encoders installed here, over file, memory and
// seekable reader sources; verification after a seek; the index over 4 GiB of output.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "container/container_index.h"
#include "container/container_stream.h"
#include "index/index.h"
#include "runtime/buffered_file.h"
#include "support/fixtures.h"
#include "support/stream_support.h"
#include "vavavo_stream.h"

namespace {

constexpr uint64_t SMALL_SPACING = 64 * 1024;

// A reader with a seek over a byte vector, handing out odd-sized pieces.
struct SeekableBytes {
  const Bytes* data;
  size_t at = 0;
  uint32_t seeks = 0;
  static ptrdiff_t read(void* context, void* buffer, size_t size) {
    auto* r = static_cast<SeekableBytes*>(context);
    size_t n = std::min({size, r->data->size() - r->at, size_t{40000}});
    std::memcpy(buffer, r->data->data() + r->at, n);
    r->at += n;
    return static_cast<ptrdiff_t>(n);
  }
  static int seek(void* context, uint64_t offset) {
    auto* r = static_cast<SeekableBytes*>(context);
    ++r->seeks;
    if (offset > r->data->size()) return -1;
    r->at = static_cast<size_t>(offset);
    return 0;
  }
};

enum class Source { File, Memory, SeekableReader };
constexpr Source ALL_SOURCES[] = {Source::File, Source::Memory, Source::SeekableReader};

const char* name(Source s) {
  return s == Source::File ? "file" : s == Source::Memory ? "memory" : "seekable reader";
}

// A stream over `content` from a source of the given kind, owning what the source needs.
struct Opened {
  Bytes content;
  std::unique_ptr<TempFile> file;
  SeekableBytes reader{nullptr};
  vavavo_stream* s = nullptr;
  int opened = -100;
  Opened(Source kind, const Bytes& bytes, const vavavo_options* options) : content(bytes) {
    reader.data = &content;
    if (kind == Source::File) {
      file = std::make_unique<TempFile>(content);
      opened = vavavo_open_file(&s, file->path(), options);
    } else if (kind == Source::Memory) {
      opened = vavavo_open_memory(&s, content.data(), content.size(), options);
    } else {
      opened = vavavo_open_reader_seekable(&s, &SeekableBytes::read, &SeekableBytes::seek,
                                           &reader, options);
    }
  }
  ~Opened() {
    if (s != nullptr) vavavo_close(s);
  }
  int close() {
    int r = vavavo_close(s);
    s = nullptr;
    return r;
  }
};

// Reads exactly up to `n` bytes (fewer only at the end) or fails the test.
Bytes readUpTo(vavavo_stream* s, size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    ptrdiff_t r = vavavo_read(s, out.data() + got, n - got);
    EXPECT_GE(r, 0) << vavavo_error_string(static_cast<int>(r));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Bytes slice(const Bytes& data, uint64_t from, size_t n) {
  if (from >= data.size()) return {};
  const auto start = static_cast<size_t>(from);
  return Bytes(data.begin() + static_cast<ptrdiff_t>(start),
               data.begin() + static_cast<ptrdiff_t>(std::min(data.size(), start + n)));
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs a command-line encoder over `input` (through temporary files); empty when it is not
// installed or fails.
Bytes encodeWith(const std::string& command, const Bytes& input) {
  TempFile in(input);
  TempFile out;
  const std::string line = command + " < " + in.path() + " > " + out.path() + " 2>/dev/null";
  if (std::system(line.c_str()) != 0) return {};
  std::FILE* f = std::fopen(out.path(), "rb");
  if (f == nullptr) return {};
  Bytes result;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) result.insert(result.end(), buffer, buffer + n);
  std::fclose(f);
  return result;
}

bool installed(const char* tool) {
  return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

struct Fixture {
  std::string name;
  Bytes file;
  Bytes data;  // what was compressed
  int format;
  std::vector<uint64_t> memberStarts;  // output offsets of member starts, where known
};

// Many members of a few bytes to a few KiB each, some empty.
Fixture tinyMembers() {
  Fixture f{"many tiny members", {}, {}, VAVAVO_FORMAT_GZIP, {}};
  Bytes text = textSample(300000, 7);
  size_t at = 0;
  for (uint32_t i = 0; at < text.size(); ++i) {
    size_t n = std::min(text.size() - at, size_t{(i * 7919u) % 3000u});
    Bytes part = slice(text, at, n);
    f.memberStarts.push_back(at);
    Bytes member = gzipOf(part, 1 + static_cast<int>(i % 9));
    f.file.insert(f.file.end(), member.begin(), member.end());
    at += n;
  }
  f.data = text;
  return f;
}

std::vector<Fixture> fixtures() {
  std::vector<Fixture> all;
  const Bytes text = proseSample(3 << 20, 3);
  all.push_back({"zlib level 1", gzipOf(text, 1), text, VAVAVO_FORMAT_GZIP, {0}});
  all.push_back({"zlib level 9", gzipOf(text, 9), text, VAVAVO_FORMAT_GZIP, {0}});
  all.push_back({"raw deflate", deflateRaw(text, 6), text, VAVAVO_FORMAT_DEFLATE, {0}});
  const Bytes mixed = concat({textSample(400000, 2), randomSample(300000, 2)});
  all.push_back({"stored blocks", gzipOf(mixed, 0), mixed, VAVAVO_FORMAT_GZIP, {0}});
  // zlib at level 9 puts a long run of zeros in very few blocks.
  const Bytes zeros = concat({Bytes(6 << 20, 0), textSample(1000, 4)});
  all.push_back({"one huge block", gzipOf(zeros, 9), zeros, VAVAVO_FORMAT_GZIP, {0}});
  const Bytes a = textSample(500000, 5);
  const Bytes b = runSample(700000, 6);
  all.push_back({"two members", concat({gzipOf(a, 6), gzipOf(b, 6)}), concat({a, b}),
                 VAVAVO_FORMAT_GZIP, {0, a.size()}});
  all.push_back(tinyMembers());
  const Bytes tools = proseSample(2 << 20, 9);
  for (const char* command : {"gzip -1", "gzip -9", "pigz -p 2 -b 128", "bgzip -c",
                              "igzip -c", "libdeflate-gzip -c"}) {
    std::string tool(command, std::strcspn(command, " "));
    if (!installed(tool.c_str())) continue;
    Bytes file = encodeWith(command, tools);
    if (file.empty()) continue;
    all.push_back({command, file, tools, VAVAVO_FORMAT_GZIP, {0}});
  }
  return all;
}

const std::vector<Fixture>& allFixtures() {
  static const std::vector<Fixture> all = fixtures();
  return all;
}

vavavo_options optionsFor(int format, unsigned flags, uint64_t spacing) {
  vavavo_options o = VAVAVO_OPTIONS_INIT;
  o.format = format;
  o.flags |= flags;
  o.index_spacing = spacing;
  return o;
}

// Offsets to seek to: the start, member starts and the bytes around them, random offsets in
// random order (backward and forward), the last byte, the end and past it.
std::vector<uint64_t> seekTargets(const Fixture& f, uint32_t seed) {
  const uint64_t size = f.data.size();
  std::vector<uint64_t> targets = {0, size / 2, 1, size - 1, size, size + 1000, 0};
  for (uint64_t m : f.memberStarts) {
    for (uint64_t t : {m, m + 1, m == 0 ? 0 : m - 1}) targets.push_back(t);
  }
  for (int i = 0; i < 15; ++i) {
    seed = seed * 1103515245u + 12345u;
    targets.push_back((uint64_t{seed} << 16 ^ seed) % (size + 1));
  }
  return targets;
}

TEST(RandomAccess, ReadsAfterSeeksMatchTheData) {
  for (const Fixture& f : allFixtures()) {
    // Each source once; indexing from the open or from the first seek.
    for (Source source : ALL_SOURCES) {
      {
        const unsigned flags = source == Source::Memory ? 0u : unsigned{VAVAVO_INDEX};
        SCOPED_TRACE(f.name + " from " + name(source) + (flags != 0 ? " indexed" : ""));
        const vavavo_options o = optionsFor(f.format, flags, SMALL_SPACING);
        Opened s(source, f.file, &o);
        ASSERT_EQ(s.opened, 0);
        uint32_t seed = 99;
        for (uint64_t target : seekTargets(f, 17)) {
          ASSERT_EQ(vavavo_seek(s.s, target), 0) << "to " << target;
          EXPECT_EQ(vavavo_tell(s.s), target);
          seed = seed * 1103515245u + 12345u;
          const size_t n = 1 + (seed >> 8) % 100000;
          EXPECT_EQ(readUpTo(s.s, n), slice(f.data, target, n)) << "at " << target;
          EXPECT_EQ(vavavo_tell(s.s), std::max<uint64_t>(target, std::min<uint64_t>(target + n, f.data.size())));
        }
        // From a seek near the end, reading on reaches the verified end.
        ASSERT_EQ(vavavo_seek(s.s, f.data.size() - 10), 0);
        EXPECT_EQ(readUpTo(s.s, 100), slice(f.data, f.data.size() - 10, 100));
        EXPECT_EQ(vavavo_at_end(s.s), 1);
        EXPECT_EQ(s.close(), 0);
      }
    }
  }
}

// The checkpoints themselves (as the index records them) and the bytes on either side.
TEST(RandomAccess, SeeksAtEveryCheckpoint) {
  for (const Fixture& f : allFixtures()) {
    SCOPED_TRACE(f.name);
    const vavavo_options o = optionsFor(f.format, VAVAVO_INDEX, SMALL_SPACING);
    Opened s(Source::Memory, f.file, &o);
    ASSERT_EQ(s.opened, 0);
    uint64_t size = 0;
    EXPECT_EQ(vavavo_output_size(s.s, &size), 0);
    ASSERT_EQ(vavavo_build_index(s.s), 0);
    EXPECT_EQ(vavavo_tell(s.s), 0u);
    EXPECT_EQ(vavavo_output_size(s.s, &size), 1);
    EXPECT_EQ(size, f.data.size());
    // The index as the stream holds it: the first member of the record is the container.
    const Index& x = *reinterpret_cast<const ContainerStream*>(s.s)->index;
    EXPECT_TRUE(x.complete);
    EXPECT_EQ(x.totalOutput, f.data.size());
    // zlib's blocks are short, so a checkpoint falls near every step.
    if (f.name.rfind("zlib", 0) == 0) {
      EXPECT_GT(x.pointCount, f.data.size() / SMALL_SPACING / 2);
    }
    for (size_t i = 1; i < x.pointCount; ++i) {
      EXPECT_GE(x.points[i].output - x.points[i - 1].output, SMALL_SPACING);
    }
    for (size_t i = x.pointCount; i-- > 0;) {
      for (uint64_t t : {x.points[i].output, x.points[i].output + 1, x.points[i].output - 1}) {
        if (t > f.data.size()) continue;
        ASSERT_EQ(vavavo_seek(s.s, t), 0);
        EXPECT_EQ(readUpTo(s.s, 5000), slice(f.data, t, 5000)) << "at " << t;
      }
    }
  }
}

// A forward seek on a stream whose index already reaches past the target jumps there; a
// seek with no index decodes up to it. Both give the data, also past what was read.
TEST(RandomAccess, ForwardSeekWithoutIndexThenBackward) {
  const Fixture& f = allFixtures()[0];
  Opened s(Source::File, f.file, nullptr);
  ASSERT_EQ(s.opened, 0);
  EXPECT_EQ(readUpTo(s.s, 1000), slice(f.data, 0, 1000));
  ASSERT_EQ(vavavo_seek(s.s, 2000000), 0);
  EXPECT_EQ(readUpTo(s.s, 1000), slice(f.data, 2000000, 1000));
  ASSERT_EQ(vavavo_seek(s.s, 10), 0);
  EXPECT_EQ(readUpTo(s.s, 1000), slice(f.data, 10, 1000));
  ASSERT_EQ(vavavo_seek(s.s, 2500000), 0);
  EXPECT_EQ(readUpTo(s.s, 1000), slice(f.data, 2500000, 1000));
}

TEST(RandomAccess, RefusedWhereNoSeekIsPossible) {
  const Bytes data = textSample(1000);
  // A reader without a seek function.
  SourceStream plain(SourceKind::ReaderWhole, gzipOf(data));
  ASSERT_EQ(plain.opened(), 0);
  EXPECT_EQ(vavavo_seek(plain.get(), 10), VAVAVO_E_UNSEEKABLE);
  EXPECT_EQ(vavavo_build_index(plain.get()), VAVAVO_E_UNSEEKABLE);
  // An offset that no signed 64-bit position holds (a negative one converted).
  SourceStream gz(SourceKind::Memory, gzipOf(data));
  EXPECT_EQ(vavavo_seek(gz.get(), static_cast<uint64_t>(-5)), VAVAVO_E_ARGUMENT);
  EXPECT_EQ(vavavo_seek(nullptr, 0), VAVAVO_E_ARGUMENT);
  EXPECT_EQ(vavavo_tell(nullptr), 0u);
  // Refusals leave the stream as it was.
  EXPECT_EQ(readAll(gz.get(), 0).out, data);
  EXPECT_EQ(gz.close(), 0);
}

// A byte changed in the stored data before a checkpoint: the checkpoints after it carry the
// CRC register over it, so a read that starts at one of them and reaches the member's end
// still fails the CRC, although it never decodes the changed byte.
TEST(RandomAccess, CorruptByteBeforeACheckpointStillFailsTheCrc) {
  const Bytes data = randomSample(1 << 20, 11);
  Bytes file = gzipOf(data, 0);
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "corrupt" : "intact");
    Bytes content = file;
    if (corrupt) content[200000] ^= 0x40;  // inside a stored block, output offset about 200 KB
    const vavavo_options o = optionsFor(VAVAVO_FORMAT_GZIP, VAVAVO_INDEX, SMALL_SPACING);
    Opened s(Source::Memory, content, &o);
    ASSERT_EQ(s.opened, 0);
    ASSERT_EQ(vavavo_seek(s.s, 900000), 0);  // decodes through the changed byte: no trailer yet
    ASSERT_EQ(vavavo_seek(s.s, 100), 0);
    ASSERT_EQ(vavavo_seek(s.s, data.size() - 1000), 0);  // from a checkpoint after it
    Bytes out(2000);
    ptrdiff_t r = vavavo_read(s.s, out.data(), out.size());
    EXPECT_EQ(r, 1000);
    r = vavavo_read(s.s, out.data(), out.size());
    EXPECT_EQ(r, corrupt ? VAVAVO_E_CRC : 0);
    EXPECT_EQ(s.close(), corrupt ? VAVAVO_E_CRC : 0);
  }
}

// A corrupt byte after a checkpoint: a read from that checkpoint meets it and fails.
TEST(RandomAccess, CorruptByteAfterACheckpointFailsTheReadThroughASeek) {
  const Bytes data = randomSample(1 << 20, 12);
  const Bytes file = gzipOf(data, 0);
  Opened s(Source::Memory, file, nullptr);
  ASSERT_EQ(s.opened, 0);
  // The file is changed behind the stream's back after its index was built, as a file on
  // disk can be; the memory source reads the vector in place.
  ASSERT_EQ(vavavo_build_index(s.s), 0);
  s.content[file.size() - 30000] ^= 0x01;
  ASSERT_EQ(vavavo_seek(s.s, data.size() - 100000), 0);
  Bytes out(200000);
  ptrdiff_t r;
  size_t got = 0;
  while ((r = vavavo_read(s.s, out.data() + got, out.size() - got)) > 0) got += static_cast<size_t>(r);
  EXPECT_EQ(r, VAVAVO_E_CRC);
  EXPECT_EQ(got, 100000u);
  EXPECT_NE(vavavo_seek(s.s, 0), 0);  // a failed stream stays failed
}

TEST(RandomAccess, CloseAfterSeeks) {
  const Fixture& f = allFixtures()[5];  // two members
  struct Case {
    const char* name;
    std::vector<uint64_t> seeks;
    bool readToEnd;
    int close;
    bool built = false;  // the whole index first, so the end is known
  } cases[] = {
      {"seek back to the start, nothing read", {600000, 0}, false, VAVAVO_E_NOT_AT_END},
      {"seek into the second member and read to the end", {600000}, true, 0},
      {"seek past the end", {f.data.size() + 7}, false, 0},
      // Where the data ends is not known before the end was read: the seek stands after the
      // last byte, unverified, as a read of exactly the data's length does.
      {"seek to the end exactly", {f.data.size()}, false, VAVAVO_E_NOT_AT_END},
      {"seek to the end exactly with the whole index", {f.data.size()}, false, 0, true},
      {"seek past the end, then back", {f.data.size() + 7, 5}, false, VAVAVO_E_NOT_AT_END},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened s(Source::File, f.file, nullptr);
    if (c.built) {
      ASSERT_EQ(vavavo_build_index(s.s), 0);
    }
    for (uint64_t t : c.seeks) ASSERT_EQ(vavavo_seek(s.s, t), 0);
    if (c.readToEnd) readUpTo(s.s, f.data.size());
    EXPECT_EQ(s.close(), c.close);
  }
}

// Output beyond 4 GiB from members of zeros (a few MB on disk), then a member of text: the
// seek lands in it, also the offsets around the member boundaries above 4 GiB.
TEST(RandomAccess, SeeksPastFourGibibytesOfOutput) {
  const Bytes zeros(1 << 20, 0);
  const Bytes zeroMember = gzipOf(zeros, 9);
  const Bytes text = textSample(300000, 21);
  const uint64_t count = 4100;
  Bytes file;
  file.reserve(zeroMember.size() * count + text.size());
  for (uint64_t i = 0; i < count; ++i) file.insert(file.end(), zeroMember.begin(), zeroMember.end());
  const Bytes textMember = gzipOf(text, 6);
  file.insert(file.end(), textMember.begin(), textMember.end());
  const uint64_t textStart = count * zeros.size();
  ASSERT_GT(textStart, uint64_t{1} << 32);

  Opened s(Source::Memory, file, nullptr);
  ASSERT_EQ(s.opened, 0);
  ASSERT_EQ(vavavo_build_index(s.s), 0);
  const Index& x = *reinterpret_cast<const ContainerStream*>(s.s)->index;
  EXPECT_EQ(x.totalOutput, textStart + text.size());
  EXPECT_EQ(x.memberCount, count + 1);
  for (uint64_t at : {textStart + 12345, textStart - 10, uint64_t{1} << 32, textStart, uint64_t{5}}) {
    ASSERT_EQ(vavavo_seek(s.s, at), 0);
    EXPECT_EQ(vavavo_tell(s.s), at);
    Bytes expected;
    for (uint64_t i = at; i < at + 100; ++i) {
      expected.push_back(i < textStart ? 0 : text[static_cast<size_t>(i - textStart)]);
    }
    EXPECT_EQ(readUpTo(s.s, 100), expected) << "at " << at;
  }
  ASSERT_EQ(vavavo_seek(s.s, textStart + text.size() + 1), 0);
  uint8_t byte;
  EXPECT_EQ(vavavo_read(s.s, &byte, 1), 0);
  EXPECT_EQ(s.close(), 0);
}

// ---- Index files ----

Bytes loadFile(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  Bytes out;
  if (f == nullptr) return out;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
  std::fclose(f);
  return out;
}

const Index& indexOf(vavavo_stream* s) {
  return *reinterpret_cast<const ContainerStream*>(s)->index;
}

// An index exported after a full build and imported by another stream over the same file
// is the same index, and reads after seeks through it give the data.
TEST(IndexFiles, RoundTripGivesTheSameIndexAndTheData) {
  for (size_t which : {size_t{0}, size_t{2}, size_t{3}, size_t{6}}) {
    const Fixture& f = allFixtures()[which];
    SCOPED_TRACE(f.name);
    TempFile data(f.file);
    TempFile saved;
    const vavavo_options o = optionsFor(f.format, 0, SMALL_SPACING);
    vavavo_stream* a = nullptr;
    ASSERT_EQ(vavavo_open_file(&a, data.path(), &o), 0);
    ASSERT_EQ(vavavo_build_index(a), 0);
    ASSERT_EQ(vavavo_export_index(a, saved.path()), 0);
    const Bytes bytes = loadFile(saved.path());
    // Windows are stored raw: about 32 KiB per checkpoint, and little else.
    EXPECT_LT(bytes.size(), indexOf(a).pointCount * 32768 + indexOf(a).memberCount * 16 +
                                indexOf(a).pointCount * 32 + 200);

    Opened b(Source::Memory, f.file, &o);
    ASSERT_EQ(b.opened, 0);
    ASSERT_EQ(vavavo_import_index(b.s, saved.path()), 0);
    const Index& x = indexOf(a);
    const Index& y = indexOf(b.s);
    EXPECT_TRUE(y.complete);
    EXPECT_EQ(y.totalOutput, x.totalOutput);
    ASSERT_EQ(y.memberCount, x.memberCount);
    ASSERT_EQ(y.pointCount, x.pointCount);
    for (size_t i = 0; i < x.memberCount; ++i) {
      EXPECT_EQ(y.members[i].input, x.members[i].input);
      EXPECT_EQ(y.members[i].output, x.members[i].output);
    }
    for (size_t i = 0; i < x.pointCount; ++i) {
      EXPECT_EQ(y.points[i].output, x.points[i].output);
      EXPECT_EQ(y.points[i].inputBit, x.points[i].inputBit);
      EXPECT_EQ(y.points[i].crc, x.points[i].crc);
      ASSERT_EQ(y.points[i].windowLength, x.points[i].windowLength);
      if (x.points[i].windowLength > 0) {
        EXPECT_EQ(0, std::memcmp(y.points[i].window, x.points[i].window, x.points[i].windowLength));
      }
    }
    for (uint64_t target : seekTargets(f, 5)) {
      ASSERT_EQ(vavavo_seek(b.s, target), 0);
      EXPECT_EQ(readUpTo(b.s, 3000), slice(f.data, target, 3000)) << "at " << target;
    }
    EXPECT_EQ(vavavo_close(a), VAVAVO_E_NOT_AT_END);
  }
}

// An index is refused for another file: other bytes of the same size at the end, another
// size, another format. The stream goes on as before.
TEST(IndexFiles, IndexOfAnotherFileIsRefused) {
  const Bytes data = textSample(300000, 31);
  const Bytes file = gzipOf(data, 6);
  TempFile saved;
  {
    Opened s(Source::Memory, file, nullptr);
    ASSERT_EQ(vavavo_build_index(s.s), 0);
    ASSERT_EQ(vavavo_export_index(s.s, saved.path()), 0);
  }
  Bytes changedTail = file;
  changedTail[changedTail.size() - 5] ^= 1;  // the trailer's ISIZE
  Bytes longer = file;
  longer.push_back(0);
  const Bytes raw = deflateRaw(data, 6);
  struct Case {
    const char* name;
    const Bytes* content;
    int format;
  } cases[] = {
      {"a changed byte near the end", &changedTail, VAVAVO_FORMAT_GZIP},
      {"one byte longer", &longer, VAVAVO_FORMAT_GZIP},
      {"raw deflate", &raw, VAVAVO_FORMAT_DEFLATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vavavo_options o = optionsFor(c.format, 0, 0);
    Opened s(Source::File, *c.content, &o);
    ASSERT_EQ(s.opened, 0);
    EXPECT_EQ(readUpTo(s.s, 100), slice(data, 0, 100));
    EXPECT_EQ(vavavo_import_index(s.s, saved.path()), VAVAVO_E_INDEX_MISMATCH);
    EXPECT_EQ(vavavo_tell(s.s), 100u);
    EXPECT_EQ(readUpTo(s.s, 100), slice(data, 100, 100));
  }
  Opened s(Source::Memory, file, nullptr);
  TempFile missing;
  EXPECT_EQ(vavavo_import_index(s.s, missing.path()), VAVAVO_E_OPEN);
  EXPECT_EQ(vavavo_import_index(s.s, nullptr), VAVAVO_E_ARGUMENT);
  EXPECT_EQ(vavavo_export_index(s.s, "/nonexistent-directory/index"), VAVAVO_E_WRITE);
  // A reader's length cannot be told: no identity, no index file.
  SeekableBytes reader{&file};
  vavavo_stream* r = nullptr;
  ASSERT_EQ(vavavo_open_reader_seekable(&r, &SeekableBytes::read, &SeekableBytes::seek, &reader, nullptr), 0);
  EXPECT_EQ(vavavo_export_index(r, saved.path()), VAVAVO_E_UNSEEKABLE);
  vavavo_close(r);
}

// A stored byte changed in the middle of the file after its index was exported (the
// identity covers only the ends, so the index is taken): a read from a checkpoint before
// the change meets it and fails the CRC.
TEST(IndexFiles, ChangeAfterACheckpointFailsTheCrcThroughAnImportedIndex) {
  const Bytes data = randomSample(1 << 20, 41);
  const Bytes file = gzipOf(data, 0);
  TempFile saved;
  {
    const vavavo_options o = optionsFor(VAVAVO_FORMAT_GZIP, 0, SMALL_SPACING);
    Opened s(Source::Memory, file, &o);
    ASSERT_EQ(vavavo_build_index(s.s), 0);
    ASSERT_EQ(vavavo_export_index(s.s, saved.path()), 0);
  }
  Bytes changed = file;
  changed[file.size() / 2] ^= 0x10;
  Opened s(Source::Memory, changed, nullptr);
  ASSERT_EQ(vavavo_import_index(s.s, saved.path()), 0);
  ASSERT_EQ(vavavo_seek(s.s, data.size() / 2 - 100000), 0);
  Bytes out(data.size());
  ptrdiff_t r;
  while ((r = vavavo_read(s.s, out.data(), out.size())) > 0) {
  }
  EXPECT_EQ(r, VAVAVO_E_CRC);
}

// Hostile index files: every truncation, and changes to the counts and records with the
// file's own CRC made right again, are refused or give an index that reads safely (the data,
// or an error, never a crash: the sanitizer builds check that).
TEST(IndexFiles, DamagedIndexFilesAreRefusedOrSafe) {
  const Fixture& f = allFixtures()[5];  // two members
  TempFile saved;
  {
    const vavavo_options o = optionsFor(f.format, 0, 256 * 1024);
    Opened s(Source::Memory, f.file, &o);
    ASSERT_EQ(vavavo_build_index(s.s), 0);
    ASSERT_EQ(vavavo_export_index(s.s, saved.path()), 0);
  }
  const Bytes good = loadFile(saved.path());
  auto attempt = [&](const Bytes& bytes, bool fixCrc) {
    Bytes content = bytes;
    if (fixCrc && content.size() >= 4) {
      const uLong crc = crc32(0, content.data(), static_cast<uInt>(content.size() - 4));
      for (int i = 0; i < 4; ++i) content[content.size() - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
    }
    TempFile damaged(content);
    Opened s(Source::Memory, f.file, nullptr);
    const int r = vavavo_import_index(s.s, damaged.path());
    if (r != 0) {
      EXPECT_TRUE(r == VAVAVO_E_BAD_INDEX || r == VAVAVO_E_INDEX_MISMATCH) << r;
      return r;
    }
    for (uint64_t target : {uint64_t{0}, uint64_t{300000}, uint64_t{600000}, uint64_t{1100000}}) {
      if (vavavo_seek(s.s, target) != 0) break;
      Bytes out(1000);
      if (vavavo_read(s.s, out.data(), out.size()) < 0) break;
    }
    return r;
  };
  int refused = 0;
  for (size_t n = 0; n < good.size(); n += (n < 400 ? 1 : 997)) {
    refused += attempt(Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)), false) != 0;
  }
  EXPECT_GT(refused, 400);
  // Header, member and checkpoint records (the windows follow them).
  const size_t records = std::min<size_t>(good.size() - 4, 80 + 16 * 3 + 32 * 8);
  for (size_t at = 8; at < records; ++at) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x01}}) {
      Bytes bytes = good;
      if (bytes[at] == value) continue;
      bytes[at] = value;
      attempt(bytes, true);
    }
  }
  EXPECT_EQ(attempt(good, false), 0);
}

// bgzip's .gzi: every BGZF block start after the first becomes a checkpoint.
TEST(IndexFiles, BgzipIndexIsTaken) {
  if (!installed("bgzip")) GTEST_SKIP() << "bgzip is not installed";
  const Bytes data = proseSample(1 << 20, 51);
  TempFile in(data);
  TempFile gz;
  TempFile gzi;
  const std::string line = std::string("bgzip -c -i -I ") + gzi.path() + " < " + in.path() + " > " + gz.path();
  ASSERT_EQ(std::system(line.c_str()), 0);
  const Bytes file = loadFile(gz.path());
  const Bytes list = loadFile(gzi.path());
  ASSERT_GE(list.size(), 8u);
  Opened s(Source::File, file, nullptr);
  ASSERT_EQ(vavavo_import_index(s.s, gzi.path()), 0);
  EXPECT_EQ(indexOf(s.s).pointCount, 1 + (list.size() - 8) / 16);
  for (uint64_t target : seekTargets(Fixture{"bgzip", file, data, VAVAVO_FORMAT_GZIP, {0}}, 3)) {
    ASSERT_EQ(vavavo_seek(s.s, target), 0);
    EXPECT_EQ(readUpTo(s.s, 70000), slice(data, target, 70000)) << "at " << target;
  }
  // A list that points into the middle of a block is another file's.
  Bytes moved = list;
  moved[8] = static_cast<uint8_t>(moved[8] + 1);
  TempFile movedFile(moved);
  Opened u(Source::Memory, file, nullptr);
  EXPECT_EQ(vavavo_import_index(u.s, movedFile.path()), VAVAVO_E_INDEX_MISMATCH);
  // A list whose offsets do not increase is refused.
  Bytes bad = list;
  if ((bad.size() - 8) / 16 >= 2) {
    std::memcpy(bad.data() + 8 + 16, bad.data() + 8, 16);
    TempFile badFile(bad);
    Opened t(Source::Memory, file, nullptr);
    EXPECT_EQ(vavavo_import_index(t.s, badFile.path()), VAVAVO_E_BAD_INDEX);
  }
}

// ---- Seeking inside a zip entry ----

// An archive whose entries in the middle are the ones seeked in: a stored one, a deflate one,
// one with a data descriptor, and one whose deflate data is stored blocks; small entries
// around them, so that the walk and the names find them among others.
struct ZipFixture {
  std::vector<ZipEntry> entries;
  Bytes archive;
};

const ZipFixture& zipFixture() {
  static const ZipFixture z = [] {
    ZipFixture f;
    const Bytes mixed = concat({textSample(400000, 61), randomSample(300000, 62)});
    f.entries = {
        {"first.txt", textSample(3000, 60)},
        {"stored.bin", mixed, 0},
        {"deflate.txt", proseSample(1 << 20, 63)},
        {"descriptor.txt", textSample(700000, 64), 8, 0, true},
        {"deflate-stored.bin", randomSample(600000, 65), 8, 0, false, true, false, 0},
        {"last.txt", textSample(5000, 66)},
    };
    f.archive = buildZip(f.entries);
    return f;
  }();
  return z;
}

// Offsets within an entry of `size` bytes: start, end, past it, and random ones both ways.
std::vector<uint64_t> entryTargets(uint64_t size, uint32_t seed) {
  std::vector<uint64_t> targets = {size / 2, 0, 1, size - 1, size, size + 1000, 5};
  for (int i = 0; i < 12; ++i) {
    seed = seed * 1103515245u + 12345u;
    targets.push_back((uint64_t{seed} << 16 ^ seed) % (size + 1));
  }
  return targets;
}

// Reaches entry `k` of the archive: by name through the central directory, or by walking.
void reachEntry(vavavo_stream* s, const ZipFixture& z, size_t k, bool byName) {
  if (byName) {
    ASSERT_EQ(vavavo_find_entry(s, z.entries[k].name.c_str()), 1);
  } else {
    for (size_t i = 0; i < k; ++i) ASSERT_EQ(vavavo_next_entry(s), 1);
  }
  ASSERT_NE(vavavo_entry(s), nullptr);
  ASSERT_EQ(std::string(vavavo_entry_name(s)), z.entries[k].name);
}

// Reads after seeks within an entry give the entry's bytes; from a seek near its end the
// read reaches the verified end, and the walk goes on to the next entry as without seeks.
TEST(ZipEntrySeeks, ReadsAfterSeeksMatchTheEntry) {
  const ZipFixture& z = zipFixture();
  for (Source source : ALL_SOURCES) {
    for (size_t k : {size_t{1}, size_t{2}, size_t{3}, size_t{4}}) {
      // A reader has no directory at the open: only the walk finds its entries.
      for (bool byName : {false, true}) {
        if (byName && source == Source::SeekableReader) continue;
        const Bytes& data = z.entries[k].data;
        const unsigned flags = byName ? unsigned{VAVAVO_INDEX} : 0u;
        SCOPED_TRACE(z.entries[k].name + " from " + name(source) + (byName ? " by name" : " walked") +
                     (flags != 0 ? " indexed" : ""));
        const vavavo_options o = optionsFor(VAVAVO_FORMAT_ZIP, flags, SMALL_SPACING);
        Opened s(source, z.archive, &o);
        ASSERT_EQ(s.opened, 0);
        reachEntry(s.s, z, k, byName);
        EXPECT_EQ(readUpTo(s.s, 1000), slice(data, 0, 1000));
        EXPECT_EQ(vavavo_tell(s.s), 1000u);
        uint32_t seed = 7;
        for (uint64_t target : entryTargets(data.size(), static_cast<uint32_t>(k))) {
          ASSERT_EQ(vavavo_seek(s.s, target), 0) << "to " << target;
          EXPECT_EQ(vavavo_tell(s.s), target);
          seed = seed * 1103515245u + 12345u;
          const size_t n = 1 + (seed >> 8) % 100000;
          EXPECT_EQ(readUpTo(s.s, n), slice(data, target, n)) << "at " << target;
        }
        ASSERT_EQ(vavavo_seek(s.s, data.size() - 10), 0);
        EXPECT_EQ(readUpTo(s.s, 100), slice(data, data.size() - 10, 100));
        EXPECT_EQ(vavavo_at_end(s.s), 1);
        EXPECT_EQ(vavavo_entry_output(s.s), data.size());
        // The walk goes on from the entry's end, checked against the directory.
        ASSERT_EQ(vavavo_next_entry(s.s), 1);
        EXPECT_EQ(vavavo_tell(s.s), 0u);
        EXPECT_EQ(readAll(s.s, 4096).out, z.entries[k + 1].data);
        EXPECT_EQ(vavavo_error(s.s), 0);
      }
    }
  }
}

// Each entry has its own index: the offsets, the length and the checkpoints of the entry the
// stream stands at, whether it came there by the walk or by name, forward or back.
TEST(ZipEntrySeeks, TheIndexBelongsToTheCurrentEntry) {
  const ZipFixture& z = zipFixture();
  for (unsigned flags : {0u, unsigned{VAVAVO_INDEX}}) {
    SCOPED_TRACE(flags != 0 ? "indexed from the open" : "indexed from the first seek");
    const vavavo_options o = optionsFor(VAVAVO_FORMAT_ZIP, flags, SMALL_SPACING);
    Opened s(Source::File, z.archive, &o);
    ASSERT_EQ(s.opened, 0);
    uint64_t size = 0;
    for (size_t k : {size_t{2}, size_t{1}, size_t{4}, size_t{2}}) {
      reachEntry(s.s, z, k, true);
      const Bytes& data = z.entries[k].data;
      EXPECT_EQ(vavavo_output_size(s.s, &size), 0);
      ASSERT_EQ(vavavo_seek(s.s, 300000), 0);
      ASSERT_EQ(vavavo_build_index(s.s), 0);
      EXPECT_EQ(vavavo_tell(s.s), 300000u);
      ASSERT_EQ(vavavo_output_size(s.s, &size), 1);
      EXPECT_EQ(size, data.size());
      const Index& x = *reinterpret_cast<const ContainerStream*>(s.s)->index;
      EXPECT_EQ(x.memberCount, 1u);
      EXPECT_GT(x.pointCount, data.size() / SMALL_SPACING / 2);
      for (size_t i = x.pointCount; i-- > 0;) {
        for (uint64_t t : {x.points[i].output, x.points[i].output + 1, x.points[i].output - 1}) {
          if (t > data.size()) continue;
          ASSERT_EQ(vavavo_seek(s.s, t), 0);
          EXPECT_EQ(readUpTo(s.s, 5000), slice(data, t, 5000)) << "at " << t;
        }
      }
    }
    // The walk moves on from the last entry found, also from past its end: the entry after
    // it, its offsets from 0, indexed afresh.
    ASSERT_EQ(vavavo_seek(s.s, z.entries[2].data.size() + 5), 0);
    EXPECT_EQ(vavavo_tell(s.s), z.entries[2].data.size() + 5);
    ASSERT_EQ(vavavo_next_entry(s.s), 1);
    EXPECT_EQ(vavavo_tell(s.s), 0u);
    EXPECT_EQ(vavavo_output_size(s.s, &size), 0);
    ASSERT_EQ(vavavo_seek(s.s, 100), 0);
    EXPECT_EQ(readUpTo(s.s, 800000), slice(z.entries[3].data, 100, 800000));
  }
}

// Verification through a seek: a byte changed in an entry's data fails the entry's CRC when
// a read from a checkpoint reaches the entry's end, whether the byte lies after the
// checkpoint (read again) or before it (only its CRC register carries it).
TEST(ZipEntrySeeks, ChangedByteFailsTheCrcThroughASeek) {
  const ZipFixture& z = zipFixture();
  const std::vector<size_t> starts = zipEntryOffsets(z.entries);
  struct Case {
    const char* name;
    size_t entry;
    bool afterCheckpoint;
  } cases[] = {
      {"stored entry, after a checkpoint", 1, true},
      {"stored entry, before a checkpoint", 1, false},
      {"deflate entry of stored blocks, after a checkpoint", 4, true},
      {"deflate entry of stored blocks, before a checkpoint", 4, false},
  };
  for (const Case& c : cases) {
    for (bool changed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (changed ? ", changed" : ", intact"));
      const Bytes& data = z.entries[c.entry].data;
      const vavavo_options o = optionsFor(VAVAVO_FORMAT_ZIP, 0, SMALL_SPACING);
      Opened s(Source::Memory, z.archive, &o);
      ASSERT_EQ(s.opened, 0);
      reachEntry(s.s, z, c.entry, true);
      const size_t next = starts[c.entry + 1];
      if (c.afterCheckpoint) {
        // The index is built first, then the data changes behind the stream's back, within
        // the last 60000 bytes that the read below covers.
        ASSERT_EQ(vavavo_build_index(s.s), 0);
        if (changed) s.content[next - 30000] ^= 0x01;
      } else {
        if (changed) s.content[starts[c.entry] + (next - starts[c.entry]) / 5] ^= 0x01;
        // Decodes through the changed byte, recording checkpoints, short of the end.
        ASSERT_EQ(vavavo_seek(s.s, data.size() * 9 / 10), 0);
        ASSERT_EQ(vavavo_seek(s.s, 10), 0);
      }
      ASSERT_EQ(vavavo_seek(s.s, data.size() - 60000), 0);
      Bytes out(100000);
      size_t got = 0;
      ptrdiff_t r;
      while ((r = vavavo_read(s.s, out.data() + got, out.size() - got)) > 0) got += static_cast<size_t>(r);
      EXPECT_EQ(r, changed ? VAVAVO_E_CRC : 0);
      EXPECT_EQ(got, 60000u);
      EXPECT_EQ(s.close(), changed ? VAVAVO_E_CRC : 0);
    }
  }
}

TEST(ZipEntrySeeks, RefusedWhereNoSeekIsPossible) {
  const ZipFixture& z = zipFixture();
  // A reader without a seek function: the walk reads the entries, seeks are refused.
  SourceStream plain(SourceKind::ReaderSmall, z.archive);
  ASSERT_EQ(plain.opened(), 0);
  ASSERT_EQ(vavavo_next_entry(plain.get()), 1);
  EXPECT_EQ(vavavo_seek(plain.get(), 10), VAVAVO_E_UNSEEKABLE);
  EXPECT_EQ(vavavo_build_index(plain.get()), VAVAVO_E_UNSEEKABLE);
  EXPECT_EQ(readAll(plain.get(), 0).out, z.entries[1].data);
  // A walk that has ended stands at no entry.
  SourceStream walked(SourceKind::Memory, z.archive);
  ASSERT_EQ(walked.opened(), 0);
  while (vavavo_next_entry(walked.get()) == 1) {
  }
  EXPECT_EQ(vavavo_seek(walked.get(), 0), VAVAVO_E_ARGUMENT);
  EXPECT_EQ(walked.close(), 0);
}

// An index file of a zip entry records the entry (its local header): imported for that entry
// it gives the same reads; for another entry, or for the entry in a changed archive, it is
// refused and the stream goes on as before.
TEST(IndexFiles, ZipEntryIndexRoundTrip) {
  const ZipFixture& z = zipFixture();
  for (size_t k : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(z.entries[k].name);
    const Bytes& data = z.entries[k].data;
    TempFile saved;
    const vavavo_options o = optionsFor(VAVAVO_FORMAT_ZIP, 0, SMALL_SPACING);
    {
      Opened a(Source::File, z.archive, &o);
      reachEntry(a.s, z, k, true);
      ASSERT_EQ(vavavo_build_index(a.s), 0);
      ASSERT_EQ(vavavo_export_index(a.s, saved.path()), 0);
    }
    Opened b(Source::Memory, z.archive, &o);
    reachEntry(b.s, z, k, true);
    ASSERT_EQ(vavavo_import_index(b.s, saved.path()), 0);
    uint64_t size = 0;
    ASSERT_EQ(vavavo_output_size(b.s, &size), 1);
    EXPECT_EQ(size, data.size());
    EXPECT_GT(indexOf(b.s).pointCount, 2u);
    for (uint64_t target : entryTargets(data.size(), 9)) {
      ASSERT_EQ(vavavo_seek(b.s, target), 0);
      EXPECT_EQ(readUpTo(b.s, 3000), slice(data, target, 3000)) << "at " << target;
    }
    // Another entry of the same archive.
    reachEntry(b.s, z, 3 - k, true);
    EXPECT_EQ(readUpTo(b.s, 100), slice(z.entries[3 - k].data, 0, 100));
    EXPECT_EQ(vavavo_import_index(b.s, saved.path()), VAVAVO_E_INDEX_MISMATCH);
    EXPECT_EQ(readUpTo(b.s, 100), slice(z.entries[3 - k].data, 100, 100));
  }
}

// A zip entry's index file changed in what only the entry can check (its own CRC made right
// again, so that the checks behind it are reached): refused, and the stream reads on.
TEST(IndexFiles, ZipEntryIndexOfTheWrongShapeIsRefused) {
  const ZipFixture& z = zipFixture();
  const vavavo_options o = optionsFor(VAVAVO_FORMAT_ZIP, 0, SMALL_SPACING);
  Bytes exported[2];  // the stored entry's index, the deflate entry's
  for (size_t k : {size_t{1}, size_t{2}}) {
    TempFile saved;
    Opened a(Source::Memory, z.archive, &o);
    reachEntry(a.s, z, k, true);
    ASSERT_EQ(vavavo_build_index(a.s), 0);
    ASSERT_EQ(vavavo_export_index(a.s, saved.path()), 0);
    exported[k - 1] = loadFile(saved.path());
  }
  // Offsets in the file: the format at 32, the one member record at 80, the first
  // checkpoint's input position at 104, the second checkpoint's input position at 136 and
  // its kind at 156.
  auto put64 = [](Bytes& b, size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto get64 = [](const Bytes& b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= uint64_t{b[at + i]} << (8 * i);
    return v;
  };
  struct Case {
    const char* name;
    size_t index;  // 0 the stored entry's, 1 the deflate entry's
    std::function<void(Bytes&)> change;
    int expected;
  } cases[] = {
      {"a gzip file's index, not starting at 0", 0, [](Bytes& b) { b[32] = 2; },
       VAVAVO_E_BAD_INDEX},
      {"the first entry's (its local header at 0)", 1,
       [&](Bytes& b) { put64(b, 80, 0); put64(b, 104, 0); }, VAVAVO_E_INDEX_MISMATCH},
      {"a place in stored data a byte later", 0,
       [&](Bytes& b) { put64(b, 136, get64(b, 136) + 8); }, VAVAVO_E_INDEX_MISMATCH},
      {"a place in stored data at a bit", 0, [&](Bytes& b) { put64(b, 136, get64(b, 136) + 1); },
       VAVAVO_E_BAD_INDEX},
      {"a block boundary as a place in stored data", 1, [](Bytes& b) { b[156] = 2; },
       VAVAVO_E_BAD_INDEX},
      {"an unknown kind", 0, [](Bytes& b) { b[156] = 3; }, VAVAVO_E_BAD_INDEX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = exported[c.index];
    ASSERT_GT(bytes.size(), 160u);
    c.change(bytes);
    const uLong crc = crc32(0, bytes.data(), static_cast<uInt>(bytes.size() - 4));
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
    TempFile damaged(bytes);
    const size_t k = c.index + 1;
    Opened s(Source::Memory, z.archive, &o);
    reachEntry(s.s, z, k, true);
    EXPECT_EQ(readUpTo(s.s, 100), slice(z.entries[k].data, 0, 100));
    EXPECT_EQ(vavavo_import_index(s.s, damaged.path()), c.expected);
    EXPECT_EQ(readUpTo(s.s, 100), slice(z.entries[k].data, 100, 100));
  }
  // Each index, intact, is taken for its own entry only.
  for (size_t i : {size_t{0}, size_t{1}}) {
    TempFile saved(exported[i]);
    for (size_t k : {size_t{1}, size_t{2}}) {
      Opened s(Source::Memory, z.archive, &o);
      reachEntry(s.s, z, k, true);
      EXPECT_EQ(vavavo_import_index(s.s, saved.path()), k == i + 1 ? 0 : VAVAVO_E_INDEX_MISMATCH);
    }
  }
}

}  // namespace
