// Decoding ahead on threads, for a stream opened with threads > 1: the one entry through which
// the stream interface reaches whichever engine takes the stream (parallel_members.h for gzip
// members, scratch_stream.h for a first member decoded from scratch, parallel_index.h for
// runs between a complete index's checkpoints). The engines keep their own hooks; this record
// holds the ones that started and answers each stream operation from the engine that holds
// the output at that moment, or from the container walk when none does.
//
// Which engines start is fixed at the open: the members engine (BGZF or other multi-member
// files) or else the scratch engine, and beside either the indexed engine. The members engine
// answers from its first read until it leaves the walk to the stream for good (a hand-back, a
// settle); the scratch engine while it holds the output; the indexed engine otherwise (its
// reads go to the walk between its runs), so that a stream that got an index after reads on
// threads (built, imported, or from a full read) decodes on threads from its checkpoints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/container_stream.h"

struct DecodeAhead;

// After containerStart (and the index's start, if asked for): the engines that take the stream
// when `threads` > 1: the members engine or else the scratch engine, and the indexed engine.
// Absent with one thread, when none takes it, or when out of memory; the stream is then left
// to the walk exactly as it was. Starts no thread.
DecodeAhead* decodeAheadStart(ContainerStream& c, uint32_t threads);
// The read of the stream (see vavavo_read): through the engine that holds the output, else the
// walk's. Accepts absent.
ptrdiff_t decodeAheadRead(DecodeAhead* a, ContainerStream& c, uint8_t* buffer, size_t size);
// Whether an engine, not the walk, hands out the output now. Accepts absent.
bool decodeAheadActive(const DecodeAhead* a);
// Takes the walk back where the output handed out so far ends, for what works on the walk
// itself (a seek, the index): 0, or a negative error recorded on the stream. Accepts absent.
int decodeAheadSettle(DecodeAhead* a, ContainerStream& c);
// vavavo_build_index: on threads where the scratch engine can record the index as it decodes
// on, else on the walk after a settle. Accepts absent.
int decodeAheadBuildIndex(DecodeAhead* a, ContainerStream& c);
// The CRC-32 of the current entry's output so far, and the input offset (see vavavo_stream.h):
// the engine's while it holds the output, the walk's otherwise. Accepts absent.
uint32_t decodeAheadComputedCrc(const DecodeAhead* a, const ContainerStream& c);
int64_t decodeAheadInputOffset(const DecodeAhead* a, const ContainerStream& c);
// Stops and joins every engine's threads and frees what they hold. Call before
// containerRelease. Accepts absent.
void decodeAheadRelease(DecodeAhead* a);
