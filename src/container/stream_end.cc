// Stream end verification, the body of the close: drain what the caller left unread of the
// last block through the ordinary read path (so the drained bytes are counted and run
// through the CRC), read the gzip trailer or the PKZIP data descriptor, compare CRC before
// length, and for PKZIP look at the record after the entry. Every path releases the window
// and tables and clears the stream.
#include "container/container.h"
#include "container/stream.h"
#include "crc/crc32.h"
#include "inflate/bit_reader.h"
#include "inflate/window.h"

namespace {

int16_t verify(UnzipState& s) {
  if (s.window == nullptr || s.input == nullptr) return -1;
  switch (s.status) {
    case StreamStatus::idle:
    case StreamStatus::headerPending:
    case StreamStatus::lost:
      return -1;
    case StreamStatus::failed:
    case StreamStatus::cutShort:
      // A stream that failed on its data is not verified, whatever a drain could decode.
      s.lastError = ERR_BAD_DATA;
      return -1;
    default:
      break;
  }
  if ((s.state & STATE_LAST_BLOCK) == 0) {
    s.lastError = ERR_DATA_LEFT;
    return 6;
  }
  bool drained = false;
  if ((s.state & STATE_BLOCK_KIND) != 0) {
    uint8_t scratch[16];
    int32_t r;
    do {
      r = readInflated(s, scratch, sizeof scratch);
      if (r == -1) return -1;
      if (r > 0) drained = true;
    } while (r == static_cast<int32_t>(sizeof scratch));
  }
  if (s.format == FORMAT_GZIP) {
    s.expectedCrc = readWord32(s);
    s.expectedSize = readWord32(s);
  } else if ((s.headerFlags & PKZIP_DATA_DESCRIPTOR) != 0) {
    uint32_t w1 = readWord32(s);
    uint32_t w2 = 0;
    bool haveW2 = false;
    if (w1 == PKZIP_DESCRIPTOR_SIGNATURE) {
      w2 = readWord32(s);
      haveW2 = true;
    }
    if (haveW2 && w2 == crcFinal(s.crc)) {
      (void)readWord32(s);  // compressed size
      s.expectedCrc = w2;
      s.expectedSize = readWord32(s);
    } else {
      // No signature: w1 is the CRC (possibly equal to the signature value), and the second
      // word is the compressed size.
      if (!haveW2) (void)readWord32(s);
      s.expectedCrc = w1;
      s.expectedSize = readWord32(s);
    }
  }
  if (crcFinal(s.crc) != s.expectedCrc) {
    s.lastError = ERR_BAD_CRC;
    return -1;
  }
  if (s.outTotal != s.expectedSize) {
    s.lastError = ERR_SIZE_MISMATCH;
    return -1;
  }
  if (s.format == FORMAT_PKZIP) {
    uint32_t next = readWord32(s);
    if (next == PKZIP_LOCAL_HEADER) {
      s.lastError = ERR_DATA_LEFT;
      return 6;
    }
    if (next != PKZIP_CENTRAL_HEADER) {
      s.lastError = ERR_BAD_DATA;
      return 5;
    }
  }
  if (drained) {
    s.lastError = ERR_DATA_LEFT;
    return 6;
  }
  return 0;
}

}  // namespace

int16_t finishStream(UnzipState& s) {
  s.lastError = ERR_UNINITIALIZED;
  int16_t result = verify(s);
  releaseWindow(s);
  s.state = 0;
  s.status = StreamStatus::idle;
  s.input = nullptr;
  return result;
}
