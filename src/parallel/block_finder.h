// Finding where a deflate block starts in compressed bytes whose earlier part was not decoded.
//
// A position is a bit offset from bit 0 of data[0], in the order the decoder reads bits (bit 0
// of each byte first). A dynamic block is accepted only if its header is one the decoder would
// accept: not the last block (a stream's last block is of no use as a place to start a stretch
// that others follow), BTYPE 10, HLIT and HDIST in range, a code-length code that is complete
// (or a single 1-bit code), code lengths that stay within HLIT + HDIST, an end-of-block code,
// and literal/length and distance codes that are complete (a single 1-bit code, or no distance
// code at all, as the decoder allows). Random bits pass this about once in tens of thousands of
// positions, so a decode from a candidate must still be confirmed (by where the stretch before
// it ends); a false start is never used.
//
// A stored block is found by its LEN/NLEN pair at a byte boundary. Its header's three bits may
// sit anywhere in the up to ten bits before the boundary, followed by zero padding, so it is
// reported as the range of positions from which a decoder reads the same block.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint64_t NO_BLOCK_START = ~uint64_t{0};

struct BlockStart {
  uint64_t bit;       // where to start decoding (for a stored block: the last such position)
  uint64_t earliest;  // the first position from which a decoder reads the same block
  bool stored;
};

// Whether a dynamic block header the decoder accepts starts at `bit` (all of it within size).
bool dynamicHeaderAt(const uint8_t* data, size_t size, uint64_t bit);

// The first block start in [fromBit, toBit): a dynamic header at a position, or a stored block
// whose last start position falls in the range. bit == NO_BLOCK_START when there is none.
// `stored` false: dynamic headers only.
BlockStart findBlockStart(const uint8_t* data, size_t size, uint64_t fromBit, uint64_t toBit,
                          bool stored = true);

// Whether decoding from `bit` reads the block found at `start`.
inline bool startsSameBlock(const BlockStart& start, uint64_t bit) {
  return bit >= start.earliest && bit <= start.bit;
}
