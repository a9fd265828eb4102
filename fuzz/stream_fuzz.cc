// Fuzz target for the stream interface (vavavo_stream.h). Each input's content is decoded
// several times, following one plan of options, read sizes and entry walking taken from the
// input:
//   - the references: a memory source, and a reader source, each read 1 MiB at a time. A zip
//     walk over memory or a file checks the archive's directory from the end of the input,
//     one over a reader the first directory it meets, so the two may fail at different places;
//     when both end in success they must have given the same;
//   - a memory source, a reader that returns short counts (1 to 7 bytes, or what was asked)
//     and, when the input asks, a file, all with the input's read sizes: each must give its
//     reference's bytes, entry names, read results, vavavo_next_entry results and close result
//     (where an entry fails, the bytes handed out before the fault depend on the read sizes:
//     bytes still in the window at the fault are not handed out, so there one run's bytes
//     need only start the other's);
//   - a zip walk that only moves from entry to entry (skipping each unread) and one that reads
//     every entry whole, over memory and over a reader: when both end in success (the last
//     move 0, the close 0) they must list the same entries;
//   - when the input asks, a reader that fails (a negative result, or a count above the size
//     asked for) at a given call, and a run in which a given heap allocation fails: their
//     bytes must be a prefix of the reference's, and a stream that closes with 0 must have
//     given all of them.
// Every read must return at most what was asked (into a buffer of exactly that size), fewer
// only at the end; after each input nothing may stay allocated on the library's heap and no
// source may stay open.
//
// Input layout:
//   byte 0      bits 0-1 the format option (auto, zip, gzip, raw deflate), bit 2
//               VAVAVO_FIRST_MEMBER_ONLY, bit 3 runs over a file too, bits 4-7 when not 0 the
//               allocation (counted from the open) that fails in the run with a failing heap
//   byte 1      the low 3 bits + 1: the number of read size codes; bits 3-5 the reader's short
//               counts (0: all that was asked); bits 6-7 how the failing reader fails (0: no
//               such run, 1 and 3: a negative result, 2: a count above the size asked for)
//   byte 2      the reader call that fails (1..255; 0 means 256)
//   byte 3      bit 7 walks the zip entries with vavavo_next_entry (gzip and raw deflate
//               answer 0 at once); bits 0-6 k: 0 reads each entry to its end, else at most
//               13 k^2 bytes of it before moving on
//   n bytes     read sizes, used in turn: 0 -> 0, 1..127 -> itself, 128..251 -> multiples of
//               521, 252 -> 32768, 253 -> 65535, 254 -> 65536, 255 -> 1 MiB
//   the rest    the content: gzip members, zip archives or raw deflate data
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "vavavo_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bounds on one run's work: the bytes handed out in all, the entries walked, and the reads
// taken from the schedule before the rest is read 65536 bytes at a time.
constexpr size_t kMaxOutput = 1u << 20;
constexpr int kMaxEntries = 256;
constexpr int kMaxScheduledReads = 2048;

void fail(const char* what) {
  std::fprintf(stderr, "stream_fuzz: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

size_t readSize(uint8_t code) {
  if (code < 128) return code;
  if (code <= 251) return static_cast<size_t>(code - 127) * 521;
  if (code == 252) return 32768;
  if (code == 253) return 65535;
  if (code == 254) return 65536;
  return 1u << 20;
}

struct Plan {
  vavavo_options options;
  bool defaults;  // options are all zero: pass NULL
  size_t sizes[8];
  int sizeCount;
  bool walk;
  size_t entryLimit;  // SIZE_MAX: each entry to its end
};

// What one run saw, entry by entry.
struct Entry {
  bool named = false;
  std::string name;
  Bytes bytes;
  ptrdiff_t last = 0;  // the read that ended the entry: 0 at its end, or an error
  int next = 0;        // vavavo_next_entry's result (when walking)
};

struct Run {
  int opened = 0;
  std::vector<Entry> entries;
  int closed = 0;
};

// The source of one run.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint32_t calls = 0;
  uint32_t shortCounts = 0;  // 0: all that was asked
  uint32_t failAt = 0;       // 0: never
  int failKind = 0;          // 2: a count above the size asked for, else -1

  static ptrdiff_t read(void* context, void* buffer, size_t size) {
    auto& r = *static_cast<Reader*>(context);
    ++r.calls;
    if (r.failAt != 0 && r.calls == r.failAt) {
      return r.failKind == 2 ? static_cast<ptrdiff_t>(size + 1) : -1;
    }
    size_t n = std::min(size, r.size - r.pos);
    if (r.shortCounts != 0) n = std::min<size_t>(n, (r.calls * r.shortCounts) % 7 + 1);
    std::memcpy(buffer, r.data + r.pos, n);
    r.pos += n;
    return static_cast<ptrdiff_t>(n);
  }
};

enum class Source { Memory, Reader, File };

void removeInput();

const std::string& inputPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::atexit(removeInput);
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vavavo-streamfuzz-" +
           std::to_string(getpid()) + ".bin";
  }();
  return path;
}

void removeInput() {
  unlink(inputPath().c_str());
}

void writeInput(const uint8_t* data, size_t size) {
  const char* path = inputPath().c_str();
  int fd = open(path, O_WRONLY | O_CREAT, 0600);
  check(fd >= 0, "cannot create the input file");
  check(write(fd, data, size) == static_cast<ssize_t>(size), "cannot write the input file");
  check(ftruncate(fd, static_cast<off_t>(size)) == 0 && close(fd) == 0,
        "cannot write the input file");
}

Run decode(const Plan& plan, Source source, Reader* reader, const uint8_t* data, size_t size,
           bool schedule) {
  Run run;
  vavavo_stream* s = nullptr;
  const vavavo_options* options = plan.defaults ? nullptr : &plan.options;
  if (source == Source::Memory) {
    run.opened = vavavo_open_memory(&s, data, size, options);
  } else if (source == Source::Reader) {
    run.opened = vavavo_open_reader(&s, &Reader::read, reader, options);
  } else {
    run.opened = vavavo_open_file(&s, inputPath().c_str(), options);
  }
  if (run.opened != 0) {
    check(run.opened < 0 && s == nullptr, "a failed open gave a stream or a positive result");
    return run;
  }
  check(s != nullptr, "an open succeeded without a stream");
  std::map<size_t, std::unique_ptr<uint8_t[]>> buffers;
  size_t total = 0;
  int n = 0;
  for (int k = 0; k < kMaxEntries; ++k) {
    Entry e;
    const char* name = vavavo_entry_name(s);
    if (name != nullptr) {
      e.named = true;
      e.name = name;
    }
    const vavavo_entry_info* info = vavavo_entry(s);
    if (info != nullptr && info->name != nullptr) {
      // The name as recorded (it may hold zero bytes) and the zero byte added after it.
      check(std::memchr(info->name, 0, info->name_length + 1) != nullptr &&
                info->name[info->name_length] == '\0',
            "an entry name is not followed by a zero byte");
    }
    bool shortRead = false;
    while (e.bytes.size() < plan.entryLimit && total < kMaxOutput) {
      size_t want = !schedule                ? size_t{1} << 20
                    : n < kMaxScheduledReads ? plan.sizes[n % plan.sizeCount]
                                             : size_t{65536};
      ++n;
      want = std::min({want, plan.entryLimit - e.bytes.size(), kMaxOutput - total});
      // Exactly `want` bytes, so that the sanitizer sees any write past the caller's buffer.
      std::unique_ptr<uint8_t[]>& buffer = buffers[want];
      if (buffer == nullptr) buffer.reset(new uint8_t[want == 0 ? 1 : want]);
      const ptrdiff_t r = vavavo_read(s, buffer.get(), want);
      if (r < 0) {
        check(vavavo_error(s) == r, "vavavo_error differs from the failed read's result");
        e.last = r;
        break;
      }
      check(static_cast<size_t>(r) <= want, "a read returned more than asked");
      if (r > 0) {
        check(!shortRead, "a read gave bytes after a short read");
        e.bytes.insert(e.bytes.end(), buffer.get(), buffer.get() + r);
        total += static_cast<size_t>(r);
      }
      if (static_cast<size_t>(r) < want) shortRead = true;
      if (r == 0 && want > 0) break;
    }
    const bool stop = !plan.walk || total >= kMaxOutput;
    if (!stop) e.next = vavavo_next_entry(s);
    run.entries.push_back(std::move(e));
    if (stop || run.entries.back().next <= 0) break;
  }
  run.closed = vavavo_close(s);
  return run;
}

// Whether one of the two is the start of the other.
bool prefixEither(const Bytes& a, const Bytes& b) {
  const Bytes& shorter = a.size() <= b.size() ? a : b;
  const Bytes& longer = a.size() <= b.size() ? b : a;
  return std::equal(shorter.begin(), shorter.end(), longer.begin());
}

// The same entries, names, results and bytes. Where an entry ends in an error, how many of the
// bytes decoded before the fault were handed out depends on the read sizes (what was still in
// the window at the fault is not), so there one run's bytes need only start the other's.
bool same(const Run& a, const Run& b) {
  if (a.opened != b.opened || a.closed != b.closed || a.entries.size() != b.entries.size()) {
    return false;
  }
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const Entry& x = a.entries[i];
    const Entry& y = b.entries[i];
    if (x.named != y.named || x.name != y.name || x.last != y.last || x.next != y.next) {
      return false;
    }
    if (x.last < 0 ? !prefixEither(x.bytes, y.bytes) : x.bytes != y.bytes) return false;
  }
  return true;
}

// A run cut short by a failing source or heap: every entry's bytes are the start of the
// reference's for that entry (or, where the reference met a fault, either starts the
// other), and a clean close means it gave everything the reference gave.
void checkPrefix(const Run& ref, const Run& run, const char* what) {
  if (run.opened != 0) return;
  check(run.entries.size() <= ref.entries.size(), what);
  for (size_t i = 0; i < run.entries.size(); ++i) {
    const Bytes& got = run.entries[i].bytes;
    const Bytes& want = ref.entries[i].bytes;
    const bool startsIt =
        got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin());
    check(startsIt || (ref.entries[i].last < 0 && prefixEither(got, want)), what);
  }
  if (run.closed == 0) check(same(ref, run), what);
}

void describe(const char* label, const Run& run) {
  std::fprintf(stderr, "%s: open %d, close %d, %zu entries\n", label, run.opened, run.closed,
               run.entries.size());
  for (const Entry& e : run.entries) {
    std::fprintf(stderr, "  %s%s: %zu bytes, last %td, next %d\n", e.named ? "" : "(no name)",
                 e.name.c_str(), e.bytes.size(), e.last, e.next);
  }
}

void expectSame(const Run& ref, const Run& run, const char* what) {
  if (same(ref, run)) return;
  describe("reference", ref);
  describe("this run", run);
  fail(what);
}

// The entries a zip walk lists, and whether it ended in success.
struct Walk {
  std::vector<std::string> names;
  bool succeeded = false;
  bool complete = true;  // not stopped by the bounds on work
};

// Walks the entries, skipping each (`reading` false) or reading each whole first.
Walk walkEntries(Source source, const uint8_t* data, size_t size, bool reading) {
  Walk w;
  Reader reader{data, size};
  vavavo_stream* s = nullptr;
  vavavo_options options{VAVAVO_FORMAT_ZIP, 0};
  const int opened = source == Source::Memory
                         ? vavavo_open_memory(&s, data, size, &options)
                         : vavavo_open_reader(&s, &Reader::read, &reader, &options);
  if (opened != 0) return w;
  static uint8_t buffer[65536];
  size_t total = 0;
  int r = vavavo_entry(s) != nullptr ? 1 : 0;
  for (int k = 0; r == 1; ++k) {
    if (k == kMaxEntries) {
      w.complete = false;
      break;
    }
    const char* name = vavavo_entry_name(s);
    w.names.emplace_back(name != nullptr ? name : "");
    if (reading) {
      ptrdiff_t got;
      while ((got = vavavo_read(s, buffer, sizeof buffer)) > 0) {
        total += static_cast<size_t>(got);
        if (total >= kMaxOutput) break;
      }
      if (total >= kMaxOutput) {
        w.complete = false;
        break;
      }
    }
    r = vavavo_next_entry(s);
  }
  const int closed = vavavo_close(s);
  w.succeeded = w.complete && r == 0 && closed == 0;
  return w;
}

void expectSameEntries(Source source, const uint8_t* data, size_t size) {
  const Walk skipping = walkEntries(source, data, size, false);
  const Walk reading = walkEntries(source, data, size, true);
  if (!skipping.succeeded || !reading.succeeded || skipping.names == reading.names) return;
  std::fprintf(stderr, "skipping walk:");
  for (const std::string& n : skipping.names) std::fprintf(stderr, " [%s]", n.c_str());
  std::fprintf(stderr, "\nreading walk:");
  for (const std::string& n : reading.names) std::fprintf(stderr, " [%s]", n.c_str());
  std::fprintf(stderr, "\n");
  fail("a skipping walk and a reading walk both succeeded with different entries");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Plan plan{};
  plan.options.format = data[0] & 3;
  plan.options.flags = (data[0] & 4) != 0 ? VAVAVO_FIRST_MEMBER_ONLY : 0u;
  plan.defaults = plan.options.format == 0 && plan.options.flags == 0;
  const bool viaFile = (data[0] & 8) != 0;
  const uint32_t failAllocation = data[0] >> 4;
  plan.sizeCount = (data[1] & 7) + 1;
  const uint32_t shortCounts = (data[1] >> 3) & 7;
  const int failKind = data[1] >> 6;
  const uint32_t failCall = data[2] == 0 ? 256u : data[2];
  plan.walk = (data[3] & 0x80) != 0;
  const size_t k = data[3] & 0x7F;
  plan.entryLimit = k == 0 ? SIZE_MAX : 13 * k * k;
  size_t pos = 4;
  for (int i = 0; i < plan.sizeCount; ++i) {
    plan.sizes[i] = pos < size ? readSize(data[pos]) : 65536;
    ++pos;
  }
  if (pos > size) pos = size;
  const uint8_t* content = data + pos;
  const size_t length = size - pos;

  const Run ref = decode(plan, Source::Memory, nullptr, content, length, false);
  expectSame(ref, decode(plan, Source::Memory, nullptr, content, length, true),
             "a memory source read in other sizes gave something else");
  Reader whole{content, length};
  const Run readerRef = decode(plan, Source::Reader, &whole, content, length, false);
  if (ref.opened == 0 && ref.closed == 0 && readerRef.opened == 0 && readerRef.closed == 0) {
    expectSame(ref, readerRef, "memory and a reader both succeeded with different results");
  }
  Reader chunked{content, length};
  chunked.shortCounts = shortCounts;
  expectSame(readerRef, decode(plan, Source::Reader, &chunked, content, length, true),
             "a reader source read in other sizes and counts gave something else");
  if (viaFile) {
    writeInput(content, length);
    expectSame(ref, decode(plan, Source::File, nullptr, content, length, true),
               "a file source gave something else than memory");
  }
  if (failKind != 0) {
    Reader failing{content, length};
    failing.shortCounts = shortCounts;
    failing.failAt = failCall;
    failing.failKind = failKind;
    const Run run = decode(plan, Source::Reader, &failing, content, length, true);
    if (failing.calls >= failCall) {
      // The failure reached the stream: nothing that came after it may look like success.
      if (run.opened != VAVAVO_E_READ && run.closed == 0 && !same(readerRef, run)) {
        describe("reference", readerRef);
        describe("failing reader", run);
        fail("a failing reader went unnoticed");
      }
    }
    checkPrefix(readerRef, run, "a failing reader gave bytes that are not the reference's");
  }
  if (failAllocation != 0) {
    heapFailAt(failAllocation);
    const Run run = decode(plan, Source::Memory, nullptr, content, length, true);
    heapFailAt(0);
    checkPrefix(ref, run, "a failing heap gave bytes that are not the reference's");
  }
  if (plan.walk) {
    expectSameEntries(Source::Memory, content, length);
    expectSameEntries(Source::Reader, content, length);
  }
  check(heapStats().liveBlocks == 0, "heap blocks left allocated after the close");
  check(fileOpenCount() == 0, "a source left open after the close");
  return 0;
}
