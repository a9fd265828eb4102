// BGZF members decoded on several threads, for a gzip stream opened with threads > 1 (see
// "Threads" in vavavo_stream.h).
//
// The caller's thread reads whole members from the stream's input into slots, worker threads
// (and the caller's, while it waits) decode each slot's member from memory through the
// container walk on a decoder of their own, and reads hand the output out slot by slot, in
// order. A member is used only when its decode was clean: the header is BGZF, the member
// decodes to at most 65536 bytes, its CRC-32 and ISIZE match, and its data and trailer end
// exactly at BSIZE. Anything else is left to the one-thread container walk, which resumes at
// that member's header over a reader that replays the bytes already taken from the input and
// then continues with the input itself: the walk then meets every fault where it would have
// met it alone, with the same code, output position and input offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/container_stream.h"

struct ParallelMembers;

// After containerStart: takes over the stream's gzip walk when `threads` > 1, the first member
// is BGZF and nothing rules it out (VAVAVO_FIRST_MEMBER_ONLY). Absent otherwise, and then the
// stream is left exactly as it was. Starts no thread.
ParallelMembers* parallelStart(ContainerStream& c, uint32_t threads);
// The read of a stream with parallel members: see vavavo_read.
ptrdiff_t parallelRead(ParallelMembers& p, ContainerStream& c, uint8_t* buffer, size_t size);
// Whether the members are still decoded ahead (not yet handed back to the container walk).
bool parallelActive(const ParallelMembers& p);
// The queries that differ while members are decoded ahead (see vavavo_stream.h).
uint32_t parallelComputedCrc(const ParallelMembers& p, const ContainerStream& c);
int64_t parallelInputOffset(const ParallelMembers& p);
// Stops and joins the workers and frees everything the parallel reads hold, including the
// input once the container walk reads through a replay of its own (which containerRelease
// frees). Call before containerRelease. Accepts absent.
void parallelRelease(ParallelMembers* p);
