// Byte source and bit reader.
//
// Deflate data is read least significant bit first: the next bit of the stream is bit 0 of
// bitBuffer, and bitCount bits are valid. Bytes are fetched whole, so the bits held are the
// unconsumed tail of the bytes fetched so far: bitCount % 8 bits of a partly used byte, and
// above them bitCount / 8 whole bytes that nothing has consumed yet. Fills stop as soon as
// they hold enough for a request of at most 16 bits, so bitCount never exceeds 23.
//
// End of input. A fill that finds no byte supplies eight zero bits so that a table lookup
// may peek past the end of the file (the last code of a stream is often shorter than the
// lookup), and counts them in padBits. Supplied bits always sit at the top of the held bits,
// because once the input has ended every later fill supplies too; so a decoder has consumed
// a bit that was never in the file exactly when bitCount < padBits. Decoders test that
// (bitsOverrun) after each step that drops bits and before they write what they decoded;
// they then fail the read with ERR_BAD_DATA and mark the stream failed for good. readWord32
// never hands out a supplied bit: a missing byte counts as 0xFF there.
#pragma once

#include <cstdint>

#include "core/unzip_state.h"
#include "runtime/buffered_file.h"

inline constexpr uint16_t lowBitMask[17] = {
    0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F, 0x00FF,
    0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF,
};

// The next byte of the input (0..255), or -1 when it has no more bytes, cannot be read, or
// no file is open.
inline int16_t nextByte(UnzipState& s) {
  if (s.input == nullptr) return -1;
  return fileGetByte(*s.input);
}

// Fetches whole bytes until at least n bits are held (zero bits past the end, counted).
inline void fillBits(UnzipState& s, uint16_t n) {
  while (s.bitCount < n) {
    int16_t b = nextByte(s);
    if (b < 0) {
      b = 0;
      s.padBits = static_cast<uint16_t>(s.padBits + 8);
    }
    s.bitBuffer |= static_cast<uint32_t>(b) << s.bitCount;
    s.bitCount = static_cast<uint16_t>(s.bitCount + 8);
  }
}

inline void dropBits(UnzipState& s, uint16_t n) {
  s.bitBuffer >>= n;
  s.bitCount = static_cast<uint16_t>(s.bitCount - n);
}

// True once a decoder has consumed a bit that the file never held.
inline bool bitsOverrun(const UnzipState& s) {
  return s.bitCount < s.padBits;
}

inline uint16_t readBits(UnzipState& s, uint16_t n) {
  fillBits(s, n);
  auto v = static_cast<uint16_t>(s.bitBuffer & lowBitMask[n]);
  dropBits(s, n);
  return v;
}

// A copy of the accumulator in locals, for readers that take many fields or lookups in a row
// and store the result back once. It fetches and counts supplied bits as fillBits does.
struct LocalBits {
  uint32_t buffer;
  uint32_t held;
  uint32_t pad;

  explicit LocalBits(const UnzipState& s) : buffer(s.bitBuffer), held(s.bitCount), pad(s.padBits) {}

  void fill(UnzipState& s, uint32_t n) {
    while (held < n) {
      int16_t b = nextByte(s);
      if (b < 0) {
        b = 0;
        pad += 8;
      }
      buffer |= static_cast<uint32_t>(b) << held;
      held += 8;
    }
  }
  void drop(uint32_t n) {
    buffer >>= n;
    held -= n;
  }
  uint16_t take(UnzipState& s, uint32_t n) {
    fill(s, n);
    auto v = static_cast<uint16_t>(buffer & lowBitMask[n]);
    drop(n);
    return v;
  }
  bool overrun() const { return held < pad; }
  void store(UnzipState& s) const {
    s.bitBuffer = buffer;
    s.bitCount = static_cast<uint16_t>(held);
    s.padBits = static_cast<uint16_t>(pad);
  }
};

// Passes over n bytes: 0, or -1 when the input ended first.
int16_t skipBytes(UnzipState& s, uint16_t n);
// Two bytes, the first as the low byte; a missing byte counts as 0xFF.
uint16_t readWord16(UnzipState& s);
// Four bytes from the next byte boundary on, the whole bytes still held by the bit reader
// first; empties the accumulator. A missing byte counts as 0xFF.
uint32_t readWord32(UnzipState& s);
