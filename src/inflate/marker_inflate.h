// Decoding raw deflate data whose 32 KiB history is unknown, for decoding one stream in
// pieces at once. Output symbols are 16-bit: 0..255 is a byte; MARKER_BASE + k (k in
// 0..32767) stands for byte k of the unknown window, where k = 32767 is the byte just before
// the first output symbol (a distance d reaching before the start, at output position p < d,
// refers to k = 32768 - (d - p)). Once the window is known, resolveMarkers turns the symbols
// into bytes.
//
// The Huffman-coded data goes through the byte decoder's loop body (decode_loop.h) with
// 16-bit symbols into a linear array; block headers through the byte decoder's own readers.
// Nothing is allocated: the tables are on the stack (about 15 KiB).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t MARKER_BASE = 256;
// inflateMarkers' result when a block does not fit in what is left of the output.
inline constexpr int32_t MARKER_FULL = -2;

// A block boundary met on the way: the block header's input bit and the output symbols
// before it.
struct BlockMark {
  uint64_t inputBit;
  size_t output;
};

struct MarkerDecode {
  // In: the compressed bytes, all in memory (a chunk plus as many bytes after it as decoding
  // may run into; the end of the buffer is the end of the data).
  const uint8_t* input;
  size_t inputSize;
  uint64_t startBit;   // bit position (from input[0] bit 0) of a block header
  uint64_t stopBit;    // decoding stops at the first block boundary at or after this bit
  uint16_t* out;       // output symbols, linear (no ring): matches copy from here
  size_t outCapacity;  // decoding stops at the first block boundary at or after this many
                       // symbols; a block that does not fit fails with MARKER_FULL (at most
                       // MARKER_CAPACITY_LIMIT symbols are used)
  // Optional (absent / 0: not wanted): the block boundaries met, in order, the start
  // included, as many as markCapacity holds.
  BlockMark* marks;
  size_t markCapacity;
  // Stop also at the first block boundary after which the last MAX_DISTANCE symbols hold no
  // marker: from there on the history is known bytes, and the byte decoder can go on.
  bool stopOnceWindowKnown;
  // Out:
  size_t produced;       // symbols written by the blocks decoded whole
  uint64_t endBit;       // bit position after the last complete block decoded
  bool lastBlock;        // that block had BFINAL set
  size_t firstPlainRun;  // output position from which no symbol is a marker any more (at
                         // most `produced`; conservative: a symbol before it may be a byte)
  size_t markCount;      // the marks written
  bool windowKnown;      // stopped for stopOnceWindowKnown: produced - firstPlainRun >=
                         // MAX_DISTANCE, endBit is that boundary
  int32_t status;        // 0: stopped at a block boundary (stopBit reached, capacity reached,
                         // the window known, or last block); MARKER_FULL: out of room inside
                         // a block (the caller falls back); ERR_BAD_DATA: invalid data (a
                         // false start, or data that ends inside a block)
};

// The most output symbols one call uses, whatever outCapacity says: positions in the loop
// are 32-bit.
inline constexpr size_t MARKER_CAPACITY_LIMIT = size_t{1} << 30;

// Decodes whole blocks from d.startBit, as described above; returns d.status. When the
// status is not 0, produced, endBit and lastBlock describe the blocks before the one that
// failed, and the output after `produced` may hold anything.
int32_t inflateMarkers(MarkerDecode& d);

// Replaces each marker by its byte of `window` (32768 bytes: the output just before the
// symbols' start) and writes the symbols as bytes. `bytes` may not overlap `symbols`.
void resolveMarkers(const uint16_t* symbols, size_t count, const uint8_t* window, uint8_t* bytes);
