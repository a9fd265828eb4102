// The container walk of the stream interface: see container_stream.h.
//
// gzip (RFC 1952): every member in turn; each member's CRC-32 and ISIZE are checked as its
// deflate data ends, then the next bytes decide: another member header (1F 8B), the end of the
// input, zero bytes to the end (padding), or anything else (VAVAVO_E_TRAILING_DATA).
// zip: walked through the local file headers, so that archives written to a pipe can be read.
// An entry ends where its deflate data ends (or after the stored size), followed by a data
// descriptor when flag bit 3 says so (with or without its signature; 4- or 8-byte sizes, the
// layout that matches the data's real length). Data that does not end where its recorded
// compressed size says ends the walk: past it, a skipping walk and a reading walk would stand
// at different places. Every entry met is checked against the archive's central directory
// (read at the open from the end of a file or memory; otherwise the first one the walk meets,
// read there), so that a walk ends in success only with exactly the entries it lists.
// Raw deflate: the final block ends the stream; nothing after it is looked at.
//
// The deflate data goes through the decoder's own read (readInflated) on the stream's own
// UnzipState, with the header marked done so that the decoder never looks for a container.
#include "container/container_stream.h"

#include <cstddef>
#include <cstring>

#include "container/container.h"
#include "container/input_bytes.h"
#include "container/container_index.h"
#include "container/stream.h"
#include "crc/crc32.h"
#include "inflate/huffman_tables.h"
#include "inflate/window.h"
#include "runtime/heap.h"

namespace {

constexpr uint32_t ZIP_DESCRIPTOR = 0x08074B50;
constexpr uint32_t ZIP_SPAN_MARKER = 0x30304B50;

// zip general-purpose flags that hide the data: encryption, strong encryption, and a
// central directory whose local header values are masked.
constexpr unsigned ZIP_ENCRYPTED_FLAGS = 0x0001 | 0x0040 | 0x2000;
constexpr unsigned ZIP_FLAG_DESCRIPTOR = 0x0008;
constexpr unsigned ZIP_FLAG_MASKED_HEADER = 0x2000;
constexpr uint16_t ZIP64_EXTRA_ID = 0x0001;

constexpr uint8_t GZIP_FHCRC = 0x02;
constexpr uint8_t GZIP_RESERVED = 0xE0;

constexpr size_t NAME_LIMIT = 65535;

int64_t position(const ContainerStream& c) {
  return filePosition(*c.in);
}

// Records an error; the first error of the stream is kept for the close.
int fail(ContainerStream& c, int code, bool entryLevel = false, int64_t at = -1) {
  if (c.error == 0) {
    c.error = code;
    c.entryError = entryLevel;
    c.faultOffset = at >= 0 ? at : containerInputOffset(c);
  }
  if (c.firstError == 0) c.firstError = code;
  return code;
}

// The error for input that ran out where more was needed: a read error, or the end.
int missing(ContainerStream& c, int endCode) {
  return fail(c, c.in->readError ? VAVAVO_E_READ : endCode);
}

bool appendName(ContainerStream& c, size_t length, uint8_t byte) {
  if (length >= NAME_LIMIT) return true;  // longer gzip names are cut to the limit
  if (length + 2 > c.nameCapacity) {
    size_t capacity = c.nameCapacity == 0 ? 64 : c.nameCapacity * 2;
    if (capacity > NAME_LIMIT + 1) capacity = NAME_LIMIT + 1;
    auto* bigger = static_cast<char*>(heapAlloc(capacity));
    if (bigger == nullptr) return false;
    if (length > 0) std::memcpy(bigger, c.name, length);
    heapFree(c.name);
    c.name = bigger;
    c.nameCapacity = capacity;
  }
  c.name[length] = static_cast<char>(byte);
  c.name[length + 1] = '\0';
  return true;
}

void clearEntry(ContainerStream& c, int64_t headerStart) {
  const uint64_t index = c.info.entry_index;
  const bool first = c.info.header_offset < 0;
  std::memset(&c.info, 0, sizeof c.info);
  c.info.format = c.format;
  c.info.entry_index = first ? 0 : index + 1;
  c.info.index = static_cast<unsigned long>(c.info.entry_index);
  c.info.struct_size = sizeof c.info;
  c.info.header_offset = headerStart;
  c.info.data_offset = -1;
  c.entryOut = 0;
  c.entryDone = false;
  c.dataStarted = false;
  c.stored = false;
  c.storedLeft = 0;
  c.entryDataEnd = -1;
  c.noEntry = false;
}

// The walk leaves the current zip entry: offsets start again at the next entry's first byte,
// and the index, which describes the entry left, goes with it.
void leaveZipEntry(ContainerStream& c) {
  containerIndexRelease(c);
  c.seekShift = 0;
}

// The current zip entry as a directory record: what its local header, or once read its
// descriptor, records.
ZipDirectoryEntry currentRecord(const ContainerStream& c) {
  ZipDirectoryEntry e{};
  e.headerOffset = static_cast<uint64_t>(c.info.header_offset);
  e.compressedSize = c.info.compressed_size;
  e.uncompressedSize = c.info.uncompressed_size;
  e.crc = c.info.crc;
  e.method = static_cast<uint16_t>(c.info.method);
  e.flags = static_cast<uint16_t>(c.info.flags);
  e.nameLength = static_cast<uint16_t>(c.info.name_length);
  return e;
}

const uint8_t* currentName(const ContainerStream& c) {
  return reinterpret_cast<const uint8_t*>(c.name);
}

// Whether an entry met (`met`) is the one the directory lists (`listed`): the same place,
// name and method, and the CRC-32 and sizes that `known` says were recorded so far.
bool sameEntry(const ZipDirectoryEntry& listed, const uint8_t* listedName,
               const ZipDirectoryEntry& met, const uint8_t* metName, unsigned known) {
  if (listed.headerOffset != met.headerOffset) return false;
  // A local header whose values are masked (an encrypted directory) is told by its place.
  if ((met.flags & ZIP_FLAG_MASKED_HEADER) != 0) return true;
  if (listed.nameLength != met.nameLength || listed.method != met.method) return false;
  if (listed.nameLength > 0 && std::memcmp(listedName, metName, listed.nameLength) != 0) {
    return false;
  }
  if ((known & VAVAVO_KNOWN_CRC) != 0 && listed.crc != met.crc) return false;
  return (known & VAVAVO_KNOWN_SIZES) == 0 || (listed.compressedSize == met.compressedSize &&
                                               listed.uncompressedSize == met.uncompressedSize);
}

// A local header was read: with the archive's directory, it must be the next entry listed;
// without, it is recorded for the directory the walk meets later.
int meetLocalHeader(ContainerStream& c) {
  const ZipDirectoryEntry met = currentRecord(c);
  if (c.fromEnd) {
    const ZipDirectory& d = c.directory;
    if (c.passed >= d.count ||
        !sameEntry(d.entries[c.passed], zipEntryName(d, c.passed), met, currentName(c),
                   c.info.known)) {
      return fail(c, VAVAVO_E_DIRECTORY, false, c.info.header_offset);
    }
  } else if (!zipDirectoryAppend(c.directory, met, currentName(c))) {
    return fail(c, VAVAVO_E_NO_MEMORY);
  }
  ++c.passed;
  return 0;
}

// A data descriptor gave the current entry's CRC-32 and sizes.
int meetDescriptor(ContainerStream& c) {
  const ZipDirectoryEntry met = currentRecord(c);
  ZipDirectoryEntry& listed = c.directory.entries[c.passed - 1];
  if (c.fromEnd) {
    if (!sameEntry(listed, zipEntryName(c.directory, c.passed - 1), met, currentName(c),
                   VAVAVO_KNOWN_CRC | VAVAVO_KNOWN_SIZES)) {
      return fail(c, VAVAVO_E_DIRECTORY, false, c.info.header_offset);
    }
  } else {
    listed.crc = met.crc;
    listed.compressedSize = met.compressedSize;
    listed.uncompressedSize = met.uncompressedSize;
  }
  return 0;
}

// Starts decoding deflate data at the current input position, on a clean decoder.
void beginDeflate(ContainerStream& c) {
  UnzipState& s = c.s;
  // The formats allow no distance before the member's first byte: invalid data here. So no
  // match can reach the bytes an earlier member left in the window, which stay uncleared.
  startStreamKeepingWindow(s, c.in, FORMAT_DETECT);
  s.state = STATE_HEADER_DONE;
  s.status = StreamStatus::betweenBlocks;
  s.method = METHOD_DEFLATE;
  s.rejectFarDistances = 1;
  if (c.indexing) containerIndexMemberStart(c);
}

// Starts the current zip entry's data (stored or deflate, no other) from its first byte, where
// the input stands.
void beginZipData(ContainerStream& c) {
  c.entryOut = 0;
  c.entryDone = false;
  c.dataStarted = false;
  c.entryDataEnd = -1;
  c.stored = c.info.method == 0;
  if (c.stored) {
    c.storedLeft = c.info.compressed_size;
    c.s.crc = CRC_REGISTER_START;
  } else {
    beginDeflate(c);
  }
}

// After the deflate data's end: give back the whole bytes that the bit reader holds, so that
// the input stands at the first byte after the data.
bool alignInput(ContainerStream& c) {
  UnzipState& s = c.s;
  uint32_t whole = s.bitCount - s.bitCount % 8u;
  uint32_t real = whole >= s.padBits ? (whole - s.padBits) / 8u : 0;
  int64_t here = filePosition(*c.in);
  s.bitBuffer = 0;
  s.bitCount = 0;
  s.padBits = 0;
  return real == 0 || fileRewind(*c.in, here - static_cast<int64_t>(real));
}

int readGzipHeader(ContainerStream& c) {
  const int64_t start = position(c);
  ByteReader r{*c.in};
  auto id1 = r.byte();
  auto id2 = r.byte();
  if (r.ended && start == position(c) && c.info.header_offset < 0) {
    return missing(c, VAVAVO_E_NOT_RECOGNISED);
  }
  if (r.ended) return missing(c, VAVAVO_E_HEADER_TRUNCATED);
  if (id1 != 0x1F || id2 != 0x8B) return fail(c, VAVAVO_E_NOT_RECOGNISED, false, start);
  auto method = r.byte();
  auto flags = r.byte();
  auto mtime = static_cast<uint32_t>(r.le(4));
  (void)r.le(2);  // XFL, OS
  if (r.ended) return missing(c, VAVAVO_E_HEADER_TRUNCATED);
  clearEntry(c, start);
  c.info.method = method;
  c.info.flags = flags;
  c.info.mtime = mtime;
  if (method != METHOD_DEFLATE) return fail(c, VAVAVO_E_METHOD, false, start);
  if ((flags & GZIP_RESERVED) != 0) return fail(c, VAVAVO_E_BAD_HEADER, false, start);
  if ((flags & GZIP_FEXTRA) != 0) {
    auto length = static_cast<uint32_t>(r.le(2));
    for (uint32_t i = 0; i < length && !r.ended; ++i) r.byte();
  }
  if ((flags & GZIP_FNAME) != 0) {
    size_t length = 0;
    for (;;) {
      uint8_t b = r.byte();
      if (r.ended || b == 0) break;
      if (!appendName(c, length, b)) return fail(c, VAVAVO_E_NO_MEMORY);
      if (length < NAME_LIMIT) ++length;
    }
    if (length == 0 && !appendName(c, 0, 0)) return fail(c, VAVAVO_E_NO_MEMORY);
    c.info.name = c.name;
    c.info.name_length = length;
  }
  if ((flags & GZIP_FCOMMENT) != 0) {
    while (r.byte() != 0 && !r.ended) {
    }
  }
  if ((flags & GZIP_FHCRC) != 0) {
    auto expected = static_cast<uint16_t>(~r.crc & 0xFFFF);
    auto recorded = static_cast<uint16_t>(r.le(2));
    if (!r.ended && recorded != expected) return fail(c, VAVAVO_E_BAD_HEADER);
  }
  if (r.ended) return missing(c, VAVAVO_E_HEADER_TRUNCATED);
  c.info.data_offset = position(c);
  beginDeflate(c);
  return c.error != 0 ? c.error : 1;  // an imported index may disagree with the member
}

// Reads a zip local file header after its signature. 1 with the entry set up (an entry-level
// error may be recorded for it), or a negative error.
int readZipLocal(ContainerStream& c, int64_t start) {
  ByteReader r{*c.in};
  (void)r.le(2);  // version needed to extract
  auto flags = static_cast<unsigned>(r.le(2));
  auto method = static_cast<unsigned>(r.le(2));
  auto dosTime = static_cast<uint32_t>(r.le(4));
  auto crc = static_cast<uint32_t>(r.le(4));
  uint64_t compressed = r.le(4);
  uint64_t uncompressed = r.le(4);
  auto nameLength = static_cast<size_t>(r.le(2));
  auto extraLength = static_cast<uint32_t>(r.le(2));
  if (r.ended) return missing(c, VAVAVO_E_HEADER_TRUNCATED);
  clearEntry(c, start);
  for (size_t i = 0; i < nameLength; ++i) {
    uint8_t b = r.byte();
    if (r.ended) return missing(c, VAVAVO_E_HEADER_TRUNCATED);
    if (!appendName(c, i, b)) return fail(c, VAVAVO_E_NO_MEMORY);
  }
  if (nameLength == 0 && !appendName(c, 0, 0)) return fail(c, VAVAVO_E_NO_MEMORY);
  c.info.name = c.name;
  c.info.name_length = nameLength;

  // Extra fields: only the zip64 field matters. Its values are the 8-byte sizes, uncompressed
  // first, for the header fields set to 0xFFFFFFFF (a local header carries both).
  bool zip64 = false;
  readExtraFields(r, extraLength, ZIP64_EXTRA_ID, [&](uint32_t size) {
    zip64 = true;
    uint64_t values[2] = {0, 0};
    uint32_t count = 0;
    while (count < 2 && (count + 1) * 8 <= size) values[count++] = r.le(8);
    if (count == 2) {
      if (uncompressed == 0xFFFFFFFFu) uncompressed = values[0];
      if (compressed == 0xFFFFFFFFu) compressed = values[1];
    } else if (count == 1) {
      if (uncompressed == 0xFFFFFFFFu) {
        uncompressed = values[0];
      } else if (compressed == 0xFFFFFFFFu) {
        compressed = values[0];
      }
    }
    return count * 8;
  });
  if (r.ended) return missing(c, VAVAVO_E_HEADER_TRUNCATED);

  const bool descriptor = (flags & ZIP_FLAG_DESCRIPTOR) != 0;
  // 0xFFFFFFFF is no size but a pointer to a zip64 value; without one the sizes are unknown,
  // which only a data descriptor after the data can make good.
  const bool sizesMissing = compressed == 0xFFFFFFFFu || uncompressed == 0xFFFFFFFFu;
  if (sizesMissing && !descriptor) return fail(c, VAVAVO_E_BAD_HEADER, false, start);
  c.info.method = method;
  c.info.flags = flags;
  c.info.mtime = dosTime;
  c.info.zip64 = zip64 ? 1 : 0;
  c.info.data_descriptor = descriptor ? 1 : 0;
  c.info.data_offset = position(c);
  // With a data descriptor the header's values are zero until the descriptor gives them;
  // some writers fill them in anyway.
  const bool sizesKnown = !descriptor || (compressed != 0 && !sizesMissing);
  if (sizesKnown) {
    c.info.compressed_size = compressed;
    c.info.uncompressed_size = uncompressed;
    c.info.known |= VAVAVO_KNOWN_SIZES;
  }
  if (!descriptor || crc != 0) {
    c.info.crc = crc;
    c.info.known |= VAVAVO_KNOWN_CRC;
  }

  if (meetLocalHeader(c) < 0) return c.error;

  // The entry was reached even when it cannot be decoded: its error is its own, reported by
  // its reads, and the walk passes it when its compressed size is known.
  if ((flags & ZIP_ENCRYPTED_FLAGS) != 0) {
    fail(c, VAVAVO_E_ENCRYPTED, true);
    return 1;
  }
  if (method != 0 && method != METHOD_DEFLATE) {
    fail(c, VAVAVO_E_METHOD, true);
    return 1;
  }
  if (method == 0) {
    // Its end is unknown: the walk cannot pass it.
    if (!sizesKnown) {
      fail(c, VAVAVO_E_STORED_UNKNOWN_SIZE, true);
      return 1;
    }
    if (compressed != uncompressed) return fail(c, VAVAVO_E_BAD_HEADER);
  }
  // Each entry gets its own index; out of memory here only leaves the entry unindexed until
  // a seek asks again and reports it.
  if ((c.options & VAVAVO_INDEX) != 0) (void)containerIndexStart(c, c.indexSpacing);
  beginZipData(c);
  return 1;
}

// The walk met the central directory (or the records after it) at `start`. With the
// archive's directory, it must be where the end record says, after every entry it lists.
// Without, the directory met is read here, each header checked against the entry passed in
// its place, then its end records; nothing may follow them. 0 (the walk's end) or an error.
int meetDirectory(ContainerStream& c, uint32_t signature, int64_t start) {
  if (c.fromEnd) {
    if (static_cast<uint64_t>(start) != c.directory.offset || c.passed != c.directory.count) {
      return fail(c, VAVAVO_E_DIRECTORY, false, start);
    }
    return 0;
  }
  ByteReader r{*c.in};
  if (signature == ZIP_ARCHIVE_EXTRA_SIGNATURE) {
    // The archive extra data record comes before the directory's first header.
    r.skip(r.le(4));
    start = position(c);
    signature = static_cast<uint32_t>(r.le(4));
    if (r.ended) return missing(c, VAVAVO_E_TRUNCATED);
  }
  ZipDirectory met{};  // one header at a time
  size_t k = 0;
  int64_t at = start;
  int result = 0;
  while (signature == ZIP_CENTRAL_SIGNATURE) {
    met.count = 0;
    met.namesUsed = 0;
    result = zipCentralHeaderRead(*c.in, met);
    if (result < 0) break;
    const ZipDirectory& passed = c.directory;
    if (k >= passed.count || !sameEntry(met.entries[0], zipEntryName(met, 0), passed.entries[k],
                                        zipEntryName(passed, k),
                                        VAVAVO_KNOWN_CRC | VAVAVO_KNOWN_SIZES)) {
      result = VAVAVO_E_DIRECTORY;
      break;
    }
    ++k;
    at = position(c);
    signature = static_cast<uint32_t>(r.le(4));
    if (r.ended) result = VAVAVO_E_TRUNCATED;
    if (result < 0) break;
  }
  if (result == 0) result = zipEndRecordsRead(*c.in, signature, at, met);
  // The end record counts entries modulo 65536 when there is no zip64 end record.
  if (result == 0 && (k != c.directory.count || met.offset != static_cast<uint64_t>(start) ||
                      (met.records != k && met.records != (k & 0xFFFFu)))) {
    result = VAVAVO_E_DIRECTORY;
    at = start;
  }
  zipDirectoryRelease(met);
  if (result == VAVAVO_E_DIRECTORY) return fail(c, result, false, at);
  if (result < 0) {
    return c.in->readError ? fail(c, VAVAVO_E_READ)
                           : fail(c, result == VAVAVO_E_HEADER_TRUNCATED ? VAVAVO_E_TRUNCATED : result);
  }
  const int64_t after = position(c);
  if (fileGetByte(*c.in) >= 0) return fail(c, VAVAVO_E_TRAILING_DATA, false, after);
  if (c.in->readError) return fail(c, VAVAVO_E_READ);
  return 0;
}

// Reads the record where a zip entry may start: 1 an entry, 0 the end of the walk (central
// directory or end record), or a negative error. `first`: at the start of the input.
int readZipRecord(ContainerStream& c, bool first) {
  leaveZipEntry(c);
  int64_t start = position(c);
  ByteReader r{*c.in};
  auto signature = static_cast<uint32_t>(r.le(4));
  if (first && !r.ended && (signature == ZIP_SPAN_MARKER || signature == ZIP_DESCRIPTOR)) {
    // A single-part archive may start with the marker of a split one.
    start = position(c);
    signature = static_cast<uint32_t>(r.le(4));
  }
  if (r.ended) {
    if (first) {
      return missing(c, start == position(c) ? VAVAVO_E_NOT_RECOGNISED : VAVAVO_E_HEADER_TRUNCATED);
    }
    return missing(c, VAVAVO_E_TRUNCATED);
  }
  if (signature == ZIP_LOCAL_SIGNATURE) return readZipLocal(c, start);
  if (signature == ZIP_CENTRAL_SIGNATURE || signature == ZIP_END_SIGNATURE ||
      signature == ZIP64_END_SIGNATURE || signature == ZIP64_LOCATOR_SIGNATURE ||
      signature == ZIP_DIGITAL_SIGNATURE || signature == ZIP_ARCHIVE_EXTRA_SIGNATURE) {
    c.noEntry = true;
    c.entryOut = 0;
    if (meetDirectory(c, signature, start) < 0) return c.error;
    c.walkEnded = true;
    c.noEntry = true;
    c.entryDone = true;
    c.info.name = nullptr;
    c.info.name_length = 0;
    return 0;
  }
  return fail(c, first ? VAVAVO_E_NOT_RECOGNISED : VAVAVO_E_BAD_RECORD, false, start);
}

// What follows a gzip member: 1 another member (its header read), 0 the end (nothing, or
// zero bytes only), or a negative error.
int readNextMember(ContainerStream& c) {
  const int64_t start = position(c);
  int16_t b = fileGetByte(*c.in);
  if (b < 0) {
    if (c.in->readError) return fail(c, VAVAVO_E_READ);
    c.walkEnded = true;
    return 0;
  }
  if (b == 0x1F) {
    int16_t b1 = fileGetByte(*c.in);
    if (b1 == 0x8B) {
      if (!fileRewind(*c.in, start)) return fail(c, VAVAVO_E_INTERNAL);
      return readGzipHeader(c);
    }
    if (b1 < 0 && c.in->readError) return fail(c, VAVAVO_E_READ);
    return fail(c, VAVAVO_E_TRAILING_DATA, false, start);
  }
  if (b != 0) return fail(c, VAVAVO_E_TRAILING_DATA, false, start);
  for (;;) {
    int64_t at = position(c);
    b = fileGetByte(*c.in);
    if (b < 0) break;
    if (b != 0) return fail(c, VAVAVO_E_TRAILING_DATA, false, at);
  }
  if (c.in->readError) return fail(c, VAVAVO_E_READ);
  c.walkEnded = true;
  return 0;
}

// The zip data descriptor after an entry's data, whose real compressed length is `real` (and,
// when `output`, its decoded length entryOut). Writers differ: the signature is optional, and
// the sizes take 8 bytes after a zip64 extra field, but also, from some writers, for entries
// of 4 GiB or more without one. The layout whose compressed size matches the data is taken
// (and of those, one whose uncompressed size matches too); when none matches, the layout the
// header implies, so that the mismatch is reported. 0, or a negative error.
int readDescriptor(ContainerStream& c, uint64_t real, bool output) {
  const int64_t start = position(c);
  uint8_t b[24];
  size_t got = 0;
  while (got < sizeof b) {
    int16_t v = fileGetByte(*c.in);
    if (v < 0) break;
    b[got++] = static_cast<uint8_t>(v);
  }
  if (c.in->readError) return fail(c, VAVAVO_E_READ);
  struct Layout {
    bool signature;
    int sizeBytes;
  };
  const Layout narrow[] = {{true, 4}, {false, 4}, {true, 8}, {false, 8}};
  const Layout* layouts = c.info.zip64 != 0 ? narrow + 2 : narrow;
  const int count = c.info.zip64 != 0 ? 2 : 4;
  const bool signed4 = leBytes(b, 4) == ZIP_DESCRIPTOR;
  int best = -1;
  int bestScore = -1;
  for (int i = 0; i < count; ++i) {
    const Layout& l = layouts[i];
    const size_t length = (l.signature ? 8u : 4u) + 2u * static_cast<size_t>(l.sizeBytes);
    if (got < length || (l.signature && !signed4)) continue;
    const uint8_t* p = b + (l.signature ? 8 : 4);
    const uint64_t compressed = leBytes(p, l.sizeBytes);
    const uint64_t uncompressed = leBytes(p + l.sizeBytes, l.sizeBytes);
    int score = 0;
    if (compressed == real) score = !output || uncompressed == c.entryOut ? 2 : 1;
    if (score > bestScore) {
      best = i;
      bestScore = score;
    }
  }
  if (best < 0) return missing(c, VAVAVO_E_TRUNCATED);
  if (bestScore == 0) {
    // Nothing matches: the header's layout; a signature is one unless it is the CRC itself.
    const uint32_t computed = crcFinal(c.s.crc);
    const bool signature = signed4 && (computed != ZIP_DESCRIPTOR ||
                                       leBytes(b + 4, 4) == computed);
    best = signature ? 0 : 1;
    const size_t length = (signature ? 8u : 4u) + 2u * static_cast<size_t>(layouts[best].sizeBytes);
    if (got < length) return missing(c, VAVAVO_E_TRUNCATED);
  }
  const Layout& l = layouts[best];
  const uint8_t* p = b + (l.signature ? 4 : 0);
  c.info.crc = static_cast<uint32_t>(leBytes(p, 4));
  c.info.compressed_size = leBytes(p + 4, l.sizeBytes);
  c.info.uncompressed_size = leBytes(p + 4 + l.sizeBytes, l.sizeBytes);
  c.info.known = VAVAVO_KNOWN_CRC | VAVAVO_KNOWN_SIZES;
  const auto length = static_cast<int64_t>((l.signature ? 8u : 4u) + 2u * static_cast<unsigned>(l.sizeBytes));
  if (!fileRewind(*c.in, start + length)) return fail(c, VAVAVO_E_INTERNAL);
  return 0;
}

// The end of an entry's or member's data: its trailer or descriptor, and the checks.
int finishEntry(ContainerStream& c) {
  if (!c.stored && !alignInput(c)) return fail(c, VAVAVO_E_INTERNAL);
  c.entryDataEnd = position(c);
  const uint32_t computed = crcFinal(c.s.crc);
  if (c.format == VAVAVO_FORMAT_DEFLATE) {
    c.entryDone = true;
    c.walkEnded = true;
    return 0;
  }
  if (c.format == VAVAVO_FORMAT_GZIP) {
    ByteReader r{*c.in};
    auto crc = static_cast<uint32_t>(r.le(4));
    auto size = static_cast<uint32_t>(r.le(4));
    if (r.ended) return missing(c, VAVAVO_E_TRUNCATED);
    c.info.crc = crc;
    c.info.uncompressed_size = size;
    c.info.compressed_size = static_cast<uint64_t>(position(c) - c.info.header_offset);
    c.info.known = VAVAVO_KNOWN_CRC | VAVAVO_KNOWN_SIZES;
    if (crc != computed) return fail(c, VAVAVO_E_CRC);
    if (size != static_cast<uint32_t>(c.entryOut)) return fail(c, VAVAVO_E_LENGTH);
    c.entryDone = true;
    if ((c.options & VAVAVO_FIRST_MEMBER_ONLY) != 0) c.walkEnded = true;
    return 0;
  }
  const auto real = static_cast<uint64_t>(c.entryDataEnd - c.info.data_offset);
  if (c.info.data_descriptor != 0) {
    int r = readDescriptor(c, real, true);
    if (r < 0) return r;
  }
  // Data that does not end where the archive says leaves two places where the next record
  // may start: the walk cannot go on from either. `faultOffset` is where the data ends.
  if ((c.info.known & VAVAVO_KNOWN_SIZES) != 0 && c.info.compressed_size != real) {
    return fail(c, VAVAVO_E_LENGTH, false, c.entryDataEnd);
  }
  if (c.info.data_descriptor != 0 && meetDescriptor(c) < 0) return c.error;
  // From here on the input stands after the entry: the walk can go on past a mismatch.
  c.entryDone = true;
  if ((c.info.known & VAVAVO_KNOWN_CRC) != 0 && c.info.crc != computed) {
    return fail(c, VAVAVO_E_CRC, true);
  }
  if ((c.info.known & VAVAVO_KNOWN_SIZES) != 0 && c.info.uncompressed_size != c.entryOut) {
    return fail(c, VAVAVO_E_LENGTH, true);
  }
  return 0;
}

int decoderError(ContainerStream& c) {
  const UnzipState& s = c.s;
  if (c.in->readError) return fail(c, VAVAVO_E_READ);
  switch (s.lastError) {
    case ERR_NO_MEMORY:
      return fail(c, VAVAVO_E_NO_MEMORY);
    case ERR_BAD_DATA:
      // Data that ran into the end of the input (zero bits supplied past it) is cut short,
      // whichever fault the decoder met first.
      return fail(c, s.status == StreamStatus::cutShort || s.padBits > 0 ? VAVAVO_E_TRUNCATED
                                                                         : VAVAVO_E_BAD_DATA);
    default:
      return fail(c, VAVAVO_E_INTERNAL);
  }
}

bool deflateEnded(const UnzipState& s) {
  return (s.state & STATE_LAST_BLOCK) != 0 && (s.state & STATE_BLOCK_KIND) == 0;
}

}  // namespace

namespace {

// Whole bytes of the input that the bit reader holds and nothing has consumed yet (never the
// zero bytes supplied past the end).
uint32_t heldBytes(const UnzipState& s) {
  uint32_t whole = s.bitCount - s.bitCount % 8u;
  return whole > s.padBits ? (whole - s.padBits) / 8u : 0;
}

}  // namespace

int64_t containerInputOffset(const ContainerStream& c) {
  if (c.in == nullptr) return -1;
  return filePosition(*c.in) - static_cast<int64_t>(heldBytes(c.s));
}

size_t containerPendingInput(const ContainerStream& c, const uint8_t** data) {
  *data = nullptr;
  if (c.in == nullptr) return 0;
  return fileBuffered(*c.in, heldBytes(c.s), data);
}

int containerStart(ContainerStream& c, BufferedFile* in, int format, unsigned options) {
  c.in = in;
  c.s.input = in;
  c.options = options;
  c.faultOffset = -1;
  c.info.header_offset = -1;
  if (ensureWindow(c.s) != 0) return fail(c, VAVAVO_E_NO_MEMORY);
  if (format == VAVAVO_FORMAT_AUTO) {
    // Look at the first bytes, then start over.
    uint8_t head[4] = {0, 0, 0, 0};
    size_t got = 0;
    while (got < 4) {
      int16_t b = fileGetByte(*in);
      if (b < 0) break;
      head[got++] = static_cast<uint8_t>(b);
    }
    // A source that failed before four bytes came is a read error, not an unknown format.
    if (in->readError) return fail(c, VAVAVO_E_READ);
    if (!fileRewind(*in, 0)) return fail(c, VAVAVO_E_INTERNAL);
    if (got >= 2 && head[0] == 0x1F && head[1] == 0x8B) {
      format = VAVAVO_FORMAT_GZIP;
    } else if (got == 4 && head[0] == 'P' && head[1] == 'K' &&
               ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6) ||
                (head[2] == 7 && head[3] == 8) || (head[2] == '0' && head[3] == '0'))) {
      format = VAVAVO_FORMAT_ZIP;
    } else {
      return fail(c, VAVAVO_E_NOT_RECOGNISED, false, 0);
    }
  }
  c.format = format;
  c.info.format = format;
  if (format == VAVAVO_FORMAT_DEFLATE) {
    clearEntry(c, 0);
    c.info.method = METHOD_DEFLATE;
    c.info.data_offset = 0;
    beginDeflate(c);
    return 0;
  }
  if (format == VAVAVO_FORMAT_ZIP && in->kind != InputKind::Reader) {
    // The archive's own directory, where its end record at the end of the input points: the
    // walk must meet exactly its entries. Without one the walk checks the first it meets.
    int found = zipDirectoryRead(*in, c.directory);
    if (found < 0) return fail(c, found, false, 0);
    if (found == 0) zipDirectoryRelease(c.directory);
    c.fromEnd = found == 1;
    if (!fileSeek(*in, 0)) return fail(c, in->readError ? VAVAVO_E_READ : VAVAVO_E_INTERNAL);
  }
  int r = format == VAVAVO_FORMAT_GZIP ? readGzipHeader(c) : readZipRecord(c, true);
  if (r < 0 && !c.entryError) return r;
  return 0;
}

ptrdiff_t containerRead(ContainerStream& c, uint8_t* buffer, size_t size) {
  if (c.error != 0) return c.error;
  size_t delivered = 0;
  while (delivered < size) {
    if (c.entryDone) {
      if (c.format != VAVAVO_FORMAT_GZIP || c.walkEnded) break;
      if (readNextMember(c) < 0) break;
      continue;
    }
    size_t want = size - delivered;
    if (want > 0xFFFF) want = 0xFFFF;
    size_t got;
    bool ended;
    if (c.stored) {
      if (want > c.storedLeft) want = static_cast<size_t>(c.storedLeft);
      if (c.indexing) want = containerIndexStoredSpan(c, want);
      got = fileRead(*c.in, buffer + delivered, want);
      c.s.crc = crcRegisterUpdate(c.s.crc, buffer + delivered, got);
      c.storedLeft -= got;
      ended = c.storedLeft == 0;
      if (got < want) missing(c, VAVAVO_E_TRUNCATED);
    } else {
      c.s.outCursor = buffer + delivered;
      if (c.indexing) containerIndexWatch(c);
      int32_t r = readInflated(c.s, buffer + delivered, static_cast<uint16_t>(want));
      if (r < 0) {
        decoderError(c);
        // The bytes the decoder delivered before the fault (counted in its CRC) are returned.
        got = static_cast<size_t>(c.s.outCursor - (buffer + delivered));
        delivered += got;
        c.entryOut += got;
        c.totalOut += got;
        break;
      }
      got = static_cast<size_t>(r);
      ended = deflateEnded(c.s);
      if (got < want && !ended && !containerIndexAtBoundary(c)) fail(c, VAVAVO_E_INTERNAL);
    }
    c.dataStarted = true;
    delivered += got;
    c.entryOut += got;
    c.totalOut += got;
    if (c.error != 0) break;
    if (containerIndexAtBoundary(c) && containerIndexBoundary(c) < 0) break;
    if (c.stored && c.indexing && !ended) containerIndexStoredPlace(c);
    if (ended && finishEntry(c) < 0) break;
  }
  // A zip entry's index ends with the entry; a gzip file's with its last member.
  if (c.indexing && c.entryDone && c.error == 0 && (c.walkEnded || c.format == VAVAVO_FORMAT_ZIP)) {
    containerIndexEnd(c);
  }
  if (delivered > 0) return static_cast<ptrdiff_t>(delivered);
  return c.error;
}

int containerRestartMember(ContainerStream& c, uint64_t input, unsigned long number) {
  c.walkEnded = false;
  if (input > static_cast<uint64_t>(INT64_MAX) || !fileSeek(*c.in, static_cast<int64_t>(input))) {
    return fail(c, c.in->readError ? VAVAVO_E_READ : VAVAVO_E_UNSEEKABLE);
  }
  if (c.format == VAVAVO_FORMAT_ZIP) {
    // The local header was read and checked when the walk reached the entry, and what it
    // gave stays in `info`: only the data starts again. A descriptor already read is read
    // and checked again at the data's end.
    beginZipData(c);
    return 0;
  }
  if (c.format == VAVAVO_FORMAT_DEFLATE) {
    clearEntry(c, 0);
    c.info.entry_index = 0;
    c.info.index = 0;
    c.info.method = METHOD_DEFLATE;
    c.info.data_offset = 0;
    beginDeflate(c);
    return 0;
  }
  // clearEntry numbers the member one after the entry before it, or 0 for the first.
  c.info.header_offset = number == 0 ? -1 : static_cast<int64_t>(input);
  c.info.entry_index = number - 1;
  const int r = readGzipHeader(c);
  return r < 0 ? r : 0;
}

int containerFail(ContainerStream& c, int code) {
  return fail(c, code);
}

int containerNextEntry(ContainerStream& c) {
  // gzip members and raw deflate data are read as one stream: there is nothing to move to.
  if (c.format != VAVAVO_FORMAT_ZIP) return 0;
  if (c.error != 0 && !c.entryError) return c.error;
  if (c.walkEnded) return 0;
  if (c.error != 0 || (!c.dataStarted && !c.entryDone && c.info.data_descriptor == 0)) {
    // Pass over the entry by its compressed size: an entry that failed before its end, or
    // one that nothing was read of.
    if (!c.entryDone) {
      if ((c.info.known & VAVAVO_KNOWN_SIZES) == 0) {
        c.entryError = false;  // the walk cannot go on
        return c.error;
      }
      // Nothing of the entry was consumed: the input stands at its data. A size that no
      // input can hold is cut short like any other.
      const auto here = static_cast<uint64_t>(position(c));
      const auto dataStart = static_cast<uint64_t>(c.info.data_offset);
      const uint64_t size = c.info.compressed_size;
      if (here != dataStart) {
        c.entryError = false;
        return c.error != 0 ? c.error : fail(c, VAVAVO_E_INTERNAL);
      }
      c.error = 0;
      if (size > static_cast<uint64_t>(INT64_MAX) - dataStart || fileSkip(*c.in, size) < size) {
        return missing(c, VAVAVO_E_TRUNCATED);
      }
      c.entryDataEnd = position(c);
      if (c.info.data_descriptor != 0) {
        if (readDescriptor(c, size, false) < 0) return c.error;
        if (c.info.compressed_size != size) return fail(c, VAVAVO_E_LENGTH, false, c.entryDataEnd);
        if (meetDescriptor(c) < 0) return c.error;
      }
    }
    c.error = 0;
    c.entryError = false;
  } else if (!c.entryDone) {
    // Decode the rest: its end is only found that way (and it is verified on the way).
    uint8_t scratch[4096];
    ptrdiff_t r;
    do {
      r = containerRead(c, scratch, sizeof scratch);
    } while (r > 0);
    if (r < 0) return static_cast<int>(r);
  }
  return readZipRecord(c, false);
}

int containerFindEntry(ContainerStream& c, const uint8_t* name, size_t length) {
  if (c.format != VAVAVO_FORMAT_ZIP) return VAVAVO_E_ARGUMENT;
  if (c.error != 0 && !c.entryError) return c.error;
  // A reader gives no directory at the open: only its walk can find entries.
  if (c.in->kind == InputKind::Reader) return VAVAVO_E_UNSEEKABLE;
  // Without a directory at the end there is nothing to look names up in; the walk still works.
  if (!c.fromEnd) return VAVAVO_E_DIRECTORY;
  const ZipDirectory& d = c.directory;
  size_t k = 0;
  while (k < d.count &&
         (d.entries[k].nameLength != length ||
          (length > 0 && std::memcmp(zipEntryName(d, k), name, length) != 0))) {
    ++k;
  }
  if (k == d.count) return 0;
  const uint64_t at = d.entries[k].headerOffset;
  // Whatever the stream was doing (an entry half read, a failed entry left behind, the walk
  // ended), it now stands where a walk arriving at entry k stands: after entry k - 1, with the
  // directory's entry k the next the walk must meet.
  c.error = 0;
  c.entryError = false;
  c.walkEnded = false;
  leaveZipEntry(c);
  c.s.bitBuffer = 0;
  c.s.bitCount = 0;
  c.s.padBits = 0;
  c.passed = k;
  c.info.header_offset = k == 0 ? -1 : static_cast<int64_t>(at);
  c.info.entry_index = k - 1;  // clearEntry numbers the entry one after this (0 for the first)
  if (at > static_cast<uint64_t>(INT64_MAX) || !fileSeek(*c.in, static_cast<int64_t>(at))) {
    return missing(c, VAVAVO_E_TRUNCATED);
  }
  ByteReader r{*c.in};
  const auto signature = static_cast<uint32_t>(r.le(4));
  if (r.ended) return missing(c, VAVAVO_E_TRUNCATED);
  if (signature != ZIP_LOCAL_SIGNATURE) {
    return fail(c, VAVAVO_E_DIRECTORY, false, static_cast<int64_t>(at));
  }
  const int found = readZipLocal(c, static_cast<int64_t>(at));
  return found < 0 ? found : 1;
}

size_t containerDirectoryCount(const ContainerStream& c) {
  return c.format == VAVAVO_FORMAT_ZIP && c.fromEnd ? c.directory.count : 0;
}

int containerDirectoryEntry(const ContainerStream& c, size_t i, vavavo_entry_info* out) {
  // The caller's record is at least as large as the first that had struct_size; the fields
  // of a larger library than the caller's are not written.
  constexpr size_t smallest = offsetof(vavavo_entry_info, struct_size) + sizeof(uint32_t);
  if (out == nullptr || out->struct_size < smallest || i >= containerDirectoryCount(c)) {
    return VAVAVO_E_ARGUMENT;
  }
  const ZipDirectoryEntry& e = c.directory.entries[i];
  vavavo_entry_info info{};
  info.name = reinterpret_cast<const char*>(zipEntryName(c.directory, i));
  info.name_length = e.nameLength;
  info.format = VAVAVO_FORMAT_ZIP;
  info.method = e.method;
  info.flags = e.flags;
  info.index = static_cast<unsigned long>(i);
  info.crc = e.crc;
  info.compressed_size = e.compressedSize;
  info.uncompressed_size = e.uncompressedSize;
  info.known = VAVAVO_KNOWN_SIZES | VAVAVO_KNOWN_CRC;
  info.data_descriptor = (e.flags & ZIP_FLAG_DESCRIPTOR) != 0 ? 1 : 0;
  info.mtime = e.mtime;
  info.header_offset = static_cast<int64_t>(e.headerOffset);
  info.data_offset = -1;
  info.entry_index = i;
  const size_t filled = out->struct_size < sizeof info ? out->struct_size : sizeof info;
  info.struct_size = static_cast<uint32_t>(filled);
  std::memcpy(out, &info, filled);
  return 0;
}

int containerFinish(const ContainerStream& c) {
  if (c.firstError != 0) return c.firstError;
  // The verdict from what the reads found: a close reads nothing and calls no reader.
  return containerAtEnd(c) ? 0 : VAVAVO_E_NOT_AT_END;
}

bool containerAtEnd(const ContainerStream& c) {
  if (c.format == VAVAVO_FORMAT_ZIP) return c.noEntry || c.entryDone;
  return c.entryDone && c.walkEnded;
}

void containerRelease(ContainerStream& c) {
  containerIndexRelease(c);
  releaseBuffers(c.s);
  c.s.input = nullptr;
  heapFree(c.name);
  c.name = nullptr;
  zipDirectoryRelease(c.directory);
  c.nameCapacity = 0;
  c.info.name = nullptr;
  fileRelease(c.in);
  c.in = nullptr;
}
