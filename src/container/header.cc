// Header recognition: the gzip member header (RFC 1952) or the PKZIP local file header at
// the start of the file. Numeric fields cut short read with their missing bytes as 0xFF
// (readWord16/readWord32), so a cut PKZIP header shows as lengths that are too long or a
// refused flag; skipped parts report the end of input as 4. A rejected header leaves the
// input where the rejection stopped: the next read looks for a header there.
#include <initializer_list>

#include "container/container.h"
#include "inflate/bit_reader.h"

namespace {

int32_t readGzipRest(UnzipState& s) {
  s.method = static_cast<uint16_t>(nextByte(s));
  s.headerFlags = static_cast<uint16_t>(nextByte(s));
  if ((s.headerFlags & GZIP_REFUSED_FLAGS) != 0) return 3;
  if (skipBytes(s, 6) < 0) return 4;  // MTIME, XFL, OS
  if ((s.headerFlags & GZIP_FEXTRA) != 0) {
    uint16_t extraLength = readWord16(s);
    if (skipBytes(s, extraLength) < 0) return 4;
  }
  for (uint8_t field : {GZIP_FNAME, GZIP_FCOMMENT}) {
    if ((s.headerFlags & field) == 0) continue;
    int16_t b;
    do {
      b = nextByte(s);
      if (b < 0) return 4;
    } while (b != 0);
  }
  return 0;
}

int32_t readPkzipRest(UnzipState& s) {
  if (skipBytes(s, 2) < 0) return 4;  // version needed to extract
  s.headerFlags = readWord16(s);
  if ((s.headerFlags & PKZIP_REFUSED_FLAGS) != 0) return 3;
  s.method = readWord16(s);
  if (skipBytes(s, 4) < 0) return 4;  // time and date
  s.expectedCrc = readWord32(s);
  (void)readWord32(s);  // compressed size
  s.expectedSize = readWord32(s);
  uint32_t nameLength = readWord16(s);
  uint32_t extraLength = readWord16(s);
  if (30 + nameLength + extraLength > 0xFFFF) return 4;
  if (skipBytes(s, static_cast<uint16_t>(nameLength + extraLength)) < 0) return 4;
  return 0;
}

}  // namespace

int32_t readContainerHeader(UnzipState& s) {
  uint16_t w = readWord16(s);
  if (s.format == FORMAT_GZIP) {
    if (w != GZIP_SIGNATURE) return 2;
  } else if (s.format == FORMAT_PKZIP) {
    if (w != PKZIP_SIGNATURE_LOW || readWord16(s) != PKZIP_LOCAL_HEADER_HIGH) return 2;
  } else {
    if (w == PKZIP_SIGNATURE_LOW && readWord16(s) == PKZIP_LOCAL_HEADER_HIGH) {
      s.format = FORMAT_PKZIP;
    } else if (w == GZIP_SIGNATURE) {
      s.format = FORMAT_GZIP;
    } else {
      return 2;
    }
  }
  int32_t r = s.format == FORMAT_GZIP ? readGzipRest(s) : readPkzipRest(s);
  if (r != 0) return r;
  s.state |= STATE_HEADER_DONE;
  s.status = StreamStatus::betweenBlocks;
  return 0;
}
