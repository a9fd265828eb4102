// A stream over a container, on a state record of the caller's choice: its start on an input,
// its reads (the container header on the first, then the deflate blocks), its close and the
// release of its buffers. The exports and the tool's interfaces are thin layers over these.
#pragma once

#include <cstdint>

#include "core/unzip_state.h"

// Resets the stream fields for a freshly opened input, allocating the window if it is
// absent and clearing one that an earlier stream used: 0 ready, 1 no window (ERR_NO_MEMORY).
int16_t startStream(UnzipState& s, BufferedFile* file, int16_t format);
// As startStream, but a window in use keeps its bytes: for data whose decoder then rejects
// every distance before its first byte (rejectFarDistances), so that no old byte can be read,
// and a member of 64 KiB does not pay for clearing 32 KiB first.
int16_t startStreamKeepingWindow(UnzipState& s, BufferedFile* file, int16_t format);
// The read, in the wide internal result type: the container header while it is pending
// (results 2, 3, 4 as readContainerHeader gives them), the method test, then the block loop.
// A failure on the data leaves the stream failed (or cut short) for good.
int32_t readInflated(UnzipState& s, uint8_t* buffer, uint16_t count);
// The close's verification and release: see stream_end.cc.
int16_t finishStream(UnzipState& s);
// Frees the window and the tables; a stream whose header was accepted is lost.
void releaseBuffers(UnzipState& s);
