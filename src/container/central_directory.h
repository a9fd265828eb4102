// The zip central directory as plain data: one record per entry (where its local header
// starts, its name, method, flags, CRC-32 and sizes, zip64 extra fields applied), in directory
// order, and where the directory and its end records lie.
//
// Two ways in: zipDirectoryRead finds the end record at the end of a seekable input (file or
// memory) and reads the whole directory it points to; zipCentralHeaderRead reads one central
// header where a sequential walk meets it. Every size and offset read is refused when it cannot
// fit in the input (VAVAVO_E_BAD_HEADER), so that a caller can use them without overflow checks
// of its own. Memory: the records and their names take at most about twice the directory's own
// size, and nothing is allocated beyond that.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/buffered_file.h"

struct ZipDirectoryEntry {
  uint64_t headerOffset;  // input offset of the local header
  uint64_t compressedSize;
  uint64_t uncompressedSize;
  uint32_t crc;
  uint16_t method;
  uint16_t flags;
  uint32_t mtime;    // DOS time (low 16 bits) and date (high 16 bits)
  size_t nameStart;  // the name's bytes: ZipDirectory::names + nameStart, NUL after them
  uint16_t nameLength;
};

struct ZipDirectory {
  ZipDirectoryEntry* entries;  // heap, `count` used of `capacity`
  size_t count;
  size_t capacity;
  uint8_t* names;  // heap, the names one after the other, each followed by a NUL (so that a
                   // caller can be handed one as a C string), `namesUsed` of `namesCapacity`
  size_t namesUsed;
  size_t namesCapacity;
  uint64_t offset;     // input offset of the first central header
  uint64_t size;       // bytes from there to the end records
  uint64_t records;    // entries the end record counts
  uint64_t endOffset;  // input offset of the first end record (zip64 end record, or the end
                       // record when there is no zip64 one)
};

// The name of entry i.
inline const uint8_t* zipEntryName(const ZipDirectory& d, size_t i) {
  return d.names + d.entries[i].nameStart;
}

// Appends a record with a copy of its name; false when out of memory.
bool zipDirectoryAppend(ZipDirectory& d, const ZipDirectoryEntry& e, const uint8_t* name);

// Reads one central directory header after its signature and appends it to `d`. 0, or
// VAVAVO_E_HEADER_TRUNCATED, VAVAVO_E_READ, VAVAVO_E_BAD_HEADER (zip64 values missing),
// VAVAVO_E_NO_MEMORY.
int zipCentralHeaderRead(BufferedFile& in, ZipDirectory& d);

// The end records after the central headers, read in sequence from just after the first
// signature that is not a central header's (`signature`): an optional digital signature,
// zip64 end record and locator, then the end record and its comment. Fills d.records,
// d.offset, d.size and d.endOffset from them (`at`: the input offset of `signature`). 0, or a
// negative error code (VAVAVO_E_DIRECTORY for a record that is none of these).
int zipEndRecordsRead(BufferedFile& in, uint32_t signature, int64_t at, ZipDirectory& d);

// For a seekable input (file or memory): finds the end record that ends the input (searched
// in its last 65557 bytes, its comment reaching exactly to the end), follows the zip64
// locator and end record when there are some, and reads every central header into `d`, in
// directory order. 1 when read, 0 when the input does not end with an end record, or a
// negative error code (sizes, offsets or counts that do not fit in the input:
// VAVAVO_E_BAD_HEADER). The input's position is left anywhere: the caller seeks.
int zipDirectoryRead(BufferedFile& in, ZipDirectory& d);

// Frees the records and names; `d` is empty again.
void zipDirectoryRelease(ZipDirectory& d);

inline constexpr uint32_t ZIP_LOCAL_SIGNATURE = 0x04034B50;
inline constexpr uint32_t ZIP_CENTRAL_SIGNATURE = 0x02014B50;
inline constexpr uint32_t ZIP_END_SIGNATURE = 0x06054B50;
inline constexpr uint32_t ZIP64_END_SIGNATURE = 0x06064B50;
inline constexpr uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064B50;
inline constexpr uint32_t ZIP_DIGITAL_SIGNATURE = 0x05054B50;
inline constexpr uint32_t ZIP_ARCHIVE_EXTRA_SIGNATURE = 0x08064B50;
