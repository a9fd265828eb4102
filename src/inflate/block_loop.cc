// The block loop: reads each deflate block header (BFINAL, BTYPE; RFC 1951 3.2.3) and hands
// the rest of the caller's count to the decoder of the block's kind, until the count is met
// or the last block has ended. It makes the stream's block transitions: between blocks ->
// in a block at a block header, and back (or to ended) when a decoder ends its block.
#include "inflate/bit_reader.h"
#include "inflate/inflate.h"

namespace {

int32_t runDecoder(UnzipState& s, uint16_t count) {
  // Turns the far-distance check off for good once the member's history is full, before
  // outTotal can wrap (many stored blocks may pass before the next coded one).
  (void)distancesChecked(s);
  if ((s.state & STATE_BLOCK_KIND) == BLOCK_STORED) return inflateStored(s, count);
  // Coded blocks refer back through the window: it must hold the stored bytes before them.
  settleStoredHistory(s);
  if ((s.state & STATE_BLOCK_KIND) == BLOCK_FIXED) return inflateFixed(s, count);
  return inflateDynamic(s, count);
}

int32_t decodeBlocks(UnzipState& s, uint16_t count) {
  uint16_t delivered = 0;
  for (;;) {
    if (s.status == StreamStatus::ended) return delivered;
    if (s.status == StreamStatus::betweenBlocks) {
      fillBits(s, 3);
      uint32_t header = s.bitBuffer & 7u;
      dropBits(s, 3);
      if (bitsOverrun(s)) return failCutShort(s);
      if ((header & 1u) != 0) s.state |= STATE_LAST_BLOCK;
      uint32_t type = header >> 1;
      if (type == 3) {
        s.lastError = ERR_BAD_DATA;
        return -1;
      }
      s.state = static_cast<uint8_t>(s.state | (type + 1));
      s.status = StreamStatus::inBlock;
    }
    int32_t r = runDecoder(s, static_cast<uint16_t>(count - delivered));
    if (r < 0) return r;
    delivered = static_cast<uint16_t>(delivered + r);
    if ((s.state & STATE_BLOCK_KIND) == 0) {
      s.status =
          (s.state & STATE_LAST_BLOCK) != 0 ? StreamStatus::ended : StreamStatus::betweenBlocks;
      // One test per block, not per symbol: the cost of watching for boundaries.
      if (s.stopAtBlockEnd != 0) return delivered;
    }
    if (delivered >= count) return delivered;
  }
}

}  // namespace

int32_t inflateBlocks(UnzipState& s, uint8_t* buffer, uint16_t count) {
  s.outCursor = buffer;
  const int32_t r = decodeBlocks(s, count);
  // Whatever the outcome, the caller's buffer is the caller's again once the read returns.
  settleStoredHistory(s);
  return r;
}
