// Literal/length and distance decoding for Huffman-coded blocks (RFC 1951, 3.2.5).
//
// Resumable at any byte: a match is the only thing that can be cut by the caller's count;
// its remaining length and next source position then stay in copyLength and copySource with
// STATE_COPY_PENDING set, and the next call copies them before it decodes another symbol.
// A match is copied in pieces that stop where the source or the destination reaches the
// window's end and where the count runs out. A piece whose source lies at least its length
// behind the destination (or ahead of it, across the window's end) is one block move; an
// overlapping piece goes byte by byte so that it repeats the last `distance` bytes.
#include <cstring>

#include "inflate/bit_reader.h"
#include "inflate/fast_loop.h"
#include "inflate/huffman_tables.h"
#include "inflate/inflate.h"
#include "inflate/window.h"

namespace {

// Copies what is left of the current match, at most `room` bytes; returns the bytes copied.
uint16_t copyMatch(UnzipState& s, uint16_t room) {
  s.state &= static_cast<uint8_t>(~STATE_COPY_PENDING);
  uint16_t copied = 0;
  for (;;) {
    if (s.copySource >= WINDOW_SIZE)
      s.copySource = static_cast<uint16_t>(s.copySource - WINDOW_SIZE);
    uint32_t far = s.copySource > s.windowPos ? s.copySource : s.windowPos;
    uint32_t chunk = WINDOW_SIZE - far;
    if (chunk > s.copyLength) chunk = s.copyLength;
    if (chunk > static_cast<uint32_t>(room - copied)) {
      s.state |= STATE_COPY_PENDING;
      chunk = static_cast<uint32_t>(room - copied);
    }
    copied = static_cast<uint16_t>(copied + chunk);
    s.copyLength = static_cast<uint16_t>(s.copyLength - chunk);
    uint8_t* to = s.window + s.windowPos;
    const uint8_t* from = s.window + s.copySource;
    if (static_cast<uint16_t>(s.windowPos - s.copySource) >= chunk) {
      std::memmove(to, from, chunk);
    } else {
      for (uint32_t k = 0; k < chunk; ++k) to[k] = from[k];
    }
    s.windowPos = static_cast<uint16_t>(s.windowPos + chunk);
    s.copySource = static_cast<uint16_t>(s.copySource + chunk);
    wrapWindow(s);
    if (s.copyLength == 0 || (s.state & STATE_COPY_PENDING) != 0) return copied;
  }
}

}  // namespace

int32_t inflateCodes(UnzipState& s, uint16_t count) {
  // Tables released by an earlier failure (or never built) are never looked up.
  if (s.litTables == nullptr) {
    s.lastError = ERR_BAD_DATA;
    return -1;
  }
  uint16_t produced = 0;
  while (produced < count) {
    if ((s.state & STATE_COPY_PENDING) == 0 && s.padBits == 0) {
      int32_t r = inflateFast(s, static_cast<uint32_t>(count - produced));
      if (r < 0) return -1;
      produced = static_cast<uint16_t>(produced + r);
      if ((s.state & STATE_BLOCK_READY) == 0) break;
      if (produced >= count) break;
    }
    if ((s.state & STATE_COPY_PENDING) == 0) {
      HuffEntry e = decodeSymbol(s, s.litTables, s.litBits);
      if ((e & HUFF_INVALID) != 0) {
        s.lastError = ERR_BAD_DATA;
        return -1;
      }
      if (bitsOverrun(s)) return failCutShort(s);
      if (entryIsLiteral(e)) {
        s.window[s.windowPos] = static_cast<uint8_t>(entryValue(e));
        ++s.windowPos;
        wrapWindow(s);
        ++produced;
        continue;
      }
      if ((e & HUFF_END_OF_BLOCK) != 0) {
        s.state &= STATE_END_OF_BLOCK_MASK;
        break;
      }
      s.copyLength = static_cast<uint16_t>(entryValue(e) +
                                           readBits(s, static_cast<uint16_t>(entryExtraBits(e))));
      e = decodeSymbol(s, s.distTables, s.distBits);
      if ((e & HUFF_INVALID) != 0) {
        s.lastError = ERR_BAD_DATA;
        return -1;
      }
      auto distance = static_cast<uint16_t>(entryValue(e) +
                                            readBits(s, static_cast<uint16_t>(entryExtraBits(e))));
      if (bitsOverrun(s)) return failCutShort(s);
      if (s.rejectFarDistances != 0 && distance > memberHistory(s)) {
        // Before the member's first byte: invalid data. The bytes before the match are
        // delivered, so the read returns them and the next one the error.
        flushWindow(s);
        s.lastError = ERR_BAD_DATA;
        return -1;
      }
      s.copySource = static_cast<uint16_t>(
          s.windowPos >= distance ? s.windowPos - distance : s.windowPos + WINDOW_SIZE - distance);
    }
    produced =
        static_cast<uint16_t>(produced + copyMatch(s, static_cast<uint16_t>(count - produced)));
  }
  flushWindow(s);
  return produced;
}
