// Delivery from the window: see window.h.
#include "inflate/window.h"

#include "crc/crc32.h"

uint16_t flushWindow(UnzipState& s) {
  auto n = static_cast<uint16_t>(s.windowPos - s.flushPos);
  if (n == 0) return 0;
  // The CRC runs over exactly the bytes delivered, in one pass that also copies them.
  crcUpdateCopy(s, s.window + s.flushPos, s.outCursor, n);
  s.outCursor += n;
  s.flushPos = s.windowPos;
  s.outTotal += n;
  return n;
}
