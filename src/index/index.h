// The random-access index of one stream's output: where each gzip member (or the raw deflate
// data) starts, and checkpoints where decoding can start again without the output before
// them. A plain record that grows as decoding goes forward; it knows nothing of containers or
// sources, only offsets and bytes.
//
// Offsets of output count the output of all members as one, as reads do. The index of a zip
// entry has one member, the entry (`input`: its local header), and counts the entry's output.
// A checkpoint is one of three kinds:
// - a member start: decoding starts with the member's header at `input` bytes (raw deflate:
//   the data's first block; a zip entry: its data, as its local header gives it), with a
//   clear window and a fresh CRC;
// - a block boundary inside a member: decoding starts with the block header at input bit
//   `inputBit`, with `window` (the up to MAX_DISTANCE bytes of output before it; fewer only
//   near the member's start) and `crc`, the CRC register over the member's output before it,
//   so that the member's trailer still verifies everything when it is reached;
// - a place in a stored zip entry's data (`stored`): copying starts at byte inputBit / 8, with
//   `crc` as above and no window, since stored data refers to nothing before it.
// Invariants: checkpoints are in increasing order of output (strictly), members likewise of
// input; both cover the output from 0 without gaps (every member up to the last one's start
// is listed, and no stretch longer than about `spacing` lies between two checkpoints unless
// no block boundary fell inside it). `complete`: the index reaches the end of the data, whose
// output length is `totalOutput`.
#pragma once

#include <cstddef>
#include <cstdint>

// The default distance between checkpoints, in bytes of output: a window of 32 KiB every
// 4 MiB is 0.8% of the output.
inline constexpr uint64_t INDEX_DEFAULT_SPACING = uint64_t{4} << 20;

struct IndexMember {
  uint64_t input;   // input offset of the member's header (raw deflate: 0)
  uint64_t output;  // output offset of its first byte
};

struct IndexCheckpoint {
  uint64_t output;    // output offset of the first byte decoded from here
  uint64_t inputBit;  // input position in bits: of the next block header, or 8 times the
                      // member header's offset at a member start
  uint32_t member;    // number of the member it lies in
  uint32_t crc;       // CRC register of the member's output before it
  uint32_t windowLength;  // bytes at window; 0 at a member start
  uint8_t memberStart;    // 1: a member start (no window, fresh CRC)
  uint8_t stored;         // 1: a place in a stored zip entry's data (no window)
  uint8_t* window;        // heap block of windowLength bytes, absent when 0
};

struct Index {
  IndexMember* members;
  size_t memberCount;
  size_t memberCapacity;
  IndexCheckpoint* points;
  size_t pointCount;
  size_t pointCapacity;
  uint64_t spacing;
  bool complete;
  uint64_t totalOutput;
};

// An empty index with the given spacing (0: the default).
void indexInit(Index& x, uint64_t spacing);
// Frees the members, checkpoints and windows; the record is empty afterwards.
void indexRelease(Index& x);
// Appends a member: false when out of memory or out of order (then nothing changes).
bool indexAddMember(Index& x, uint64_t input, uint64_t output);
// Appends a checkpoint with a window block of point.windowLength bytes, copied from `window`,
// or left for the caller to fill when `window` is absent: false when out of memory or not
// after the last one (then nothing changes).
bool indexAddCheckpoint(Index& x, const IndexCheckpoint& point, const uint8_t* window);
// The last checkpoint at or before output offset `output`; absent when there is none.
const IndexCheckpoint* indexFind(const Index& x, uint64_t output);
// The output offset at which the next checkpoint is due: the last one's plus the spacing
// (the spacing itself for an empty index).
uint64_t indexNextDue(const Index& x);
