// Block boundaries: see block_boundary.h. The ring holds every output byte behind windowPos
// once a read has returned (stored bytes owed to it are settled before the return), so the
// last MAX_DISTANCE bytes of output are the ring's bytes just behind windowPos, wrapping
// around its start.
#include "inflate/block_boundary.h"

#include <cstring>

#include "inflate/window.h"
#include "runtime/buffered_file.h"

uint64_t boundaryInputBit(const UnzipState& s) {
  const auto here = static_cast<uint64_t>(filePosition(*s.input));
  return here * 8u - s.bitCount;
}

void boundaryWindow(const UnzipState& s, uint8_t* out, uint32_t length) {
  const uint32_t atStart = length <= s.windowPos ? length : s.windowPos;
  const uint32_t atEnd = length - atStart;
  if (atEnd > 0) std::memcpy(out, s.window + WINDOW_SIZE - atEnd, atEnd);
  std::memcpy(out + atEnd, s.window + s.windowPos - atStart, atStart);
}

bool resumeAtBoundary(UnzipState& s, BufferedFile* in, uint64_t inputBit, const uint8_t* window,
                      uint32_t length, uint32_t crcRegister) {
  if (ensureWindow(s) != 0) {
    s.lastError = ERR_NO_MEMORY;
    return false;
  }
  clearWindow(s);
  s.litTables = nullptr;
  s.distTables = nullptr;
  s.input = in;
  s.state = STATE_HEADER_DONE;
  s.status = StreamStatus::betweenBlocks;
  s.crc = crcRegister;
  s.historyOwed = 0;
  s.padBits = 0;
  s.bitBuffer = 0;
  s.bitCount = 0;
  if (length > MAX_DISTANCE) length = MAX_DISTANCE;
  if (length > 0) std::memcpy(s.window, window, length);
  s.windowPos = static_cast<uint16_t>(length);
  s.flushPos = s.windowPos;
  const auto partial = static_cast<uint32_t>(inputBit % 8u);
  if (inputBit / 8u > static_cast<uint64_t>(INT64_MAX) ||
      !fileSeek(*in, static_cast<int64_t>(inputBit / 8u))) {
    s.lastError = ERR_BAD_DATA;
    return false;
  }
  if (partial != 0) {
    // The byte whose first bits the previous block took: its other bits start the next one.
    const int16_t b = fileGetByte(*in);
    if (b < 0) {
      s.lastError = ERR_BAD_DATA;
      return false;
    }
    s.bitBuffer = static_cast<uint32_t>(b) >> partial;
    s.bitCount = static_cast<uint16_t>(8u - partial);
  }
  return true;
}
