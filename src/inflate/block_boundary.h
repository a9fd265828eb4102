// Block boundaries as places where decoding can stop and start again.
//
// Between two deflate blocks the decoder's whole state is: where the next block header
// starts in the input (a bit position: blocks are not byte-aligned), the last MAX_DISTANCE
// bytes of output (all that a later match can reach), and the CRC register over the
// output so far. A caller that sets stopAtBlockEnd gets a read back at each block end,
// with status betweenBlocks; boundaryInputBit and boundaryWindow then read that state out,
// and resumeAtBoundary puts it back on a stream, in this or another process, so that the
// next read decodes the block that followed.
#pragma once

#include <cstdint>

#include "core/unzip_state.h"

struct BufferedFile;

// Input bit position of the next unconsumed bit: bytes before it times eight plus the bits
// of its byte that were consumed. Only meaningful while no supplied bits are held (padBits
// 0: the input had not ended under the bit reader).
uint64_t boundaryInputBit(const UnzipState& s);
// Copies the last `length` bytes of output (at most MAX_DISTANCE, and at most what was
// output since the window was last cleared) from the ring to `out`, oldest first. Only
// between reads.
void boundaryWindow(const UnzipState& s, uint8_t* out, uint32_t length);
// Puts a stream between blocks at input bit `inputBit` of `in`, with the window holding the
// `length` bytes at `window` (at most MAX_DISTANCE) as the last output and the rest zeros,
// and the CRC register `crcRegister`. The window is allocated if absent. false when the
// input cannot be positioned there or its byte cannot be read, or no window can be had
// (lastError says which: ERR_NO_MEMORY or ERR_BAD_DATA).
bool resumeAtBoundary(UnzipState& s, BufferedFile* in, uint64_t inputBit, const uint8_t* window,
                      uint32_t length, uint32_t crcRegister);
