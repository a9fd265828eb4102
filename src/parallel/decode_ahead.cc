// Decoding ahead: see decode_ahead.h. Each operation asks the engines in the order the stream
// has always asked them, so that which one answers never depends on this record.
#include "parallel/decode_ahead.h"

#include "container/container_index.h"

#include "parallel/parallel_index.h"
#include "parallel/parallel_members.h"
#include "parallel/scratch_stream.h"
#include "runtime/heap.h"

struct DecodeAhead {
  ParallelMembers* members;
  ScratchStream* scratch;
  IndexedStream* indexed;
};

namespace {

// Which engine hands out the output now (`walk`: none).
enum class Holder : uint8_t { walk, members, scratch, indexed };

Holder holder(const DecodeAhead* a) {
  if (a == nullptr) return Holder::walk;
  if (a->members != nullptr && parallelActive(*a->members)) return Holder::members;
  if (a->scratch != nullptr && scratchStreamActive(*a->scratch)) return Holder::scratch;
  if (a->indexed != nullptr && indexedStreamActive(*a->indexed)) return Holder::indexed;
  return Holder::walk;
}

}  // namespace

DecodeAhead* decodeAheadStart(ContainerStream& c, uint32_t threads) {
  if (threads <= 1) return nullptr;
  auto* a = static_cast<DecodeAhead*>(heapAllocZeroed(sizeof(DecodeAhead)));
  if (a == nullptr) return nullptr;
  a->members = parallelStart(c, threads);
  if (a->members == nullptr) a->scratch = scratchStreamStart(c, threads);
  a->indexed = indexedStreamStart(c, threads);
  if (a->members == nullptr && a->scratch == nullptr && a->indexed == nullptr) {
    heapFree(a);
    return nullptr;
  }
  return a;
}

ptrdiff_t decodeAheadRead(DecodeAhead* a, ContainerStream& c, uint8_t* buffer, size_t size) {
  // The members engine decides at its first read whether it takes the walk, and reads through
  // the walk (over the replay of the bytes it had taken) once it handed it back.
  if (a != nullptr && a->members != nullptr && !parallelSettled(*a->members)) {
    return parallelRead(*a->members, c, buffer, size);
  }
  if (holder(a) == Holder::scratch) return scratchStreamRead(*a->scratch, c, buffer, size);
  // The indexed engine decides at each read whether a run starts (a complete index, a
  // checkpoint ahead).
  if (a != nullptr && a->indexed != nullptr) return indexedStreamRead(*a->indexed, c, buffer, size);
  return containerRead(c, buffer, size);
}

bool decodeAheadActive(const DecodeAhead* a) {
  return holder(a) != Holder::walk;
}

int decodeAheadSettle(DecodeAhead* a, ContainerStream& c) {
  if (a == nullptr) return 0;
  // Also before the members engine's first read: it then leaves the walk alone for good.
  if (a->members != nullptr) {
    const int code = parallelSettle(*a->members, c);
    if (code < 0) return code;
  }
  if (a->indexed != nullptr && indexedStreamActive(*a->indexed)) {
    return indexedStreamSettle(*a->indexed, c);
  }
  if (a->scratch != nullptr && scratchStreamActive(*a->scratch)) {
    return scratchStreamSettle(*a->scratch, c);
  }
  return 0;
}

int decodeAheadBuildIndex(DecodeAhead* a, ContainerStream& c) {
  if (holder(a) == Holder::scratch && scratchStreamCanBuildIndex(*a->scratch, c)) {
    return scratchStreamBuildIndex(*a->scratch, c);
  }
  const int settled = decodeAheadSettle(a, c);
  if (settled < 0) return settled;
  return containerBuildIndex(c);
}

uint32_t decodeAheadComputedCrc(const DecodeAhead* a, const ContainerStream& c) {
  switch (holder(a)) {
    case Holder::members:
      return parallelComputedCrc(*a->members, c);
    case Holder::scratch:
      return scratchStreamComputedCrc(*a->scratch);
    case Holder::indexed:
      return indexedStreamComputedCrc(*a->indexed);
    case Holder::walk:
      break;
  }
  return c.s.crc ^ 0xFFFFFFFFu;
}

int64_t decodeAheadInputOffset(const DecodeAhead* a, const ContainerStream& c) {
  switch (holder(a)) {
    case Holder::members:
      return parallelInputOffset(*a->members);
    case Holder::scratch:
      return scratchStreamInputOffset(*a->scratch);
    case Holder::indexed:
      return indexedStreamInputOffset(*a->indexed);
    case Holder::walk:
      break;
  }
  return containerInputOffset(c);
}

void decodeAheadRelease(DecodeAhead* a) {
  if (a == nullptr) return;
  parallelRelease(a->members);
  scratchStreamRelease(a->scratch);
  indexedStreamRelease(a->indexed);
  heapFree(a);
}
