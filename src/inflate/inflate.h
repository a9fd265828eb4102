// The block decoders and their shared contract.
//
// A block decoder takes the count that the current read still wants and returns the bytes
// it delivered into the caller's buffer, or with lastError set -1 (the data is invalid) or
// READ_CUT_SHORT (the deflate data ends before its last block does); int32_t keeps a full
// count of 65535 apart from them. It sets its block up on the first call (STATE_BLOCK_READY
// clear), writes at most count bytes through the window, ends each successful call with a
// flush, ends its block with state AND 0xC0, and otherwise returns exactly count.
#pragma once

#include <cstdint>

#include "core/unzip_state.h"

// The failure of a read whose deflate data is cut short; the read reports it as -1.
inline constexpr int32_t READ_CUT_SHORT = -2;

// The block loop: decodes up to count bytes into buffer, block after block, from a stream
// between blocks or in a block (StreamStatus). Returns the bytes delivered (fewer than count
// only once the last block has ended), or -1 / READ_CUT_SHORT with lastError set.
int32_t inflateBlocks(UnzipState& s, uint8_t* buffer, uint16_t count);

int32_t inflateStored(UnzipState& s, uint16_t count);
// Gives the window the stored bytes that were delivered straight to the caller during this
// read and that a later match may still refer to. The block loop calls it before a coded
// block decodes and before a read returns, while the caller's buffer holds those bytes.
void settleStoredHistory(UnzipState& s);
int32_t inflateFixed(UnzipState& s, uint16_t count);
int32_t inflateDynamic(UnzipState& s, uint16_t count);
// Set a Huffman-coded block up, its header bits (if any) read: build its literal/length and
// distance tables into s.tables (which must be present), set litTables, distTables, flatLoop
// and STATE_BLOCK_READY. 0, or -1 / READ_CUT_SHORT with lastError set. The block decoders
// call them on a block's first read; the marker decoder for each block it meets.
int32_t setUpFixedBlock(UnzipState& s);
int32_t readDynamicHeader(UnzipState& s);
// Decodes the data of a Huffman-coded block through litTables and distTables.
int32_t inflateCodes(UnzipState& s, uint16_t count);

// The bytes of the current member written into the window so far (delivered or waiting to
// be flushed). outTotal wraps at 2^32; this is only asked while it is exact, see below.
inline uint32_t memberHistory(const UnzipState& s) {
  return s.outTotal + static_cast<uint32_t>(s.windowPos - s.flushPos);
}

// Whether the decoders must still check that a distance stays within the member's output:
// only while rejectFarDistances is set and the member's output is shorter than MAX_DISTANCE.
// The first call that finds the history full clears the switch for good, before outTotal
// can wrap: the block loop asks before every decoder call, and no call produces more than
// 65535 bytes.
inline bool distancesChecked(UnzipState& s) {
  if (s.rejectFarDistances == 0) return false;
  if (memberHistory(s) < MAX_DISTANCE) return true;
  s.rejectFarDistances = 0;
  return false;
}

// Fails the read because the deflate data is cut short.
inline int32_t failCutShort(UnzipState& s) {
  s.lastError = ERR_BAD_DATA;
  return READ_CUT_SHORT;
}

// Base values and extra-bit counts of the length symbols 257..287 (index symbol - 257) and
// the distance symbols 0..29 (RFC 1951, 3.2.5). The lengths 286 and 287 exist only in the
// fixed code and carry the extra-bit count 99, which makes their codes invalid entries.
inline constexpr uint16_t lengthBase[31] = {3,  4,   5,   6,   7,   8,   9,   10, 11, 13, 15,
                                            17, 19,  23,  27,  31,  35,  43,  51, 59, 67, 83,
                                            99, 115, 131, 163, 195, 227, 258, 0,  0};
inline constexpr uint16_t lengthExtra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,  2, 2,
                                             3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
inline constexpr uint16_t distBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint16_t distExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                           6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
