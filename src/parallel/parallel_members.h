// Gzip members decoded on several threads, for a gzip stream opened with threads > 1 (see
// "Threads" in vavavo_stream.h).
//
// The caller's thread reads the stream's input into slots, worker threads (and the caller's,
// while it waits) decode each slot's members from memory through the container walk on a
// decoder of their own, and reads hand the output out slot by slot, in order. A BGZF file
// takes one member per slot, its length from the header. Any other file takes stretches: from
// a member header at least STRETCH bytes on to the next bytes that parse as a member header (a
// candidate); the member before confirms a candidate only by ending exactly there. A member is
// used only when its decode was clean (every check of the walk; BGZF: 65536 bytes of output at
// most and the end exactly at BSIZE; a stretch: within its caps), and in order. At the first
// member that is not, the one-thread container walk resumes at that member's header, over the
// input moved back there when it seeks, else over a reader that replays the bytes already
// taken from the input and then continues with the input itself: the walk then meets every
// fault where it would have met it alone, with the same code, output position and input
// offsets, and decodes everything after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/container_stream.h"

struct ParallelMembers;

// After containerStart: takes over the stream's gzip walk when `threads` > 1, the first member
// is BGZF, or (no index asked for) a second member header shows within the first stretch's
// reach of a file or memory, or the input is a reader, and nothing rules it out
// (VAVAVO_FIRST_MEMBER_ONLY). Absent otherwise, and then the stream is left exactly as it was.
// Other members take the walk only at the first read, if nothing moved it. Starts no thread.
ParallelMembers* parallelStart(ContainerStream& c, uint32_t threads);
// The read of a stream with parallel members: see vavavo_read.
ptrdiff_t parallelRead(ParallelMembers& p, ContainerStream& c, uint8_t* buffer, size_t size);
// Whether the members are still decoded ahead (not yet handed back to the container walk).
bool parallelActive(const ParallelMembers& p);
// Whether the walk is the stream's own for good (handed back, or left alone since the open).
bool parallelSettled(const ParallelMembers& p);
// Hands the walk back where the output handed out so far ends, for good (for a seek or an
// index operation, which work on the walk): 0, or a negative error recorded on the stream.
int parallelSettle(ParallelMembers& p, ContainerStream& c);
// The queries that differ while members are decoded ahead (see vavavo_stream.h).
uint32_t parallelComputedCrc(const ParallelMembers& p, const ContainerStream& c);
int64_t parallelInputOffset(const ParallelMembers& p);
// Stops and joins the workers and frees everything the parallel reads hold, including the
// input once the container walk reads through a replay of its own (which containerRelease
// frees). Call before containerRelease. Accepts absent.
void parallelRelease(ParallelMembers* p);
