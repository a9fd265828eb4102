// One deflate stream on several threads from scratch: see parallel_scratch.h.
//
// Chunks are numbered from 0 in input order; chunk n lives in slot n % slotCount while it is
// decoded and delivered. Two counters move forward: `head`, the chunk the caller's thread
// considers or delivers, and `nextDecode`, the next chunk no thread has taken, with
// nextDecode - head <= slotCount. Any thread (workers, and the caller's while it waits for the
// head) takes the chunk at nextDecode under the lock, decodes it without the lock into its
// slot, and marks it done under the lock; only the caller's thread reads a done slot and moves
// `head`, so a slot's contents pass between threads only through the lock.
//
// The caller's thread keeps the state of the output handed out: `position` (the bit where
// the next block starts), `output` and `crc` (length and CRC register of the output before
// it) and `window` (its last 32 KiB). Moving on from a chunk either joins the head chunk's
// marker output (it starts at `position`) or decodes the head chunk's stretch with the
// ordinary decoder resumed at `position`, handing its output out as it comes; from there the
// ordinary decoder's first block boundary at or after the chunk's range end is the new
// position. An index being recorded is written by this thread only, as it takes a joined
// chunk to hand out or meets a boundary of its ordinary decoder; the decoding threads only
// keep a chunk's boundaries (ChunkMark) in its slot.
#include "parallel/parallel_scratch.h"

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_HAS_GTHREADS)

struct ScratchDecode {};

ScratchDecode* scratchStart(const uint8_t*, size_t, uint64_t, const ScratchSettings&, uint32_t) {
  return nullptr;
}
size_t scratchRead(ScratchDecode&, uint8_t*, size_t) {
  return 0;
}
const ScratchHandoff& scratchHandoff(const ScratchDecode&) {
  static const ScratchHandoff none{};
  return none;
}
const ScratchHandoff& scratchStopHere(ScratchDecode& d) {
  return scratchHandoff(d);
}
uint32_t scratchCrcRegister(const ScratchDecode&) {
  return 0;
}
uint64_t scratchInputByte(const ScratchDecode&) {
  return 0;
}
ScratchTimes scratchTimes(ScratchDecode&) {
  return ScratchTimes{};
}
void scratchRelease(ScratchDecode*) {}
void scratchRecordIndex(ScratchDecode&, Index*, uint32_t) {}
bool scratchIndexFailed(const ScratchDecode&) {
  return false;
}
bool scratchRecording(const ScratchDecode&) {
  return false;
}

#else

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

#include "container/container.h"
#include "container/stream.h"
#include "crc/crc32.h"
#include "index/index.h"
#include "inflate/block_boundary.h"
#include "inflate/marker_inflate.h"
#include "inflate/window.h"
#include "parallel/block_finder.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"

namespace {

// Block boundaries kept per chunk for the index: enough for a chunk of several spacings.
constexpr uint32_t MARK_CAPACITY = 32;
// Block boundaries the marker decoding of a chunk may report, before they are thinned to
// those kept: a chunk of blocks a few bytes long reports only its first ones.
constexpr size_t REPORTED_MARKS = 4096;

// A block boundary inside a chunk: its input bit, its offset in the chunk's output (> 0) and
// a CRC-32 of the output before it: of bytes[0, offset) up to plainFrom, of
// bytes[plainFrom, offset) past it (filled by whichever thread sums that part's CRC).
struct ChunkMark {
  uint64_t bit;
  size_t offset;
  uint32_t crc;
};

// Waiting (free) -> Decoding -> Decoded -> Joined (its window known) -> Resolving -> Ready.
enum class ChunkState : uint8_t { Waiting, Decoding, Decoded, Joined, Resolving, Ready };

struct Chunk {
  uint16_t* symbols;  // symbolLimit symbols
  uint8_t* bytes;     // symbolLimit bytes: the output once the markers are replaced
  uint8_t* window;    // MAX_DISTANCE bytes: the output before the chunk, once joined
  ChunkState state;
  bool found;  // a block start was found (chunk 0: its start is the stream's)
  BlockStart start;
  size_t produced;
  size_t plainFrom;    // no marker from here on: these symbols are already in `bytes`
  size_t resolveEnd;   // once joined: bytes[0, resolveEnd) still to be resolved
  uint32_t plainCrc;   // CRC-32 of bytes[plainFrom, produced)
  uint32_t chunkCrc;   // once ready: CRC-32 of bytes[0, produced)
  uint32_t prefixCrc;  // once ready: CRC-32 of bytes[0, plainFrom)
  ChunkMark marks[MARK_CAPACITY];
  uint32_t markCount;
  uint64_t endBit;
  uint64_t joinPosition;  // once joined: where it starts, and the output before it
  uint64_t joinOutput;
  bool lastBlock;
  int32_t status;
  // The ordinary decoder that goes on once the chunk's window is known: its own input view
  // and window, so that any thread can run it.
  UnzipState plain;
  BufferedFile* plainInput;
  BlockMark* reported;  // REPORTED_MARKS, only while an index is recorded
};

// Time spent by this thread: CPU time where the system tells it, so that a loaded machine's
// waiting does not count as work.
uint64_t threadNanos() {
#if defined(CLOCK_THREAD_CPUTIME_ID)
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
#else
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
#endif
}

}  // namespace

struct ScratchDecode {
  const uint8_t* data;
  size_t size;
  uint64_t startBit;
  ScratchSettings settings;
  uint64_t chunkBits;
  uint64_t chunkCount;
  Chunk* slots;
  uint32_t slotCount;

  std::mutex lock;
  std::condition_variable changed;
  uint64_t head;        // the chunk delivered or considered for delivery
  uint64_t joinNext;    // chunks in [head, joinNext) are joined (head's may be delivering)
  uint64_t nextDecode;  // the next chunk no thread has taken
  bool stopping;
  std::thread* workers;
  uint32_t workerCount;
  bool started;
  ScratchTimes times;

  // The caller's thread only. The join front: where the output of every joined chunk ends.
  uint64_t position;
  uint64_t output;
  uint8_t* window;  // MAX_DISTANCE bytes, the last `output` of them real (zeros before)
  // Delivery: the CRC register over the chunks and stretches handed out whole.
  uint32_t crc;
  const uint8_t* stretch;
  size_t stretchLength;
  size_t stretchDone;
  uint32_t stretchCrc;  // CRC register before the stretch
  bool holdingHead;     // the stretch is the head chunk's bytes
  bool serial;          // the ordinary decoder hands out the head chunk's stretch
  bool bridging;        // ... only up to the head chunk's start, which it keeps
  UnzipState plain;
  BufferedFile* plainInput;
  uint64_t serialTarget;
  uint64_t serialDone;  // bytes it handed out since `position`
  bool stopped;
  ScratchHandoff handoff;
  // Recording an index (absent: not recording). markGap is read by every thread, set before
  // they start.
  Index* index;
  uint32_t member;
  uint64_t memberOutput;
  size_t markGap;
  bool indexFailed;
};

namespace {

Chunk& slotOf(ScratchDecode& d, uint64_t n) {
  return d.slots[n % d.slotCount];
}

uint64_t rangeStart(const ScratchDecode& d, uint64_t n) {
  return d.startBit + n * d.chunkBits;
}
uint64_t rangeEnd(const ScratchDecode& d, uint64_t n) {
  const uint64_t total = static_cast<uint64_t>(d.size) * 8;
  return n + 1 >= d.chunkCount ? total : d.startBit + (n + 1) * d.chunkBits;
}

// Keeps the boundary at input bit `bit`, `offset` symbols into the chunk, for the index,
// unless it is too close to the last one kept (or the chunk start): whether it was kept.
bool keepMark(const ScratchDecode& d, Chunk& ch, uint64_t bit, size_t offset) {
  if (d.markGap == 0 || ch.markCount == MARK_CAPACITY) return false;
  const size_t last = ch.markCount > 0 ? ch.marks[ch.markCount - 1].offset : 0;
  if (offset - last < d.markGap) return false;
  ch.marks[ch.markCount++] = ChunkMark{bit, offset, 0};
  return true;
}

// The rest of a chunk whose marker decoding stopped at a boundary (ch.endBit) with the last
// MAX_DISTANCE of its output in bytes: the ordinary decoder goes on from there, into bytes,
// up to the first boundary at or after `to`, or the last one before its output would pass
// symbolLimit. `crcRegister` is that of bytes[plainFrom, produced). Data it refuses, or the
// stream's last block, mark the whole chunk as not to be used (the delivering thread's
// ordinary decoder meets them in order).
void decodeRestAsBytes(ScratchDecode& d, Chunk& ch, uint64_t to, uint32_t crcRegister) {
  UnzipState& s = ch.plain;
  if (!resumeAtBoundary(s, ch.plainInput, ch.endBit, ch.bytes + ch.produced - MAX_DISTANCE,
                        MAX_DISTANCE, crcRegister)) {
    ch.status = ERR_BAD_DATA;
    return;
  }
  s.method = METHOD_DEFLATE;
  s.outTotal = static_cast<uint32_t>(ch.produced);
  s.rejectFarDistances = 0;
  s.stopAtBlockEnd = 1;
  size_t total = ch.produced;
  if (keepMark(d, ch, ch.endBit, ch.produced))
    ch.marks[ch.markCount - 1].crc = crcFinal(crcRegister);
  while (total < d.settings.symbolLimit) {
    const size_t room = d.settings.symbolLimit - total;
    const size_t want = room < 0xFFFF ? room : 0xFFFF;
    s.outCursor = ch.bytes + total;
    const int32_t r = readInflated(s, ch.bytes + total, static_cast<uint16_t>(want));
    if (r < 0) {
      ch.status = ERR_BAD_DATA;
      return;
    }
    total += static_cast<size_t>(r);
    if (s.status == StreamStatus::ended) {
      ch.lastBlock = true;
      ch.produced = total;
      return;
    }
    if (s.status == StreamStatus::betweenBlocks) {
      // Bits supplied past the data's end: not a boundary to stand on.
      if (s.padBits != 0) break;
      ch.produced = total;
      ch.endBit = boundaryInputBit(s);
      crcRegister = s.crc;
      if (ch.endBit >= to) break;
      if (keepMark(d, ch, ch.endBit, ch.produced))
        ch.marks[ch.markCount - 1].crc = crcFinal(crcRegister);
    } else if (r == 0) {
      break;
    }
  }
  ch.plainCrc = crcFinal(crcRegister);
}

// Decodes chunk n into its slot (taken by this thread): no lock held.
void decodeChunk(ScratchDecode& d, uint64_t n) {
  Chunk& ch = slotOf(d, n);
  ch.found = false;
  ch.produced = 0;
  ch.plainFrom = 0;
  ch.status = ERR_BAD_DATA;
  ch.lastBlock = false;
  ch.markCount = 0;
  bool switched = false;
  const uint64_t from = rangeStart(d, n);
  const uint64_t to = rangeEnd(d, n);
  uint64_t t = threadNanos();
  uint64_t finding = 0;
  uint64_t markers = 0;
  uint64_t bytes = 0;
  if (n == 0) {
    ch.start = BlockStart{d.startBit, d.startBit, false};
  } else {
    ch.start = findBlockStart(d.data, d.size, from, to);
    const uint64_t now = threadNanos();
    finding = now - t;
    t = now;
  }
  ch.found = ch.start.bit != NO_BLOCK_START;
  if (ch.found) {
    MarkerDecode m{};
    m.input = d.data;
    m.inputSize = d.size;
    m.startBit = ch.start.bit;
    m.stopBit = to;
    m.out = ch.symbols;
    m.outCapacity = d.settings.symbolLimit;
    m.marks = ch.reported;
    m.markCapacity = ch.reported != nullptr ? REPORTED_MARKS : 0;
    m.stopOnceWindowKnown = true;
    inflateMarkers(m);
    ch.status = m.status;
    ch.produced = m.produced;
    ch.endBit = m.endBit;
    ch.lastBlock = m.lastBlock;
    if (ch.status == 0) {
      size_t plainFrom = m.firstPlainRun < ch.produced ? m.firstPlainRun : ch.produced;
      while (plainFrom > 0 && ch.symbols[plainFrom - 1] < MARKER_BASE) --plainFrom;
      for (size_t i = plainFrom; i < ch.produced; ++i) {
        ch.bytes[i] = static_cast<uint8_t>(ch.symbols[i]);
      }
      ch.plainFrom = plainFrom;
      // The plain part's CRC, read out at each boundary kept in it.
      uint32_t plainRegister = CRC_REGISTER_START;
      size_t summed = plainFrom;
      for (size_t i = 0; i < m.markCount; ++i) {
        const size_t at = m.marks[i].output;
        if (at == 0 || !keepMark(d, ch, m.marks[i].inputBit, at)) continue;
        if (at > plainFrom) {
          plainRegister = crcRegisterUpdate(plainRegister, ch.bytes + summed, at - summed);
          summed = at;
          ch.marks[ch.markCount - 1].crc = crcFinal(plainRegister);
        }
      }
      plainRegister = crcRegisterUpdate(plainRegister, ch.bytes + summed, ch.produced - summed);
      ch.plainCrc = crcFinal(plainRegister);
      switched = m.windowKnown && ch.produced - plainFrom >= MAX_DISTANCE;
      if (switched) {
        const uint64_t now = threadNanos();
        markers = now - t;
        t = now;
        decodeRestAsBytes(d, ch, to, plainRegister);
      }
    }
  }
  const uint64_t spent = threadNanos() - t;
  if (switched) {
    bytes = spent;
  } else {
    markers = spent;
  }
  std::lock_guard<std::mutex> hold(d.lock);
  d.times.finding += finding;
  d.times.markers += markers;
  d.times.bytes += bytes;
  d.times.switched += switched ? 1u : 0u;
  ch.state = ChunkState::Decoded;
  d.changed.notify_all();
}

// Replaces the markers of a joined chunk (taken by this thread) and sums its CRC: no lock held.
void resolveChunk(ScratchDecode& d, Chunk& ch) {
  const uint64_t t = threadNanos();
  resolveMarkers(ch.symbols, ch.resolveEnd, ch.window, ch.bytes);
  // The CRC before plainFrom, read out at each boundary kept there.
  uint32_t reg = CRC_REGISTER_START;
  size_t summed = 0;
  for (uint32_t i = 0; i < ch.markCount && ch.marks[i].offset <= ch.plainFrom; ++i) {
    reg = crcRegisterUpdate(reg, ch.bytes + summed, ch.marks[i].offset - summed);
    summed = ch.marks[i].offset;
    ch.marks[i].crc = crcFinal(reg);
  }
  const uint32_t prefix =
      crcFinal(crcRegisterUpdate(reg, ch.bytes + summed, ch.plainFrom - summed));
  ch.prefixCrc = prefix;
  ch.chunkCrc = crcCombine(prefix, ch.plainCrc, ch.produced - ch.plainFrom);
  const uint64_t spent = threadNanos() - t;
  std::lock_guard<std::mutex> hold(d.lock);
  d.times.replacing += spent;
  ch.state = ChunkState::Ready;
  d.changed.notify_all();
}

// Under the lock: a joined chunk nobody resolves yet, or nullptr.
Chunk* joinedToResolve(ScratchDecode& d) {
  for (uint64_t n = d.head; n < d.joinNext; ++n) {
    if (slotOf(d, n).state == ChunkState::Joined) return &slotOf(d, n);
  }
  return nullptr;
}

bool canDecode(const ScratchDecode& d) {
  return d.nextDecode < d.chunkCount && d.nextDecode < d.head + d.slotCount;
}

// Under the lock (released while working): does one piece of work, resolution first (the
// delivery waits for it), else the decoding of the next chunk. false when there is none.
bool workOnce(ScratchDecode& d, std::unique_lock<std::mutex>& hold) {
  if (Chunk* ch = joinedToResolve(d)) {
    ch->state = ChunkState::Resolving;
    hold.unlock();
    resolveChunk(d, *ch);
    hold.lock();
    return true;
  }
  if (canDecode(d)) {
    const uint64_t n = d.nextDecode++;
    slotOf(d, n).state = ChunkState::Decoding;
    hold.unlock();
    decodeChunk(d, n);
    hold.lock();
    return true;
  }
  return false;
}

void work(ScratchDecode* d) {
  std::unique_lock<std::mutex> hold(d->lock);
  while (!d->stopping) {
    if (!workOnce(*d, hold)) d->changed.wait(hold);
  }
}

void startWorkers(ScratchDecode& d) {
  d.started = true;
  const uint32_t wanted = d.settings.threads - 1;
  for (uint32_t i = 0; i < wanted; ++i) {
    new (&d.workers[i]) std::thread(work, &d);
    ++d.workerCount;
  }
}

// Waits until the head chunk has reached `state` (or a later one), working meanwhile.
// `decode` false: a head chunk nobody took yet is passed over undecoded.
Chunk& settleHead(ScratchDecode& d, ChunkState state, bool decode) {
  std::unique_lock<std::mutex> hold(d.lock);
  Chunk& head = slotOf(d, d.head);
  if (!decode && d.nextDecode == d.head) {
    ++d.nextDecode;
    head.found = false;
    head.state = ChunkState::Decoded;
    return head;
  }
  while (head.state < state || head.state == ChunkState::Waiting) {
    if (head.state == ChunkState::Joined) {
      head.state = ChunkState::Resolving;
      hold.unlock();
      resolveChunk(d, head);
      hold.lock();
      continue;
    }
    if (!workOnce(d, hold)) d.changed.wait(hold);
  }
  return head;
}

void releaseHead(ScratchDecode& d) {
  std::lock_guard<std::mutex> hold(d.lock);
  slotOf(d, d.head).state = ChunkState::Waiting;
  ++d.head;
  if (d.joinNext < d.head) d.joinNext = d.head;
  d.changed.notify_all();
}

void stop(ScratchDecode& d, uint64_t skip) {
  d.stopped = true;
  const uint32_t length = d.output < MAX_DISTANCE ? static_cast<uint32_t>(d.output) : MAX_DISTANCE;
  d.handoff =
      ScratchHandoff{d.position, d.output, d.crc, length, d.window + MAX_DISTANCE - length, skip};
}

void takeIntoWindow(ScratchDecode& d, const uint8_t* bytes, size_t n) {
  if (n >= MAX_DISTANCE) {
    std::memcpy(d.window, bytes + n - MAX_DISTANCE, MAX_DISTANCE);
    return;
  }
  std::memmove(d.window, d.window + n, MAX_DISTANCE - n);
  std::memcpy(d.window + MAX_DISTANCE - n, bytes, n);
}

// Whether a checkpoint is due at a boundary with `output` bytes of the stream before it.
bool checkpointDue(const ScratchDecode& d, uint64_t output) {
  return d.index != nullptr && d.memberOutput + output >= indexNextDue(*d.index);
}

// Appends the checkpoint of the boundary at input bit `bit` with `output` bytes of the stream
// and the CRC register `crcRegister` before it; its window ends at `windowEnd` (absent: the
// delivering thread's ordinary decoder stands there). Out of memory ends the recording.
void addCheckpoint(ScratchDecode& d, uint64_t bit, uint64_t output, uint32_t crcRegister,
                   const uint8_t* windowEnd) {
  IndexCheckpoint p{};
  p.output = d.memberOutput + output;
  p.inputBit = bit;
  p.member = d.member;
  p.crc = crcRegister;
  p.windowLength = output < MAX_DISTANCE ? static_cast<uint32_t>(output) : MAX_DISTANCE;
  const uint8_t* window = windowEnd == nullptr ? nullptr : windowEnd - p.windowLength;
  if (!indexAddCheckpoint(*d.index, p, window)) {
    d.index = nullptr;
    d.indexFailed = true;
    return;
  }
  if (windowEnd == nullptr && p.windowLength > 0) {
    boundaryWindow(d.plain, d.index->points[d.index->pointCount - 1].window, p.windowLength);
  }
}

// The checkpoints of a joined chunk about to be handed out (d.crc: the register before it):
// its start, then the boundaries its byte decoding kept.
void recordChunk(ScratchDecode& d, const Chunk& ch) {
  if (checkpointDue(d, ch.joinOutput)) {
    addCheckpoint(d, ch.joinPosition, ch.joinOutput, d.crc, ch.window + MAX_DISTANCE);
  }
  for (uint32_t i = 0; i < ch.markCount; ++i) {
    const ChunkMark& m = ch.marks[i];
    if (!checkpointDue(d, ch.joinOutput + m.offset)) continue;
    const uint32_t inChunk =
        m.offset <= ch.plainFrom ? m.crc : crcCombine(ch.prefixCrc, m.crc, m.offset - ch.plainFrom);
    const uint32_t before = crcFinal(crcCombine(crcFinal(d.crc), inChunk, m.offset));
    if (m.offset >= MAX_DISTANCE) {
      addCheckpoint(d, m.bit, ch.joinOutput + m.offset, before, ch.bytes + m.offset);
      continue;
    }
    // The window begins in the output before the chunk.
    addCheckpoint(d, m.bit, ch.joinOutput + m.offset, before, ch.window + MAX_DISTANCE);
    if (d.index == nullptr) return;
    const IndexCheckpoint& added = d.index->points[d.index->pointCount - 1];
    const size_t older = added.windowLength - m.offset;
    std::memmove(added.window, added.window + m.offset, older);
    std::memcpy(added.window + older, ch.bytes, m.offset);
  }
}

// Whether decoded chunk `ch` continues the output of the join front exactly, and nothing in
// it needs the serial decoder's judgment.
bool joins(const ScratchDecode& d, const Chunk& ch) {
  if (!ch.found || ch.status != 0 || !startsSameBlock(ch.start, d.position) ||
      ch.endBit <= d.position) {
    return false;
  }
  if (d.output < MAX_DISTANCE) {
    // A marker of the history before the stream's first byte: the serial decoder refuses the
    // distance that made it.
    const auto first = static_cast<uint32_t>(MARKER_BASE + MAX_DISTANCE - d.output);
    for (size_t i = 0; i < ch.plainFrom; ++i) {
      if (ch.symbols[i] >= MARKER_BASE && ch.symbols[i] < first) return false;
    }
  }
  return true;
}

// Joins chunk n (decoded, and it joins): its window is the join front's, and its last 32 KiB
// are resolved at once to become the next chunk's window; the rest is left to any thread.
void join(ScratchDecode& d, uint64_t n) {
  const uint64_t t = threadNanos();
  Chunk& ch = slotOf(d, n);
  std::memcpy(ch.window, d.window, MAX_DISTANCE);
  ch.joinPosition = d.position;
  ch.joinOutput = d.output;
  const size_t tail = ch.produced < MAX_DISTANCE ? ch.produced : MAX_DISTANCE;
  const size_t tailStart = ch.produced - tail;
  if (tailStart < ch.plainFrom) {
    resolveMarkers(ch.symbols + tailStart, ch.plainFrom - tailStart, ch.window,
                   ch.bytes + tailStart);
  }
  ch.resolveEnd = tailStart < ch.plainFrom ? tailStart : ch.plainFrom;
  takeIntoWindow(d, ch.bytes + tailStart, tail);
  d.position = ch.endBit;
  d.output += ch.produced;
  const uint64_t spent = threadNanos() - t;
  std::lock_guard<std::mutex> hold(d.lock);
  d.times.handoff += spent;
  ++d.times.joined;
  ++d.times.chunks;
  ch.state = ChunkState::Joined;
  d.joinNext = n + 1;
  d.changed.notify_all();
}

// Joins the decoded chunks after the join front that continue it, without waiting for any.
void joinAhead(ScratchDecode& d) {
  for (;;) {
    uint64_t n;
    {
      std::lock_guard<std::mutex> hold(d.lock);
      n = d.joinNext;
      if (n <= d.head || n >= d.chunkCount || n >= d.head + d.slotCount ||
          slotOf(d, n).state != ChunkState::Decoded) {
        return;
      }
    }
    const Chunk& ch = slotOf(d, n);
    if (!joins(d, ch) || ch.lastBlock) return;
    join(d, n);
  }
}

// Resumes the ordinary decoder at `position` for the head chunk's stretch: false when it
// cannot be set up.
bool startSerial(ScratchDecode& d, uint64_t target) {
  const uint32_t length = d.output < MAX_DISTANCE ? static_cast<uint32_t>(d.output) : MAX_DISTANCE;
  if (d.plainInput == nullptr) {
    d.plainInput = memoryOpen(d.data, d.size);
    if (d.plainInput == nullptr) return false;
  }
  if (!resumeAtBoundary(d.plain, d.plainInput, d.position, d.window + MAX_DISTANCE - length, length,
                        d.crc)) {
    return false;
  }
  d.plain.method = METHOD_DEFLATE;
  d.plain.outTotal = static_cast<uint32_t>(d.output);
  d.plain.rejectFarDistances = d.output < MAX_DISTANCE ? 1 : 0;
  d.plain.stopAtBlockEnd = 1;
  d.serial = true;
  d.serialTarget = target;
  d.serialDone = 0;
  if (checkpointDue(d, d.output)) {
    addCheckpoint(d, d.position, d.output, d.crc, d.window + MAX_DISTANCE);
  }
  return true;
}

// Moves on to the next stretch: false once the decoding ahead stopped. A head chunk that does
// not join is first bridged to (when its start lies ahead in its range), else left to the
// ordinary decoder up to its range's end.
bool advance(ScratchDecode& d) {
  if (d.holdingHead) {
    d.holdingHead = false;
    releaseHead(d);
  }
  while (!d.stopped) {
    if (d.head >= d.chunkCount) {
      stop(d, 0);
      break;
    }
    if (d.head < d.joinNext) {
      // Joined: deliver it once resolved, joining what follows meanwhile.
      joinAhead(d);
      Chunk& ch = settleHead(d, ChunkState::Ready, true);
      recordChunk(d, ch);
      d.stretchCrc = d.crc;
      d.crc = crcFinal(crcCombine(crcFinal(d.crc), ch.chunkCrc, ch.produced));
      d.stretch = ch.bytes;
      d.stretchLength = ch.produced;
      d.stretchDone = 0;
      d.holdingHead = true;
      joinAhead(d);
      return true;
    }
    // The head is the join front: everything before it was handed out.
    const uint64_t to = rangeEnd(d, d.head);
    if (to <= d.position) {
      // Passed over by the output before it (a block longer than a chunk).
      settleHead(d, ChunkState::Decoded, false);
      releaseHead(d);
      continue;
    }
    Chunk& ch = settleHead(d, ChunkState::Decoded, true);
    if (joins(d, ch)) {
      d.bridging = false;
      if (ch.lastBlock) {
        // The stream's end, its trailer and what follows are the serial decoder's.
        stop(d, 0);
        break;
      }
      join(d, d.head);
      continue;
    }
    if (!d.bridging && ch.found && ch.status == 0 && ch.start.earliest > d.position &&
        ch.start.earliest < to) {
      // The chunk starts further on: blocks the finder does not look for (fixed codes) come
      // first. The ordinary decoder takes them, and the chunk joins if it lands on its start.
      if (!startSerial(d, ch.start.earliest)) {
        stop(d, 0);
        break;
      }
      d.bridging = true;
      return true;
    }
    d.bridging = false;
    releaseHead(d);
    ++d.times.chunks;
    if (!startSerial(d, to)) {
      stop(d, 0);
      break;
    }
    return true;
  }
  return false;
}

// The ordinary decoder's part of a read: bytes handed out; it leaves serial mode at the
// first boundary at or after its target, and stops the decoding ahead at a fault or the
// stream's end.
size_t readSerial(ScratchDecode& d, uint8_t* out, size_t size) {
  const uint64_t t = threadNanos();
  size_t done = 0;
  while (done < size) {
    const size_t want = size - done < 0xFFFF ? size - done : 0xFFFF;
    d.plain.outCursor = out + done;
    const int32_t r = readInflated(d.plain, out + done, static_cast<uint16_t>(want));
    if (r < 0) {
      // The bytes before the fault are handed out; the serial decoder meets it after them.
      const auto before = static_cast<size_t>(d.plain.outCursor - (out + done));
      done += before;
      d.serialDone += before;
      stop(d, d.serialDone);
      break;
    }
    done += static_cast<size_t>(r);
    d.serialDone += static_cast<size_t>(r);
    if (d.plain.status == StreamStatus::ended) {
      stop(d, d.serialDone);
      break;
    }
    if (d.plain.status == StreamStatus::betweenBlocks) {
      if (d.plain.padBits != 0) {
        stop(d, d.serialDone);
        break;
      }
      const uint64_t bit = boundaryInputBit(d.plain);
      if (checkpointDue(d, d.output + d.serialDone)) {
        addCheckpoint(d, bit, d.output + d.serialDone, d.plain.crc, nullptr);
      }
      if (bit >= d.serialTarget) {
        d.position = bit;
        d.output += d.serialDone;
        d.crc = d.plain.crc;
        const uint32_t length =
            d.output < MAX_DISTANCE ? static_cast<uint32_t>(d.output) : MAX_DISTANCE;
        boundaryWindow(d.plain, d.window + MAX_DISTANCE - length, length);
        d.serial = false;
        break;
      }
    }
  }
  d.times.serial += threadNanos() - t;
  return done;
}

}  // namespace

ScratchDecode* scratchStart(const uint8_t* data, size_t size, uint64_t startBit,
                            const ScratchSettings& settings, uint32_t crcRegister) {
  if (settings.threads < 2 || settings.chunkBytes == 0 || settings.symbolLimit == 0 ||
      startBit >= static_cast<uint64_t>(size) * 8) {
    return nullptr;
  }
  auto* d = static_cast<ScratchDecode*>(heapAllocZeroed(sizeof(ScratchDecode)));
  if (d == nullptr) return nullptr;
  new (&d->lock) std::mutex();
  new (&d->changed) std::condition_variable();
  d->data = data;
  d->size = size;
  d->startBit = startBit;
  d->settings = settings;
  d->chunkBits = static_cast<uint64_t>(settings.chunkBytes) * 8;
  d->chunkCount = (static_cast<uint64_t>(size) * 8 - startBit + d->chunkBits - 1) / d->chunkBits;
  d->slotCount = settings.threads + 2;
  d->crc = crcRegister;
  d->position = startBit;
  d->window = static_cast<uint8_t*>(heapAllocZeroed(MAX_DISTANCE));
  d->slots = static_cast<Chunk*>(heapAllocZeroed(sizeof(Chunk) * d->slotCount));
  d->workers = static_cast<std::thread*>(heapAllocZeroed(sizeof(std::thread) * settings.threads));
  bool ok = d->window != nullptr && d->slots != nullptr && d->workers != nullptr;
  for (uint32_t i = 0; ok && i < d->slotCount; ++i) {
    d->slots[i].symbols = static_cast<uint16_t*>(heapAlloc(settings.symbolLimit * 2));
    d->slots[i].bytes = static_cast<uint8_t*>(heapAlloc(settings.symbolLimit));
    d->slots[i].window = static_cast<uint8_t*>(heapAlloc(MAX_DISTANCE));
    d->slots[i].plainInput = memoryOpen(data, size);
    ok = d->slots[i].symbols != nullptr && d->slots[i].bytes != nullptr &&
         d->slots[i].window != nullptr && d->slots[i].plainInput != nullptr &&
         ensureWindow(d->slots[i].plain) == 0;
  }
  if (!ok) {
    scratchRelease(d);
    return nullptr;
  }
  return d;
}

size_t scratchRead(ScratchDecode& d, uint8_t* out, size_t size) {
  if (!d.started) startWorkers(d);
  size_t done = 0;
  while (done < size && !d.stopped) {
    if (d.serial) {
      done += readSerial(d, out + done, size - done);
      continue;
    }
    if (d.stretchDone == d.stretchLength && !advance(d)) break;
    if (d.serial) continue;
    size_t n = d.stretchLength - d.stretchDone;
    if (n > size - done) n = size - done;
    std::memcpy(out + done, d.stretch + d.stretchDone, n);
    d.stretchDone += n;
    done += n;
  }
  return done;
}

const ScratchHandoff& scratchHandoff(const ScratchDecode& d) {
  return d.handoff;
}

const ScratchHandoff& scratchStopHere(ScratchDecode& d) {
  if (d.stopped) return d.handoff;
  if (d.serial) {
    stop(d, d.serialDone);
  } else if (d.holdingHead) {
    // From the head chunk's start: its window was kept for its resolution.
    const Chunk& ch = slotOf(d, d.head);
    const uint32_t length =
        ch.joinOutput < MAX_DISTANCE ? static_cast<uint32_t>(ch.joinOutput) : MAX_DISTANCE;
    d.stopped = true;
    d.handoff = ScratchHandoff{
        ch.joinPosition, ch.joinOutput, d.stretchCrc, length, ch.window + MAX_DISTANCE - length,
        d.stretchDone};
  } else {
    stop(d, 0);
  }
  return d.handoff;
}

uint32_t scratchCrcRegister(const ScratchDecode& d) {
  if (d.serial) return d.plain.crc;
  if (!d.holdingHead || d.stopped) return d.crc;
  return crcRegisterUpdate(d.stretchCrc, d.stretch, d.stretchDone);
}

uint64_t scratchInputByte(const ScratchDecode& d) {
  return d.position / 8;
}

void scratchRecordIndex(ScratchDecode& d, Index* index, uint32_t member) {
  if (d.started || d.index != nullptr || index == nullptr || member >= index->memberCount) return;
  d.index = index;
  d.member = member;
  d.memberOutput = index->members[member].output;
  const uint64_t gap =
      index->spacing / 8 > d.settings.symbolLimit ? d.settings.symbolLimit : index->spacing / 8;
  d.markGap = gap == 0 ? 1 : static_cast<size_t>(gap);
  // Without room for the marker decoding's boundaries, only those of the byte decoding count.
  for (uint32_t i = 0; i < d.slotCount; ++i) {
    d.slots[i].reported = static_cast<BlockMark*>(heapAlloc(REPORTED_MARKS * sizeof(BlockMark)));
  }
}

bool scratchIndexFailed(const ScratchDecode& d) {
  return d.indexFailed;
}

bool scratchRecording(const ScratchDecode& d) {
  return d.index != nullptr;
}

ScratchTimes scratchTimes(ScratchDecode& d) {
  std::lock_guard<std::mutex> hold(d.lock);
  return d.times;
}

void scratchRelease(ScratchDecode* d) {
  if (d == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(d->lock);
    d->stopping = true;
    d->changed.notify_all();
  }
  for (uint32_t i = 0; i < d->workerCount; ++i) {
    d->workers[i].join();
    d->workers[i].~thread();
  }
  for (uint32_t i = 0; d->slots != nullptr && i < d->slotCount; ++i) {
    heapFree(d->slots[i].symbols);
    heapFree(d->slots[i].bytes);
    heapFree(d->slots[i].window);
    heapFree(d->slots[i].reported);
    releaseWindow(d->slots[i].plain);
    fileRelease(d->slots[i].plainInput);
  }
  releaseWindow(d->plain);
  fileRelease(d->plainInput);
  heapFree(d->slots);
  heapFree(d->workers);
  heapFree(d->window);
  d->changed.~condition_variable();
  d->lock.~mutex();
  heapFree(d);
}

#endif
