// Stream end verification, the body of the close: drain what the caller left unread of the
// last block through the ordinary read path (so the drained bytes are counted and run
// through the CRC), read the gzip trailer or the PKZIP data descriptor, compare CRC before
// length, and for PKZIP look at the record after the entry. Every path releases the window
// and tables and clears the stream.
#include "api/stream.h"
#include "container/container.h"
#include "crc/crc32.h"
#include "inflate/bit_reader.h"

namespace {

int16_t verify(UnzipState& s) {
  if (s.window == nullptr || s.input == nullptr || (s.state & STATE_HEADER_DONE) == 0 ||
      s.streamLost) {
    return -1;
  }
  // A stream that failed on its data is not verified, whatever a drain could still decode.
  if (s.streamFailed) {
    s.lastError = ERR_BAD_DATA;
    return -1;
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
    if (haveW2 && w2 == crcValue(s)) {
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
  if (crcValue(s) != s.expectedCrc) {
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
  releaseBuffers(s);
  s.state = 0;
  s.input = nullptr;
  return result;
}
