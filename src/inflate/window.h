// The sliding window and delivery to the caller.
//
// Coded blocks write every output byte into the window (a ring of WINDOW_SIZE bytes) first;
// flushWindow hands the bytes between flushPos and windowPos to outCursor, through the CRC,
// and counts them. Stored blocks deliver their bytes to outCursor themselves and only count
// them here (passWindow); the ones a later match may need are copied into the ring before
// the read returns or a coded block starts (settleWindow). Invariant: 0 <= flushPos <=
// windowPos <= WINDOW_SIZE, and windowPos is WINDOW_SIZE only between a write that fills the
// ring's last byte and the wrap that follows at once. Every successful decoder call ends
// with a flush, so no decoded byte waits in the window for the next read.
#pragma once

#include <cstdint>

#include "core/unzip_state.h"

// The window's block: the window, its slack and the stream's one table set (DecodeTables),
// allocated zero-filled, so that a match reaching back before a stream's first byte copies
// zeros. ensureWindow allocates it if it is absent: 0 present, 1 allocation failed.
// releaseWindow frees it (the tables go with it); an absent window is allowed.
int16_t ensureWindow(UnzipState& s);
void releaseWindow(UnzipState& s);
// Zero-fills the window and its slack of a block that an earlier stream used.
void clearWindow(UnzipState& s);

uint16_t flushWindow(UnzipState& s);
// Counts n bytes that a decoder delivered to outCursor (with the CRC) without writing them
// into the window, and owes them to it (historyOwed). Only with nothing waiting to be
// flushed; advances windowPos like a write of n bytes and leaves nothing to flush.
void passWindow(UnzipState& s, uint32_t n);
// Writes the last n owed bytes (n <= historyOwed) from just before outCursor into the ring
// behind windowPos, where a write would have put them, and clears what is owed.
void settleWindow(UnzipState& s, uint32_t n);

// The wrap rule, applied by every writer after it advanced windowPos.
inline void wrapWindow(UnzipState& s) {
  if (s.windowPos >= WINDOW_SIZE) {
    flushWindow(s);
    s.windowPos = 0;
    s.flushPos = 0;
  }
}
