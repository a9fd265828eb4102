// Exports: the results and lastError rules of the exported operations, calls out of order
// included, run both on the exports themselves (one shared global record) and on fresh
// records through the stream operations; and the built shared library as a program that
// knows only the six names sees it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/stream.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "support/deflate_writer.h"
#include "support/fixtures.h"
#include "support/open_stream.h"
#include "vavavo.h"

namespace {

const Bytes kText = textSample(70000, 21);

enum class File { Gzip, Pkzip, StoredMethod, BadSignature, Missing };

// The fixture files, made once for the whole suite.
const char* pathOf(File f) {
  static TempFile gzip(gzipOf(kText));
  static TempFile pkzip(zipOf(kText));
  static TempFile storedMethod([] {
    ZipOptions o;
    o.method = 0;
    return zipWrap(kText, kText, o);
  }());
  static TempFile badSignature(Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c'});
  static TempFile missing;
  switch (f) {
    case File::Gzip:
      return gzip.path();
    case File::Pkzip:
      return pkzip.path();
    case File::StoredMethod:
      return storedMethod.path();
    case File::BadSignature:
      return badSignature.path();
    case File::Missing:
      return missing.path();
  }
  return nullptr;
}

enum class Op {
  Alloc,          // expect: result
  Open,           // file, arg = format; expect: result
  Read,           // arg = count; expect: result; delivered bytes must continue kText
  ReadAll,        // reads to the end in pieces of 4096; expect: the whole of kText
  Close,          // expect: result
  Free,           //
  SetLastError,   // arg = value
  FailNextAlloc,  //
  LiveBlocks,     // arg = live heap blocks expected (relative to the test's start)
  OpenFiles,      // arg = open files expected (relative to the test's start)
  HasWindow,      // arg = 1 if the record holds a window
};

constexpr int kAny = -1000;

struct Step {
  Op op;
  int arg = 0;
  int result = kAny;
  int lastError = kAny;
  File file = File::Gzip;
};

Step alloc(int result) {
  return {Op::Alloc, 0, result};
}
Step open(File f, int format, int result, int err = kAny) {
  return {Op::Open, format, result, err, f};
}
Step read(int count, int result, int err = kAny) {
  return {Op::Read, count, result, err};
}
Step readAll() {
  return {Op::ReadAll};
}
Step close(int result, int err = kAny) {
  return {Op::Close, 0, result, err};
}
Step freeAll() {
  return {Op::Free};
}
Step setLastError(int v) {
  return {Op::SetLastError, v};
}
Step failNextAlloc() {
  return {Op::FailNextAlloc};
}
Step liveBlocks(int n) {
  return {Op::LiveBlocks, n};
}
Step openFiles(int n) {
  return {Op::OpenFiles, n};
}
Step hasWindow(bool held) {
  return {Op::HasWindow, held ? 1 : 0};
}

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const Sequence& s, std::ostream* os) {
  *os << s.name;
}

// Either the six exports on the global record, or the stream operations on a fresh one.
struct Driver {
  bool global;
  UnzipState fresh{};
  UnzipState& rec() { return global ? globalState() : fresh; }

  int16_t alloc() { return global ? VAVAVOALLOC() : allocWindow(fresh); }
  int16_t open(const char* name, int16_t format) {
    return global ? VAVAVOOPEN(name, format) : openStream(fresh, name, format);
  }
  int16_t read(void* buffer, uint16_t count) {
    return global ? VAVAVOREAD(buffer, count) : readStream(fresh, buffer, count);
  }
  int16_t close() { return global ? VAVAVOCLOSE() : closeStream(fresh); }
  void release() { global ? VAVAVOFREE() : freeBuffers(fresh); }
};

// Brings a record back to idle and frees every handle, whatever a sequence left behind.
void resetRecord(UnzipState& s, std::vector<BufferedFile*>& abandoned) {
  freeBuffers(s);
  if (s.openedFile != nullptr) {
    if (std::find(abandoned.begin(), abandoned.end(), s.openedFile) == abandoned.end()) {
      abandoned.push_back(s.openedFile);
    }
  }
  for (BufferedFile* f : abandoned) fileRelease(f);
  abandoned.clear();
  s = UnzipState{};
}

class ExportSequence : public ::testing::TestWithParam<std::tuple<Sequence, bool>> {};

TEST_P(ExportSequence, ResultsAndLastErrorFollowTheRules) {
  const Sequence& seq = std::get<0>(GetParam());
  Driver d{std::get<1>(GetParam())};
  std::vector<BufferedFile*> abandoned;
  if (d.global) resetRecord(globalState(), abandoned);
  const int64_t blocksAtStart = heapStats().liveBlocks;
  const int32_t filesAtStart = fileOpenCount();
  size_t position = 0;  // where the current stream's output has got to in kText

  for (size_t i = 0; i < seq.steps.size(); ++i) {
    const Step& st = seq.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    int result = kAny;
    switch (st.op) {
      case Op::Alloc:
        result = d.alloc();
        break;
      case Op::Open: {
        // A file still open in openedFile is abandoned by a new open; nothing frees it.
        // (A closed one is freed by the open, so look at it before.)
        BufferedFile* before = d.rec().openedFile;
        const bool beforeOpen = before != nullptr && fileIsOpen(*before);
        result = d.open(pathOf(st.file), static_cast<int16_t>(st.arg));
        if (beforeOpen && d.rec().openedFile != before) abandoned.push_back(before);
        if (result == 0) position = 0;
        break;
      }
      case Op::Read: {
        Bytes buffer(static_cast<size_t>(st.arg) + 1, 0xEE);
        result = d.read(buffer.data(), static_cast<uint16_t>(st.arg));
        if (result > 4) {  // 2, 3 and 4 may be header results
          ASSERT_LE(position + static_cast<size_t>(result), kText.size());
          EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + result,
                                 kText.begin() + static_cast<long>(position)));
          EXPECT_EQ(buffer[static_cast<size_t>(result)], 0xEE);
          position += static_cast<size_t>(result);
        }
        break;
      }
      case Op::ReadAll: {
        Bytes all;
        for (;;) {
          Bytes buffer(4096);
          int16_t r = d.read(buffer.data(), 4096);
          ASSERT_GE(r, 0) << "lastError " << d.rec().lastError;
          all.insert(all.end(), buffer.begin(), buffer.begin() + r);
          if (r < 4096) break;
        }
        EXPECT_EQ(all, kText);
        position = kText.size();
        break;
      }
      case Op::Close:
        result = d.close();
        break;
      case Op::Free:
        d.release();
        break;
      case Op::SetLastError:
        d.rec().lastError = static_cast<int16_t>(st.arg);
        break;
      case Op::FailNextAlloc:
        heapFailAt(1);
        break;
      case Op::LiveBlocks:
        EXPECT_EQ(heapStats().liveBlocks - blocksAtStart, st.arg);
        break;
      case Op::OpenFiles:
        EXPECT_EQ(fileOpenCount() - filesAtStart, st.arg);
        break;
      case Op::HasWindow:
        EXPECT_EQ(d.rec().window != nullptr, st.arg == 1);
        break;
    }
    if (st.result != kAny) {
      EXPECT_EQ(result, st.result);
    }
    if (st.lastError != kAny) {
      EXPECT_EQ(d.rec().lastError, st.lastError);
    }
  }
  heapFailAt(0);
  resetRecord(d.rec(), abandoned);
  EXPECT_EQ(heapStats().liveBlocks, blocksAtStart);
  EXPECT_EQ(fileOpenCount(), filesAtStart);
}

const Sequence kSequences[] = {
    {"ReadBeforeAnyOpen", {setLastError(9), read(100, -1, 0), liveBlocks(0)}},
    {"CloseBeforeAnyOpen", {setLastError(4), close(0, 4), liveBlocks(0)}},
    {"FreeWithNothingAllocated", {freeAll(), freeAll(), liveBlocks(0)}},
    {"AllocTwiceKeepsOneWindowAndFreeTwiceIsHarmless",
     {alloc(0), liveBlocks(1), alloc(0), liveBlocks(1), freeAll(), liveBlocks(0), freeAll(),
      liveBlocks(0)}},
    {"AllocAheadOfOpenIsTheStreamsWindow",
     {alloc(0), liveBlocks(1), open(File::Gzip, 0, 0), liveBlocks(1), readAll(), close(0, 0),
      liveBlocks(0)}},
    {"OpenOfMissingFileKeepsLastErrorAndCloseReturnsZero",
     {setLastError(7), open(File::Missing, 0, 10, 7), openFiles(0), liveBlocks(0), close(0, 7)}},
    {"OpenClearsLastError", {setLastError(7), open(File::Gzip, 0, 0, 0), liveBlocks(1)}},
    {"WholeStreamThenReadAndCloseAgain",
     {open(File::Gzip, 0, 0), openFiles(1), readAll(), close(0, 0), openFiles(0), liveBlocks(0),
      setLastError(9), read(10, -1, 0), setLastError(9), close(-1, 0), openFiles(0),
      liveBlocks(0)}},
    {"OpenAfterCloseAllocatesAFreshWindow",
     {open(File::Pkzip, 1, 0), readAll(), close(0, 0), liveBlocks(0), open(File::Gzip, 2, 0),
      liveBlocks(1), readAll(), close(0, 0), liveBlocks(0)}},
    {"SecondCloseReleasesAWindowAllocatedInBetween",
     {open(File::Gzip, 0, 0), readAll(), close(0), alloc(0), liveBlocks(1), close(-1, 0),
      liveBlocks(0), openFiles(0)}},
    {"FormatUsesOnlyItsLowEightBits",
     {open(File::Pkzip, 0x0102, 0), read(100, 2, 0), close(-1, 0), open(File::Gzip, 0x0102, 0),
      readAll(), close(0), open(File::Pkzip, 0x0201, 0), readAll(), close(0)}},
    {"FormatsThreeAnd255Detect",
     {open(File::Pkzip, 3, 0), readAll(), close(0), open(File::Gzip, 3, 0), readAll(), close(0),
      open(File::Pkzip, 255, 0), readAll(), close(0), open(File::Gzip, 255, 0), readAll(),
      close(0)}},
    {"RejectedHeaderKeepsLastErrorAndCloseFailsWithZero",
     {open(File::BadSignature, 0, 0, 0), read(100, 2, 0), close(-1, 0), openFiles(0),
      liveBlocks(0)}},
    {"MethodOtherThanDeflateFailsEveryRead",
     {open(File::StoredMethod, 0, 0), read(100, -1, 3), setLastError(0), read(100, -1, 3),
      close(6, 6), liveBlocks(0), openFiles(0)}},
    {"WindowCannotBeAllocated",
     {failNextAlloc(), setLastError(9), open(File::Gzip, 0, 1, 1), openFiles(1), liveBlocks(0),
      read(100, -1, 0), setLastError(9), close(-1, 0), openFiles(0), liveBlocks(0)}},
    {"OpenWhileAStreamIsOpenReplacesItAndLeavesTheFileOpen",
     {open(File::Gzip, 0, 0), read(1000, 1000), open(File::Pkzip, 0, 0), openFiles(2),
      liveBlocks(1), readAll(), close(0, 0), openFiles(1), liveBlocks(0)}},
    {"OpenWhileInsideACodedBlockReleasesItsTables",
     {open(File::Gzip, 0, 0), read(5000, 5000), open(File::Gzip, 0, 0), read(3000, 3000),
      close(6, 6), liveBlocks(0)}},
    {"FailedOpenLeavesTheEarlierStreamAsItWas",
     {open(File::Gzip, 0, 0), read(1000, 1000), open(File::Missing, 0, 10, 0), read(1000, 1000),
      close(0), hasWindow(true), openFiles(1)}},
    {"FreeWhileHeaderPending",
     {open(File::Gzip, 0, 0), freeAll(), liveBlocks(0), read(100, -1, 0), setLastError(9),
      close(-1, 0), openFiles(0), liveBlocks(0)}},
    {"FreeAfterHeaderAccepted",
     {open(File::Gzip, 0, 0), read(2000, 2000), freeAll(), liveBlocks(0), setLastError(9),
      read(100, -1, 0), close(-1, 0), openFiles(0), liveBlocks(0)}},
    {"FreeAfterHeaderAcceptedThenAllocAgain",
     {open(File::Gzip, 0, 0), read(2000, 2000), freeAll(), alloc(0), liveBlocks(1),
      read(100, -1, 0), setLastError(9), close(-1, 0), openFiles(0), liveBlocks(0)}},
    {"CloseRightAfterOpen",
     {open(File::Gzip, 0, 0), setLastError(9), close(-1, 0), liveBlocks(0), openFiles(0)}},
    {"AllocFailsThenOpenAllocates",
     {failNextAlloc(), alloc(1), liveBlocks(0), hasWindow(false), open(File::Gzip, 0, 0, 0),
      hasWindow(true), readAll(), close(0, 0), liveBlocks(0)}},
    // The second open holds its file without a stream; the first stream's window is gone,
    // so nothing of either can be read.
    {"WindowFailsOnAnOpenAfterFreeingAnAcceptedStream",
     {open(File::Gzip, 0, 0), read(100, 100), freeAll(), failNextAlloc(),
      open(File::Pkzip, 0, 1, 1), openFiles(2), read(100, -1, 0), setLastError(9), close(-1, 0),
      openFiles(1), liveBlocks(0)}},
    {"WindowFailsOnAnOpenAfterFreeingAPendingStream",
     {open(File::Gzip, 0, 0), freeAll(), failNextAlloc(), open(File::Pkzip, 0, 1, 1),
      read(100, -1, 0), close(-1, 0), openFiles(1), liveBlocks(0)}},
};

INSTANTIATE_TEST_SUITE_P(Exports, ExportSequence,
                         ::testing::Combine(::testing::ValuesIn(kSequences), ::testing::Bool()),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) ? "_Global" : "_FreshRecord");
                         });

// The texts are the interface's own words, written out here rather than read from the
// library's table (a test against that table would check nothing); each is reached through
// its named code, so a code that points at the wrong text fails too.
TEST(Exports, ErrorMessagesHaveTheirTexts) {
  const struct {
    int16_t code;
    const char* text;
  } expected[] = {
      {ERR_UNINITIALIZED, "uninitialized zip processing"},
      {ERR_NO_MEMORY, "not enough memory"},
      {ERR_BAD_MAGIC, "bad magic header"},
      {ERR_BAD_METHOD, "reserved field or compression method"},
      {ERR_HEADER_EOF, "EOF while processing header"},
      {ERR_BAD_DATA, "Invalid compressed data"},
      {ERR_DATA_LEFT, "More data to process at close"},
      {ERR_SIZE_MISMATCH, "uncompressed size differs from recorded"},
      {ERR_BAD_CRC, "bad CRC"},
      {ERR_WRITE, "write error"},
      {ERR_INTERNAL, "generic/internal error"},
  };
  ASSERT_EQ(ERROR_MESSAGE_COUNT, 11);
  ASSERT_EQ(std::size(expected), size_t{ERROR_MESSAGE_COUNT});
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(expected[i].code, static_cast<int16_t>(i)) << "codes are numbered in order";
    EXPECT_STREQ(errorMessages[expected[i].code], expected[i].text) << "code " << i;
  }
}

// The shared library as a program that knows only the six names uses it.
TEST(Exports, SharedLibraryServesTheSixNamesAndNothingElse) {
  void* lib = dlopen(VAVAVO_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using AllocFn = int16_t (*)();
  using OpenFn = int16_t (*)(const char*, int16_t);
  using ReadFn = int16_t (*)(void*, uint16_t);
  using CloseFn = int16_t (*)();
  using FreeFn = void (*)();
  using SizeFn = uint32_t (*)(const char*);
  auto alloc = reinterpret_cast<AllocFn>(dlsym(lib, "VAVAVOALLOC"));
  auto openFile = reinterpret_cast<OpenFn>(dlsym(lib, "VAVAVOOPEN"));
  auto readFile = reinterpret_cast<ReadFn>(dlsym(lib, "VAVAVOREAD"));
  auto closeFile = reinterpret_cast<CloseFn>(dlsym(lib, "VAVAVOCLOSE"));
  auto release = reinterpret_cast<FreeFn>(dlsym(lib, "VAVAVOFREE"));
  auto size = reinterpret_cast<SizeFn>(dlsym(lib, "DORAVEVAZEZIDU"));
  ASSERT_TRUE(alloc && openFile && readFile && closeFile && release && size);
  // Internal names are not reachable.
  EXPECT_EQ(dlsym(lib, "globalState"), nullptr);

  const Bytes small = textSample(5000, 4);
  TempFile f(gzipOf(small));
  EXPECT_EQ(size(f.path()), small.size());
  EXPECT_EQ(alloc(), 0);
  ASSERT_EQ(openFile(f.path(), VAVAVO_FORMAT_DETECT), VAVAVO_OPEN_OK);
  Bytes out;
  for (;;) {
    uint8_t buffer[777];
    int16_t r = readFile(buffer, sizeof buffer);
    ASSERT_GE(r, 0);
    out.insert(out.end(), buffer, buffer + r);
    if (r < static_cast<int16_t>(sizeof buffer)) break;
  }
  EXPECT_EQ(out, small);
  EXPECT_EQ(closeFile(), VAVAVO_CLOSE_OK);
  EXPECT_EQ(readFile(out.data(), 10), VAVAVO_READ_FAILED);
  release();
  // A missing file through the library too.
  EXPECT_EQ(openFile("/nonexistent/vavavo/file.gz", 0), VAVAVO_OPEN_NO_FILE);
  EXPECT_EQ(closeFile(), VAVAVO_CLOSE_OK);
  dlclose(lib);

  std::string command = std::string("nm -D --defined-only '") + VAVAVO_SHARED_LIBRARY + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "address type name": the name is the last field.
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t space = text.find_last_of(' ');
    // The symbol version nodes themselves are absolute symbols (type A), not functions.
    if (space >= 2 && text[space - 1] == 'A' && text[space - 2] == ' ') continue;
    std::string name = space == std::string::npos ? text : text.substr(space + 1);
    // Every function carries its symbol version (name@@VAVAVO_1.N).
    size_t at = name.find("@@VAVAVO_1.");
    EXPECT_NE(at, std::string::npos) << name;
    names.insert(name.substr(0, at));
  }
  ASSERT_EQ(pclose(pipe), 0) << "nm failed";
  // The six operations and the stream interface of vavavo_stream.h, nothing else.
  const std::set<std::string> exported = {
      "VAVAVOALLOC",         "VAVAVOOPEN",          "VAVAVOREAD",          "VAVAVOCLOSE",
      "VAVAVOFREE",          "DORAVEVAZEZIDU",      "vavavo_open_file",    "vavavo_open_memory",
      "vavavo_open_reader",  "vavavo_read",         "vavavo_next_entry",   "vavavo_entry_name",
      "vavavo_close",        "vavavo_error_string", "vavavo_entry",        "vavavo_computed_crc",
      "vavavo_entry_output", "vavavo_total_output", "vavavo_input_offset", "vavavo_entry_offset",
      "vavavo_fault_offset", "vavavo_error",        "vavavo_at_end",       "vavavo_version",
      "vavavo_version_string", "vavavo_options_init", "vavavo_pending_input",
      "vavavo_seek", "vavavo_tell", "vavavo_build_index", "vavavo_open_reader_seekable",
      "vavavo_export_index", "vavavo_import_index", "vavavo_output_size", "vavavo_find_entry",
      "vavavo_directory_count", "vavavo_directory_entry"};
  EXPECT_EQ(names, exported);
}

}  // namespace

namespace {

// Faults in the data, each followed by what a decoder that carried on after it could still
// decode: a valid last block "world" (or, where the fault is in the last block, nothing).
struct DataFault {
  const char* name;
  void (*write)(BitWriter& w);
  bool cutShort;  // the file ends inside the deflate data: no trailer follows
};

const Bytes kWorld = {'w', 'o', 'r', 'l', 'd'};

const DataFault kDataFaults[] = {
    {"ReservedTypeInTheLastBlockAfterData",
     [](BitWriter& w) {
       w.storedBlock(false, {'h', 'e', 'l', 'l', 'o'});
       w.blockHeader(true, 3);
     },
     false},
    {"ReservedTypeThenAValidBlock",
     [](BitWriter& w) {
       w.blockHeader(false, 3);
       w.storedBlock(true, kWorld);
     },
     false},
    {"StoredLengthMismatchThenAValidBlock",
     [](BitWriter& w) {
       w.blockHeader(false, 0);
       w.align();
       for (uint8_t b : {0x01, 0x00, 0x00, 0x00}) w.byte(b);  // LEN 1, NLEN 0
       w.byte('x');
       w.storedBlock(true, kWorld);
     },
     false},
    {"InvalidLiteralLengthCodeThenAValidBlock",
     [](BitWriter& w) {
       w.blockHeader(false, 1);
       w.fixedLiteral(286);
       w.storedBlock(true, kWorld);
     },
     false},
    {"InvalidDistanceCodeThenAValidBlock",
     [](BitWriter& w) {
       w.blockHeader(false, 1);
       w.fixedLiteral('a');
       w.fixedLiteral(257);
       w.fixedDistance(30);
       w.storedBlock(true, kWorld);
     },
     false},
    {"OversubscribedCodeLengthCodeThenAValidBlock",
     [](BitWriter& w) {
       w.blockHeader(false, 2);
       w.bits(0, 5);  // HLIT: 257 codes
       w.bits(0, 5);  // HDIST: 1 code
       w.bits(0, 4);  // HCLEN: 4 code-length codes, all of one bit: over-subscribed
       for (int k = 0; k < 4; ++k) w.bits(1, 3);
       w.storedBlock(true, kWorld);
     },
     false},
    {"InputEndsInsideTheDeflateData",
     [](BitWriter& w) {
       w.storedBlock(false, {'h', 'e', 'l', 'l', 'o'});
       w.blockHeader(true, 1);
       w.fixedLiteral('a');
     },
     true},
};

void PrintTo(const DataFault& f, std::ostream* os) {
  *os << f.name;
}

class FailedStream : public ::testing::TestWithParam<DataFault> {};

// After a read fails on the data, the stream is failed for good: a further read (of any
// count, 0 included) fails, and the close fails with its usual release, keeping the fault.
TEST_P(FailedStream, StaysFailedForReadsAndTheClose) {
  const DataFault& f = GetParam();
  BitWriter w;
  f.write(w);
  Bytes file = gzipWrap(w.bytes, kWorld);
  if (f.cutShort) file.resize(10 + w.bytes.size());  // header and deflate data only
  HeapStats before = heapStats();
  int32_t filesBefore = fileOpenCount();
  {
    OpenStream st(file, 0);
    ASSERT_EQ(st.opened, 0);
    Bytes out(100);
    int32_t r = 0;
    for (int guard = 0; guard < 4 && r != -1; ++guard) r = readInflated(st.s, out.data(), 100);
    ASSERT_EQ(r, -1);
    EXPECT_EQ(st.s.lastError, ERR_BAD_DATA);
    for (uint16_t again : {uint16_t{100}, uint16_t{0}, uint16_t{1}}) {
      st.s.lastError = ERR_UNINITIALIZED;
      EXPECT_EQ(readStream(st.s, out.data(), again), -1) << "read of " << again;
      EXPECT_EQ(st.s.lastError, ERR_BAD_DATA) << "read of " << again;
    }
    EXPECT_EQ(closeStream(st.s), -1);
    EXPECT_EQ(st.s.lastError, ERR_BAD_DATA);
    EXPECT_EQ(st.s.window, nullptr) << "the close releases the window";
    EXPECT_EQ(readStream(st.s, out.data(), 10), -1) << "nothing to read after the close";
  }
  EXPECT_EQ(heapStats().liveBlocks, before.liveBlocks);
  EXPECT_EQ(fileOpenCount(), filesBefore);
}

INSTANTIATE_TEST_SUITE_P(Exports, FailedStream, ::testing::ValuesIn(kDataFaults),
                         [](const ::testing::TestParamInfo<DataFault>& i) {
                           return std::string(i.param.name);
                         });

// A stream opened over an abandoned one (no close, so its window was kept) sees zeros before
// its first byte, not the earlier stream's data.
TEST(Exports, EveryStreamStartsFromAWindowOfZeros) {
  BitWriter w;
  w.blockHeader(true, 1);
  w.fixedMatch(258, 32768);
  w.fixedLiteral(256);
  TempFile first(gzipOf(textSample(40000, 5)));
  TempFile second(gzipWrap(w.bytes, Bytes(258, 0)));
  UnzipState s{};
  Bytes out(40000);
  ASSERT_EQ(openStream(s, first.path(), 0), 0);
  ASSERT_EQ(static_cast<uint16_t>(readStream(s, out.data(), 40000)), 40000);
  BufferedFile* abandoned = s.openedFile;
  ASSERT_EQ(openStream(s, second.path(), 0), 0);
  Bytes got(258, 0xAA);
  EXPECT_EQ(readStream(s, got.data(), 258), 258);
  EXPECT_EQ(got, Bytes(258, 0));
  EXPECT_EQ(closeStream(s), 0);
  fileRelease(abandoned);
  fileRelease(s.openedFile);
  freeBuffers(s);
}

}  // namespace
