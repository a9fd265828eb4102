// Stored blocks (RFC 1951, 3.2.4): LEN and NLEN from the next byte boundary, then LEN bytes
// copied from the input to the caller in one pass with the CRC. The window only counts them
// and, before the read returns or a coded block starts, is given the ones that a later match
// can still reach (settleStoredHistory).
#include <cstring>

#include "crc/crc32.h"
#include "inflate/bit_reader.h"
#include "inflate/inflate.h"
#include "inflate/window.h"
#include "runtime/buffered_file.h"

namespace {

// Stored runs at least this long are read from the file straight into the caller's buffer
// when nothing is buffered.
constexpr uint32_t STORED_DIRECT_MINIMUM = 4096;

// True when a fetch has found the end of the input (or a read error).
bool inputEnded(const UnzipState& s) {
  return s.input == nullptr || inputEnded(*s.input);
}

// The bytes buffered, at most 2^32 - 1 (a memory source may hold more; no run needs them).
uint32_t heldUpTo32(const BufferedFile& in) {
  const size_t held = inputAvailable(in);
  return held < UINT32_MAX ? static_cast<uint32_t>(held) : UINT32_MAX;
}

// How many bytes of stored data are known to follow: the rest of this block, plus the
// lengths of the stored blocks after it whose headers are already buffered (read ahead
// without taking them: the block loop reads each when its turn comes). The count stops at
// the first block that is not stored, or whose header is not wholly buffered or does not
// check, or after the last block, or once it reaches MAX_DISTANCE.
uint32_t storedBytesAhead(const UnzipState& s, const BufferedFile& in, uint32_t held) {
  uint32_t ahead = s.storedLeft;
  bool last = (s.state & STATE_LAST_BLOCK) != 0;
  // Each block after this one ends on a byte boundary as this one does, so each header
  // starts a byte: BFINAL, BTYPE, and for a stored block padding to the next byte, then
  // LEN and NLEN.
  uint32_t header = ahead;
  while (!last && ahead < MAX_DISTANCE && held >= header + 5u) {
    const uint8_t* next = inputBytes(in) + header;
    if (((next[0] >> 1) & 3u) != 0) break;
    const auto len = static_cast<uint32_t>(next[1] | next[2] << 8);
    const auto nlen = static_cast<uint32_t>(next[3] | next[4] << 8);
    if (nlen != (len ^ 0xFFFFu)) break;
    ahead += len;
    last = (next[0] & 1u) != 0;
    header += 5u + len;
  }
  return ahead;
}

}  // namespace

int32_t inflateStored(UnzipState& s, uint16_t count) {
  if ((s.state & STATE_BLOCK_READY) == 0) {
    uint32_t v = readWord32(s);
    // All four length bytes must come from the file: the input can only have ended before
    // them, since the bit reader never holds four whole bytes.
    if (inputEnded(s)) return failCutShort(s);
    auto len = static_cast<uint16_t>(v & 0xFFFF);
    auto nlen = static_cast<uint16_t>(v >> 16);
    if (nlen != (len ^ 0xFFFF)) {
      s.lastError = ERR_BAD_DATA;
      return -1;
    }
    s.storedLeft = len;
    s.state |= STATE_BLOCK_READY;
  }
  uint16_t done = 0;
  while (done < count) {
    if (s.storedLeft == 0) {
      s.state &= STATE_END_OF_BLOCK_MASK;
      break;
    }
    // Stored bytes go straight from the input to the caller, with the CRC in the same pass,
    // as many at once as the block, the count and the input's buffer allow; the window only
    // counts them and is given the ones a later match may need when the read ends or a
    // coded block starts (settleStoredHistory). A run with nothing buffered is read from
    // the file straight into the caller's buffer; otherwise an empty buffer is refilled by
    // the one-byte fetch.
    BufferedFile& in = *s.input;
    uint32_t run = s.storedLeft;
    if (run > static_cast<uint32_t>(count - done)) run = static_cast<uint32_t>(count - done);
    if (run > WINDOW_SIZE - s.windowPos) run = WINDOW_SIZE - s.windowPos;
    const uint32_t held = heldUpTo32(in);
    if (held == 0 && run >= STORED_DIRECT_MINIMUM) {
      auto got = static_cast<uint32_t>(fileRead(in, s.outCursor, run));
      if (got == 0) return failCutShort(s);
      run = got;
      s.crc = crcRegisterUpdate(s.crc, s.outCursor, run);
    } else if (held == 0) {
      int16_t b = nextByte(s);
      if (b < 0) return failCutShort(s);
      *s.outCursor = static_cast<uint8_t>(b);
      run = 1;
      s.crc = crcRegisterUpdate(s.crc, s.outCursor, run);
    } else {
      if (run > held) run = held;
      s.crc = crcRegisterUpdateCopy(s.crc, inputBytes(in), s.outCursor, run);
      inputTake(in, run);
    }
    passWindow(s, run);
    s.storedLeft = static_cast<uint16_t>(s.storedLeft - run);
    done = static_cast<uint16_t>(done + run);
    wrapWindow(s);
  }
  return done;
}

void settleStoredHistory(UnzipState& s) {
  if (s.historyOwed == 0) return;
  // A byte followed by at least MAX_DISTANCE more bytes of stored data can never be
  // referred to: by the time a coded block can refer back, those later bytes fill the
  // whole reach of a distance (and if they never come, the stream fails). So the window
  // needs only the owed bytes within MAX_DISTANCE of the end of the stored data known to
  // follow.
  uint32_t ahead = 0;
  if ((s.state & STATE_BLOCK_KIND) == BLOCK_STORED && (s.state & STATE_BLOCK_READY) != 0) {
    ahead = storedBytesAhead(s, *s.input, heldUpTo32(*s.input));
  }
  const uint32_t reach = ahead < MAX_DISTANCE ? MAX_DISTANCE - ahead : 0;
  settleWindow(s, s.historyOwed < reach ? s.historyOwed : reach);
}
