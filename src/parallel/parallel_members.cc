// Parallel gzip members: see parallel_members.h.
//
// Slots are numbered from 0 in input order; slot n lives in slots[n % slotCount] while it is
// filled, decoded and delivered. Three counters, all moving forward, say where each slot is:
// `head` (being delivered) <= `nextDecode` (the next that no decoder has taken) <= `filled`
// (the next to be read from the input), and filled - head <= slotCount. Only the caller's
// thread reads the input, fills slots, delivers and moves `head`; the workers and the caller
// take slots at `nextDecode` under the lock, decode them without it, and mark them done under
// it, so a slot's bytes pass between threads only through the lock. A stretch's reading runs
// past its end into the next stretch's first bytes; they stay in its buffer (after inLength),
// untouched by the decoders, until the next slot is filled with them.
//
// Bounded on any input: a BGZF slot holds at most 65536 bytes of input (BSIZE is 16 bits) and
// the decode of a member stops at 65537 bytes of output, one more than BGZF allows, which marks
// the member as not BGZF; a stretch holds at most STRETCH_INPUT bytes of input, STRETCH_OUTPUT
// of output and STRETCH_MEMBERS members. A member beyond that, and any other that is not clean,
// goes back to the one-thread walk with everything after it.
#include "parallel/parallel_members.h"

#include <cstddef>

// A C++ library without threads (MinGW's win32 thread model): threads are accepted and every
// stream decodes on the caller's thread.
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_HAS_GTHREADS)

struct ParallelMembers {};

ParallelMembers* parallelStart(ContainerStream&, uint32_t) {
  return nullptr;
}
ptrdiff_t parallelRead(ParallelMembers&, ContainerStream& c, uint8_t* buffer, size_t size) {
  return containerRead(c, buffer, size);
}
bool parallelActive(const ParallelMembers&) {
  return false;
}
bool parallelSettled(const ParallelMembers&) {
  return true;
}
int parallelSettle(ParallelMembers&, ContainerStream&) {
  return 0;
}
uint32_t parallelComputedCrc(const ParallelMembers&, const ContainerStream&) {
  return 0;
}
int64_t parallelInputOffset(const ParallelMembers&) {
  return -1;
}
void parallelRelease(ParallelMembers*) {}

#else

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "container/container.h"
#include "crc/crc32.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"

namespace {

constexpr size_t MEMBER_LIMIT = 65536;  // BSIZE + 1 with a 16-bit BSIZE
constexpr size_t OUTPUT_LIMIT = 65536;  // what a BGZF member decodes to at most
constexpr uint32_t SLOTS_PER_THREAD = 4;
// Workers start once this many members per thread wait: fewer do not pay for the start.
constexpr uint32_t START_MEMBERS_PER_THREAD = 2;
constexpr size_t FIXED_HEADER = 12;  // ID1 ID2 CM FLG MTIME XFL OS XLEN
constexpr size_t TRAILER = 8;

// Other gzip members. A stretch read ends at the first member header found at least STRETCH
// bytes past its start (or at the STRETCH_MEMBERS-th found, so that a stretch of tiny members
// keeps its records bounded); one that finds none within STRETCH_INPUT bytes, or decodes to
// more than STRETCH_OUTPUT, is left to the walk.
constexpr size_t STRETCH = size_t{512} << 10;
constexpr size_t STRETCH_INPUT = size_t{8} << 20;
constexpr size_t STRETCH_OUTPUT = size_t{32} << 20;
constexpr uint32_t STRETCH_MEMBERS = 1024;
constexpr uint32_t STRETCH_SLOTS_PER_THREAD = 2;
// Two stretches waiting already pay for a worker: each is half a megabyte or more of input.
constexpr uint32_t START_STRETCHES = 2;
constexpr size_t READ_PIECE = size_t{256} << 10;
constexpr size_t NAME_LIMIT = 65535;  // a longer gzip name is cut there, as the walk cuts it
constexpr uint8_t GZIP_FHCRC = 0x02;
constexpr uint8_t GZIP_RESERVED = 0xE0;
constexpr size_t NEED_MORE = SIZE_MAX;

enum class SlotState : uint8_t { Empty, Filled, Decoding, Done };

// A member decoded in a slot: where its header starts in the slot's input, where its output
// ends in the slot's output, and its entry record as its own decode left it (offsets from its
// header, no name).
struct MemberRecord {
  size_t inStart;
  size_t outEnd;
  vavavo_entry_info info;
};

struct Slot {
  uint8_t* in;  // inCapacity bytes, taken at the slot's first use
  uint8_t* out;  // outCapacity + 1 bytes
  MemberRecord* records;  // memberCapacity records
  size_t inLength;  // the slot's input: [offset, offset + inLength)
  size_t readLength;  // bytes in `in`: those after inLength begin the next slot
  int64_t offset;  // input offset of the slot's first member header
  uint32_t members;  // members decoded clean, from the slot's start on
  size_t usableEnd;  // where the last of them ends in `in`
  SlotState state;
  bool clean;  // those members fill the slot exactly
};

uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The member's length that a BGZF header gives (its 12 fixed bytes and XLEN bytes of extra
// field in `h`), or 0 when the header is not BGZF: FLG must be FEXTRA alone, and the extra
// field a well-formed list of subfields with one 'B','C' of two bytes.
size_t bgzfLength(const uint8_t* h, size_t n) {
  if (n < FIXED_HEADER || h[0] != 0x1F || h[1] != 0x8B || h[2] != METHOD_DEFLATE ||
      h[3] != GZIP_FEXTRA) {
    return 0;
  }
  const size_t end = FIXED_HEADER + le16(h + 10);
  if (n < end) return 0;
  size_t length = 0;
  size_t at = FIXED_HEADER;
  while (at + 4 <= end) {
    const size_t subLength = le16(h + at + 2);
    if (at + 4 + subLength > end) return 0;
    if (h[at] == 'B' && h[at + 1] == 'C' && subLength == 2) length = le16(h + at + 4) + 1u;
    at += 4 + subLength;
  }
  if (at != end || length < end + TRAILER) return 0;
  return length;
}

// Where a zero byte ends a field that starts at `at`: the offset after it, or NEED_MORE.
size_t afterZero(const uint8_t* h, size_t at, size_t n) {
  if (at >= n) return NEED_MORE;
  const auto* zero = static_cast<const uint8_t*>(std::memchr(h + at, 0, n - at));
  return zero == nullptr ? NEED_MORE : byteSpan(h, zero) + 1;
}

// Whether the `n` bytes at `h` begin a gzip member header that the walk would accept: its
// length, 0 when they do not, NEED_MORE when the header runs past them. Only a member's end
// confirms such a candidate; a header CRC, when there is one, must match already.
size_t candidateHeader(const uint8_t* h, size_t n) {
  if (n < 4) return n > 0 && h[0] != 0x1F ? 0 : NEED_MORE;
  if (h[0] != 0x1F || h[1] != 0x8B || h[2] != METHOD_DEFLATE || (h[3] & GZIP_RESERVED) != 0) {
    return 0;
  }
  const uint8_t flags = h[3];
  size_t at = 10;
  if (n < at) return NEED_MORE;
  if ((flags & GZIP_FEXTRA) != 0) {
    if (n < at + 2) return NEED_MORE;
    at += 2 + size_t{le16(h + at)};
    if (n < at) return NEED_MORE;
  }
  if ((flags & GZIP_FNAME) != 0 && (at = afterZero(h, at, n)) == NEED_MORE) return NEED_MORE;
  if ((flags & GZIP_FCOMMENT) != 0 && (at = afterZero(h, at, n)) == NEED_MORE) return NEED_MORE;
  if ((flags & GZIP_FHCRC) != 0) {
    if (n < at + 2) return NEED_MORE;
    const uint32_t crc = crcFinal(crcRegisterUpdate(CRC_REGISTER_START, h, at));
    if (le16(h + at) != (crc & 0xFFFFu)) return 0;
    at += 2;
  }
  return at;
}

enum class Mode : uint8_t { Bgzf, Members };

}  // namespace

struct ParallelMembers {
  std::mutex lock;
  std::condition_variable work;  // a slot was filled, or the workers must stop
  std::condition_variable done;  // a slot was decoded
  Slot* slots;
  uint32_t slotCount;
  uint32_t threads;
  uint32_t started;  // worker threads running: workers[1 .. started]
  bool stop;
  std::thread workers[VAVAVO_THREADS_MAX];
  ContainerStream* decoders;  // one per thread; [0] is the caller's

  Mode mode;
  size_t inCapacity;
  size_t outCapacity;
  uint32_t memberCapacity;

  // Slots, numbered from 0 in input order: see the counters above.
  uint64_t head;
  uint64_t nextDecode;
  uint64_t filled;
  int64_t fetchAt;  // input offset where slot `filled` starts
  bool headReady;    // the head slot was decoded and is being delivered
  uint32_t member;   // the head slot's member being delivered
  bool memberOpen;   // its entry record is on the stream
  size_t outAt;      // bytes of the head slot's output already delivered
  uint64_t memberNumber;  // the number of the member being delivered in the whole input
  // Reading slots ended at slot `filled`: its first `partial` bytes are in its slot (or, when
  // `carryKept`, the bytes read past slot `filled` - 1 were never moved to it).
  bool fetchEnded;
  bool carryKept;
  size_t partial;
  int64_t deliveredEnd;  // input offset after the last member delivered in full

  BufferedFile* source;  // the stream's input
  bool waiting;          // members mode before its first read: the walk is untouched
  bool passive;          // the walk reads the stream's own input, as without threads
  bool handedBack;       // the container walk reads on
  bool replaying;        // through the replay, which it owns: the input is then ours to free
  uint64_t replayMember;
  size_t replayAt;
};

namespace {

Slot& slotOf(ParallelMembers& p, uint64_t number) {
  return p.slots[number % p.slotCount];
}

struct MemberResult {
  bool clean;
  size_t inLength;
  size_t outLength;
};

// Decodes one member at `bytes` on a decoder of its own (the window and tables of the last
// member it decoded are reused; a member does not clear the window: see beginDeflate). Clean
// when it decodes to at most `room` bytes with every check of the walk passed.
MemberResult decodeOne(ContainerStream& d, const uint8_t* bytes, size_t length, uint8_t* out,
                       size_t room) {
  const UnzipState kept = d.s;
  char* const name = d.name;
  const size_t nameCapacity = d.nameCapacity;
  std::memset(static_cast<void*>(&d), 0, sizeof d);
  d.s = kept;
  d.name = name;
  d.nameCapacity = nameCapacity;
  MemberResult r{false, 0, 0};
  BufferedFile view;
  memoryView(view, bytes, length);
  if (containerStart(d, &view, VAVAVO_FORMAT_GZIP, VAVAVO_FIRST_MEMBER_ONLY) == 0) {
    const ptrdiff_t got = containerRead(d, out, room + 1);
    if (got >= 0 && static_cast<size_t>(got) <= room && d.error == 0 && containerAtEnd(d)) {
      r = {true, static_cast<size_t>(containerInputOffset(d)), static_cast<size_t>(got)};
    }
  }
  d.info.name = nullptr;
  d.info.name_length = 0;
  d.in = nullptr;
  d.s.input = nullptr;
  return r;
}

// Decodes the slot's members one after the other, as far as they are clean.
void decodeSlot(ParallelMembers& p, ContainerStream& d, Slot& s) {
  s.members = 0;
  s.clean = false;
  size_t at = 0;
  size_t out = 0;
  while (at < s.inLength && s.members < p.memberCapacity) {
    const MemberResult r = decodeOne(d, s.in + at, s.inLength - at, s.out + out,
                                     p.outCapacity - out);
    if (!r.clean) break;
    MemberRecord& m = s.records[s.members++];
    m.inStart = at;
    m.info = d.info;
    at += r.inLength;
    out += r.outLength;
    m.outEnd = out;
  }
  s.usableEnd = at;
  s.clean = at == s.inLength;
}

void workerLoop(ParallelMembers* p, uint32_t index) {
  std::unique_lock<std::mutex> guard(p->lock);
  for (;;) {
    p->work.wait(guard, [p] { return p->stop || p->nextDecode < p->filled; });
    if (p->stop) return;
    Slot& s = slotOf(*p, p->nextDecode++);
    s.state = SlotState::Decoding;
    guard.unlock();
    decodeSlot(*p, p->decoders[index], s);
    guard.lock();
    s.state = SlotState::Done;
    p->done.notify_all();
  }
}

bool startWorker(ParallelMembers& p, uint32_t index) {
#if defined(__cpp_exceptions)
  try {
    p.workers[index] = std::thread(workerLoop, &p, index);
  } catch (...) {
    return false;  // the threads already started (and the caller's) do the work
  }
#else
  p.workers[index] = std::thread(workerLoop, &p, index);
#endif
  return true;
}

void startWorkers(ParallelMembers& p) {
  const uint64_t needed = p.mode == Mode::Bgzf
                              ? static_cast<uint64_t>(START_MEMBERS_PER_THREAD) * p.threads
                              : START_STRETCHES;
  if (p.started != 0 || p.handedBack || p.filled - p.head < needed) return;
  for (uint32_t i = 1; i < p.threads && startWorker(p, i); ++i) p.started = i;
}

void stopWorkers(ParallelMembers& p) {
  {
    std::lock_guard<std::mutex> guard(p.lock);
    p.stop = true;
  }
  p.work.notify_all();
  for (uint32_t i = 1; i <= p.started; ++i) p.workers[i].join();
  p.started = 0;
}

// The slot's buffers, taken at its first use: false when memory runs out.
bool takeBuffers(ParallelMembers& p, Slot& s) {
  if (s.in != nullptr) return true;
  s.in = static_cast<uint8_t*>(heapAlloc(p.inCapacity));
  s.out = static_cast<uint8_t*>(heapAlloc(p.outCapacity + 1));
  s.records = static_cast<MemberRecord*>(heapAlloc(sizeof(MemberRecord) * p.memberCapacity));
  if (s.in != nullptr && s.out != nullptr && s.records != nullptr) return true;
  heapFree(s.in);
  heapFree(s.out);
  heapFree(s.records);
  s.in = s.out = nullptr;
  s.records = nullptr;
  return false;
}

void markFilled(ParallelMembers& p, Slot& s, size_t inLength, size_t readLength) {
  s.inLength = inLength;
  s.readLength = readLength;
  s.offset = p.fetchAt;
  p.fetchAt += static_cast<int64_t>(inLength);
  {
    std::lock_guard<std::mutex> guard(p.lock);
    s.state = SlotState::Filled;
    ++p.filled;
  }
  p.work.notify_one();
}

void endFetch(ParallelMembers& p, size_t partial, bool carryKept) {
  p.fetchEnded = true;
  p.partial = partial;
  p.carryKept = carryKept;
}

// Reads n bytes of a member into `out` through the input's buffer: a BGZF member is a few KiB
// to 64 KiB, so reading each piece straight from the source (what fileRead does once the
// buffer is empty) would cost three small reads of the source per member; through the buffer
// a member usually costs none. The count read, short only at the end or on a failure.
size_t readPiece(BufferedFile& f, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    size_t held = inputAvailable(f);
    if (held == 0) {
      const int16_t first = fileRefill(f);
      if (first < 0) break;
      out[done++] = static_cast<uint8_t>(first);
      continue;
    }
    if (held > n - done) held = n - done;
    std::memcpy(out + done, inputBytes(f), held);
    inputTake(f, held);
    done += held;
  }
  return done;
}

// BGZF: reads members from the input into empty slots until the ring is full or a member is
// not BGZF (or the input ends, fails, or memory runs out): that member's bytes read so far
// stay in its slot for the replay.
void fetchBgzf(ParallelMembers& p) {
  while (!p.fetchEnded && p.filled - p.head < p.slotCount) {
    Slot& s = slotOf(p, p.filled);
    if (!takeBuffers(p, s)) return endFetch(p, 0, false);
    size_t got = readPiece(*p.source, s.in, FIXED_HEADER);
    size_t length = 0;
    if (got == FIXED_HEADER) {
      const size_t headerLength = FIXED_HEADER + le16(s.in + 10);
      if (headerLength <= MEMBER_LIMIT) {
        got += readPiece(*p.source, s.in + got, headerLength - got);
        if (got == headerLength) length = bgzfLength(s.in, got);
        if (length > got) got += readPiece(*p.source, s.in + got, length - got);
      }
    }
    if (length == 0 || got != length) return endFetch(p, got, false);
    markFilled(p, s, length, length);
  }
}

// Other members: a slot holds the input from its first member header (a candidate that the
// member before confirmed by ending there) to the first candidate found STRETCH bytes or
// STRETCH_MEMBERS candidates later, or to the end of the input. Reading ends where no
// candidate comes within STRETCH_INPUT bytes: those bytes stay in the slot for the replay.
void fetchStretches(ParallelMembers& p) {
  while (!p.fetchEnded && p.filled - p.head < p.slotCount) {
    Slot& s = slotOf(p, p.filled);
    if (!takeBuffers(p, s)) return endFetch(p, 0, true);
    size_t have = 0;
    if (p.filled > 0) {
      const Slot& before = slotOf(p, p.filled - 1);
      have = before.readLength - before.inLength;
      if (have > 0) std::memcpy(s.in, before.in + before.inLength, have);
    }
    size_t scan = 1;
    uint32_t candidates = 0;
    size_t end = 0;
    bool ended = false;
    for (;;) {
      while (end == 0 && scan < have) {
        const auto* mark = static_cast<const uint8_t*>(std::memchr(s.in + scan, 0x1F, have - scan));
        if (mark == nullptr) {
          scan = have;
          break;
        }
        const size_t at = byteSpan(s.in, mark);
        const size_t header = candidateHeader(mark, have - at);
        if (header == NEED_MORE && !ended) {
          scan = at;
          break;
        }
        scan = at + 1;
        if (header == 0 || header == NEED_MORE) continue;
        if (at >= STRETCH || ++candidates == STRETCH_MEMBERS) end = at;
      }
      if (end != 0) break;
      if (ended) {
        end = have;
        break;
      }
      if (have == p.inCapacity) return endFetch(p, have, false);
      size_t want = have < STRETCH ? STRETCH - have : READ_PIECE;
      if (want > p.inCapacity - have) want = p.inCapacity - have;
      const size_t got = fileRead(*p.source, s.in + have, want);
      have += got;
      ended = got < want;
    }
    if (end == 0) return endFetch(p, 0, false);
    markFilled(p, s, end, have);
  }
}

void fetch(ParallelMembers& p) {
  if (p.mode == Mode::Bgzf) {
    fetchBgzf(p);
  } else {
    fetchStretches(p);
  }
}

// Waits until the head slot is decoded, decoding waiting slots on the caller's thread
// meanwhile.
void waitForHead(ParallelMembers& p, Slot& head) {
  std::unique_lock<std::mutex> guard(p.lock);
  while (head.state != SlotState::Done) {
    if (p.nextDecode < p.filled) {
      Slot& s = slotOf(p, p.nextDecode++);
      s.state = SlotState::Decoding;
      guard.unlock();
      decodeSlot(p, p.decoders[0], s);
      guard.lock();
      s.state = SlotState::Done;
    } else {
      p.done.wait(guard);
    }
  }
}

// The bytes taken from the input after the filled slots: the part of the slot whose reading
// ended, or what was read past the last filled slot.
const uint8_t* tailOf(ParallelMembers& p, size_t& length) {
  if (p.fetchEnded && !p.carryKept) {
    length = p.partial;
    return slotOf(p, p.filled).in;
  }
  length = 0;
  if (p.filled == 0) return nullptr;
  const Slot& before = slotOf(p, p.filled - 1);
  length = before.readLength - before.inLength;
  return before.in + before.inLength;
}

// The bytes taken from the input from the hand-back's member header on, then the input itself.
ptrdiff_t replayRead(void* context, void* buffer, size_t size) {
  auto& p = *static_cast<ParallelMembers*>(context);
  for (;;) {
    const bool last = p.replayMember == p.filled;
    size_t length = 0;
    const uint8_t* from = nullptr;
    if (last) {
      from = tailOf(p, length);
    } else {
      from = slotOf(p, p.replayMember).in;
      length = slotOf(p, p.replayMember).inLength;
    }
    if (p.replayAt < length) {
      size_t n = length - p.replayAt;
      if (n > size) n = size;
      std::memcpy(buffer, from + p.replayAt, n);
      p.replayAt += n;
      return static_cast<ptrdiff_t>(n);
    }
    if (last) break;
    ++p.replayMember;
    p.replayAt = 0;
  }
  const size_t got = fileRead(*p.source, buffer, size);
  if (got == 0 && p.source->readError) return -1;
  return static_cast<ptrdiff_t>(got);
}

// The container walk takes over at the member header `at` bytes into the head slot, as if it
// had just finished the member before it: over the input itself, moved back there, when it
// seeks (so that the walk seeks as it would alone), else over a replay of the bytes taken.
void handBack(ParallelMembers& p, ContainerStream& c, size_t at) {
  stopWorkers(p);
  // A slot whose reading ended was never marked filled: it starts where reading stood.
  const int64_t slotStart = p.head == p.filled ? p.fetchAt : slotOf(p, p.head).offset;
  const int64_t header = slotStart + static_cast<int64_t>(at);
  p.handedBack = true;
  if (fileSeekable(*p.source) && fileSeek(*p.source, header)) {
    c.in = p.source;
  } else {
    p.replaying = true;
    p.replayMember = p.head;
    p.replayAt = at;
    BufferedFile* replay = readerOpen(replayRead, &p);
    if (replay == nullptr) {
      c.error = c.firstError = VAVAVO_E_NO_MEMORY;
      c.faultOffset = p.deliveredEnd;
      p.handedBack = p.replaying = false;  // the input stays the stream's own
      return;
    }
    replay->base = header;
    c.in = replay;
  }
  c.s.input = c.in;
  c.s.bitBuffer = 0;
  c.s.bitCount = 0;
  c.s.padBits = 0;
  // The header of member 0 is read again as the first.
  if (p.memberNumber == 0) c.info.header_offset = -1;
  c.entryDone = true;
  c.walkEnded = false;
}

// The member's name, as the walk gives it, from its header in the slot: false when memory
// runs out.
bool copyName(ContainerStream& c, const Slot& s, const MemberRecord& m) {
  c.info.name = nullptr;
  c.info.name_length = 0;
  if ((m.info.flags & GZIP_FNAME) == 0) return true;
  const uint8_t* h = s.in + m.inStart;
  size_t at = 10;
  if ((m.info.flags & GZIP_FEXTRA) != 0) at += 2 + size_t{le16(h + at)};
  size_t length = afterZero(h, at, s.inLength - m.inStart) - 1 - at;
  if (length > NAME_LIMIT) length = NAME_LIMIT;
  if (length + 1 > c.nameCapacity) {
    auto* bigger = static_cast<char*>(heapAlloc(length + 1));
    if (bigger == nullptr) return false;
    heapFree(c.name);
    c.name = bigger;
    c.nameCapacity = length + 1;
  }
  std::memcpy(c.name, h + at, length);
  c.name[length] = '\0';
  c.info.name = c.name;
  c.info.name_length = length;
  return true;
}

bool beginMember(ParallelMembers& p, ContainerStream& c, const Slot& s, const MemberRecord& m) {
  const int64_t header = s.offset + static_cast<int64_t>(m.inStart);
  c.info = m.info;
  if (!copyName(c, s, m)) return false;
  c.info.header_offset += header;
  c.info.data_offset += header;
  c.info.entry_index = p.memberNumber;
  c.info.index = static_cast<unsigned long>(p.memberNumber);
  // As the walk has it: the trailer's values are known once it was read.
  c.info.crc = 0;
  c.info.compressed_size = 0;
  c.info.uncompressed_size = 0;
  c.info.known = 0;
  c.entryOut = 0;
  return true;
}

void finishMember(ParallelMembers& p, ContainerStream& c, const Slot& s, const MemberRecord& m) {
  c.info.crc = m.info.crc;
  c.info.compressed_size = m.info.compressed_size;
  c.info.uncompressed_size = m.info.uncompressed_size;
  c.info.known = m.info.known;
  c.s.crc = m.info.crc ^ 0xFFFFFFFFu;
  p.deliveredEnd = s.offset + static_cast<int64_t>(m.inStart + m.info.compressed_size);
  ++p.memberNumber;
  ++p.member;
  p.memberOpen = false;
}

void releaseHead(ParallelMembers& p, Slot& s) {
  s.state = SlotState::Empty;
  ++p.head;
  p.headReady = false;
  p.member = 0;
  p.outAt = 0;
}

void freeAll(ParallelMembers* p) {
  if (p->slots != nullptr) {
    for (uint32_t i = 0; i < p->slotCount; ++i) {
      heapFree(p->slots[i].in);
      heapFree(p->slots[i].out);
      heapFree(p->slots[i].records);
    }
  }
  heapFree(p->slots);
  if (p->decoders != nullptr) {
    for (uint32_t i = 0; i < p->threads; ++i) containerRelease(p->decoders[i]);
  }
  heapFree(p->decoders);
  p->~ParallelMembers();
  heapFree(p);
}

ParallelMembers* create(uint32_t threads, Mode mode) {
  void* block = heapAlloc(sizeof(ParallelMembers));
  if (block == nullptr) return nullptr;
  auto* p = new (block) ParallelMembers();
  p->threads = threads;
  p->mode = mode;
  if (mode == Mode::Bgzf) {
    p->slotCount = SLOTS_PER_THREAD * threads;
    p->inCapacity = MEMBER_LIMIT;
    p->outCapacity = OUTPUT_LIMIT;
    p->memberCapacity = 1;
  } else {
    p->slotCount = STRETCH_SLOTS_PER_THREAD * threads;
    p->inCapacity = STRETCH_INPUT;
    p->outCapacity = STRETCH_OUTPUT;
    p->memberCapacity = STRETCH_MEMBERS;
  }
  p->slots = static_cast<Slot*>(heapAllocZeroed(sizeof(Slot) * p->slotCount));
  p->decoders = static_cast<ContainerStream*>(heapAllocZeroed(sizeof(ContainerStream) * threads));
  if (p->slots == nullptr || p->decoders == nullptr) {
    freeAll(p);
    return nullptr;
  }
  return p;
}

// Whether a second member header seems to follow within the first STRETCH_INPUT bytes of a
// file or memory: a one-member file is left alone (and to the decoders that split one member),
// and costs this look only.
bool secondMemberNear(BufferedFile& in, int64_t dataStart) {
  const int64_t length = fileLength(in);
  if (length <= dataStart) return false;
  const size_t limit = static_cast<uint64_t>(length) < STRETCH_INPUT
                           ? static_cast<size_t>(length)
                           : STRETCH_INPUT;
  if (in.kind == InputKind::Memory) {
    for (size_t at = static_cast<size_t>(dataStart); at < limit; ++at) {
      const auto* mark = static_cast<const uint8_t*>(std::memchr(in.origin + at, 0x1F, limit - at));
      if (mark == nullptr) return false;
      at = byteSpan(in.origin, mark);
      const size_t header = candidateHeader(mark, limit - at);
      if (header != 0 && header != NEED_MORE) return true;
    }
    return false;
  }
    // A file: in pieces that overlap by a few bytes; a header cut by a piece's end counts.
  constexpr size_t PIECE = 64 * 1024;
  auto* piece = static_cast<uint8_t*>(heapAlloc(PIECE));
  if (piece == nullptr) return false;
  bool found = false;
  for (size_t from = static_cast<size_t>(dataStart); !found && from + 4 <= limit;
       from += PIECE - 4) {
    const size_t want = limit - from < PIECE ? limit - from : PIECE;
    const size_t got = fileReadAt(in, static_cast<int64_t>(from), piece, want);
    for (size_t at = 0; at + 4 <= got; ++at) {
      const auto* mark = static_cast<const uint8_t*>(std::memchr(piece + at, 0x1F, got - at));
      if (mark == nullptr) break;
      at = byteSpan(piece, mark);
      if (candidateHeader(mark, got - at) != 0) {
        found = true;
        break;
      }
    }
    if (got < want) break;
  }
  heapFree(piece);
  return found;
}

ParallelMembers* startBgzf(ContainerStream& c, uint32_t threads) {
  // The first header again, from the bytes the open read: its end is the data's start, as
  // the flags allow nothing after the extra field.
  BufferedFile& in = *c.in;
  uint8_t header[FILE_KEEP_BACK];
  const int64_t dataStart = c.info.data_offset;
  if (dataStart <= 0 || dataStart > static_cast<int64_t>(sizeof header) ||
      filePosition(in) != dataStart || !fileRewind(in, 0)) {
    return nullptr;
  }
  const size_t got = fileRead(in, header, static_cast<size_t>(dataStart));
  if (got != static_cast<size_t>(dataStart)) {
    fileRewind(in, dataStart);
    return nullptr;
  }
  if (bgzfLength(header, got) == 0) return nullptr;
  ParallelMembers* p = create(threads, Mode::Bgzf);
  if (p == nullptr) return nullptr;
  if (!fileRewind(in, 0)) {
    freeAll(p);
    return nullptr;
  }
  p->source = c.in;
  return p;
}

// Members mode takes the walk at the first read, and only if nothing moved it since the open
// (a seek, an index): it then reads the input from the first header on.
bool takeWalk(ParallelMembers& p, ContainerStream& c) {
  p.waiting = false;
  if (c.error == 0 && c.index == nullptr && c.totalOut == 0 && c.seekShift == 0 &&
      !c.dataStarted && !c.entryDone && c.info.header_offset == 0 && c.s.bitCount == 0 &&
      c.info.data_offset > 0 && containerInputOffset(c) == c.info.data_offset &&
      fileRewind(*c.in, 0)) {
    p.source = c.in;
    return true;
  }
  p.passive = true;
  return false;
}

}  // namespace

ParallelMembers* parallelStart(ContainerStream& c, uint32_t threads) {
  if (threads < 2 || c.in == nullptr || c.format != VAVAVO_FORMAT_GZIP ||
      (c.options & VAVAVO_FIRST_MEMBER_ONLY) != 0 || c.error != 0 || c.info.header_offset != 0 ||
      c.s.bitCount != 0) {
    return nullptr;
  }
  if (c.info.flags == GZIP_FEXTRA) {
    ParallelMembers* p = startBgzf(c, threads);
    if (p != nullptr) return p;
  }
  // A stream asked to keep an index keeps the walk, which fills it and seeks on it.
  if (c.index != nullptr || c.indexSpacing != 0) return nullptr;
  if (c.in->kind != InputKind::Reader && !secondMemberNear(*c.in, c.info.data_offset)) {
    return nullptr;
  }
  ParallelMembers* p = create(threads, Mode::Members);
  if (p != nullptr) p->waiting = true;
  return p;
}

ptrdiff_t parallelRead(ParallelMembers& p, ContainerStream& c, uint8_t* buffer, size_t size) {
  if (p.waiting && !takeWalk(p, c)) return containerRead(c, buffer, size);
  if (p.passive) return containerRead(c, buffer, size);
  if (c.error != 0) return c.error;
  size_t delivered = 0;
  while (delivered < size) {
    if (p.handedBack) {
      const ptrdiff_t r = containerRead(c, buffer + delivered, size - delivered);
      if (r > 0) {
        delivered += static_cast<size_t>(r);
      } else if (delivered == 0) {
        return r;
      }
      break;
    }
    fetch(p);
    startWorkers(p);
    if (p.head == p.filled) {
      handBack(p, c, 0);
      if (c.error != 0) break;
      continue;
    }
    Slot& s = slotOf(p, p.head);
    // Within a slot already decoded, small reads take no lock.
    if (!p.headReady) {
      waitForHead(p, s);
      p.headReady = true;
    }
    if (!p.memberOpen) {
      if (p.member == s.members) {
        if (s.clean) {
          releaseHead(p, s);
        } else {
          handBack(p, c, s.usableEnd);
          if (c.error != 0) break;
        }
        continue;
      }
      if (!beginMember(p, c, s, s.records[p.member])) {
        handBack(p, c, s.records[p.member].inStart);
        if (c.error != 0) break;
        continue;
      }
      p.memberOpen = true;
    }
    const MemberRecord& m = s.records[p.member];
    size_t n = m.outEnd - p.outAt;
    if (n > size - delivered) n = size - delivered;
    if (n > 0) std::memcpy(buffer + delivered, s.out + p.outAt, n);
    p.outAt += n;
    delivered += n;
    c.entryOut += n;
    c.totalOut += n;
    if (p.outAt == m.outEnd) finishMember(p, c, s, m);
  }
  if (delivered > 0) return static_cast<ptrdiff_t>(delivered);
  return c.error;
}

int parallelSettle(ParallelMembers& p, ContainerStream& c) {
  // Before the first read the walk is still where the open left it: it keeps it.
  if (p.waiting) {
    p.waiting = false;
    p.passive = true;
  }
  if (!parallelActive(p)) return 0;
  if (c.error != 0) return c.error;
  if (p.head == p.filled || !p.headReady) {
    handBack(p, c, 0);
    return c.error;
  }
  const Slot& s = slotOf(p, p.head);
  if (!p.memberOpen) {
    handBack(p, c, p.member < s.members ? s.records[p.member].inStart : s.usableEnd);
    return c.error;
  }
  // Inside a member: the walk decodes again from its header what was handed out of it.
  const MemberRecord& m = s.records[p.member];
  uint64_t left = p.outAt - (p.member == 0 ? 0 : s.records[p.member - 1].outEnd);
  const uint64_t total = c.totalOut - left;
  handBack(p, c, m.inStart);
  if (c.error != 0) return c.error;
  c.totalOut = total;
  uint8_t scratch[4096];
  while (left > 0) {
    const ptrdiff_t r = containerRead(c, scratch, left < sizeof scratch ? static_cast<size_t>(left)
                                                                         : sizeof scratch);
    if (r <= 0) return r < 0 ? static_cast<int>(r) : containerFail(c, VAVAVO_E_INTERNAL);
    left -= static_cast<uint64_t>(r);
  }
  return 0;
}

bool parallelActive(const ParallelMembers& p) {
  return !p.handedBack && !p.passive && !p.waiting;
}

bool parallelSettled(const ParallelMembers& p) {
  return p.handedBack || p.passive;
}

uint32_t parallelComputedCrc(const ParallelMembers& p, const ContainerStream& c) {
  if (p.memberOpen && c.entryOut > 0) {
    const Slot& s = p.slots[p.head % p.slotCount];
    const size_t from = p.member == 0 ? 0 : s.records[p.member - 1].outEnd;
    return crcFinal(crcRegisterUpdate(CRC_REGISTER_START, s.out + from, p.outAt - from));
  }
  return (c.info.known & VAVAVO_KNOWN_CRC) != 0 ? c.info.crc : 0;
}

int64_t parallelInputOffset(const ParallelMembers& p) {
  return p.deliveredEnd;
}

void parallelRelease(ParallelMembers* p) {
  if (p == nullptr) return;
  stopWorkers(*p);
  if (p->replaying) fileRelease(p->source);
  freeAll(p);
}

#endif
