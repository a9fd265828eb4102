// StreamSources: the stream interface over a file, memory and a reader (whole reads, 1..7
// bytes per call, one that fails), for every container, in reads of many sizes; argument
// checks; nothing left allocated or open afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <zlib.h>

#if defined(__unix__)
#include <sys/mman.h>
#endif

#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "support/stream_support.h"
// Both public headers in one unit, the stream interface's first (the packaging consumer
// includes them in the other order).
#include "vavavo.h"

namespace {

struct Container {
  const char* name;
  int format;
  Bytes (*make)(const Bytes& data);
};

Bytes makeGzip(const Bytes& data) {
  return gzipOf(data);
}
Bytes makeZip(const Bytes& data) {
  return buildZip({{"a.txt", data}});
}
Bytes makeStoredZip(const Bytes& data) {
  ZipEntry e{"a.bin", data};
  e.method = 0;
  return buildZip({e});
}
Bytes makeDeflate(const Bytes& data) {
  return deflateRaw(data);
}
Bytes makeTwoMembers(const Bytes& data) {
  Bytes half(data.begin(), data.begin() + static_cast<ptrdiff_t>(data.size() / 2));
  Bytes rest(data.begin() + static_cast<ptrdiff_t>(data.size() / 2), data.end());
  Bytes out = gzipOf(half);
  Bytes second = gzipOf(rest, 1);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

const Container containers[] = {
    {"Gzip", VAVAVO_FORMAT_AUTO, makeGzip},
    {"GzipTwoMembers", VAVAVO_FORMAT_GZIP, makeTwoMembers},
    {"Zip", VAVAVO_FORMAT_AUTO, makeZip},
    {"ZipStored", VAVAVO_FORMAT_ZIP, makeStoredZip},
    {"RawDeflate", VAVAVO_FORMAT_DEFLATE, makeDeflate},
};

const size_t readSizes[] = {0 /* cycling */, 1, 7, 4096, 65535, 65536, 1 << 20};

TEST(StreamSources, EverySourceContainerAndReadSizeDeliversTheInputAndClosesClean) {
  const Bytes data = textSample(150000, 3);
  HeapStats before = heapStats();
  int32_t filesBefore = fileOpenCount();
  for (const Container& c : containers) {
    const Bytes content = c.make(data);
    for (SourceKind kind : ALL_GOOD_SOURCES) {
      for (size_t readSize : readSizes) {
        if (kind == SourceKind::ReaderSmall && readSize == 1) continue;  // slow, covered by 7
        SCOPED_TRACE(std::string(c.name) + " " + sourceName(kind) + " read " +
                     std::to_string(readSize));
        vavavo_options options{c.format, 0, 0, 0, 0, 0, 0};
        SourceStream s(kind, content, &options);
        ASSERT_EQ(s.opened(), 0);
        ReadAll r = readAll(s.get(), readSize);
        EXPECT_EQ(r.last, 0);
        EXPECT_TRUE(r.out == data);
        EXPECT_EQ(vavavo_at_end(s.get()), 1);
        EXPECT_EQ(vavavo_total_output(s.get()), data.size());
        EXPECT_EQ(vavavo_read(s.get(), nullptr, 0), 0);
        Bytes one(1);
        EXPECT_EQ(vavavo_read(s.get(), one.data(), 1), 0);  // stays at the end
        EXPECT_EQ(s.close(), 0);
      }
    }
  }
  EXPECT_EQ(heapStats().liveBlocks, before.liveBlocks);
  EXPECT_EQ(fileOpenCount(), filesBefore);
}

TEST(StreamSources, AFailingReaderFailsTheReadAtEveryPointAndTheCloseToo) {
  const Bytes data = randomSample(20000, 5);
  struct Case {
    const char* name;
    Bytes content;
    int format;
  };
  const Case cases[] = {
      {"Gzip", gzipOf(data), VAVAVO_FORMAT_GZIP},
      {"ZipStored", makeStoredZip(data), VAVAVO_FORMAT_ZIP},
      {"ZipDeflate", makeZip(data), VAVAVO_FORMAT_ZIP},
  };
  for (const Case& c : cases) {
    // Points inside the header and inside the data (before a zip's central directory, which
    // the read of the entry never reaches).
    for (size_t failAt :
         {size_t{0}, size_t{3}, size_t{40}, c.content.size() / 2, c.content.size() * 9 / 10}) {
      SCOPED_TRACE(std::string(c.name) + " fails at " + std::to_string(failAt));
      vavavo_options options{c.format, 0, 0, 0, 0, 0, 0};
      SourceStream s(SourceKind::ReaderFailing, c.content, &options, failAt);
      if (s.opened() != 0) {
        // The header could not be read: the open says so.
        EXPECT_EQ(s.opened(), VAVAVO_E_READ);
        EXPECT_EQ(s.get(), nullptr);
        continue;
      }
      ReadAll r = readAll(s.get(), 1000);
      EXPECT_EQ(r.last, VAVAVO_E_READ);
      EXPECT_LT(r.out.size(), data.size());
      // What was delivered is the start of the data.
      EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), data.begin()));
      Bytes buffer(10);
      EXPECT_EQ(vavavo_read(s.get(), buffer.data(), buffer.size()), VAVAVO_E_READ);
      EXPECT_EQ(vavavo_error(s.get()), VAVAVO_E_READ);
      EXPECT_GE(vavavo_fault_offset(s.get()), 0);
      EXPECT_LE(vavavo_fault_offset(s.get()), static_cast<int64_t>(failAt));
      EXPECT_EQ(s.close(), VAVAVO_E_READ);
    }
  }
}

TEST(StreamSources, AReaderThatClaimsMoreThanAskedIsAReadError) {
  const Bytes content = gzipOf(textSample(1000));
  auto liar = [](void*, void*, size_t size) -> ptrdiff_t {
    return static_cast<ptrdiff_t>(size + 1);
  };
  vavavo_stream* s = nullptr;
  EXPECT_EQ(vavavo_open_reader(&s, liar, nullptr, nullptr), VAVAVO_E_READ);
  EXPECT_EQ(s, nullptr);
}

// A reader that fails while the open looks at the first bytes to recognise the format: the
// open reports the read error, not an unknown format (it did, when the reader had handed
// out 1 to 3 bytes first). Found by stream_fuzz (fuzz/corpus/stream/
// regression_reader_fails_while_recognising).
TEST(StreamSources, AReaderThatFailsWhileTheFormatIsRecognisedIsAReadError) {
  struct FailingAfter {
    const Bytes* data;
    size_t at;
    size_t failAt;
    bool claimMore;  // fail by claiming more than asked, else by a negative result
    static ptrdiff_t read(void* context, void* buffer, size_t size) {
      auto* r = static_cast<FailingAfter*>(context);
      if (r->at >= r->failAt) return r->claimMore ? static_cast<ptrdiff_t>(size + 1) : -1;
      const size_t n = std::min({size, r->failAt - r->at, r->data->size() - r->at});
      std::memcpy(buffer, r->data->data() + r->at, n);
      r->at += n;
      return static_cast<ptrdiff_t>(n);
    }
  };
  Bytes emptyZip = {'P', 'K', 5, 6};
  emptyZip.resize(22, 0);
  const std::pair<const char*, Bytes> contents[] = {
      {"Gzip", gzipOf(textSample(500))},
      {"Zip", makeZip(textSample(500))},
      {"EmptyZip", emptyZip},
  };
  for (const auto& [name, content] : contents) {
    for (size_t failAt : {size_t{1}, size_t{2}, size_t{3}}) {
      for (bool claimMore : {false, true}) {
        SCOPED_TRACE(std::string(name) + " fails after " + std::to_string(failAt) +
                     (claimMore ? " bytes, claiming more" : " bytes"));
        FailingAfter reader{&content, 0, failAt, claimMore};
        vavavo_stream* s = nullptr;
        EXPECT_EQ(vavavo_open_reader(&s, &FailingAfter::read, &reader, nullptr), VAVAVO_E_READ);
        EXPECT_EQ(s, nullptr);
      }
    }
  }
}

TEST(StreamSources, MemoryIsDecodedInPlaceAndAnEmptyOrUnknownInputIsRefused) {
  // The memory source reads the caller's bytes: a change made after the open shows.
  Bytes data = textSample(5000);
  ZipEntry e{"s", data};
  e.method = 0;
  Bytes content = buildZip({e});
  vavavo_stream* s = nullptr;
  ASSERT_EQ(vavavo_open_memory(&s, content.data(), content.size(), nullptr), 0);
  const size_t dataAt = static_cast<size_t>(vavavo_entry(s)->data_offset);
  content[dataAt] ^= 0xFF;
  Bytes out(10);
  ASSERT_EQ(vavavo_read(s, out.data(), 10), 10);
  EXPECT_EQ(out[0], static_cast<uint8_t>(data[0] ^ 0xFF));
  EXPECT_EQ(vavavo_close(s), VAVAVO_E_NOT_AT_END);

  struct Case {
    const char* name;
    Bytes content;
    int format;
    int expected;
  };
  const Case cases[] = {
      {"EmptyAuto", {}, VAVAVO_FORMAT_AUTO, VAVAVO_E_NOT_RECOGNISED},
      {"EmptyGzip", {}, VAVAVO_FORMAT_GZIP, VAVAVO_E_NOT_RECOGNISED},
      {"EmptyZip", {}, VAVAVO_FORMAT_ZIP, VAVAVO_E_NOT_RECOGNISED},
      {"TextAuto", {'h', 'e', 'l', 'l', 'o'}, VAVAVO_FORMAT_AUTO, VAVAVO_E_NOT_RECOGNISED},
      {"ZipAsGzip", makeZip(data), VAVAVO_FORMAT_GZIP, VAVAVO_E_NOT_RECOGNISED},
      {"GzipAsZip", gzipOf(data), VAVAVO_FORMAT_ZIP, VAVAVO_E_NOT_RECOGNISED},
      {"OneGzipByte", {0x1F}, VAVAVO_FORMAT_GZIP, VAVAVO_E_HEADER_TRUNCATED},
  };
  for (const Case& c : cases) {
    for (SourceKind kind : ALL_GOOD_SOURCES) {
      SCOPED_TRACE(std::string(c.name) + " " + sourceName(kind));
      vavavo_options options{c.format, 0, 0, 0, 0, 0, 0};
      SourceStream opened(kind, c.content, &options);
      EXPECT_EQ(opened.opened(), c.expected);
      EXPECT_EQ(opened.get(), nullptr);
    }
  }
}

#if defined(__unix__)
// Input positions are 64-bit whatever the pointer width: a memory source of more than 2 GiB
// (on a 32-bit build, more than a pointer difference can hold) keeps its offsets right. The
// source is a private anonymous mapping: a stored zip entry of 2.25 GiB of zeros between a
// local header and the central directory's signature, so that only two pages are touched.
// Passing over the entry costs nothing and runs everywhere; reading it through (the length
// check compares input positions) runs on 32-bit builds, where the fault was.
TEST(StreamSources, AMemorySourceBeyond2GiBKeepsItsInputPositions) {
  const uint64_t dataSize = uint64_t{9} << 28;  // 2.25 GiB
  Bytes header = {0x50, 0x4B, 0x03, 0x04};
  putLe16(header, 10);
  putLe16(header, 0);  // flags
  putLe16(header, 0);  // stored
  putLe32(header, 0);  // time, date
  uLong crc = crc32(0, nullptr, 0);
  {
    const Bytes mib(1 << 20, 0);
    const uLong mibCrc = crc32(0, mib.data(), static_cast<uInt>(mib.size()));
    for (uint64_t done = 0; done < dataSize; done += mib.size()) {
      crc = crc32_combine(crc, mibCrc, static_cast<z_off_t>(mib.size()));
    }
  }
  putLe32(header, static_cast<uint32_t>(crc));
  putLe32(header, static_cast<uint32_t>(dataSize));
  putLe32(header, static_cast<uint32_t>(dataSize));
  putLe16(header, 1);
  putLe16(header, 0);
  header.push_back('z');
  // The central directory lists the one entry; the end record points at it.
  Bytes central = {0x50, 0x4B, 0x01, 0x02};
  putLe16(central, 20);  // made by
  central.insert(central.end(), header.begin() + 4, header.begin() + 30);  // as the local header, to the extra length
  putLe16(central, 0);  // comment length
  putLe32(central, 0);  // disk number, internal attributes
  putLe32(central, 0);  // external attributes
  putLe32(central, 0);  // local header offset
  central.push_back('z');
  const uint64_t directorySize = central.size();
  const Bytes endSignature = {0x50, 0x4B, 0x05, 0x06};
  central.insert(central.end(), endSignature.begin(), endSignature.end());
  putLe32(central, 0);  // disk numbers
  putLe16(central, 1);
  putLe16(central, 1);
  putLe32(central, static_cast<uint32_t>(directorySize));
  putLe32(central, static_cast<uint32_t>(header.size() + dataSize));
  putLe16(central, 0);
  const uint64_t total = header.size() + dataSize + central.size();
  if (total > SIZE_MAX) GTEST_SKIP() << "no address space for 2.25 GiB";
  void* mapped = mmap(nullptr, static_cast<size_t>(total), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) GTEST_SKIP() << "cannot map 2.25 GiB: " << std::strerror(errno);
  auto* bytes = static_cast<uint8_t*>(mapped);
  std::memcpy(bytes, header.data(), header.size());
  std::memcpy(bytes + header.size() + dataSize, central.data(), central.size());
  const auto dataEnd = static_cast<int64_t>(header.size() + dataSize);

  vavavo_stream* s = nullptr;
  ASSERT_EQ(vavavo_open_memory(&s, bytes, static_cast<size_t>(total), nullptr), 0);
  EXPECT_EQ(vavavo_entry(s)->data_offset, static_cast<int64_t>(header.size()));
  EXPECT_EQ(vavavo_entry(s)->compressed_size, dataSize);
  EXPECT_EQ(vavavo_next_entry(s), 0);
  EXPECT_EQ(vavavo_input_offset(s), dataEnd + 4);
  EXPECT_EQ(vavavo_close(s), 0);

  if (sizeof(void*) == 4) {
    ASSERT_EQ(vavavo_open_memory(&s, bytes, static_cast<size_t>(total), nullptr), 0);
    Bytes buffer(1 << 20);
    uint64_t got = 0;
    ptrdiff_t r;
    while ((r = vavavo_read(s, buffer.data(), buffer.size())) > 0) got += static_cast<uint64_t>(r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, dataSize);
    EXPECT_EQ(vavavo_input_offset(s), dataEnd);
    EXPECT_EQ(vavavo_next_entry(s), 0);
    EXPECT_EQ(vavavo_close(s), 0);
  }
  munmap(mapped, static_cast<size_t>(total));
}
#endif

TEST(StreamSources, ArgumentsAreChecked) {
  vavavo_stream* s = reinterpret_cast<vavavo_stream*>(&s);
  const Bytes content = gzipOf(textSample(100));
  const vavavo_options badFormat{7, 0, 0, 0, 0, 0, 0};
  const vavavo_options badFlags{0, 0x80, 0, 0, 0, 0, 0};
  EXPECT_EQ(vavavo_open_file(nullptr, "x", nullptr), VAVAVO_E_ARGUMENT);
  EXPECT_EQ(vavavo_open_file(&s, nullptr, nullptr), VAVAVO_E_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(vavavo_open_memory(&s, nullptr, 10, nullptr), VAVAVO_E_ARGUMENT);
  EXPECT_EQ(vavavo_open_memory(&s, content.data(), content.size(), &badFormat), VAVAVO_E_ARGUMENT);
  EXPECT_EQ(vavavo_open_memory(&s, content.data(), content.size(), &badFlags), VAVAVO_E_ARGUMENT);
  EXPECT_EQ(vavavo_open_reader(&s, nullptr, nullptr, nullptr), VAVAVO_E_ARGUMENT);
  errno = 0;
  EXPECT_EQ(vavavo_open_file(&s, "/nonexistent/vavavo/x.gz", nullptr), VAVAVO_E_OPEN);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(s, nullptr);

  char buffer[4];
  EXPECT_EQ(vavavo_read(nullptr, buffer, 4), VAVAVO_E_ARGUMENT);
  EXPECT_EQ(vavavo_next_entry(nullptr), VAVAVO_E_ARGUMENT);
  EXPECT_EQ(vavavo_close(nullptr), VAVAVO_E_ARGUMENT);
  EXPECT_EQ(vavavo_entry_name(nullptr), nullptr);
  EXPECT_EQ(vavavo_entry(nullptr), nullptr);
  EXPECT_EQ(vavavo_fault_offset(nullptr), -1);

  ASSERT_EQ(vavavo_open_memory(&s, content.data(), content.size(), nullptr), 0);
  EXPECT_EQ(vavavo_read(s, nullptr, 4), VAVAVO_E_ARGUMENT);
  EXPECT_EQ(vavavo_close(s), VAVAVO_E_NOT_AT_END);
}

TEST(StreamSources, BothHeadersShareTheGzipFormatConstant) {
  static_assert(VAVAVO_FORMAT_GZIP == 2 && VAVAVO_FORMAT_PKZIP == VAVAVO_FORMAT_ZIP);
  const Bytes content = gzipOf(textSample(100));
  const vavavo_options gzip{VAVAVO_FORMAT_GZIP, 0, 0, 0, 0, 0, 0};
  SourceStream s(SourceKind::Memory, content, &gzip);
  EXPECT_EQ(s.opened(), 0);
  EXPECT_EQ(vavavo_entry(s.get())->format, VAVAVO_FORMAT_GZIP);
}

TEST(StreamSources, EveryErrorCodeHasItsOwnText) {
  std::set<std::string> texts;
  for (int code = VAVAVO_E_INTERNAL; code <= 0; ++code) {
    const char* text = vavavo_error_string(code);
    ASSERT_NE(text, nullptr);
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(1 - VAVAVO_E_INTERNAL));
  EXPECT_STREQ(vavavo_error_string(-1000), "unknown error");
  EXPECT_STREQ(vavavo_error_string(5), "unknown error");
}

// The open allocates everything a stream needs (its decoding tables live in the window's
// block): once it succeeded, no read fails for want of memory.
TEST(StreamSources, RunningOutOfMemoryFailsOnlyTheOpenAndLeaksNothing) {
  const Bytes data = textSample(70000, 9);
  const Bytes content = gzipOf(data);
  HeapStats before = heapStats();
  bool sawOpenFailure = false;
  for (uint32_t n = 1; n < 40; ++n) {
    SCOPED_TRACE(n);
    heapFailAt(n);
    vavavo_stream* s = nullptr;
    int r = vavavo_open_memory(&s, content.data(), content.size(), nullptr);
    if (r != 0) {
      EXPECT_EQ(r, VAVAVO_E_NO_MEMORY);
      heapFailAt(0);
      sawOpenFailure = true;
      continue;
    }
    ReadAll all = readAll(s, 8192);
    heapFailAt(0);
    EXPECT_EQ(all.last, 0);
    EXPECT_TRUE(all.out == data);
    EXPECT_EQ(vavavo_close(s), 0);
  }
  EXPECT_TRUE(sawOpenFailure);
  EXPECT_EQ(heapStats().liveBlocks, before.liveBlocks);
}

}  // namespace
