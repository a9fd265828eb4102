// The sliding window and delivery to the caller.
//
// Every output byte is written into the 32768-byte window first; flushWindow hands the bytes
// between flushPos and windowPos to outCursor, through the CRC, and counts them. Invariant:
// 0 <= flushPos <= windowPos <= 32768, and windowPos is 32768 only between a write that fills
// the window's last byte and the wrap that follows at once. Every successful decoder call
// ends with a flush, so no decoded byte waits in the window for the next read.
#pragma once

#include <cstdint>

#include "api/unzip_state.h"

uint16_t flushWindow(UnzipState& s);

// The wrap rule, applied by every writer after it advanced windowPos.
inline void wrapWindow(UnzipState& s) {
  if (s.windowPos >= WINDOW_SIZE) {
    flushWindow(s);
    s.windowPos = 0;
    s.flushPos = 0;
  }
}
