// Parallel BGZF members: see parallel_members.h.
//
// Members are numbered from 0 in input order; member n lives in slot n % slotCount while it is
// filled, decoded and delivered. Three counters, all moving forward, say where each member is:
// `head` (being delivered) <= `nextDecode` (the next that no decoder has taken) <= `filled`
// (the next to be read from the input), and filled - head <= slotCount. Only the caller's
// thread reads the input, fills slots, delivers and moves `head`; the workers and the caller
// take members at `nextDecode` under the lock, decode them without it, and mark them done under
// it, so a slot's bytes pass between threads only through the lock.
//
// Bounded on any input: a slot holds at most 65536 bytes of input (BSIZE is 16 bits) and the
// decode of a member stops at 65537 bytes of output, one more than BGZF allows, which marks the
// member as not BGZF. Such a member, and any other that is not clean, goes back to the
// one-thread walk with everything after it.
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

enum class SlotState : uint8_t { Empty, Filled, Decoding, Done };

struct Slot {
  uint8_t* in;  // MEMBER_LIMIT bytes, taken at the slot's first use
  uint8_t* out;  // OUTPUT_LIMIT + 1 bytes
  size_t inLength;
  size_t outLength;
  int64_t offset;  // input offset of the member's header
  vavavo_entry_info info;  // as the member's own decode left it (offsets from its header)
  SlotState state;
  bool clean;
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

}  // namespace

struct ParallelMembers {
  std::mutex lock;
  std::condition_variable work;  // a member was filled, or the workers must stop
  std::condition_variable done;  // a member was decoded
  Slot* slots;
  uint32_t slotCount;
  uint32_t threads;
  uint32_t started;  // worker threads running: workers[1 .. started]
  bool stop;
  std::thread workers[VAVAVO_THREADS_MAX];
  ContainerStream* decoders;  // one per thread; [0] is the caller's

  uint64_t head;
  uint64_t nextDecode;
  uint64_t filled;
  size_t delivered;  // bytes of the head member's output already delivered
  // Reading members ended at member `filled`: its first `partial` bytes are in its slot.
  bool fetchEnded;
  size_t partial;
  int64_t deliveredEnd;  // input offset after the last member delivered in full

  BufferedFile* source;  // the stream's input
  bool handedBack;       // the container walk reads on, through the replay
  uint64_t replayMember;
  size_t replayAt;
};

namespace {

Slot& slotOf(ParallelMembers& p, uint64_t member) {
  return p.slots[member % p.slotCount];
}

// Decodes one member from its slot's bytes on a decoder of its own (the window and tables of
// the last member it decoded are reused; a member does not clear the window: see beginDeflate).
void decodeMember(ContainerStream& d, Slot& s) {
  const UnzipState kept = d.s;
  char* const name = d.name;
  const size_t nameCapacity = d.nameCapacity;
  std::memset(static_cast<void*>(&d), 0, sizeof d);
  d.s = kept;
  d.name = name;
  d.nameCapacity = nameCapacity;
  s.clean = false;
  s.outLength = 0;
  BufferedFile* in = memoryOpen(s.in, s.inLength);
  if (in == nullptr) return;
  if (containerStart(d, in, VAVAVO_FORMAT_GZIP, VAVAVO_FIRST_MEMBER_ONLY) == 0) {
    const ptrdiff_t got = containerRead(d, s.out, OUTPUT_LIMIT + 1);
    s.clean = got >= 0 && static_cast<size_t>(got) <= OUTPUT_LIMIT && d.error == 0 &&
              containerAtEnd(d) && containerInputOffset(d) == static_cast<int64_t>(s.inLength);
    if (s.clean) s.outLength = static_cast<size_t>(got);
  }
  s.info = d.info;
  s.info.name = nullptr;
  s.info.name_length = 0;
  fileRelease(in);
  d.in = nullptr;
  d.s.input = nullptr;
}

void workerLoop(ParallelMembers* p, uint32_t index) {
  std::unique_lock<std::mutex> guard(p->lock);
  for (;;) {
    p->work.wait(guard, [p] { return p->stop || p->nextDecode < p->filled; });
    if (p->stop) return;
    Slot& s = slotOf(*p, p->nextDecode++);
    s.state = SlotState::Decoding;
    guard.unlock();
    decodeMember(p->decoders[index], s);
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
  if (p.started != 0 || p.handedBack ||
      p.filled - p.head < static_cast<uint64_t>(START_MEMBERS_PER_THREAD) * p.threads) {
    return;
  }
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

// Reads members from the input into empty slots until the ring is full or a member is not
// BGZF (or the input ends, fails, or memory runs out): that member's bytes read so far stay
// in its slot for the replay.
void fetch(ParallelMembers& p) {
  while (!p.fetchEnded && p.filled - p.head < p.slotCount) {
    Slot& s = slotOf(p, p.filled);
    s.offset = filePosition(*p.source);
    if (s.in == nullptr) {
      s.in = static_cast<uint8_t*>(heapAlloc(MEMBER_LIMIT));
      s.out = static_cast<uint8_t*>(heapAlloc(OUTPUT_LIMIT + 1));
      if (s.in == nullptr || s.out == nullptr) {
        heapFree(s.in);
        heapFree(s.out);
        s.in = s.out = nullptr;
        p.fetchEnded = true;
        p.partial = 0;
        return;
      }
    }
    size_t got = fileRead(*p.source, s.in, FIXED_HEADER);
    size_t length = 0;
    if (got == FIXED_HEADER) {
      const size_t headerLength = FIXED_HEADER + le16(s.in + 10);
      if (headerLength <= MEMBER_LIMIT) {
        got += fileRead(*p.source, s.in + got, headerLength - got);
        if (got == headerLength) length = bgzfLength(s.in, got);
        if (length > got) got += fileRead(*p.source, s.in + got, length - got);
      }
    }
    if (length == 0 || got != length) {
      p.fetchEnded = true;
      p.partial = got;
      return;
    }
    s.inLength = length;
    {
      std::lock_guard<std::mutex> guard(p.lock);
      s.state = SlotState::Filled;
      ++p.filled;
    }
    p.work.notify_one();
  }
}

// Waits until the head member is decoded, decoding waiting members on the caller's thread
// meanwhile.
void waitForHead(ParallelMembers& p, Slot& head) {
  std::unique_lock<std::mutex> guard(p.lock);
  while (head.state != SlotState::Done) {
    if (p.nextDecode < p.filled) {
      Slot& s = slotOf(p, p.nextDecode++);
      s.state = SlotState::Decoding;
      guard.unlock();
      decodeMember(p.decoders[0], s);
      guard.lock();
      s.state = SlotState::Done;
    } else {
      p.done.wait(guard);
    }
  }
}

// The bytes taken from the input since the head member's header, then the input itself.
ptrdiff_t replayRead(void* context, void* buffer, size_t size) {
  auto& p = *static_cast<ParallelMembers*>(context);
  for (;;) {
    const bool last = p.replayMember == p.filled;
    const size_t length = last ? (p.fetchEnded ? p.partial : 0) : slotOf(p, p.replayMember).inLength;
    if (p.replayAt < length) {
      size_t n = length - p.replayAt;
      if (n > size) n = size;
      std::memcpy(buffer, slotOf(p, p.replayMember).in + p.replayAt, n);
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

// The container walk takes over at the head member's header, as if it had just finished the
// member before it.
void handBack(ParallelMembers& p, ContainerStream& c) {
  stopWorkers(p);
  p.handedBack = true;
  p.replayMember = p.head;
  p.replayAt = 0;
  BufferedFile* replay = readerOpen(replayRead, &p);
  if (replay == nullptr) {
    c.error = c.firstError = VAVAVO_E_NO_MEMORY;
    c.faultOffset = p.deliveredEnd;
    p.handedBack = false;  // the input stays the stream's own
    return;
  }
  replay->base = slotOf(p, p.head).offset;
  c.in = replay;
  c.s.input = replay;
  c.s.bitBuffer = 0;
  c.s.bitCount = 0;
  c.s.padBits = 0;
  // The header of member 0 is read again as the first.
  if (p.head == 0) c.info.header_offset = -1;
  c.entryDone = true;
  c.walkEnded = false;
}

void beginMember(ParallelMembers& p, ContainerStream& c, const Slot& s) {
  c.info = s.info;
  c.info.header_offset += s.offset;
  c.info.data_offset += s.offset;
  c.info.entry_index = p.head;
  c.info.index = static_cast<unsigned long>(p.head);
  // As the walk has it: the trailer's values are known once it was read.
  c.info.crc = 0;
  c.info.compressed_size = 0;
  c.info.uncompressed_size = 0;
  c.info.known = 0;
  c.entryOut = 0;
}

void finishMember(ParallelMembers& p, ContainerStream& c, Slot& s) {
  c.info.crc = s.info.crc;
  c.info.compressed_size = s.info.compressed_size;
  c.info.uncompressed_size = s.info.uncompressed_size;
  c.info.known = s.info.known;
  c.s.crc = s.info.crc ^ 0xFFFFFFFFu;
  p.deliveredEnd = s.offset + static_cast<int64_t>(s.inLength);
  s.state = SlotState::Empty;
  ++p.head;
  p.delivered = 0;
}

void freeAll(ParallelMembers* p) {
  if (p->slots != nullptr) {
    for (uint32_t i = 0; i < p->slotCount; ++i) {
      heapFree(p->slots[i].in);
      heapFree(p->slots[i].out);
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

}  // namespace

ParallelMembers* parallelStart(ContainerStream& c, uint32_t threads) {
  if (threads < 2 || c.in == nullptr || c.format != VAVAVO_FORMAT_GZIP ||
      (c.options & VAVAVO_FIRST_MEMBER_ONLY) != 0 || c.error != 0 || c.info.header_offset != 0 ||
      c.info.flags != GZIP_FEXTRA || c.s.bitCount != 0) {
    return nullptr;
  }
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

  void* block = heapAlloc(sizeof(ParallelMembers));
  if (block == nullptr) return nullptr;
  auto* p = new (block) ParallelMembers();
  p->threads = threads;
  p->slotCount = SLOTS_PER_THREAD * threads;
  p->slots = static_cast<Slot*>(heapAllocZeroed(sizeof(Slot) * p->slotCount));
  p->decoders = static_cast<ContainerStream*>(heapAllocZeroed(sizeof(ContainerStream) * threads));
  if (p->slots == nullptr || p->decoders == nullptr) {
    freeAll(p);
    return nullptr;
  }
  if (!fileRewind(in, 0)) {
    freeAll(p);
    return nullptr;
  }
  p->source = c.in;
  return p;
}

ptrdiff_t parallelRead(ParallelMembers& p, ContainerStream& c, uint8_t* buffer, size_t size) {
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
      handBack(p, c);
      if (c.error != 0) break;
      continue;
    }
    Slot& s = slotOf(p, p.head);
    // A member partly delivered is decoded and clean: small reads take no lock.
    if (p.delivered == 0) {
      waitForHead(p, s);
      if (!s.clean) {
        handBack(p, c);
        if (c.error != 0) break;
        continue;
      }
      beginMember(p, c, s);
    }
    size_t n = s.outLength - p.delivered;
    if (n > size - delivered) n = size - delivered;
    if (n > 0) std::memcpy(buffer + delivered, s.out + p.delivered, n);
    p.delivered += n;
    delivered += n;
    c.entryOut += n;
    c.totalOut += n;
    if (p.delivered == s.outLength) finishMember(p, c, s);
  }
  if (delivered > 0) return static_cast<ptrdiff_t>(delivered);
  return c.error;
}

bool parallelActive(const ParallelMembers& p) {
  return !p.handedBack;
}

uint32_t parallelComputedCrc(const ParallelMembers& p, const ContainerStream& c) {
  if (p.delivered > 0) {
    const Slot& s = p.slots[p.head % p.slotCount];
    return crcFinal(crcRegisterUpdate(CRC_REGISTER_START, s.out, p.delivered));
  }
  return (c.info.known & VAVAVO_KNOWN_CRC) != 0 ? c.info.crc : 0;
}

int64_t parallelInputOffset(const ParallelMembers& p) {
  return p.deliveredEnd;
}

void parallelRelease(ParallelMembers* p) {
  if (p == nullptr) return;
  stopWorkers(*p);
  if (p->handedBack) fileRelease(p->source);
  freeAll(p);
}

#endif
