// Random access on a container stream: see container_index.h.
//
// A seek finds the last checkpoint at or before the offset asked for, puts the stream there
// as the walk would have been (the member's header read again, then the decoder resumed at
// the block boundary with the checkpoint's window and CRC register), and decodes forward to
// the offset, discarding. From there on reads are the walk's own: a member's trailer is
// checked against the CRC register carried from the member's start through the checkpoint,
// so data after a seek is verified as data read from the start. A seek forward with no
// checkpoint between the current position and the offset decodes on from where the stream
// is.
//
// A zip entry is a member of its own: its index has one member (the local header), its
// offsets count the entry's output, and a return to it starts its data again from the local
// header's record that the walk kept (the header is not read twice, so the walk's count of
// entries met stays right). Its end is verified by the entry's CRC-32 and sizes as the walk
// checks them. Stored entries get checkpoints too: no window, but the CRC register, so that
// a read from one still checks the whole entry at its end.
#include "container/container_index.h"

#include "container/container.h"
#include "crc/crc32.h"
#include "index/index.h"
#include "index/index_file.h"
#include "inflate/block_boundary.h"
#include "runtime/heap.h"

namespace {

// Out of memory while extending the index: indexing stops, reads go on; seeks and builds
// report it.
void stopIndexing(ContainerStream& c, int code) {
  c.indexing = false;
  c.indexError = code;
  c.s.stopAtBlockEnd = 0;
}

unsigned long currentMember(const ContainerStream& c) {
  return c.format == VAVAVO_FORMAT_GZIP ? static_cast<unsigned long>(c.info.entry_index) : 0;
}

// Where a return to member `m` starts reading: its header, or a zip entry's data.
uint64_t restartInput(const ContainerStream& c, const IndexMember& m) {
  return c.format == VAVAVO_FORMAT_ZIP ? static_cast<uint64_t>(c.info.data_offset) : m.input;
}

// Puts the stream at checkpoint p: 0, or a negative error (recorded on the stream).
int resume(ContainerStream& c, const IndexCheckpoint& p) {
  const IndexMember& member = c.index->members[p.member];
  c.indexing = false;  // the member is known: its header must not be recorded again
  c.s.stopAtBlockEnd = 0;
  c.seekShift = 0;
  int r = containerRestartMember(c, restartInput(c, member), p.member);
  if (r < 0) return r;
  if (p.stored != 0) {
    // Import checked that the place lies in this entry's stored data.
    if (!fileSeek(*c.in, static_cast<int64_t>(p.inputBit / 8u))) {
      return containerFail(c, c.in->readError ? VAVAVO_E_READ : VAVAVO_E_UNSEEKABLE);
    }
    c.entryOut = p.output;
    c.storedLeft -= p.output;
    c.s.crc = p.crc;
    c.dataStarted = true;
  } else if (p.memberStart == 0) {
    if (!resumeAtBoundary(c.s, c.in, p.inputBit, p.window, p.windowLength, p.crc)) {
      return containerFail(c, c.s.lastError == ERR_NO_MEMORY ? VAVAVO_E_NO_MEMORY
                                                             : VAVAVO_E_TRUNCATED);
    }
    c.s.method = METHOD_DEFLATE;
    c.entryOut = p.output - member.output;
    c.s.outTotal = static_cast<uint32_t>(c.entryOut);
    // The member's history is whole once it reaches a distance's reach; outTotal alone (it
    // wraps at 4 GiB) cannot tell that far into a member.
    if (c.entryOut >= MAX_DISTANCE) c.s.rejectFarDistances = 0;
    c.dataStarted = true;
  }
  c.seekShift = p.output - containerTell(c);
  c.indexing = c.indexError == 0;
  return 0;
}

// Decodes and drops output up to offset `target`, or to the end: 0 (at the target or the
// end, where the position becomes the target), or a negative error.
int decodeTo(ContainerStream& c, uint64_t target) {
  uint8_t scratch[32768];
  while (containerTell(c) < target) {
    const uint64_t left = target - containerTell(c);
    const size_t want = left < sizeof scratch ? static_cast<size_t>(left) : sizeof scratch;
    const ptrdiff_t r = containerRead(c, scratch, want);
    if (r < 0) return static_cast<int>(r);
    if (r == 0) {
      // Past the end: the position is the one asked for, and reads return 0.
      c.seekShift += target - containerTell(c);
      break;
    }
  }
  // A seek to the end exactly also reads what follows the last byte (the last block's end,
  // the trailer, whether another member follows), so that the stream stands at its verified
  // end as after a read that returned 0.
  if (c.index != nullptr && c.index->complete && target == c.index->totalOutput) {
    const ptrdiff_t r = containerRead(c, scratch, 1);
    if (r < 0) return static_cast<int>(r);
  }
  return 0;
}

// What seeks and builds need first: a stream without an error, a format and a source that
// can seek, an index. 0, or a negative error.
int prepare(ContainerStream& c) {
  if (c.error != 0) return c.error;
  // A zip walk that has ended (or an empty archive) has no entry whose output to seek in.
  if (c.format == VAVAVO_FORMAT_ZIP && c.noEntry) return VAVAVO_E_ARGUMENT;
  if (c.in == nullptr || !fileSeekable(*c.in)) return VAVAVO_E_UNSEEKABLE;
  return containerIndexStart(c, c.indexSpacing);
}

// The data file's identity as an index file records it: 0, or VAVAVO_E_UNSEEKABLE for a
// source whose length cannot be told (a reader), or another negative error.
int identify(ContainerStream& c, IndexIdentity& id) {
  const int64_t length = fileLength(*c.in);
  if (length < 0) return VAVAVO_E_UNSEEKABLE;
  id.fileSize = static_cast<uint64_t>(length);
  id.format = static_cast<uint32_t>(c.format);
  const uint64_t span = id.fileSize < INDEX_IDENTITY_SPAN ? id.fileSize : INDEX_IDENTITY_SPAN;
  auto* bytes = static_cast<uint8_t*>(heapAlloc(INDEX_IDENTITY_SPAN));
  if (bytes == nullptr) return VAVAVO_E_NO_MEMORY;
  const auto n = static_cast<size_t>(span);
  bool read = fileReadAt(*c.in, 0, bytes, n) == n;
  id.headCrc = crcFinal(crcRegisterUpdate(CRC_REGISTER_START, bytes, n));
  read = read && fileReadAt(*c.in, length - static_cast<int64_t>(span), bytes, n) == n;
  id.tailCrc = crcFinal(crcRegisterUpdate(CRC_REGISTER_START, bytes, n));
  heapFree(bytes);
  return read ? 0 : VAVAVO_E_READ;
}

// Whether an index (of this archive) describes the current zip entry: its member is the
// entry's local header, and its checkpoints are of the entry's kind of data, places in stored
// data at the entry's data offset plus their output offset.
bool describesEntry(const ContainerStream& c, const Index& x) {
  if (x.memberCount != 1 || x.members[0].input != static_cast<uint64_t>(c.info.header_offset)) {
    return false;
  }
  const auto data = static_cast<uint64_t>(c.info.data_offset);
  for (size_t i = 0; i < x.pointCount; ++i) {
    const IndexCheckpoint& p = x.points[i];
    if (p.memberStart != 0) continue;
    if ((p.stored != 0) != c.stored) return false;
    if (p.stored != 0 ? p.output >= c.info.compressed_size || p.inputBit / 8u != data + p.output
                      : p.inputBit / 8u < data) {
      return false;
    }
  }
  return true;
}

// Puts the stream at `offset` through its index, whatever its decoder's state: 0, or a
// negative error.
int reposition(ContainerStream& c, uint64_t offset) {
  const IndexCheckpoint* p = indexFind(*c.index, offset);
  if (p == nullptr) return VAVAVO_E_INTERNAL;
  const int r = resume(c, *p);
  return r < 0 ? r : decodeTo(c, offset);
}

}  // namespace

void containerIndexWatch(ContainerStream& c) {
  if (containerTell(c) >= indexNextDue(*c.index)) c.s.stopAtBlockEnd = 1;
}

int containerIndexBoundary(ContainerStream& c) {
  c.s.stopAtBlockEnd = 0;
  Index& x = *c.index;
  const uint64_t here = containerTell(c);
  const unsigned long member = currentMember(c);
  // Supplied bits held: the input ended under the bit reader, and the next read fails.
  if (!c.indexing || here < indexNextDue(x) || c.s.padBits != 0 || member >= x.memberCount) {
    return 0;
  }
  IndexCheckpoint p{};
  p.output = here;
  p.inputBit = boundaryInputBit(c.s);
  p.member = static_cast<uint32_t>(member);
  p.crc = c.s.crc;
  p.windowLength = c.entryOut < MAX_DISTANCE ? static_cast<uint32_t>(c.entryOut) : MAX_DISTANCE;
  if (!indexAddCheckpoint(x, p, nullptr)) {
    stopIndexing(c, VAVAVO_E_NO_MEMORY);
    return 0;
  }
  IndexCheckpoint& added = x.points[x.pointCount - 1];
  if (added.windowLength > 0) boundaryWindow(c.s, added.window, added.windowLength);
  return 0;
}

size_t containerIndexStoredSpan(const ContainerStream& c, size_t want) {
  const uint64_t due = indexNextDue(*c.index);
  const uint64_t here = containerTell(c);
  return due > here && due - here < want ? static_cast<size_t>(due - here) : want;
}

void containerIndexStoredPlace(ContainerStream& c) {
  Index& x = *c.index;
  const uint64_t here = containerTell(c);
  if (here < indexNextDue(x)) return;
  IndexCheckpoint p{};
  p.output = here;
  p.inputBit = (static_cast<uint64_t>(c.info.data_offset) + c.entryOut) * 8u;
  p.crc = c.s.crc;
  p.stored = 1;
  if (!indexAddCheckpoint(x, p, nullptr)) stopIndexing(c, VAVAVO_E_NO_MEMORY);
}

void containerIndexMemberStart(ContainerStream& c) {
  Index& x = *c.index;
  const unsigned long member = currentMember(c);
  const uint64_t here = containerTell(c);
  const auto input = static_cast<uint64_t>(c.info.header_offset);
  if (member > x.memberCount || member > UINT32_MAX) {
    stopIndexing(c, VAVAVO_E_INTERNAL);
    return;
  }
  if (member == x.memberCount && !indexAddMember(x, input, here)) {
    stopIndexing(c, VAVAVO_E_NO_MEMORY);
    return;
  }
  // A member the index knows, from an imported index: it must be where the index says.
  if (x.members[member].input != input || x.members[member].output != here) {
    stopIndexing(c, VAVAVO_E_INDEX_MISMATCH);
    containerFail(c, VAVAVO_E_INDEX_MISMATCH);
    return;
  }
  const bool after = x.pointCount == 0 || here > x.points[x.pointCount - 1].output;
  if (after && here >= indexNextDue(x)) {
    IndexCheckpoint p{};
    p.output = here;
    p.inputBit = input * 8u;
    p.member = static_cast<uint32_t>(member);
    p.crc = CRC_REGISTER_START;
    p.memberStart = 1;
    if (!indexAddCheckpoint(x, p, nullptr)) {
      stopIndexing(c, VAVAVO_E_NO_MEMORY);
      return;
    }
    c.s.stopAtBlockEnd = 0;
  }
}

void containerIndexEnd(ContainerStream& c) {
  c.index->complete = true;
  c.index->totalOutput = containerTell(c);
}

void containerIndexRelease(ContainerStream& c) {
  if (c.index == nullptr) return;
  indexRelease(*c.index);
  heapFree(c.index);
  c.index = nullptr;
  c.indexing = false;
  // A stop the index asked for must not outlive it: the walk may go on to another zip entry.
  c.s.stopAtBlockEnd = 0;
}

int containerIndexStart(ContainerStream& c, uint64_t spacing) {
  if (c.index != nullptr) return 0;
  c.index = static_cast<Index*>(heapAllocZeroed(sizeof(Index)));
  if (c.index == nullptr) return VAVAVO_E_NO_MEMORY;
  indexInit(*c.index, spacing);
  // The data's start: member 0's header (or the raw data) at input 0, output 0; a zip
  // entry's local header, wherever it is.
  const uint64_t input =
      c.format == VAVAVO_FORMAT_ZIP ? static_cast<uint64_t>(c.info.header_offset) : 0;
  IndexCheckpoint start{};
  start.inputBit = input * 8u;
  start.crc = CRC_REGISTER_START;
  start.memberStart = 1;
  if (!indexAddMember(*c.index, input, 0) || !indexAddCheckpoint(*c.index, start, nullptr)) {
    containerIndexRelease(c);
    return VAVAVO_E_NO_MEMORY;
  }
  c.indexing = containerTell(c) == 0 && currentMember(c) == 0 && !c.dataStarted && c.error == 0;
  return 0;
}

uint64_t containerTell(const ContainerStream& c) {
  return (c.format == VAVAVO_FORMAT_ZIP ? c.entryOut : c.totalOut) + c.seekShift;
}

int containerResumeAt(ContainerStream& c, const IndexCheckpoint& p) {
  return resume(c, p);
}

int containerSeek(ContainerStream& c, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return VAVAVO_E_ARGUMENT;
  int r = prepare(c);
  if (r < 0) return r;
  const uint64_t here = containerTell(c);
  if (offset == here) return 0;
  const IndexCheckpoint* p = indexFind(*c.index, offset);
  if (p == nullptr) return VAVAVO_E_INTERNAL;
  // Forward with no checkpoint in between: decoding on from here costs no more.
  if (offset < here || p->output > here) {
    r = resume(c, *p);
    if (r < 0) return r;
  }
  return decodeTo(c, offset);
}

int containerBuildIndex(ContainerStream& c) {
  int r = prepare(c);
  if (r < 0) return r;
  Index& x = *c.index;
  if (x.complete) return 0;
  if (c.indexError != 0) return c.indexError;
  const uint64_t here = containerTell(c);
  if (!c.indexing || here < x.points[x.pointCount - 1].output) {
    r = resume(c, x.points[x.pointCount - 1]);
    if (r < 0) return r;
  }
  r = decodeTo(c, UINT64_MAX);
  if (r < 0) return r;
  if (!x.complete) return c.indexError != 0 ? c.indexError : VAVAVO_E_INTERNAL;
  return reposition(c, here);
}

int containerExportIndex(ContainerStream& c, const char* path) {
  int r = prepare(c);
  if (r < 0) return r;
  IndexIdentity id{};
  r = identify(c, id);
  if (r < 0) return r;
  const size_t size = indexEncodedSize(*c.index);
  if (size == SIZE_MAX) return VAVAVO_E_NO_MEMORY;
  auto* bytes = static_cast<uint8_t*>(heapAlloc(size));
  if (bytes == nullptr) return VAVAVO_E_NO_MEMORY;
  indexEncode(*c.index, id, bytes);
  const bool stored = fileStore(path, bytes, size);
  heapFree(bytes);
  return stored ? 0 : VAVAVO_E_WRITE;
}

int containerImportIndex(ContainerStream& c, const char* path) {
  int r = prepare(c);
  if (r < 0) return r;
  IndexIdentity id{};
  r = identify(c, id);
  if (r < 0) return r;
  size_t size = 0;
  uint8_t* bytes = fileLoad(path, static_cast<size_t>(PTRDIFF_MAX), &size);
  if (bytes == nullptr) return size == 0 ? VAVAVO_E_OPEN : VAVAVO_E_NO_MEMORY;
  auto* imported = static_cast<Index*>(heapAllocZeroed(sizeof(Index)));
  if (imported == nullptr) {
    heapFree(bytes);
    return VAVAVO_E_NO_MEMORY;
  }
  IndexIdentity recorded{};
  if (indexFileRecognised(bytes, size)) {
    r = indexDecode(*imported, recorded, bytes, size);
    if (r == INDEX_FILE_OK && (recorded.fileSize != id.fileSize || recorded.format != id.format ||
                               recorded.headCrc != id.headCrc || recorded.tailCrc != id.tailCrc ||
                               (c.format == VAVAVO_FORMAT_ZIP && !describesEntry(c, *imported)))) {
      indexRelease(*imported);
      r = VAVAVO_E_INDEX_MISMATCH;
    }
  } else {
    r = c.format == VAVAVO_FORMAT_GZIP ? indexDecodeGzi(*imported, bytes, size, id.fileSize)
                                       : INDEX_FILE_BAD;
    // A .gzi names no file: at least every block it lists must start as a gzip member does.
    for (size_t i = 1; r == INDEX_FILE_OK && i < imported->memberCount; ++i) {
      uint8_t head[2] = {0, 0};
      const auto at = static_cast<int64_t>(imported->members[i].input);
      if (fileReadAt(*c.in, at, head, 2) != 2 || head[0] != 0x1F || head[1] != 0x8B) {
        indexRelease(*imported);
        r = VAVAVO_E_INDEX_MISMATCH;
      }
    }
  }
  heapFree(bytes);
  if (r != INDEX_FILE_OK) {
    heapFree(imported);
    if (r == INDEX_FILE_NO_MEMORY) return VAVAVO_E_NO_MEMORY;
    return r == INDEX_FILE_BAD ? VAVAVO_E_BAD_INDEX : r;
  }
  // The imported index replaces the stream's; the stream returns to where it was through it.
  const uint64_t here = containerTell(c);
  containerIndexRelease(c);
  c.index = imported;
  c.indexError = 0;
  if (c.indexSpacing != 0) c.index->spacing = c.indexSpacing;
  return reposition(c, here);
}

bool containerOutputSize(const ContainerStream& c, uint64_t* size) {
  if (c.index == nullptr || !c.index->complete) return false;
  *size = c.index->totalOutput;
  return true;
}
