// One stream of the stream interface: its own decoding state, its input, and the walk through
// its container (every gzip member in turn; zip entries through their local headers; or raw
// deflate data with no container).
//
// Invariants:
// - `error` is the stream's sticky error: once set, every read returns it. `entryError` marks
//   it as the current zip entry's own (the walk can go on past it); any other error ends the
//   walk. `firstError` remembers the first error met, for the close.
// - Between reads the bit reader is empty except inside deflate data; every container field is
//   read byte by byte from the input after the deflate data's end was aligned to a byte.
// - `entryDone`: the current entry's (member's) data was read to its end and verified.
//   `walkEnded`: nothing follows (gzip: no more members; zip: the central directory; raw
//   deflate: the final block). A stream is at its verified end when both hold (zip: or the
//   entry is done).
// - zip: `directory` holds the archive's own central directory when the input is a file or
//   memory that ends with an end record (`fromEnd`); each local header the walk meets must be
//   its entry number `passed`, and the walk ends well only at the directory's offset with
//   `passed` equal to its count. A jump to an entry by name (containerFindEntry) sets `passed`
//   to that entry's number, so from there on the walk is checked exactly as if it had arrived
//   there: each header it meets is the directory's next one, and the end is checked as above.
//   Otherwise it holds the entries the walk passed, to be checked against the first central
//   directory the walk meets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/central_directory.h"
#include "core/unzip_state.h"
#include "runtime/buffered_file.h"
#include "vavavo_stream.h"

struct Index;

struct ContainerStream {
  UnzipState s;
  BufferedFile* in;
  int format;  // VAVAVO_FORMAT_ZIP, _GZIP or _DEFLATE once opened
  unsigned options;

  vavavo_entry_info info;
  char* name;  // heap block of nameCapacity bytes, NUL-terminated
  size_t nameCapacity;

  bool stored;          // the current zip entry is stored (method 0)
  uint64_t storedLeft;  // bytes of a stored entry still to copy
  bool dataStarted;     // something of the current entry was decoded
  bool entryDone;
  bool walkEnded;
  bool noEntry;          // zip: no current entry (an empty archive, or the walk ended)
  uint64_t entryOut;     // bytes of the current entry delivered
  uint64_t totalOut;     // bytes delivered since the open
  int64_t entryDataEnd;  // input offset just after the current entry's compressed data

  ZipDirectory directory;
  bool fromEnd;   // `directory` was read from the end of the input
  size_t passed;  // local headers met so far; with `fromEnd`: the directory's number of the
                  // next local header the walk must meet

  int error;
  bool entryError;
  int firstError;
  int64_t faultOffset;

  // Random access (container_index.h): the index, absent until indexing starts (zip: of the
  // current entry only); whether the decoding runs on from one of its checkpoints, so that
  // what it meets may extend it; the spacing asked for; and how far a seek moved the output
  // offset from totalOut (zip: from entryOut).
  Index* index;
  bool indexing;
  uint64_t indexSpacing;
  uint64_t seekShift;
  int indexError;  // why indexing stopped (out of memory), 0 while it can go on
};

// Sets up a stream over an opened input (which it then owns) and reads the first header:
// 0, or a negative error code (the caller then releases it with containerRelease).
int containerStart(ContainerStream& c, BufferedFile* in, int format, unsigned options);
// Reads up to size bytes: see vavavo_read.
ptrdiff_t containerRead(ContainerStream& c, uint8_t* buffer, size_t size);
// Moves to the next zip entry: see vavavo_next_entry.
int containerNextEntry(ContainerStream& c);
// zip over a file or memory: moves to the entry named `name` (`length` bytes) through the
// central directory: see vavavo_find_entry.
int containerFindEntry(ContainerStream& c, const uint8_t* name, size_t length);
// The central directory read at the open (file and memory sources): its entry count, and
// entry i as an entry record (see vavavo_directory_entry).
size_t containerDirectoryCount(const ContainerStream& c);
int containerDirectoryEntry(const ContainerStream& c, size_t i, vavavo_entry_info* out);
// The close's verdict (see vavavo_close) from what the reads found: reads nothing, releases
// nothing.
int containerFinish(const ContainerStream& c);
// Whether the reads reached the verified end (see vavavo_at_end), errors aside.
bool containerAtEnd(const ContainerStream& c);
// Releases the window, tables, name and input.
void containerRelease(ContainerStream& c);
// Starts member `number` (gzip: its header at input offset `input`; raw deflate: the data
// at 0; zip: the current entry's data, at `input`) as the walk would have met it, with
// nothing of it decoded: 0, or a negative error (recorded on the stream). For a seek's
// return to a member.
int containerRestartMember(ContainerStream& c, uint64_t input, unsigned long number);
// Records an error on the stream as the walk does: returns code.
int containerFail(ContainerStream& c, int code);
// Offset of the first input byte the decoder has not consumed.
int64_t containerInputOffset(const ContainerStream& c);
// The bytes read from the source that the decoder has not consumed (see
// vavavo_pending_input): from the first byte not consumed to the end of what is buffered.
size_t containerPendingInput(const ContainerStream& c, const uint8_t** data);
