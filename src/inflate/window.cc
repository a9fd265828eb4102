// Delivery from the window: see window.h.
#include "inflate/window.h"

#include <cstring>

#include "crc/crc32.h"

uint16_t flushWindow(UnzipState& s) {
  auto n = static_cast<uint16_t>(s.windowPos - s.flushPos);
  if (n == 0) return 0;
  const uint8_t* from = s.window + s.flushPos;
  crcUpdate(s, from, n);
  std::memcpy(s.outCursor, from, n);
  s.outCursor += n;
  s.flushPos = s.windowPos;
  s.outTotal += n;
  return n;
}
