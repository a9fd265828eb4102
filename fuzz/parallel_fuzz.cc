// Fuzz target for the engines that decode on threads (vavavo_options.threads). Byte 0 picks
// the mode (its top bits) and the threads (2 + byte % 7):
//
// 0x00..0x7F  members: the content (a gzip stream; seeds are BGZF files) is decoded from
//             memory on one thread and on several, with the same read sizes; the two runs must
//             give the same bytes, the same result for every read, the same error and fault
//             offset, the same entry, totals and end, and the same close (the outcome the
//             thread suites compare, tests/support/thread_outcome.h).
// 0xC0..0xFF  indexed: the same two runs, each with a small index_spacing, vavavo_build_index
//             and a seek before the reads, so that the threads decode between the checkpoints.
// 0x80..0xBF  from scratch: the content is raw deflate, decoded by the from-scratch engine
//             itself with chunks of a few hundred bytes to a few KiB, and its hand-off finished
//             by the ordinary decoder (tests/support/scratch_join.h, with its checks of the
//             hand-off); together they must give the ordinary decoder's bytes and fail where it
//             fails. The stream only uses that engine for large inputs, with chunks sized from
//             the input, which small inputs would never reach.
//
// Input layout after byte 0:
//   indexed only   byte 1: index_spacing (4 + byte % 61) KiB; bytes 2..5: the seek's offset
//                  (little-endian)
//   scratch only   byte 1: chunk size 256 + byte * 16; byte 2: symbols a chunk may hold,
//                  (1 + byte % 16) * 32 KiB
//   members, indexed: one byte whose low 3 bits + 1 give the number of read size codes, then
//                  the codes, used in turn: 0 -> 0, 1..127 -> itself, 128..255 ->
//                  (code - 127) times 4096
//   the rest       the compressed content
// After each input nothing may stay allocated on the library's heap and no source may stay
// open.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "support/scratch_join.h"
#include "support/thread_outcome.h"
#include "vavavo_stream.h"

namespace {

// The suites' outcome, and the result of every call (the index's and each read's) in turn.
struct Run {
  Outcome o;
  std::vector<ptrdiff_t> results;
};

struct Indexing {
  bool build;
  uint64_t spacing;
  uint64_t seekTo;
};

Run decode(const uint8_t* data, size_t size, uint32_t threads, const std::vector<size_t>& sizes,
           const Indexing& indexing) {
  Run r;
  vavavo_options o = VAVAVO_OPTIONS_INIT;
  o.format = VAVAVO_FORMAT_GZIP;
  o.threads = threads;
  o.index_spacing = indexing.spacing;
  vavavo_stream* s = nullptr;
  r.o.opened = vavavo_open_memory(&s, data, size, &o);
  if (r.o.opened != 0) return r;
  if (indexing.build) {
    // Both results go into the comparison; the reads go on whatever they were.
    r.results.push_back(vavavo_build_index(s));
    r.results.push_back(vavavo_seek(s, indexing.seekTo));
  }
  // Bounded: at most 4 MiB of output and 20000 reads per run.
  for (size_t i = 0; i < 20000 && r.o.out.size() < (4u << 20); ++i) {
    const size_t want = sizes[i % sizes.size()];
    std::vector<uint8_t> buffer(want);
    const ptrdiff_t got = vavavo_read(s, buffer.data(), want);
    r.results.push_back(got);
    r.o.last = got;
    ++r.o.reads;
    if (got < 0 || static_cast<size_t>(got) > want) break;
    r.o.out.insert(r.o.out.end(), buffer.begin(), buffer.begin() + got);
    if (got == 0 && want > 0) break;
  }
  recordOutcome(r.o, s);
  r.o.closed = vavavo_close(s);
  return r;
}

// Output compared per input: deflate expands up to about 1000:1, so the bytes past this are
// left unchecked rather than decoded.
constexpr size_t OUTPUT_CAP = 4u << 20;

void fromScratch(const uint8_t* data, size_t size) {
  if (size < 3) return;
  const ScratchSettings settings{2 + data[0] % 7u, 256 + size_t{data[1]} * 16,
                                 (1 + size_t{data[2]} % 16) * (32u << 10)};
  const uint8_t* content = data + 3;
  const size_t length = size - 3;
  const BoundaryDecode alone =
      decodeFromBoundary(content, length, 0, nullptr, 0, 0, CRC_REGISTER_START, OUTPUT_CAP);
  if (!alone.resumed) std::abort();
  const ScratchJoin join = joinScratch(content, length, settings, 7777, OUTPUT_CAP);
  if (join.fault != nullptr) std::abort();
  const BoundaryDecode& threaded = join.joined;
  if (alone.capped || threaded.capped) {
    // Only the first OUTPUT_CAP bytes are known on both sides.
    const size_t n = std::min(alone.out.size(), threaded.out.size());
    if (!alone.capped && threaded.out.size() > alone.out.size()) std::abort();
    if (!threaded.capped && alone.out.size() > threaded.out.size()) std::abort();
    if (!std::equal(alone.out.begin(), alone.out.begin() + static_cast<ptrdiff_t>(n),
                    threaded.out.begin())) {
      std::abort();
    }
    return;
  }
  if (alone.out != threaded.out || alone.failed != threaded.failed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t threads = 2 + data[0] % 7;
  const HeapStats before = heapStats();
  const int32_t handles = fileOpenCount();
  if ((data[0] & 0xC0) == 0x80) {
    fromScratch(data, size);
    if (heapStats().liveBlocks != before.liveBlocks || fileOpenCount() != handles) std::abort();
    return 0;
  }
  Indexing indexing{false, 0, 0};
  size_t at = 1;
  if ((data[0] & 0xC0) == 0xC0) {
    if (size < 7) return 0;
    indexing.build = true;
    indexing.spacing = (4 + uint64_t{data[1]} % 61) << 10;
    indexing.seekTo = uint64_t{data[2]} | uint64_t{data[3]} << 8 | uint64_t{data[4]} << 16 |
                      uint64_t{data[5]} << 24;
    at = 6;
  }
  const size_t codes = (data[at] & 7u) + 1;
  if (size < at + 1 + codes) return 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < codes; ++i) {
    const uint8_t c = data[at + 1 + i];
    sizes.push_back(c < 128 ? c : static_cast<size_t>(c - 127) * 4096);
  }
  const uint8_t* content = data + at + 1 + codes;
  const size_t length = size - at - 1 - codes;
  const Run one = decode(content, length, 0, sizes, indexing);
  const Run many = decode(content, length, threads, sizes, indexing);
  if (!sameOutcome(one.o, many.o) || one.results != many.results) std::abort();
  if (heapStats().liveBlocks != before.liveBlocks || fileOpenCount() != handles) std::abort();
  return 0;
}
