// Random access on a container stream: its index (index/index.h) as the walk extends it,
// and seeking through it, for gzip (every member), raw deflate data and the current zip entry
// (stored or deflate) on a source that can seek. The walk calls the hooks below; everything
// else about indexing lives here. A zip entry's index lives as long as the walk stands at the
// entry: the walk drops it when it moves on (or a search by name moves it).
//
// While `indexing` is set the stream decodes on from a checkpoint of its index (or from the
// open), so every member start and block boundary it meets lies after the index's last
// checkpoint or is already in it: new ones are appended, known ones passed over. The block
// loop is asked to stop at a block end only once the output has passed the next checkpoint's
// due offset, so watching costs one comparison per read and one test per block.
#pragma once

#include <cstdint>

#include "container/container_stream.h"
#include "core/unzip_state.h"

struct IndexCheckpoint;

// ---- Hooks of the walk (container_stream.cc) ----
// Before a decoder read: arms the block loop's stop once a checkpoint is due.
void containerIndexWatch(ContainerStream& c);
// True when the last decoder read stopped at a block end that the index asked for.
inline bool containerIndexAtBoundary(const ContainerStream& c) {
  return c.s.stopAtBlockEnd != 0 && c.s.status == StreamStatus::betweenBlocks;
}
// At that boundary: records the checkpoint. 0, or a negative error (recorded on the stream).
int containerIndexBoundary(ContainerStream& c);
// Stored zip data: `want` cut so that a read stops where a checkpoint is due.
size_t containerIndexStoredSpan(const ContainerStream& c, size_t want);
// After a stored read: records the checkpoint when one is due here.
void containerIndexStoredPlace(ContainerStream& c);
// A member's (or the raw data's) deflate data starts: records the member and, when one is
// due, a checkpoint at its header.
void containerIndexMemberStart(ContainerStream& c);
// The walk reached its verified end: the index is complete.
void containerIndexEnd(ContainerStream& c);
// Frees the index.
void containerIndexRelease(ContainerStream& c);

// ---- Operations of the stream interface ----
// Starts indexing on a stream that has the VAVAVO_INDEX option or meets its first seek: 0,
// or a negative error. The index then holds the start of the data; the stream extends it as
// it decodes only if nothing was decoded yet.
int containerIndexStart(ContainerStream& c, uint64_t spacing);
// The output offset of the byte the next read returns (zip: in the current entry's output).
uint64_t containerTell(const ContainerStream& c);
// Puts the stream at checkpoint p of its index, as a seek to it does: 0, or a negative error
// (recorded on the stream).
int containerResumeAt(ContainerStream& c, const IndexCheckpoint& p);
// See vavavo_seek and vavavo_build_index.
int containerSeek(ContainerStream& c, uint64_t offset);
int containerBuildIndex(ContainerStream& c);
// The output's whole length when the index reaches the end: true with *size set.
bool containerOutputSize(const ContainerStream& c, uint64_t* size);
// See vavavo_export_index and vavavo_import_index.
int containerExportIndex(ContainerStream& c, const char* path);
int containerImportIndex(ContainerStream& c, const char* path);
