// A gzip stream (or raw deflate data) with a complete index, decoded on threads from its
// checkpoints, for a stream opened with threads > 1 over a file or memory.
//
// A run is a series of consecutive stretches of one member, each from a block-boundary
// checkpoint to the next one: each stretch decodes on a decoder of its own from its
// checkpoint's window and CRC register, over its own copy (file) or view (memory) of its
// compressed bytes: on a worker into a slot, or, for the stretch at the head of the run when
// no worker has taken it, on the caller's thread straight into its reads (those bytes are
// neither written to a slot nor copied out of one). The reads hand the stretches out in
// order. A stretch is used only when its decoding ends exactly as the next checkpoint says:
// at a block boundary at its input bit, with its CRC register (and a window of the right
// length); the next stretch is handed out only once it does. A stretch the caller's thread
// decodes hands its bytes out before its end is checked: they are the bytes the walk gives
// from the same checkpoint, and where the end disagrees the walk takes over there (below).
// The run's first checkpoint is checked against the walk that stands there (member, CRC register).
// Windows are used as a seek uses them: the bytes of a window that no distance can reach may be
// stale where stored data follows, so they cannot be compared; the member's trailer checks the CRC
// carried through every stretch, as after a seek.
//
// The walk itself does the rest: everything up to a run's first checkpoint, each member's last
// stretch with its trailer and the next member's header, and every fault. At a stretch that
// fails or does not end as its next checkpoint says, at the run's end, or for a seek, the walk
// is put back at the stretch's checkpoint and decodes again what was already handed out of it
// (discarding it), so that a fault comes with the walk's code after the walk's bytes. After a
// fault or a checkpoint that does not agree with the walk, the stream stays on the walk.
//
// Memory: threads + 2 slots, each of the run's longest stretch (at most STRETCH_CAP bytes of
// output and, for a file, as many compressed bytes) and one decoder record with its window and
// tables; stretches over the cap are left to the walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/container_stream.h"

struct IndexedStream;

// For a gzip or raw deflate stream over a file or memory opened with `threads` > 1: the
// record that watches for a complete index (absent otherwise, or when out of memory). Starts
// no thread.
IndexedStream* indexedStreamStart(ContainerStream& c, uint32_t threads);
// The read of such a stream: see vavavo_read.
ptrdiff_t indexedStreamRead(IndexedStream& p, ContainerStream& c, uint8_t* buffer, size_t size);
// Whether the output comes from a run.
bool indexedStreamActive(const IndexedStream& p);
// Puts the walk where the output handed out so far ends and stops the run (for a seek or an
// index operation): 0, or a negative error recorded on the stream.
int indexedStreamSettle(IndexedStream& p, ContainerStream& c);
// The queries that differ while a run hands out the output.
uint32_t indexedStreamComputedCrc(const IndexedStream& p);
int64_t indexedStreamInputOffset(const IndexedStream& p);
// Stops and joins the threads (each finishes the stretch it decodes) and frees everything.
// Accepts absent.
void indexedStreamRelease(IndexedStream* p);
