// Index files: see index_file.h and docs/index_format.md. All numbers little-endian.
#include "index/index_file.h"

#include <cstring>

#include "crc/crc32.h"
#include "runtime/heap.h"

namespace {

// indexFileRecognised compares the first eight bytes of a file against these; indexEncode writes
// them first.
constexpr uint8_t MAGIC[8] = {'V', 'A', 'V', 'A', 'V', 'O', 'I', 'X'};
constexpr uint32_t VERSION = 1;
// The header layout used by indexEncode and indexDecode: magic 0, version 8, flags 12, fileSize
// 16, headCrc 24, tailCrc 28, format 32, a word that must be zero 36, spacing 40, totalOutput 48,
// then member, checkpoint and window-byte counts at 56, 64 and 72.
constexpr size_t HEADER_SIZE = 80;
constexpr size_t MEMBER_SIZE = 16;
// Per checkpoint: output and inputBit as 64-bit values, then member, crc, windowLength and kind as
// 32-bit values.
constexpr size_t POINT_SIZE = 32;
constexpr size_t TRAILER_SIZE = 4;
constexpr uint32_t FLAG_COMPLETE = 1;
// A boundary checkpoint must carry min(into, MAX_WINDOW) window bytes: 1000 bytes into a member
// gives 1000, 100000 bytes into it gives 32768.
constexpr uint32_t MAX_WINDOW = 32768;
constexpr uint32_t FORMAT_ZIP = 1;
constexpr uint32_t FORMAT_GZIP = 2;
constexpr uint32_t FORMAT_DEFLATE = 3;
constexpr uint32_t KIND_BOUNDARY = 0;
constexpr uint32_t KIND_MEMBER_START = 1;
constexpr uint32_t KIND_STORED = 2;

// Least significant byte first, so 0x11223344 is stored as 44 33 22 11.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Summed in 64 bits; the result is both the header's window count and the length of the window
// section.
uint64_t windowBytes(const Index& x) {
  uint64_t total = 0;
  for (size_t i = 0; i < x.pointCount; ++i) total += x.points[i].windowLength;
  return total;
}

// Every rule a checkpoint must keep to be safe to resume at, against the members and the
// checkpoint before it (absent for the first). Places in stored data belong to zip entries.
bool pointValid(const Index& x, const IndexCheckpoint& p, const IndexCheckpoint* before,
                const IndexIdentity& id) {
  const uint64_t fileSize = id.fileSize;
  // memberStart of 2 is how indexDecode marks an unknown kind, so it is refused here.
  if (p.member >= x.memberCount || p.memberStart > 1) return false;
  if (p.stored != 0 && id.format != FORMAT_ZIP) return false;
  const IndexMember& m = x.members[p.member];
  if (p.output < m.output) return false;
  if (before == nullptr) {
    // The first checkpoint must be member 0's start at output 0, so every offset from 0 has a
    // checkpoint at or before it.
    if (p.output != 0 || p.member != 0 || p.memberStart != 1) return false;
  } else if (p.output <= before->output || p.member < before->member) {
    return false;
  }
  // Before the next member, if there is one.
  if (p.member + size_t{1} < x.memberCount) {
    const IndexMember& next = x.members[p.member + 1];
    // A checkpoint may not lie past the next member's first output byte or at or after its header;
    // input below fileSize keeps the times-eight within 64 bits.
    if (p.output > next.output || p.inputBit >= next.input * 8u) return false;
  }
  if (p.memberStart == 1) {
    // A member start sits exactly on its member's header and first output byte, with no window and
    // the preset register.
    return p.output == m.output && p.windowLength == 0 && p.inputBit == m.input * 8u &&
           p.crc == CRC_REGISTER_START;
  }
  // Non-start checkpoints need into > 0, so none of them can coincide with a member start.
  const uint64_t into = p.output - m.output;
  if (p.stored != 0) {
    // Stored places are byte-aligned, past the entry's header and inside the file, with no window.
    return p.inputBit % 8u == 0 && p.inputBit / 8u > m.input && p.inputBit / 8u < fileSize &&
           p.windowLength == 0 && into > 0;
  }
  // Inside the member's data, with exactly the window a decoder has there.
  const uint64_t window = into < MAX_WINDOW ? into : MAX_WINDOW;
  return p.inputBit / 8u > m.input && p.inputBit / 8u < fileSize && p.windowLength == window &&
         into > 0;
}

}  // namespace

size_t indexEncodedSize(const Index& x) {
  const uint64_t total = HEADER_SIZE + uint64_t{x.memberCount} * MEMBER_SIZE +
                         uint64_t{x.pointCount} * POINT_SIZE + windowBytes(x) + TRAILER_SIZE;
  // Computed in 64 bits and clamped for 32-bit size_t; indexEncode writes exactly this many bytes,
  // so the caller sizes `out` with it.
  return total > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(total);
}

// Sections in order: header, members, checkpoint records, every window concatenated in checkpoint
// order, then the CRC-32 of all preceding bytes.
void indexEncode(const Index& x, const IndexIdentity& id, uint8_t* out) {
  uint8_t* p = out;
  std::memcpy(p, MAGIC, sizeof MAGIC);
  put32(p + 8, VERSION);
  put32(p + 12, x.complete ? FLAG_COMPLETE : 0);
  put64(p + 16, id.fileSize);
  put32(p + 24, id.headCrc);
  put32(p + 28, id.tailCrc);
  put32(p + 32, id.format);
  put32(p + 36, 0);
  put64(p + 40, x.spacing);
  // Zero unless complete; indexDecode reads it back only when the complete flag is set.
  put64(p + 48, x.complete ? x.totalOutput : 0);
  put64(p + 56, x.memberCount);
  put64(p + 64, x.pointCount);
  put64(p + 72, windowBytes(x));
  p += HEADER_SIZE;
  for (size_t i = 0; i < x.memberCount; ++i, p += MEMBER_SIZE) {
    put64(p, x.members[i].input);
    put64(p + 8, x.members[i].output);
  }
  for (size_t i = 0; i < x.pointCount; ++i, p += POINT_SIZE) {
    const IndexCheckpoint& c = x.points[i];
    put64(p, c.output);
    put64(p + 8, c.inputBit);
    put32(p + 16, c.member);
    put32(p + 20, c.crc);
    put32(p + 24, c.windowLength);
    uint32_t kind = KIND_BOUNDARY;
    // A member start wins over stored if both are set.
    if (c.memberStart != 0) {
      kind = KIND_MEMBER_START;
    } else if (c.stored != 0) {
      kind = KIND_STORED;
    }
    put32(p + 28, kind);
  }
  for (size_t i = 0; i < x.pointCount; ++i) {
    if (x.points[i].windowLength == 0) continue;
    std::memcpy(p, x.points[i].window, x.points[i].windowLength);
    p += x.points[i].windowLength;
  }
  // The trailer covers header, members, checkpoints and windows alike.
  put32(p, crcFinal(crcRegisterUpdate(CRC_REGISTER_START, out, static_cast<size_t>(p - out))));
}

bool indexFileRecognised(const uint8_t* bytes, size_t size) {
  return size >= sizeof MAGIC && std::memcmp(bytes, MAGIC, sizeof MAGIC) == 0;
}

// Checks run outside in: magic and size, fixed header fields, trailer CRC, counts against size,
// then each member and checkpoint; every failure after indexInit releases what was built.
int indexDecode(Index& x, IndexIdentity& id, const uint8_t* bytes, size_t size) {
  if (!indexFileRecognised(bytes, size) || size < HEADER_SIZE + TRAILER_SIZE) {
    return INDEX_FILE_BAD;
  }
  if (get32(bytes + 8) != VERSION || (get32(bytes + 12) & ~FLAG_COMPLETE) != 0 ||
      get32(bytes + 36) != 0) {
    return INDEX_FILE_BAD;
  }
  const size_t body = size - TRAILER_SIZE;
  // No field is trusted before the CRC over the body matches.
  if (crcFinal(crcRegisterUpdate(CRC_REGISTER_START, bytes, body)) != get32(bytes + body)) {
    return INDEX_FILE_BAD;
  }
  id.fileSize = get64(bytes + 16);
  id.headCrc = get32(bytes + 24);
  id.tailCrc = get32(bytes + 28);
  id.format = get32(bytes + 32);
  const bool complete = (get32(bytes + 12) & FLAG_COMPLETE) != 0;
  const uint64_t spacing = get64(bytes + 40);
  const uint64_t total = get64(bytes + 48);
  const uint64_t members = get64(bytes + 56);
  const uint64_t points = get64(bytes + 64);
  const uint64_t windows = get64(bytes + 72);
  if (id.format != FORMAT_GZIP && id.format != FORMAT_DEFLATE && id.format != FORMAT_ZIP) {
    return INDEX_FILE_BAD;
  }
  // Bit positions of the file's every byte must fit 64 bits.
  if (id.fileSize > INDEX_MAX_FILE_SIZE) return INDEX_FILE_BAD;
  // The counts must describe exactly the bytes present (each bounded first, so that no
  // product overflows).
  const uint64_t room = body - HEADER_SIZE;
  // Example: one member, one checkpoint and no windows need room = 16 + 32 + 0 = 48 exactly; each
  // count is bounded by room before multiplying, so the sum cannot overflow.
  if (members == 0 || points == 0 || members > room / MEMBER_SIZE || points > room / POINT_SIZE ||
      windows > room || members * MEMBER_SIZE + points * POINT_SIZE + windows != room) {
    return INDEX_FILE_BAD;
  }
  // Only gzip streams may have several members.
  if (id.format != FORMAT_GZIP && members != 1) return INDEX_FILE_BAD;
  indexInit(x, spacing);
  const uint8_t* p = bytes + HEADER_SIZE;
  for (uint64_t i = 0; i < members; ++i, p += MEMBER_SIZE) {
    const uint64_t input = get64(p);
    const uint64_t output = get64(p + 8);
    const bool first = i == 0;
    // A zip entry's one member is its local header, anywhere in the archive.
    if ((first && ((input != 0 && id.format != FORMAT_ZIP) || output != 0)) ||
        input >= id.fileSize || (complete && output > total)) {
      indexRelease(x);
      return INDEX_FILE_BAD;
    }
    if (!first && (input <= x.members[x.memberCount - 1].input ||
                   output < x.members[x.memberCount - 1].output)) {
      indexRelease(x);
      return INDEX_FILE_BAD;
    }
    if (!indexAddMember(x, input, output)) {
      indexRelease(x);
      return INDEX_FILE_NO_MEMORY;
    }
  }
  // Window bytes follow the checkpoint records and are consumed in checkpoint order, matching
  // indexEncode.
  const uint8_t* window = p + points * POINT_SIZE;
  uint64_t windowLeft = windows;
  for (uint64_t i = 0; i < points; ++i, p += POINT_SIZE) {
    IndexCheckpoint c{};
    c.output = get64(p);
    c.inputBit = get64(p + 8);
    c.member = get32(p + 16);
    c.crc = get32(p + 20);
    c.windowLength = get32(p + 24);
    const uint32_t kind = get32(p + 28);
    // Unknown kinds are kept as an invalid member start, for pointValid to refuse.
    c.memberStart = kind == KIND_MEMBER_START ? 1 : 0;
    if (kind > KIND_STORED) c.memberStart = 2;
    c.stored = kind == KIND_STORED ? 1 : 0;
    const IndexCheckpoint* before = x.pointCount == 0 ? nullptr : &x.points[x.pointCount - 1];
    // windowLength is bounded by the window bytes remaining before indexAddCheckpoint copies them.
    if (!pointValid(x, c, before, id) || c.windowLength > windowLeft ||
        (complete && c.output > total)) {
      indexRelease(x);
      return INDEX_FILE_BAD;
    }
    if (!indexAddCheckpoint(x, c, window)) {
      indexRelease(x);
      return INDEX_FILE_NO_MEMORY;
    }
    window += c.windowLength;
    windowLeft -= c.windowLength;
  }
  // Window bytes left over mean the header's window total disagrees with the checkpoints.
  if (windowLeft != 0) {
    indexRelease(x);
    return INDEX_FILE_BAD;
  }
  x.complete = complete;
  x.totalOutput = complete ? total : 0;
  return INDEX_FILE_OK;
}

// The input holds an 8-byte count and then that many 16-byte (input, output) pairs; each pair
// becomes a member and a member-start checkpoint after an implicit first member at (0, 0). The
// index is left incomplete.
int indexDecodeGzi(Index& x, const uint8_t* bytes, size_t size, uint64_t fileSize) {
  if (size < 8 || fileSize > INDEX_MAX_FILE_SIZE) return INDEX_FILE_BAD;
  const uint64_t count = get64(bytes);
  // Example: size 40 allows count 2 and only 2; the count is bounded before the product is formed.
  if (count > (size - 8) / 16 || 8 + count * 16 != size) return INDEX_FILE_BAD;
  indexInit(x, 0);
  IndexCheckpoint start{};
  start.crc = CRC_REGISTER_START;
  start.memberStart = 1;
  if (!indexAddMember(x, 0, 0) || !indexAddCheckpoint(x, start, nullptr)) {
    indexRelease(x);
    return INDEX_FILE_NO_MEMORY;
  }
  const uint8_t* p = bytes + 8;
  for (uint64_t i = 0; i < count; ++i, p += 16) {
    const uint64_t input = get64(p);
    const uint64_t output = get64(p + 8);
    const IndexMember& last = x.members[x.memberCount - 1];
    // Members hold at most 64 KiB of output each in BGZF; strictly increasing offsets are
    // what this needs.
    if (input >= fileSize || input <= last.input || output <= last.output) {
      indexRelease(x);
      return INDEX_FILE_BAD;
    }
    IndexCheckpoint c{};
    c.output = output;
    c.inputBit = input * 8u;
    c.member = static_cast<uint32_t>(x.memberCount);
    c.crc = CRC_REGISTER_START;
    c.memberStart = 1;
    // Member numbers are 32-bit; reaching UINT32_MAX is reported as INDEX_FILE_NO_MEMORY, like an
    // allocation failure.
    if (x.memberCount >= UINT32_MAX || !indexAddMember(x, input, output) ||
        !indexAddCheckpoint(x, c, nullptr)) {
      indexRelease(x);
      return INDEX_FILE_NO_MEMORY;
    }
  }
  return INDEX_FILE_OK;
}
