// The fast decoding loop of Huffman-coded blocks: see fast_loop.cc.
#pragma once

#include <cstdint>

#include "core/unzip_state.h"

// Decodes whole symbols through litTables and distTables straight into the window while the
// input's buffer holds enough bytes and the count leaves room for a whole match. Returns the
// bytes it wrote, or -1 with lastError set; what it wrote up to the window's end, if it got
// there, has been delivered by the wrap, the rest waits for the caller's closing flush. Ends
// the block at the end-of-block code. It wraps the window itself.
int32_t inflateFast(UnzipState& s, uint32_t room);
