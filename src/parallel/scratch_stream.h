// A gzip stream's first member (or raw deflate data) decoded on threads from scratch
// (parallel_scratch.h), for a stream opened with 6 threads or more over a file or memory whose
// first member is not BGZF.
//
// The reads hand out the decoding ahead's output and count it on the stream as the walk
// would. Where the decoding ahead stops (the member's last chunk, a fault, a doubt), the
// stream's own walk is put back at the hand-off's block boundary (the member's header read
// again, the decoder resumed with the boundary's window and CRC register), decodes again the
// bytes already handed out after it, discarding them, and goes on alone: the trailer, every
// later member and every fault are the walk's, met where one thread meets them. An index being
// recorded gets the member's checkpoints up to the hand-off from the decoding ahead; the walk
// records on after the last of them, as it does after its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/container_stream.h"

struct ScratchStream;

// After containerStart: takes over the first member when `threads` is 6 or more, the walk stands
// before the member's deflate data, an index being recorded holds no more than the data's
// start (the decoding ahead then records the member's checkpoints), and the input is a file or
// memory with enough compressed bytes to pay. Absent otherwise (the stream is left as it was).
// Starts no thread.
ScratchStream* scratchStreamStart(ContainerStream& c, uint32_t threads);
// The read of such a stream: see vavavo_read.
ptrdiff_t scratchStreamRead(ScratchStream& p, ContainerStream& c, uint8_t* buffer, size_t size);
// Whether the output still comes from the decoding ahead.
bool scratchStreamActive(const ScratchStream& p);
// Hands the walk back where the output handed out so far ends (for a seek or an index
// operation): 0, or a negative error recorded on the stream.
int scratchStreamSettle(ScratchStream& p, ContainerStream& c);
// Whether vavavo_build_index can be served by the decoding ahead: it records the index, or
// nothing was handed out yet (then it starts the index and records it).
bool scratchStreamCanBuildIndex(const ScratchStream& p, const ContainerStream& c);
// See vavavo_build_index: the rest decoded ahead and by the walk, which completes the index,
// then the stream put back where it stood.
int scratchStreamBuildIndex(ScratchStream& p, ContainerStream& c);
// The queries that differ while the output comes from the decoding ahead.
uint32_t scratchStreamComputedCrc(const ScratchStream& p);
int64_t scratchStreamInputOffset(const ScratchStream& p);
// Stops and joins the threads and frees what the decoding ahead holds. Accepts absent.
void scratchStreamRelease(ScratchStream* p);
