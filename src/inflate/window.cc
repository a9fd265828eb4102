// The window's block and delivery from the window: see window.h.
#include "inflate/window.h"

#include <cstring>

#include "crc/crc32.h"
#include "inflate/huffman_tables.h"
#include "runtime/heap.h"

int16_t ensureWindow(UnzipState& s) {
  if (s.window == nullptr) {
    s.window =
        static_cast<uint8_t*>(heapAllocZeroed(WINDOW_SIZE + WINDOW_SLACK + sizeof(DecodeTables)));
    s.tables = s.window == nullptr
                   ? nullptr
                   : reinterpret_cast<DecodeTables*>(s.window + WINDOW_SIZE + WINDOW_SLACK);
  }
  return s.window == nullptr ? 1 : 0;
}

void releaseWindow(UnzipState& s) {
  if (s.window != nullptr) heapFree(s.window);
  s.window = nullptr;
  s.tables = nullptr;
  s.litTables = nullptr;
  s.distTables = nullptr;
}

void clearWindow(UnzipState& s) {
  if (s.window != nullptr) std::memset(s.window, 0, WINDOW_SIZE + WINDOW_SLACK);
}

uint16_t flushWindow(UnzipState& s) {
  auto n = static_cast<uint16_t>(s.windowPos - s.flushPos);
  if (n == 0) return 0;
  // The CRC runs over exactly the bytes delivered, in one pass that also copies them.
  s.crc = crcRegisterUpdateCopy(s.crc, s.window + s.flushPos, s.outCursor, n);
  s.outCursor += n;
  s.flushPos = s.windowPos;
  s.outTotal += n;
  return n;
}

void passWindow(UnzipState& s, uint32_t n) {
  s.outCursor += n;
  s.outTotal += n;
  s.windowPos = static_cast<uint16_t>(s.windowPos + n);
  s.flushPos = s.windowPos;
  s.historyOwed = s.historyOwed + n < MAX_DISTANCE ? s.historyOwed + n : MAX_DISTANCE;
}

void settleWindow(UnzipState& s, uint32_t n) {
  // The bytes end at windowPos in the ring; the first piece may lie before its start.
  const uint8_t* from = s.outCursor - n;
  uint32_t atStart = n <= s.windowPos ? n : s.windowPos;
  uint32_t atEnd = n - atStart;
  if (atEnd > 0) std::memcpy(s.window + WINDOW_SIZE - atEnd, from, atEnd);
  std::memcpy(s.window + s.windowPos - atStart, from + atEnd, atStart);
  s.historyOwed = 0;
}
