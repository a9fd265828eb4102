// The read: container header on the first read, method test on every read, then the block
// loop, which reads each deflate block header (BFINAL, BTYPE; RFC 1951 3.2.3) and hands the
// rest of the caller's count to the decoder of the block's kind. Also the stored-block
// decoder, which copies bytes from the input through the window.
#include <cstring>

#include "api/stream.h"
#include "container/container.h"
#include "inflate/bit_reader.h"
#include "inflate/inflate.h"
#include "inflate/window.h"
#include "runtime/buffered_file.h"

namespace {

int32_t runDecoder(UnzipState& s, uint16_t count) {
  switch (s.state & STATE_BLOCK_KIND) {
    case BLOCK_STORED:
      return inflateStored(s, count);
    case BLOCK_FIXED:
      return inflateFixed(s, count);
    default:
      return inflateDynamic(s, count);
  }
}

// Stored runs at least this long are read from the file straight into the window when
// nothing is buffered.
constexpr uint32_t STORED_DIRECT_MINIMUM = 4096;

// True when a fetch has found the end of the input (or a read error).
bool inputEnded(const UnzipState& s) {
  return s.input == nullptr || s.input->atEnd;
}

int32_t decodeBlocks(UnzipState& s, uint8_t* buffer, uint16_t count);

}  // namespace

int32_t readInflated(UnzipState& s, uint8_t* buffer, uint16_t count) {
  if ((s.state & STATE_HEADER_DONE) == 0) {
    if (s.window == nullptr || s.input == nullptr) {
      s.lastError = ERR_UNINITIALIZED;
      return -1;
    }
    int32_t r = readContainerHeader(s);
    if (r != 0) return r;
  }
  // A stream whose buffers VAVAVOFREE released cannot go on: what state describes is gone.
  if (s.streamLost || s.window == nullptr || s.input == nullptr) {
    s.lastError = ERR_UNINITIALIZED;
    return -1;
  }
  if (s.method != METHOD_DEFLATE) {
    s.lastError = ERR_BAD_METHOD;
    return -1;
  }
  if (s.streamFailed) {
    s.lastError = ERR_BAD_DATA;
    return -1;
  }
  int32_t r = decodeBlocks(s, buffer, count);
  // A failure leaves the stream failed for good, unless it was a block's tables that could
  // not be allocated and the block was rewound to its header for a later read.
  if (r == -1 && (s.lastError != ERR_NO_MEMORY || s.inputFailed)) s.streamFailed = true;
  return r;
}

namespace {

int32_t decodeBlocks(UnzipState& s, uint8_t* buffer, uint16_t count) {
  s.outCursor = buffer;
  uint16_t delivered = 0;
  for (;;) {
    if ((s.state & STATE_BLOCK_KIND) == 0) {
      if ((s.state & STATE_LAST_BLOCK) != 0) return delivered;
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
    }
    int32_t r = runDecoder(s, static_cast<uint16_t>(count - delivered));
    if (r == -1) return -1;
    if (r == 0 && (s.state & STATE_LAST_BLOCK) != 0) return delivered;
    delivered = static_cast<uint16_t>(delivered + r);
    if (delivered >= count) return delivered;
  }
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
    // Move as many bytes at once as the block, the count, the window and the input's
    // buffer allow; an empty buffer is refilled by the one-byte fetch.
    BufferedFile& in = *s.input;
    uint32_t run = s.storedLeft;
    if (run > static_cast<uint32_t>(count - done)) run = static_cast<uint32_t>(count - done);
    if (run > WINDOW_SIZE - s.windowPos) run = WINDOW_SIZE - s.windowPos;
    auto held = static_cast<uint32_t>(in.end - in.next);
    if (held == 0 && run >= STORED_DIRECT_MINIMUM) {
      // Nothing buffered and a long run to go: read it from the file straight into the
      // window, without passing through the input's buffer.
      auto got = static_cast<uint32_t>(fileRead(in, s.window + s.windowPos, run));
      if (got == 0) return failCutShort(s);
      run = got;
    } else if (held == 0) {
      int16_t b = nextByte(s);
      if (b < 0) return failCutShort(s);
      s.window[s.windowPos] = static_cast<uint8_t>(b);
      run = 1;
    } else {
      if (run > held) run = held;
      std::memcpy(s.window + s.windowPos, in.next, run);
      in.next += run;
    }
    s.storedLeft = static_cast<uint16_t>(s.storedLeft - run);
    s.windowPos = static_cast<uint16_t>(s.windowPos + run);
    done = static_cast<uint16_t>(done + run);
    wrapWindow(s);
  }
  flushWindow(s);
  return done;
}
