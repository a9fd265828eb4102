// Decoding from an index's checkpoints on threads: see parallel_index.h.
//
// Stretch n of a run lives in slot n % slotCount while it is decoded and delivered; the slots
// hold stretches [head, head + slotCount). `head` is the stretch the caller's thread delivers.
// A slot's state says who has its stretch: nobody (Waiting), a thread decoding it into the
// slot (Decoding, then Decoded), or the caller's thread decoding it straight into the read
// buffers as the reads come (Streaming, the head only). Streaming is how the caller's thread
// decodes: its output goes where one thread's would, so those bytes are neither written to a
// slot nor copied out of it; only the stretches a worker decoded pay that. So the workers leave
// the caller the first free stretch it can reach without waiting for another thread, and take
// the free stretches after it; the caller decodes into a slot only while it waits for a head.
// States change under the lock; a Decoding or Streaming slot belongs to its thread alone.
#include "parallel/parallel_index.h"

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_HAS_GTHREADS)

struct IndexedStream {};

IndexedStream* indexedStreamStart(ContainerStream&, uint32_t) {
  return nullptr;
}
ptrdiff_t indexedStreamRead(IndexedStream&, ContainerStream& c, uint8_t* buffer, size_t size) {
  return containerRead(c, buffer, size);
}
bool indexedStreamActive(const IndexedStream&) {
  return false;
}
int indexedStreamSettle(IndexedStream&, ContainerStream&) {
  return 0;
}
uint32_t indexedStreamComputedCrc(const IndexedStream&) {
  return 0;
}
int64_t indexedStreamInputOffset(const IndexedStream&) {
  return 0;
}
void indexedStreamRelease(IndexedStream*) {}

#else

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "container/container.h"
#include "container/container_index.h"
#include "container/stream.h"
#include "crc/crc32.h"
#include "index/index.h"
#include "inflate/block_boundary.h"
#include "inflate/window.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"

namespace {

// A stretch's output, and a file stretch's compressed bytes, must fit a slot: about four
// default spacings, so that a block boundary a little after each step still fits.
constexpr uint64_t STRETCH_CAP = uint64_t{16} << 20;
// Compressed bytes read past a stretch's end: the bit reader fills ahead of what it consumes.
constexpr uint64_t INPUT_SLACK = 64;
// A run of fewer stretches does not win back starting it.
constexpr size_t MIN_RUN = 2;

enum class SlotState : uint8_t { Waiting, Decoding, Decoded, Streaming };

struct Slot {
  uint8_t* out;  // outCapacity bytes
  uint8_t* in;   // inCapacity bytes: a file stretch's compressed bytes
  UnzipState s;
  BufferedFile view;
  SlotState state;
  bool ok;
};

struct Run {
  const Index* x;
  BufferedFile* in;  // read only under the lock (file sources)
  bool memory;
  uint64_t inputSize;
  size_t first;  // stretches [first, last): stretch n from points[n] to points[n + 1]
  size_t last;
  size_t outCapacity;
  size_t inCapacity;
  Slot* slots;
  uint32_t slotCount;

  std::mutex lock;
  std::condition_variable changed;
  size_t head;
  bool stopping;
  std::thread* workers;
  uint32_t workerCount;

  // The caller's thread only: bytes of the head stretch handed out, and whether it streams it.
  size_t delivered;
  bool streaming;
};

uint64_t stretchLength(const Index& x, size_t n) {
  return x.points[n + 1].output - x.points[n].output;
}

uint64_t spanFrom(const Index& x, size_t n) {
  return x.points[n].inputBit / 8;
}

uint64_t spanTo(const Run& r, size_t n) {
  const uint64_t to = r.x->points[n + 1].inputBit / 8 + INPUT_SLACK;
  return to < r.inputSize ? to : r.inputSize;
}

// Whether stretch n can be decoded on its own and checked against its end.
bool parallelStretch(const Index& x, size_t n) {
  if (n + 1 >= x.pointCount) return false;
  const IndexCheckpoint& p = x.points[n];
  const IndexCheckpoint& q = x.points[n + 1];
  return p.memberStart == 0 && p.stored == 0 && q.memberStart == 0 && q.stored == 0 &&
         q.member == p.member && q.output - p.output <= STRETCH_CAP && q.inputBit > p.inputBit &&
         q.inputBit / 8 - p.inputBit / 8 <= STRETCH_CAP;
}

// Puts the slot's decoder at stretch n's checkpoint: false when its compressed bytes cannot be
// read or the checkpoint cannot be resumed. No lock held, but for a file's read.
bool stretchOpen(Run& r, size_t n, Slot& slot) {
  const Index& x = *r.x;
  const IndexCheckpoint& p = x.points[n];
  const uint64_t entryOut = p.output - x.members[p.member].output;
  const uint64_t from = spanFrom(x, n);
  const auto span = static_cast<size_t>(spanTo(r, n) - from);
  bool ok = true;
  if (r.memory) {
    memoryView(slot.view, r.in->origin + from, span);
  } else {
    std::lock_guard<std::mutex> hold(r.lock);
    ok = fileReadAt(*r.in, static_cast<int64_t>(from), slot.in, span) == span;
    memoryView(slot.view, slot.in, span);
  }
  UnzipState& s = slot.s;
  ok =
      ok && resumeAtBoundary(s, &slot.view, p.inputBit - from * 8, p.window, p.windowLength, p.crc);
  s.method = METHOD_DEFLATE;
  s.outTotal = static_cast<uint32_t>(entryOut);
  s.rejectFarDistances = entryOut < MAX_DISTANCE ? 1 : 0;
  s.stopAtBlockEnd = 1;
  return ok;
}

// Decodes the next `want` bytes of an open stretch (no more than it has left) to `out`.
bool stretchDecode(UnzipState& s, uint8_t* out, size_t want) {
  size_t got = 0;
  while (got < want) {
    const size_t ask = want - got < 0xFFFF ? want - got : 0xFFFF;
    s.outCursor = out + got;
    const int32_t read = readInflated(s, out + got, static_cast<uint16_t>(ask));
    if (read < 0 || s.status == StreamStatus::ended ||
        (read == 0 && s.status != StreamStatus::betweenBlocks)) {
      return false;
    }
    got += static_cast<size_t>(read);
  }
  return true;
}

// Whether stretch n, all of whose bytes were decoded, ends as checkpoint n + 1 says.
bool stretchEnds(const Run& r, size_t n, UnzipState& s) {
  const Index& x = *r.x;
  const IndexCheckpoint& q = x.points[n + 1];
  if (s.status != StreamStatus::betweenBlocks) {
    // The stretch's last block ends exactly at its length: its end code is still unread.
    uint8_t extra = 0;
    s.outCursor = &extra;
    if (readInflated(s, &extra, 1) != 0) return false;
  }
  const uint64_t qEntryOut = q.output - x.members[q.member].output;
  // The window is not compared: where stored data follows a boundary, the bytes of the window
  // that no distance can reach are not kept up to date, neither in the index nor in a
  // decoder's ring. What it gives is what a seek to the checkpoint gives, and the member's
  // trailer checks the CRC carried through every stretch.
  return s.status == StreamStatus::betweenBlocks && s.padBits == 0 &&
         boundaryInputBit(s) + spanFrom(x, n) * 8 == q.inputBit && s.crc == q.crc &&
         q.windowLength == (qEntryOut < MAX_DISTANCE ? qEntryOut : MAX_DISTANCE);
}

// Decodes stretch n into its slot (taken by this thread).
void decodeStretch(Run& r, size_t n) {
  Slot& slot = r.slots[n % r.slotCount];
  const auto length = static_cast<size_t>(stretchLength(*r.x, n));
  const bool ok = stretchOpen(r, n, slot) && stretchDecode(slot.s, slot.out, length) &&
                  stretchEnds(r, n, slot.s);
  std::lock_guard<std::mutex> hold(r.lock);
  slot.ok = ok;
  slot.state = SlotState::Decoded;
  r.changed.notify_all();
}

// Under the lock: the free stretch a thread should decode into its slot, or `last` when there
// is none. A worker leaves the caller's thread the first free stretch when every stretch
// before it is done or the caller's own, so that the caller reaches it without waiting and
// decodes it straight into the read buffers; the caller's thread, waiting for its head, takes
// the first free one.
size_t freeStretch(const Run& r, bool leaveOneToCaller) {
  const size_t end = r.head + r.slotCount < r.last ? r.head + r.slotCount : r.last;
  bool reachable = leaveOneToCaller;
  for (size_t n = r.head; n < end; ++n) {
    const SlotState state = r.slots[n % r.slotCount].state;
    if (state == SlotState::Waiting) {
      if (!reachable) return n;
      reachable = false;
    } else if (state == SlotState::Decoding) {
      reachable = false;
    }
  }
  return r.last;
}

// Under the lock (released while working): decodes a free stretch into its slot; false when
// there is none.
bool workOnce(Run& r, std::unique_lock<std::mutex>& hold, bool leaveOneToCaller) {
  const size_t n = freeStretch(r, leaveOneToCaller);
  if (n == r.last) return false;
  r.slots[n % r.slotCount].state = SlotState::Decoding;
  hold.unlock();
  decodeStretch(r, n);
  hold.lock();
  return true;
}

void work(Run* r) {
  std::unique_lock<std::mutex> hold(r->lock);
  while (!r->stopping) {
    if (!workOnce(*r, hold, true)) r->changed.wait(hold);
  }
}

void runRelease(Run* r) {
  if (r == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(r->lock);
    r->stopping = true;
    r->changed.notify_all();
  }
  for (uint32_t i = 0; i < r->workerCount; ++i) {
    r->workers[i].join();
    r->workers[i].~thread();
  }
  for (uint32_t i = 0; r->slots != nullptr && i < r->slotCount; ++i) {
    heapFree(r->slots[i].out);
    heapFree(r->slots[i].in);
    releaseWindow(r->slots[i].s);
  }
  heapFree(r->slots);
  heapFree(r->workers);
  r->changed.~condition_variable();
  r->lock.~mutex();
  heapFree(r);
}

// Stretches [first, last) of `x` over `in`: absent when out of memory.
Run* runStart(const Index& x, BufferedFile& in, size_t first, size_t last, uint32_t threads) {
  auto* r = static_cast<Run*>(heapAllocZeroed(sizeof(Run)));
  if (r == nullptr) return nullptr;
  new (&r->lock) std::mutex();
  new (&r->changed) std::condition_variable();
  r->x = &x;
  r->in = &in;
  r->memory = in.kind == InputKind::Memory;
  r->inputSize = static_cast<uint64_t>(fileLength(in));
  r->first = first;
  r->last = last;
  r->head = first;
  for (size_t n = first; n < last; ++n) {
    const auto length = static_cast<size_t>(stretchLength(x, n));
    const auto span = static_cast<size_t>(spanTo(*r, n) - spanFrom(x, n));
    if (length > r->outCapacity) r->outCapacity = length;
    if (span > r->inCapacity) r->inCapacity = span;
  }
  r->slotCount = threads + 2;
  r->slots = static_cast<Slot*>(heapAllocZeroed(sizeof(Slot) * r->slotCount));
  r->workers = static_cast<std::thread*>(heapAllocZeroed(sizeof(std::thread) * threads));
  bool ok = r->slots != nullptr && r->workers != nullptr;
  for (uint32_t i = 0; ok && i < r->slotCount; ++i) {
    Slot& slot = r->slots[i];
    slot.out = static_cast<uint8_t*>(heapAlloc(r->outCapacity));
    if (!r->memory) slot.in = static_cast<uint8_t*>(heapAlloc(r->inCapacity));
    ok = slot.out != nullptr && (r->memory || slot.in != nullptr);
  }
  if (!ok) {
    runRelease(r);
    return nullptr;
  }
  for (uint32_t i = 0; i + 1 < threads; ++i) {
    new (&r->workers[i]) std::thread(work, r);
    ++r->workerCount;
  }
  return r;
}

// Moves on to the next stretch once the head's bytes are all handed out.
void nextHead(Run& r) {
  std::lock_guard<std::mutex> hold(r.lock);
  r.slots[r.head % r.slotCount].state = SlotState::Waiting;
  ++r.head;
  r.delivered = 0;
  r.streaming = false;
  r.changed.notify_all();
}

// Hands out up to size bytes of the run's output: fewer when the run ended or its head stretch
// failed or did not end at its checkpoint (the walk takes over at the head's checkpoint).
size_t runRead(Run& r, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size && r.head < r.last) {
    Slot& slot = r.slots[r.head % r.slotCount];
    const auto length = static_cast<size_t>(stretchLength(*r.x, r.head));
    if (!r.streaming) {
      {
        std::unique_lock<std::mutex> hold(r.lock);
        while (slot.state != SlotState::Decoded && !r.streaming) {
          r.streaming = slot.state == SlotState::Waiting;
          if (r.streaming) {
            slot.state = SlotState::Streaming;
          } else if (!workOnce(r, hold, false)) {
            r.changed.wait(hold);
          }
        }
      }
      if (r.streaming) slot.ok = stretchOpen(r, r.head, slot);
    }
    if (!slot.ok) break;
    if (r.streaming) {
      size_t n = length - r.delivered;
      if (n > size - done) n = size - done;
      // What a failing decoder call wrote stays uncounted; the walk decodes it again.
      slot.ok = stretchDecode(slot.s, out + done, n);
      if (!slot.ok) break;
      r.delivered += n;
      done += n;
      if (r.delivered == length) {
        slot.ok = stretchEnds(r, r.head, slot.s);
        if (!slot.ok) break;
        nextHead(r);
      }
      continue;
    }
    size_t n = length - r.delivered;
    if (n > size - done) n = size - done;
    std::memcpy(out + done, slot.out + r.delivered, n);
    r.delivered += n;
    done += n;
    if (r.delivered == length) nextHead(r);
  }
  return done;
}

}  // namespace

struct IndexedStream {
  uint32_t threads;
  Run* run;
  bool refused;  // a fault or a disagreeing checkpoint: the walk alone from here on
};

IndexedStream* indexedStreamStart(ContainerStream& c, uint32_t threads) {
  if (threads < 2 || c.in == nullptr ||
      (c.format != VAVAVO_FORMAT_GZIP && c.format != VAVAVO_FORMAT_DEFLATE) ||
      (c.in->kind != InputKind::Memory && c.in->kind != InputKind::File)) {
    return nullptr;
  }
  auto* p = static_cast<IndexedStream*>(heapAllocZeroed(sizeof(IndexedStream)));
  if (p == nullptr) return nullptr;
  p->threads = threads;
  return p;
}

namespace {

// The walk back at the head stretch's checkpoint, with what was handed out of it decoded again.
int handBack(IndexedStream& p, ContainerStream& c) {
  Run* r = p.run;
  const IndexCheckpoint& point = r->x->points[r->head];
  const uint64_t skip = r->delivered;
  if (r->head < r->last) p.refused = true;
  runRelease(r);
  p.run = nullptr;
  c.totalOut -= skip;
  int code = containerResumeAt(c, point);
  if (code < 0) return code;
  uint8_t sink[16384];
  for (uint64_t left = skip; left > 0;) {
    const ptrdiff_t got = containerRead(c, sink, left < sizeof sink ? left : sizeof sink);
    if (got <= 0) return got < 0 ? static_cast<int>(got) : containerFail(c, VAVAVO_E_INTERNAL);
    left -= static_cast<uint64_t>(got);
  }
  return 0;
}

// Whether the walk stands at checkpoint k as decoding to it leaves it: in its member, with its
// CRC register.
bool walkAgrees(const ContainerStream& c, const IndexCheckpoint& k) {
  const IndexMember& m = c.index->members[k.member];
  if (c.format == VAVAVO_FORMAT_GZIP && c.info.entry_index != k.member) return false;
  return c.entryOut == k.output - m.output && c.s.crc == k.crc;
}

// The first checkpoint at or after the walk's position where a run can start, and that run's
// end: false when there is none.
bool nextRun(const ContainerStream& c, size_t* first, size_t* last) {
  const Index& x = *c.index;
  const uint64_t here = containerTell(c);
  const IndexCheckpoint* at = indexFind(x, here);
  if (at == nullptr) return false;
  for (auto n = static_cast<size_t>(at - x.points); n < x.pointCount; ++n) {
    if (x.points[n].output < here || !parallelStretch(x, n)) continue;
    size_t end = n + 1;
    while (parallelStretch(x, end)) ++end;
    if (end - n < MIN_RUN) continue;
    *first = n;
    *last = end;
    return true;
  }
  return false;
}

}  // namespace

ptrdiff_t indexedStreamRead(IndexedStream& p, ContainerStream& c, uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    if (p.run != nullptr) {
      const size_t n = runRead(*p.run, buffer + done, size - done);
      done += n;
      c.totalOut += n;
      c.entryOut += n;
      if (done == size) break;
      const int code = handBack(p, c);
      if (code < 0) return done > 0 ? static_cast<ptrdiff_t>(done) : code;
      continue;
    }
    size_t want = size - done;
    size_t first = 0;
    size_t last = 0;
    if (!p.refused && c.error == 0 && c.index != nullptr && c.index->complete &&
        nextRun(c, &first, &last)) {
      const IndexCheckpoint& k = c.index->points[first];
      const uint64_t here = containerTell(c);
      if (k.output == here) {
        if (!walkAgrees(c, k)) {
          p.refused = true;
        } else {
          p.run = runStart(*c.index, *c.in, first, last, p.threads);
          if (p.run != nullptr) continue;
        }
      } else if (k.output - here < want) {
        want = static_cast<size_t>(k.output - here);
      }
    }
    const ptrdiff_t got = containerRead(c, buffer + done, want);
    if (got < 0) return done > 0 ? static_cast<ptrdiff_t>(done) : got;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ptrdiff_t>(done);
}

bool indexedStreamActive(const IndexedStream& p) {
  return p.run != nullptr;
}

int indexedStreamSettle(IndexedStream& p, ContainerStream& c) {
  if (p.run == nullptr) return 0;
  const bool refused = p.refused;
  const int code = handBack(p, c);
  // Stopping here for the caller says nothing against the index.
  p.refused = refused;
  return code;
}

uint32_t indexedStreamComputedCrc(const IndexedStream& p) {
  const Run& r = *p.run;
  const uint32_t start = r.x->points[r.head].crc;
  if (r.delivered == 0) return start ^ 0xFFFFFFFFu;
  const Slot& slot = r.slots[r.head % r.slotCount];
  // A streaming decoder's register covers exactly what it handed out.
  if (r.streaming) return slot.s.crc ^ 0xFFFFFFFFu;
  return crcRegisterUpdate(start, slot.out, r.delivered) ^ 0xFFFFFFFFu;
}

int64_t indexedStreamInputOffset(const IndexedStream& p) {
  return static_cast<int64_t>(p.run->x->points[p.run->head].inputBit / 8);
}

void indexedStreamRelease(IndexedStream* p) {
  if (p == nullptr) return;
  runRelease(p->run);
  heapFree(p);
}

#endif
