// Input sources: the only code of the library that touches files or calls a caller's reader.
//
// Three kinds share one handle, so that the decoders read every source the same way, through
// `next` and `end` and the inline one-byte fetch that calls out only when they meet:
// - a file: a C stream and a read buffer;
// - memory: `next`/`end` span the caller's bytes themselves (no buffer, no copy); the refill
//   only finds the end;
// - a reader: the caller's function fills a buffer of our own; short counts are normal, 0 is
//   the end and a negative count a read error.
// Once a refill finds the end of the input or a read error, the handle is at its end for good:
// every fetch past the bytes already buffered returns -1 (readError tells the two apart).
//
// A refill keeps the last FILE_KEEP_BACK bytes it replaces just before the new ones, so a
// reader can step back over that many bytes, across one refill, to re-read them
// (filePosition / fileRewind): the decoder uses that to undo a block header whose tables
// could not be allocated. A memory source can step back to its start.
// Closing releases the C stream and the buffer but keeps the handle itself, marked closed,
// so that a holder can tell a closed file from an open one; fileRelease frees the handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr size_t FILE_BUFFER_SIZE = 64 * 1024;
inline constexpr size_t FILE_KEEP_BACK = 1024;

enum class InputKind : uint8_t { File, Memory, Reader };

// A caller's reader: bytes placed (at most size), 0 at the end, negative on a read error.
using InputReader = ptrdiff_t (*)(void* context, void* buffer, size_t size);
// A caller's seek for its reader: moves the reader's source to an absolute offset, 0 on
// success, anything else on failure.
using InputSeeker = int (*)(void* context, uint64_t offset);

struct BufferedFile {
  std::FILE* stream;  // a file's C stream; absent once closed, and for the other kinds
  uint8_t* next;      // next unread byte in buffer
  uint8_t* end;       // one past the last valid byte in buffer
  bool atEnd;         // a refill met the end of the input or a read error
  uint8_t* buffer;    // FILE_KEEP_BACK bytes of kept data, then FILE_BUFFER_SIZE of new data
                      // (absent for memory)
  uint8_t* floor;     // the earliest byte that can still be re-read
  int64_t base;       // input position of the byte at origin
  // Added for the other kinds of input.
  uint8_t* origin;  // buffer + FILE_KEEP_BACK, or the start of a memory source's bytes
  InputKind kind;
  bool open;           // not yet closed
  bool readError;      // the end was a read error (or a reader's negative count)
  InputReader reader;  // a reader source's function and its context
  void* readerContext;
  InputSeeker seeker;  // a reader source's seek, absent when the caller gave none
};

// Opens a named file for buffered reading with mode "rb"; absent on failure.
BufferedFile* fileOpen(const char* name);
#ifdef _WIN32
// The same for a UTF-16 name (Windows paths).
BufferedFile* fileOpenWide(const wchar_t* name);
#endif
// Reads `size` bytes of memory in place; they must stay unchanged until the close. Absent
// only when the handle cannot be allocated.
BufferedFile* memoryOpen(const void* data, size_t size);
// Sets up a handle of the caller's own (on its stack, say) that reads `size` bytes of memory
// in place, as memoryOpen's does: nothing is allocated, counted as open, or to be closed.
void memoryView(BufferedFile& f, const void* data, size_t size);
// Reads through a caller's function into a buffer of its own; absent when out of memory.
BufferedFile* readerOpen(InputReader reader, void* context);
// Refills the buffer and returns its first byte, or -1 at the end of the file or on a read
// error (and -1 ever after).
int16_t fileRefill(BufferedFile& f);

inline int16_t fileGetByte(BufferedFile& f) {
  if (f.next < f.end) return *f.next++;
  return fileRefill(f);
}

// The bytes from `from` up to `to` in one block, as an unsigned count. A memory source may be
// larger than PTRDIFF_MAX on a 32-bit build, where a pointer difference overflows (and input
// positions went negative): every count and position taken from the handle's pointers goes
// through here and is widened to 64 bits from the unsigned count.
inline size_t byteSpan(const uint8_t* from, const uint8_t* to) {
  return static_cast<size_t>(reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from));
}

// The narrow view the decoders read through, besides the one-byte fetch: where the buffered
// bytes are and how many, taking some of them, and whether the input has ended (the fetch
// refills).
inline const uint8_t* inputBytes(const BufferedFile& f) {
  return f.next;
}
inline size_t inputAvailable(const BufferedFile& f) {
  return byteSpan(f.next, f.end);
}
inline void inputTake(BufferedFile& f, size_t n) {
  f.next += n;
}
inline bool inputEnded(const BufferedFile& f) {
  return f.atEnd;
}

// The bytes read from the source and not yet fetched, starting `back` bytes before the next
// fetch (bytes fetched but given back by their reader); sets *data to them and returns their
// count. Nothing (0, *data absent) for a closed handle, or when those `back` bytes are no
// longer buffered.
size_t fileBuffered(const BufferedFile& f, size_t back, const uint8_t** data);
// Reads up to n bytes, buffered bytes first; returns how many were read (fewer only at the
// end of the input or on a read error).
size_t fileRead(BufferedFile& f, void* out, size_t n);
// Passes over up to n bytes; returns how many were passed.
uint64_t fileSkip(BufferedFile& f, uint64_t n);
// Seeks to an absolute position: a file, memory (within its bytes), or a reader whose caller
// gave a seek function. False on failure and for a reader without one. Buffered bytes are
// dropped, and a source that had met its end can be read again.
bool fileSeek(BufferedFile& f, int64_t position);
// True when fileSeek can work on this source.
bool fileSeekable(const BufferedFile& f);
// Position of the byte that the next fetch returns.
int64_t filePosition(const BufferedFile& f);
// Steps back to an earlier position whose byte is still buffered; false if it is not.
bool fileRewind(BufferedFile& f, int64_t position);
// Length of the open file (or memory) in bytes, or -1 if it cannot be told.
int64_t fileLength(BufferedFile& f);
bool fileIsOpen(const BufferedFile& f);
// Reads up to n bytes at an absolute position of a file or memory, without moving the
// handle's position or dropping what it buffered: how many were read (0 for the other kinds).
size_t fileReadAt(BufferedFile& f, int64_t position, void* out, size_t n);

// Whole files by name, for index files. fileLoad reads a file of at most `limit` bytes into
// a heap block (heapFree releases it): the block, or absent when it cannot be opened or read
// (*size then 0) or is longer than limit (*size then limit + 1). fileStore writes n bytes
// to a new or truncated file: false when it cannot.
uint8_t* fileLoad(const char* name, size_t limit, size_t* size);
bool fileStore(const char* name, const uint8_t* data, size_t n);
// Closes the C stream (a file) and frees the buffer once; the handle stays valid, marked
// closed.
void fileClose(BufferedFile& f);
// Closes the file if it is still open and frees the handle.
void fileRelease(BufferedFile* f);

// Fault injection for tests: the Nth refill from now (1 = the next) fails as a read error.
// 0 turns it off.
void fileFailRefillAt(uint32_t n);
// Number of handles (of every kind) currently open (tests check that nothing leaks).
int32_t fileOpenCount();
