// What a whole read of a stream gives and what it says afterwards, for holding a stream
// decoded on threads to what one thread gives. Header only and free of GoogleTest, so that
// the fuzz build uses it too (the suites' expectSameOutcome, stream_support.h, says which
// field differs).
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/fixtures.h"
#include "vavavo_stream.h"

struct Outcome {
  int opened = 0;
  Bytes out;
  ptrdiff_t last = 0;
  uint32_t reads = 0;
  int error = 0;
  int64_t fault = 0;
  uint64_t total = 0;
  uint64_t entryIndex = 0;
  int64_t entryOffset = 0;
  uint32_t entryCrc = 0;
  unsigned known = 0;
  int atEnd = 0;
  int closed = 0;
};

// Records what the stream says once the reads are done (all but `opened`, the output, the
// reads and the close, which the caller records).
inline void recordOutcome(Outcome& r, const vavavo_stream* s) {
  r.error = vavavo_error(s);
  r.fault = vavavo_fault_offset(s);
  r.total = vavavo_total_output(s);
  if (const vavavo_entry_info* e = vavavo_entry(s)) {
    r.entryIndex = e->entry_index;
    r.entryOffset = e->header_offset;
    r.entryCrc = e->crc;
    r.known = e->known;
  }
  r.atEnd = vavavo_at_end(s);
}

inline bool sameOutcome(const Outcome& a, const Outcome& b) {
  return a.opened == b.opened && a.out == b.out && a.last == b.last && a.reads == b.reads &&
         a.error == b.error && a.fault == b.fault && a.total == b.total &&
         a.entryIndex == b.entryIndex && a.entryOffset == b.entryOffset &&
         a.entryCrc == b.entryCrc && a.known == b.known && a.atEnd == b.atEnd &&
         a.closed == b.closed;
}
