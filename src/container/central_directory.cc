// The zip central directory: see central_directory.h.
//
// A central header carries 32-bit sizes and offset; each of them that is 0xFFFFFFFF (the disk
// number: 0xFFFF) is given instead, in a fixed order, by the header's zip64 extra field. The
// end record at the end of the input carries the directory's offset, size and entry count;
// when any of them does not fit, the zip64 end record (found through the locator just before
// the end record) carries them as 8-byte values.
#include "container/central_directory.h"

#include <cstring>

#include "container/input_bytes.h"
#include "runtime/heap.h"
#include "vavavo_stream.h"

namespace {

constexpr uint16_t ZIP64_EXTRA_ID = 0x0001;
constexpr uint32_t CENTRAL_HEADER_SIZE = 46;  // with its signature
constexpr uint32_t LOCAL_HEADER_SIZE = 30;
constexpr uint32_t END_RECORD_SIZE = 22;
constexpr uint32_t ZIP64_LOCATOR_SIZE = 20;
constexpr uint32_t ZIP64_END_SIZE = 56;
// 22 + 65535 = 65557 bytes: an end record starts no earlier than this many bytes before the end of
// the input.
constexpr uint32_t END_SEARCH = END_RECORD_SIZE + 65535;  // the record and a longest comment

// Tells a failed read apart from input that simply ran out: the caller's code applies only when no
// read error is recorded.
int missing(const BufferedFile& in, int endCode) {
  return in.readError ? VAVAVO_E_READ : endCode;
}

// Grows the records array by doubling from 16 (for example, 16 slots and 17 wanted gives 32), or
// straight to `wanted` when that is larger. It refuses a byte size that would overflow size_t, and
// copies only the `count` records in use.
bool growEntries(ZipDirectory& d, size_t wanted) {
  if (wanted <= d.capacity) return true;
  size_t capacity = d.capacity == 0 ? 16 : d.capacity * 2;
  if (capacity < wanted) capacity = wanted;
  if (capacity > SIZE_MAX / sizeof(ZipDirectoryEntry)) return false;
  auto* bigger = static_cast<ZipDirectoryEntry*>(heapAlloc(capacity * sizeof(ZipDirectoryEntry)));
  if (bigger == nullptr) return false;
  if (d.count > 0) std::memcpy(bigger, d.entries, d.count * sizeof(ZipDirectoryEntry));
  heapFree(d.entries);
  d.entries = bigger;
  d.capacity = capacity;
  return true;
}

// Room is measured against what is left past `namesUsed`. The size limit keeps `namesUsed + more`
// within SIZE_MAX / 2, so the sum and the doubled size below stay representable.
bool growNames(ZipDirectory& d, size_t more) {
  if (more <= d.namesCapacity - d.namesUsed) return true;
  if (more > SIZE_MAX / 2 - d.namesUsed) return false;
  size_t capacity = d.namesCapacity == 0 ? 1024 : d.namesCapacity * 2;
  if (capacity < d.namesUsed + more) capacity = d.namesUsed + more;
  auto* bigger = static_cast<uint8_t*>(heapAlloc(capacity));
  if (bigger == nullptr) return false;
  if (d.namesUsed > 0) std::memcpy(bigger, d.names, d.namesUsed);
  heapFree(d.names);
  d.names = bigger;
  d.namesCapacity = capacity;
  return true;
}

// False when the seek fails or fewer than `n` bytes arrive.
bool readExact(BufferedFile& in, int64_t at, uint8_t* out, size_t n) {
  return fileSeek(in, at) && fileRead(in, out, n) == n;
}

}  // namespace

bool zipDirectoryAppend(ZipDirectory& d, const ZipDirectoryEntry& e, const uint8_t* name) {
  // Both arrays are grown before anything is written, so on false `d` is unchanged. The name takes
  // `nameLength + 1` bytes because a NUL follows it.
  if (!growEntries(d, d.count + 1) || !growNames(d, e.nameLength + 1u)) return false;
  ZipDirectoryEntry& added = d.entries[d.count++];
  added = e;
  added.nameStart = d.namesUsed;
  if (e.nameLength > 0) std::memcpy(d.names + d.namesUsed, name, e.nameLength);
  d.names[d.namesUsed + e.nameLength] = 0;
  d.namesUsed += e.nameLength + 1u;
  return true;
}

// Expects the input just past the 4-byte signature. The name is written into free space past
// `namesUsed`, but `namesUsed` and `count` only advance at the end. So on any error `d` keeps its
// earlier contents, and those name bytes are simply overwritten later.
int zipCentralHeaderRead(BufferedFile& in, ZipDirectory& d) {
  ByteReader r{in};
  (void)r.le(4);  // versions made by and needed
  ZipDirectoryEntry e{};
  e.flags = static_cast<uint16_t>(r.le(2));
  e.method = static_cast<uint16_t>(r.le(2));
  e.mtime = static_cast<uint32_t>(r.le(4));
  e.crc = static_cast<uint32_t>(r.le(4));
  e.compressedSize = r.le(4);
  e.uncompressedSize = r.le(4);
  e.nameLength = static_cast<uint16_t>(r.le(2));
  auto extraLength = static_cast<uint32_t>(r.le(2));
  auto commentLength = static_cast<uint32_t>(r.le(2));
  auto disk = static_cast<uint32_t>(r.le(2));
  (void)r.le(6);  // internal and external attributes
  e.headerOffset = r.le(4);
  if (r.ended) return missing(in, VAVAVO_E_HEADER_TRUNCATED);
  // The name goes straight into the names block; the record follows once it is complete.
  if (!growEntries(d, d.count + 1) || !growNames(d, e.nameLength + 1u)) return VAVAVO_E_NO_MEMORY;
  // A short read here is caught by the `r.ended` check after the comment is skipped.
  for (uint16_t i = 0; i < e.nameLength; ++i) d.names[d.namesUsed + i] = r.byte();
  d.names[d.namesUsed + e.nameLength] = 0;

  // Only a field whose header value is the all-ones mark is read from the zip64 extra field.
  bool wantUncompressed = e.uncompressedSize == 0xFFFFFFFFu;
  bool wantCompressed = e.compressedSize == 0xFFFFFFFFu;
  bool wantOffset = e.headerOffset == 0xFFFFFFFFu;
  bool wantDisk = disk == 0xFFFFu;
  readExtraFields(r, extraLength, ZIP64_EXTRA_ID, [&](uint32_t size) {
    uint32_t used = 0;
    // Takes the next value only if its header field was marked and the extra field still has
    // `bytes` left. Values are packed in the fixed order below, so one marked compressed size is
    // the field's first 8 bytes. The returned `used` reports how many bytes were consumed.
    auto take = [&](bool& wanted, uint64_t& value, int bytes) {
      if (!wanted || used + static_cast<uint32_t>(bytes) > size) return;
      value = r.le(bytes);
      used += static_cast<uint32_t>(bytes);
      wanted = false;
    };
    uint64_t diskValue = 0;
    take(wantUncompressed, e.uncompressedSize, 8);
    take(wantCompressed, e.compressedSize, 8);
    take(wantOffset, e.headerOffset, 8);
    take(wantDisk, diskValue, 4);
    return used;
  });
  r.skip(commentLength);
  if (r.ended) return missing(in, VAVAVO_E_HEADER_TRUNCATED);
  // 0xFFFF as a disk number is a real number in an archive of one disk; the others are not.
  if (wantUncompressed || wantCompressed || wantOffset) return VAVAVO_E_BAD_HEADER;
  e.nameStart = d.namesUsed;
  d.namesUsed += e.nameLength + 1u;
  d.entries[d.count++] = e;
  return 0;
}

// Walks the records one after another, each time reading the next signature from the current
// position. `zip64` keeps the end record's narrow values from overwriting those the zip64 end
// record supplied.
int zipEndRecordsRead(BufferedFile& in, uint32_t signature, int64_t at, ZipDirectory& d) {
  ByteReader r{in};
  bool zip64 = false;
  for (;;) {
    if (signature == ZIP_DIGITAL_SIGNATURE) {
      r.skip(r.le(2));
    } else if (signature == ZIP64_END_SIGNATURE) {
      // The size field counts the bytes after itself. The fixed part after it is 56 - 12 = 44
      // bytes, and anything beyond that is skipped.
      uint64_t size = r.le(8);
      r.skip(12);  // versions, disk numbers
      (void)r.le(8);   // entries on this disk
      d.records = r.le(8);
      d.size = r.le(8);
      d.offset = r.le(8);
      if (!r.ended && size < ZIP64_END_SIZE - 12) return VAVAVO_E_BAD_HEADER;
      r.skip(size - (ZIP64_END_SIZE - 12));
      d.endOffset = static_cast<uint64_t>(at);
      zip64 = true;
    } else if (signature == ZIP64_LOCATOR_SIGNATURE) {
      // 4 of the locator's 20 bytes, its signature, are already read.
      r.skip(ZIP64_LOCATOR_SIZE - 4);
    } else if (signature == ZIP_END_SIGNATURE) {
      (void)r.le(6);  // disk numbers, entries on this disk
      uint64_t records = r.le(2);
      uint64_t size = r.le(4);
      uint64_t offset = r.le(4);
      r.skip(r.le(2));  // comment
      if (r.ended) return missing(in, VAVAVO_E_TRUNCATED);
      if (!zip64) {
        d.records = records;
        d.size = size;
        d.offset = offset;
        d.endOffset = static_cast<uint64_t>(at);
      }
      return 0;
    } else {
      return VAVAVO_E_BAD_RECORD;
    }
    // `at` is taken before the signature is read, so it is that record's own offset.
    at = filePosition(in);
    signature = static_cast<uint32_t>(r.le(4));
    if (r.ended) return missing(in, VAVAVO_E_TRUNCATED);
  }
}

int zipDirectoryRead(BufferedFile& in, ZipDirectory& d) {
  const int64_t length = fileLength(in);
  // Too short to hold an end record: not a zip with a directory, and not an error.
  if (length < static_cast<int64_t>(END_RECORD_SIZE)) return 0;
  const size_t tail = length < static_cast<int64_t>(END_SEARCH) ? static_cast<size_t>(length)
                                                                : END_SEARCH;
  const int64_t tailStart = length - static_cast<int64_t>(tail);
  auto* bytes = static_cast<uint8_t*>(heapAlloc(tail));
  if (bytes == nullptr) return VAVAVO_E_NO_MEMORY;
  if (!readExact(in, tailStart, bytes, tail)) {
    heapFree(bytes);
    return VAVAVO_E_READ;
  }
  // The last end record whose comment reaches exactly to the end of the input.
  size_t found = SIZE_MAX;
  // Scans backwards from the last start that leaves room for 22 bytes. With no comment only `i =
  // tail - 22` matches, since 0 + 22 + (tail - 22) = tail.
  for (size_t i = tail - END_RECORD_SIZE + 1; i-- > 0;) {
    if (leBytes(bytes + i, 4) == ZIP_END_SIGNATURE &&
        i + END_RECORD_SIZE + leBytes(bytes + i + 20, 2) == tail) {
      found = i;
      break;
    }
  }
  if (found == SIZE_MAX) {
    heapFree(bytes);
    return 0;
  }
  const uint8_t* end = bytes + found;
  // Entry count, directory size and directory offset sit at bytes 10, 12 and 16 of the end record.
  d.records = leBytes(end + 10, 2);
  d.size = leBytes(end + 12, 4);
  d.offset = leBytes(end + 16, 4);
  d.endOffset = static_cast<uint64_t>(tailStart) + found;
  heapFree(bytes);

  uint8_t record[ZIP64_END_SIZE];
  // A locator, if present, lies right before the end record. Its bytes 8..15 give the zip64 end
  // record's offset.
  if (d.endOffset >= ZIP64_LOCATOR_SIZE &&
      readExact(in, static_cast<int64_t>(d.endOffset - ZIP64_LOCATOR_SIZE), record,
                ZIP64_LOCATOR_SIZE) &&
      leBytes(record, 4) == ZIP64_LOCATOR_SIGNATURE) {
    const uint64_t at = leBytes(record + 8, 8);
    // The whole 56-byte zip64 end record must fit before the locator.
    if (at > d.endOffset - ZIP64_LOCATOR_SIZE ||
        d.endOffset - ZIP64_LOCATOR_SIZE - at < ZIP64_END_SIZE ||
        !readExact(in, static_cast<int64_t>(at), record, ZIP64_END_SIZE) ||
        leBytes(record, 4) != ZIP64_END_SIGNATURE) {
      return VAVAVO_E_BAD_HEADER;
    }
    d.records = leBytes(record + 32, 8);
    d.size = leBytes(record + 40, 8);
    d.offset = leBytes(record + 48, 8);
    d.endOffset = at;
  }
  // The directory must lie before the end records. Each central header takes at least 46 bytes, so
  // a size of 460 allows at most 10 records, which also bounds the allocation below.
  if (d.offset > d.endOffset || d.size > d.endOffset - d.offset ||
      d.records > d.size / CENTRAL_HEADER_SIZE) {
    return VAVAVO_E_BAD_HEADER;
  }
  // One allocation up front for every record.
  if (!growEntries(d, static_cast<size_t>(d.records))) return VAVAVO_E_NO_MEMORY;
  if (!fileSeek(in, static_cast<int64_t>(d.offset))) return VAVAVO_E_READ;
  const uint64_t directoryEnd = d.offset + d.size;
  for (uint64_t k = 0; k < d.records; ++k) {
    ByteReader r{in};
    // A failed read is reported as a read error, a wrong signature as a bad header.
    if (r.le(4) != ZIP_CENTRAL_SIGNATURE) return missing(in, VAVAVO_E_BAD_HEADER);
    int got = zipCentralHeaderRead(in, d);
    if (got < 0) return got;
    const ZipDirectoryEntry& e = d.entries[d.count - 1];
    // The header must end inside the directory. Its local header (30 bytes) plus its compressed
    // data must fit before the directory starts.
    if (static_cast<uint64_t>(filePosition(in)) > directoryEnd || e.headerOffset > d.offset ||
        d.offset - e.headerOffset < LOCAL_HEADER_SIZE ||
        e.compressedSize > d.offset - e.headerOffset - LOCAL_HEADER_SIZE) {
      return VAVAVO_E_BAD_HEADER;
    }
  }
  return 1;
}

void zipDirectoryRelease(ZipDirectory& d) {
  heapFree(d.entries);
  heapFree(d.names);
  // Zeroes every field, so `d` can be filled again from scratch.
  d = ZipDirectory{};
}
