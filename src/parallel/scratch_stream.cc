// The stream's side of decoding from scratch: see scratch_stream.h.
//
// Only from MIN_THREADS threads on: below, the work the markers add is not won back. Chunks
// are a fraction of the compressed member (four per thread), between 64 KiB and 2 MiB of input
// (a member of less than four of the smallest decodes on one thread), and hold up to eight
// symbols per input byte: text and binaries at the usual levels fit; more compressible
// stretches end their chunk early and are left to the ordinary decoder (parallel_scratch.h).
#include "parallel/scratch_stream.h"

#include "container/container.h"
#include "container/container_index.h"
#include "core/unzip_state.h"
#include "index/index.h"
#include "inflate/block_boundary.h"
#include "parallel/parallel_scratch.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"

namespace {

constexpr size_t MIN_CHUNK = size_t{64} << 10;
constexpr size_t MAX_CHUNK = size_t{2} << 20;
constexpr size_t CHUNKS_PER_THREAD = 4;
constexpr size_t SYMBOLS_PER_INPUT_BYTE = 8;
// Finding blocks, decoding with markers (then bytes) and replacing them cost 1.25 to 2.5
// times the ordinary decoder's work per byte (docs/performance.md), the most on text at
// level 6: two threads would be slower than one there.
constexpr uint32_t MIN_THREADS = 6;

// Without an index, or with one that holds only the data's start and that the walk would
// extend from here: the decoding ahead then records the member's checkpoints itself.
bool recordsFromStart(const ContainerStream& c) {
  if (c.index == nullptr) return true;
  const Index& x = *c.index;
  return c.indexing && c.indexError == 0 && c.totalOut == 0 && !x.complete && x.memberCount == 1 &&
         x.pointCount == 1;
}

}  // namespace

struct ScratchStream {
  ScratchDecode* d;
  uint8_t* copy;  // a file's bytes (absent for memory)
  bool active;
};

ScratchStream* scratchStreamStart(ContainerStream& c, uint32_t threads) {
  if (threads < MIN_THREADS || c.error != 0 || c.dataStarted || !recordsFromStart(c) ||
      c.in == nullptr || (c.format != VAVAVO_FORMAT_GZIP && c.format != VAVAVO_FORMAT_DEFLATE) ||
      c.s.status != StreamStatus::betweenBlocks || c.s.bitCount % 8 != 0) {
    return nullptr;
  }
  const int64_t offset = containerInputOffset(c);
  const int64_t length = fileLength(*c.in);
  if (offset < 0 || length <= offset) return nullptr;
  if (c.in->kind != InputKind::Memory && c.in->kind != InputKind::File) return nullptr;
  if (static_cast<uint64_t>(length) > SIZE_MAX) return nullptr;
  const auto size = static_cast<size_t>(length);
  const size_t deflated = size - static_cast<size_t>(offset);
  if (deflated < 4 * MIN_CHUNK) return nullptr;
  size_t chunk = deflated / (threads * CHUNKS_PER_THREAD);
  if (chunk > MAX_CHUNK) chunk = MAX_CHUNK;
  if (chunk < MIN_CHUNK) chunk = MIN_CHUNK;

  auto* p = static_cast<ScratchStream*>(heapAllocZeroed(sizeof(ScratchStream)));
  if (p == nullptr) return nullptr;
  const uint8_t* data = c.in->origin;
  if (c.in->kind == InputKind::File) {
    p->copy = static_cast<uint8_t*>(heapAlloc(size));
    if (p->copy == nullptr || fileReadAt(*c.in, 0, p->copy, size) != size) {
      scratchStreamRelease(p);
      return nullptr;
    }
    data = p->copy;
  }
  const ScratchSettings settings{threads, chunk, chunk * SYMBOLS_PER_INPUT_BYTE};
  p->d = scratchStart(data, size, static_cast<uint64_t>(offset) * 8, settings, c.s.crc);
  if (p->d == nullptr) {
    scratchStreamRelease(p);
    return nullptr;
  }
  if (c.index != nullptr) scratchRecordIndex(*p->d, c.index, 0);
  p->active = true;
  return p;
}

namespace {

// Puts the walk at the hand-off and lets it decode again what was already handed out.
int handBack(ScratchStream& p, ContainerStream& c, const ScratchHandoff& h) {
  p.active = false;
  const uint64_t delivered = c.totalOut;
  if (c.indexing && scratchIndexFailed(*p.d)) {
    c.indexing = false;
    c.indexError = VAVAVO_E_NO_MEMORY;
  }
  // The walk starts the member again as at the open: it checks the member's start against
  // the index there.
  c.totalOut = 0;
  c.entryOut = 0;
  int r = containerRestartMember(c, 0, 0);
  if (r < 0) return r;
  if (h.output > 0 || h.skip > 0 ||
      h.inputBit != static_cast<uint64_t>(containerInputOffset(c)) * 8) {
    if (!resumeAtBoundary(c.s, c.in, h.inputBit, h.window, h.windowLength, h.crc)) {
      return containerFail(
          c, c.s.lastError == ERR_NO_MEMORY ? VAVAVO_E_NO_MEMORY : VAVAVO_E_TRUNCATED);
    }
    c.s.method = METHOD_DEFLATE;
    c.s.outTotal = static_cast<uint32_t>(h.output);
    if (h.output >= MAX_DISTANCE) c.s.rejectFarDistances = 0;
    c.dataStarted = true;
  }
  c.entryOut = h.output;
  c.totalOut = h.output;
  uint8_t sink[16384];
  while (c.totalOut < delivered) {
    const uint64_t left = delivered - c.totalOut;
    const ptrdiff_t got =
        containerRead(c, sink, left < sizeof sink ? static_cast<size_t>(left) : sizeof sink);
    if (got <= 0) return got < 0 ? static_cast<int>(got) : containerFail(c, VAVAVO_E_INTERNAL);
  }
  scratchRelease(p.d);
  p.d = nullptr;
  heapFree(p.copy);
  p.copy = nullptr;
  return 0;
}

}  // namespace

ptrdiff_t scratchStreamRead(ScratchStream& p, ContainerStream& c, uint8_t* buffer, size_t size) {
  if (!p.active) return containerRead(c, buffer, size);
  const size_t n = scratchRead(*p.d, buffer, size);
  c.totalOut += n;
  c.entryOut += n;
  if (n > 0) c.dataStarted = true;
  if (n == size) return static_cast<ptrdiff_t>(n);
  const int r = handBack(p, c, scratchHandoff(*p.d));
  if (r < 0) return n > 0 ? static_cast<ptrdiff_t>(n) : r;
  const ptrdiff_t rest = containerRead(c, buffer + n, size - n);
  if (rest < 0) return n > 0 ? static_cast<ptrdiff_t>(n) : rest;
  return static_cast<ptrdiff_t>(n) + rest;
}

bool scratchStreamActive(const ScratchStream& p) {
  return p.active;
}

int scratchStreamSettle(ScratchStream& p, ContainerStream& c) {
  if (!p.active) return 0;
  return handBack(p, c, scratchStopHere(*p.d));
}

bool scratchStreamCanBuildIndex(const ScratchStream& p, const ContainerStream& c) {
  if (!p.active || c.error != 0) return false;
  if (c.index != nullptr) return c.indexing && scratchRecording(*p.d);
  return c.totalOut == 0 && !c.dataStarted;
}

int scratchStreamBuildIndex(ScratchStream& p, ContainerStream& c) {
  const uint64_t here = containerTell(c);
  if (c.index == nullptr) {
    const int r = containerIndexStart(c, c.indexSpacing);
    if (r < 0) return r;
    scratchRecordIndex(*p.d, c.index, 0);
  }
  uint8_t sink[32768];
  for (;;) {
    const ptrdiff_t got = scratchStreamRead(p, c, sink, sizeof sink);
    if (got < 0) return static_cast<int>(got);
    if (got == 0) break;
  }
  if (!c.index->complete) return c.indexError != 0 ? c.indexError : VAVAVO_E_INTERNAL;
  return containerSeek(c, here);
}

uint32_t scratchStreamComputedCrc(const ScratchStream& p) {
  return scratchCrcRegister(*p.d) ^ 0xFFFFFFFFu;
}

int64_t scratchStreamInputOffset(const ScratchStream& p) {
  return static_cast<int64_t>(scratchInputByte(*p.d));
}

void scratchStreamRelease(ScratchStream* p) {
  if (p == nullptr) return;
  scratchRelease(p->d);
  heapFree(p->copy);
  heapFree(p);
}
