// A stream's start, its reads and the release of its buffers: see stream.h. The stream's
// status transitions into and out of failure are made here, in one place each.
#include "container/stream.h"

#include "container/container.h"
#include "crc/crc32.h"
#include "inflate/inflate.h"
#include "inflate/window.h"

namespace {

int16_t start(UnzipState& s, BufferedFile* file, int16_t format, bool clear) {
  s.lastError = ERR_UNINITIALIZED;
  const bool reused = s.window != nullptr;
  if (ensureWindow(s) != 0) {
    s.lastError = ERR_NO_MEMORY;
    return 1;
  }
  // Every stream starts from a window of zeros: a window that an abandoned stream (never
  // closed) left behind, or that VAVAVOALLOC made before an earlier stream, may hold data
  // that a match reaching back before the new stream's first byte must not see. A window
  // allocated just now is zero already.
  if (reused && clear) clearWindow(s);
  // Tables that an abandoned stream still holds can never be used again.
  s.litTables = nullptr;
  s.distTables = nullptr;
  s.input = file;
  s.state = 0;
  s.status = StreamStatus::headerPending;
  s.format = static_cast<uint8_t>(format & 0xFF);
  s.outTotal = 0;
  s.crc = CRC_REGISTER_START;
  s.windowPos = 0;
  s.bitBuffer = 0;
  s.bitCount = 0;
  s.flushPos = 0;
  s.historyOwed = 0;
  s.padBits = 0;
  // The six exports' contract: a distance before the first byte copies the cleared window.
  s.rejectFarDistances = 0;
  return 0;
}

}  // namespace

int16_t startStream(UnzipState& s, BufferedFile* file, int16_t format) {
  return start(s, file, format, true);
}

int16_t startStreamKeepingWindow(UnzipState& s, BufferedFile* file, int16_t format) {
  return start(s, file, format, false);
}

int32_t readInflated(UnzipState& s, uint8_t* buffer, uint16_t count) {
  // Nothing reads through an absent input or window, whatever the status says.
  const bool ready = s.window != nullptr && s.input != nullptr;
  switch (s.status) {
    case StreamStatus::idle:
    case StreamStatus::lost:
      s.lastError = ERR_UNINITIALIZED;
      return -1;
    case StreamStatus::headerPending: {
      if (!ready) {
        s.lastError = ERR_UNINITIALIZED;
        return -1;
      }
      int32_t r = readContainerHeader(s);
      if (r != 0) return r;
      break;
    }
    default:
      if (!ready) {
        s.lastError = ERR_UNINITIALIZED;
        return -1;
      }
      break;
  }
  if (s.method != METHOD_DEFLATE) {
    s.lastError = ERR_BAD_METHOD;
    return -1;
  }
  if (s.status == StreamStatus::failed || s.status == StreamStatus::cutShort) {
    s.lastError = ERR_BAD_DATA;
    return -1;
  }
  int32_t r = inflateBlocks(s, buffer, count);
  if (r >= 0) return r;
  // Every byte decoded before the fault is delivered (outCursor counts them), so that where a
  // fault comes does not depend on how far the ring was from its last flush: a decoder
  // resumed at a block boundary meets it after the same bytes as one that ran from the start.
  if (s.window != nullptr && s.outCursor != nullptr) flushWindow(s);
  s.status = r == READ_CUT_SHORT ? StreamStatus::cutShort : StreamStatus::failed;
  return -1;
}

void releaseBuffers(UnzipState& s) {
  if (s.window != nullptr && s.status != StreamStatus::idle &&
      s.status != StreamStatus::headerPending) {
    s.status = StreamStatus::lost;
  }
  releaseWindow(s);
}
