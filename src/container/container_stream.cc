// The container walk of the stream interface: see container_stream.h.
//
// gzip (RFC 1952): every member in turn; each member's CRC-32 and ISIZE are checked as its
// deflate data ends, then the next bytes decide: another member header (1F 8B), the end of the
// input, zero bytes to the end (padding), or anything else (VAVAVO_E_TRAILING_DATA).
// zip: local file headers only, so that archives written to a pipe can be read. An entry ends
// where its deflate data ends (or after the stored size), followed by a data descriptor when
// flag bit 3 says so (with or without its signature; 8-byte sizes when the local header had a
// zip64 extra field). The walk ends at the first central directory record.
// Raw deflate: the final block ends the stream; nothing after it is looked at.
//
// The deflate data goes through the decoder's own read (readInflated) on the stream's own
// UnzipState, with the header marked done so that the decoder never looks for a container.
#include "container/container_stream.h"

#include <cstring>

#include "container/container.h"
#include "container/container_index.h"
#include "container/stream.h"
#include "crc/crc32.h"
#include "inflate/huffman_tables.h"
#include "inflate/window.h"
#include "runtime/heap.h"

namespace {

constexpr uint32_t ZIP_LOCAL = 0x04034B50;
constexpr uint32_t ZIP_CENTRAL = 0x02014B50;
constexpr uint32_t ZIP_END = 0x06054B50;
constexpr uint32_t ZIP64_END = 0x06064B50;
constexpr uint32_t ZIP64_LOCATOR = 0x07064B50;
constexpr uint32_t ZIP_DIGITAL_SIGNATURE = 0x05054B50;
constexpr uint32_t ZIP_ARCHIVE_EXTRA = 0x08064B50;
constexpr uint32_t ZIP_DESCRIPTOR = 0x08074B50;
constexpr uint32_t ZIP_SPAN_MARKER = 0x30304B50;

// zip general-purpose flags that hide the data: encryption, strong encryption, and a
// central directory whose local header values are masked.
constexpr unsigned ZIP_ENCRYPTED_FLAGS = 0x0001 | 0x0040 | 0x2000;
constexpr unsigned ZIP_FLAG_DESCRIPTOR = 0x0008;
constexpr uint16_t ZIP64_EXTRA_ID = 0x0001;

constexpr uint8_t GZIP_FHCRC = 0x02;
constexpr uint8_t GZIP_RESERVED = 0xE0;

constexpr size_t NAME_LIMIT = 65535;

// Bytes from the input, one at a time, with a running CRC-32 register over them (for the
// gzip header CRC). A missing byte reads as 0 and sets `ended`.
struct ByteReader {
  BufferedFile& in;
  uint32_t crc = 0xFFFFFFFFu;
  bool ended = false;

  uint8_t byte() {
    int16_t b = fileGetByte(in);
    if (b < 0) {
      ended = true;
      return 0;
    }
    auto v = static_cast<uint8_t>(b);
    crc = crcRegisterUpdateSliced(crc, &v, 1);
    return v;
  }
  // The next n bytes (at most 8) as a little-endian number.
  uint64_t le(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
    return v;
  }
};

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
  const unsigned long index = c.info.index;
  const bool first = c.info.header_offset < 0;
  std::memset(&c.info, 0, sizeof c.info);
  c.info.format = c.format;
  c.info.index = first ? 0 : index + 1;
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

// Starts decoding deflate data at the current input position, on a clean decoder.
void beginDeflate(ContainerStream& c) {
  UnzipState& s = c.s;
  // startStream clears the window: every member and entry starts from zeros, as the first.
  startStream(s, c.in, FORMAT_DETECT);
  s.state = STATE_HEADER_DONE;
  s.status = StreamStatus::betweenBlocks;
  s.method = METHOD_DEFLATE;
  if (c.indexing) containerIndexMemberStart(c);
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
  uint32_t left = extraLength;
  while (left >= 4 && !r.ended) {
    auto id = static_cast<uint16_t>(r.le(2));
    auto size = static_cast<uint32_t>(r.le(2));
    left -= 4;
    if (size > left) size = left;
    uint32_t used = 0;
    if (id == ZIP64_EXTRA_ID) {
      zip64 = true;
      uint64_t values[2] = {0, 0};
      uint32_t count = 0;
      while (count < 2 && used + 8 <= size) {
        values[count++] = r.le(8);
        used += 8;
      }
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
    }
    for (; used < size; ++used) r.byte();
    left -= size;
  }
  for (; left > 0; --left) r.byte();
  if (r.ended) return missing(c, VAVAVO_E_HEADER_TRUNCATED);

  const bool descriptor = (flags & ZIP_FLAG_DESCRIPTOR) != 0;
  c.info.method = method;
  c.info.flags = flags;
  c.info.mtime = dosTime;
  c.info.zip64 = zip64 ? 1 : 0;
  c.info.data_descriptor = descriptor ? 1 : 0;
  c.info.data_offset = position(c);
  // With a data descriptor the header's values are zero until the descriptor gives them;
  // some writers fill them in anyway.
  const bool sizesKnown = !descriptor || (compressed != 0 && compressed != 0xFFFFFFFFu);
  if (sizesKnown) {
    c.info.compressed_size = compressed;
    c.info.uncompressed_size = uncompressed;
    c.info.known |= VAVAVO_KNOWN_SIZES;
  }
  if (!descriptor || crc != 0) {
    c.info.crc = crc;
    c.info.known |= VAVAVO_KNOWN_CRC;
  }

  if ((flags & ZIP_ENCRYPTED_FLAGS) != 0) return fail(c, VAVAVO_E_ENCRYPTED, true);
  if (method != 0 && method != METHOD_DEFLATE) return fail(c, VAVAVO_E_METHOD, true);
  if (method == 0) {
    // Recorded as the entry's own, so that the open succeeds and the entry can be named; the
    // walk cannot pass it (its size is unknown).
    if (!sizesKnown) return fail(c, VAVAVO_E_STORED_UNKNOWN_SIZE, true);
    if (compressed != uncompressed) return fail(c, VAVAVO_E_BAD_HEADER);
    c.stored = true;
    c.storedLeft = compressed;
    c.s.crc = CRC_REGISTER_START;
  } else {
    beginDeflate(c);
  }
  return 1;
}

// Reads the record where a zip entry may start: 1 an entry, 0 the end of the walk (central
// directory or end record), or a negative error. `first`: at the start of the input.
int readZipRecord(ContainerStream& c, bool first) {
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
  if (signature == ZIP_LOCAL) return readZipLocal(c, start);
  if (signature == ZIP_CENTRAL || signature == ZIP_END || signature == ZIP64_END ||
      signature == ZIP64_LOCATOR || signature == ZIP_DIGITAL_SIGNATURE ||
      signature == ZIP_ARCHIVE_EXTRA) {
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

// The zip data descriptor after an entry's data. 0, or a negative error.
int readDescriptor(ContainerStream& c) {
  ByteReader r{*c.in};
  const int sizeBytes = c.info.zip64 ? 8 : 4;
  const uint32_t computed = crcFinal(c.s.crc);
  uint32_t crc;
  uint64_t compressed;
  auto w1 = static_cast<uint32_t>(r.le(4));
  if (w1 == ZIP_DESCRIPTOR) {
    auto w2 = static_cast<uint32_t>(r.le(4));
    if (computed != ZIP_DESCRIPTOR || w2 == computed) {
      crc = w2;
      compressed = r.le(sizeBytes);
    } else {
      // No signature after all: the first word was the CRC, which equals the signature.
      crc = w1;
      compressed = w2;
      if (sizeBytes == 8) compressed |= r.le(4) << 32;
    }
  } else {
    crc = w1;
    compressed = r.le(sizeBytes);
  }
  uint64_t uncompressed = r.le(sizeBytes);
  if (r.ended) return missing(c, VAVAVO_E_TRUNCATED);
  c.info.crc = crc;
  c.info.compressed_size = compressed;
  c.info.uncompressed_size = uncompressed;
  c.info.known = VAVAVO_KNOWN_CRC | VAVAVO_KNOWN_SIZES;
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
  if (c.info.data_descriptor != 0) {
    int r = readDescriptor(c);
    if (r < 0) return r;
  }
  // From here on the input stands after the entry: the walk can go on past a mismatch.
  c.entryDone = true;
  if ((c.info.known & VAVAVO_KNOWN_CRC) != 0 && c.info.crc != computed) {
    return fail(c, VAVAVO_E_CRC, true);
  }
  if ((c.info.known & VAVAVO_KNOWN_SIZES) != 0 &&
      (c.info.uncompressed_size != c.entryOut ||
       c.info.compressed_size != static_cast<uint64_t>(c.entryDataEnd - c.info.data_offset))) {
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

int64_t containerInputOffset(const ContainerStream& c) {
  if (c.in == nullptr) return -1;
  const UnzipState& s = c.s;
  int64_t here = filePosition(*c.in);
  uint32_t whole = s.bitCount - s.bitCount % 8u;
  if (whole > s.padBits) here -= (whole - s.padBits) / 8u;
  return here;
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
      got = fileRead(*c.in, buffer + delivered, want);
      c.s.crc = crcRegisterUpdate(c.s.crc, buffer + delivered, got);
      c.storedLeft -= got;
      ended = c.storedLeft == 0;
      if (got < want) missing(c, VAVAVO_E_TRUNCATED);
    } else {
      if (c.indexing) containerIndexWatch(c);
      int32_t r = readInflated(c.s, buffer + delivered, static_cast<uint16_t>(want));
      if (r < 0) {
        decoderError(c);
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
    if (ended && finishEntry(c) < 0) break;
  }
  if (c.indexing && c.walkEnded && c.entryDone && c.error == 0) containerIndexEnd(c);
  if (delivered > 0) return static_cast<ptrdiff_t>(delivered);
  return c.error;
}

int containerRestartMember(ContainerStream& c, uint64_t input, unsigned long number) {
  c.walkEnded = false;
  if (input > static_cast<uint64_t>(INT64_MAX) || !fileSeek(*c.in, static_cast<int64_t>(input))) {
    return fail(c, c.in->readError ? VAVAVO_E_READ : VAVAVO_E_UNSEEKABLE);
  }
  if (c.format == VAVAVO_FORMAT_DEFLATE) {
    clearEntry(c, 0);
    c.info.index = 0;
    c.info.method = METHOD_DEFLATE;
    c.info.data_offset = 0;
    beginDeflate(c);
    return 0;
  }
  // clearEntry numbers the member one after the entry before it, or 0 for the first.
  c.info.header_offset = number == 0 ? -1 : static_cast<int64_t>(input);
  c.info.index = number - 1;
  const int r = readGzipHeader(c);
  return r < 0 ? r : 0;
}

int containerFail(ContainerStream& c, int code) {
  return fail(c, code);
}

int containerNextEntry(ContainerStream& c) {
  if (c.format != VAVAVO_FORMAT_ZIP) return c.error;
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
      const int64_t end = c.info.data_offset + static_cast<int64_t>(c.info.compressed_size);
      const int64_t here = position(c);
      if (end < here) {
        c.entryError = false;
        return c.error != 0 ? c.error : fail(c, VAVAVO_E_INTERNAL);
      }
      const auto skip = static_cast<uint64_t>(end - here);
      if (fileSkip(*c.in, skip) < skip) {
        c.error = 0;
        return missing(c, VAVAVO_E_TRUNCATED);
      }
      if (c.info.data_descriptor != 0) {
        ByteReader r{*c.in};
        const int sizeBytes = c.info.zip64 ? 8 : 4;
        auto w1 = static_cast<uint32_t>(r.le(4));
        if (w1 == ZIP_DESCRIPTOR) (void)r.le(4);
        (void)r.le(sizeBytes);  // compressed size
        (void)r.le(sizeBytes);  // uncompressed size
        if (r.ended) {
          c.error = 0;
          return missing(c, VAVAVO_E_TRUNCATED);
        }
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

int containerFinish(ContainerStream& c) {
  if (c.firstError != 0) return c.firstError;
  if (c.format == VAVAVO_FORMAT_ZIP && (c.noEntry || c.entryDone)) return 0;
  // Whatever the caller left unread: one more byte tells whether anything was left.
  uint8_t probe;
  ptrdiff_t r = containerRead(c, &probe, 1);
  if (r < 0) return static_cast<int>(r);
  return r > 0 ? VAVAVO_E_NOT_AT_END : 0;
}

void containerRelease(ContainerStream& c) {
  containerIndexRelease(c);
  releaseBuffers(c.s);
  c.s.input = nullptr;
  heapFree(c.name);
  c.name = nullptr;
  c.nameCapacity = 0;
  c.info.name = nullptr;
  fileRelease(c.in);
  c.in = nullptr;
}
