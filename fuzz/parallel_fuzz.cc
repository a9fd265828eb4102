// Fuzz target for BGZF members decoded on threads (vavavo_options.threads): each input's
// content is decoded from memory on one thread and on several, with the same read sizes; the
// two runs must give the same bytes, the same result for every read, the same error and fault
// offset, the same entry and the same close. After each input nothing may stay allocated on the
// library's heap and no source may stay open.
//
// Input layout:
//   byte 0      threads: 2 + (byte % 7)
//   byte 1      the low 3 bits + 1: the number of read size codes
//   n bytes     read sizes, used in turn: 0 -> 0, 1..127 -> itself, 128..255 -> (code - 127)
//               times 4096
//   the rest    the compressed content (a gzip stream; seeds are BGZF files)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "vavavo_stream.h"

namespace {

struct Run {
  std::vector<uint8_t> out;
  std::vector<ptrdiff_t> results;
  int error = 0;
  int64_t fault = 0;
  uint64_t entryIndex = 0;
  int64_t entryOffset = 0;
  int closed = 0;
  int opened = 0;
};

Run decode(const uint8_t* data, size_t size, uint32_t threads, const std::vector<size_t>& sizes) {
  Run r;
  vavavo_options o = VAVAVO_OPTIONS_INIT;
  o.format = VAVAVO_FORMAT_GZIP;
  o.threads = threads;
  vavavo_stream* s = nullptr;
  r.opened = vavavo_open_memory(&s, data, size, &o);
  if (r.opened != 0) return r;
  // Bounded: at most 4 MiB of output and 20000 reads per run.
  for (size_t i = 0; i < 20000 && r.out.size() < (4u << 20); ++i) {
    const size_t want = sizes[i % sizes.size()];
    std::vector<uint8_t> buffer(want);
    const ptrdiff_t got = vavavo_read(s, buffer.data(), want);
    r.results.push_back(got);
    if (got < 0 || static_cast<size_t>(got) > want) break;
    r.out.insert(r.out.end(), buffer.begin(), buffer.begin() + got);
    if (got == 0 && want > 0) break;
  }
  r.error = vavavo_error(s);
  r.fault = vavavo_fault_offset(s);
  if (const vavavo_entry_info* e = vavavo_entry(s)) {
    r.entryIndex = e->entry_index;
    r.entryOffset = e->header_offset;
  }
  r.closed = vavavo_close(s);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t threads = 2 + data[0] % 7;
  const size_t codes = (data[1] & 7u) + 1;
  if (size < 2 + codes) return 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < codes; ++i) {
    const uint8_t c = data[2 + i];
    sizes.push_back(c < 128 ? c : static_cast<size_t>(c - 127) * 4096);
  }
  const uint8_t* content = data + 2 + codes;
  const size_t length = size - 2 - codes;
  const HeapStats before = heapStats();
  const int32_t handles = fileOpenCount();
  const Run one = decode(content, length, 0, sizes);
  const Run many = decode(content, length, threads, sizes);
  if (one.opened != many.opened || one.out != many.out || one.results != many.results ||
      one.error != many.error || one.fault != many.fault || one.entryIndex != many.entryIndex ||
      one.entryOffset != many.entryOffset || one.closed != many.closed) {
    std::abort();
  }
  if (heapStats().liveBlocks != before.liveBlocks || fileOpenCount() != handles) std::abort();
  return 0;
}
