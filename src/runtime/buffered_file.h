// Buffered file input over the C library: the only code of the library that touches files.
//
// A handle owns its C stream and a read buffer. The one-byte fetch is inline: it takes the
// byte at `next` and calls out only when the buffer is empty. Once a refill finds the end of
// the file or a read error, the handle is at its end for good: every fetch past the bytes
// already buffered returns -1.
//
// A refill keeps the last FILE_KEEP_BACK bytes it replaces just before the new ones, so a
// reader can step back over that many bytes, across one refill, to re-read them
// (filePosition / fileRewind): the decoder uses that to undo a block header whose tables
// could not be allocated.
// Closing releases the C stream and the buffer but keeps the handle itself, marked closed,
// so that a holder can tell a closed file from an open one; fileRelease frees the handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr size_t FILE_BUFFER_SIZE = 64 * 1024;
inline constexpr size_t FILE_KEEP_BACK = 1024;

struct BufferedFile {
  std::FILE* stream;  // absent once closed
  uint8_t* next;      // next unread byte in buffer
  uint8_t* end;       // one past the last valid byte in buffer
  bool atEnd;         // a refill met the end of the file or a read error
  uint8_t* buffer;    // FILE_KEEP_BACK bytes of kept data, then FILE_BUFFER_SIZE of new data
  uint8_t* floor;     // the earliest byte that can still be re-read
  int64_t base;       // file position of the byte at buffer + FILE_KEEP_BACK
};

// Opens a named file for buffered reading with mode "rb"; absent on failure.
BufferedFile* fileOpen(const char* name);
// Refills the buffer and returns its first byte, or -1 at the end of the file or on a read
// error (and -1 ever after).
int16_t fileRefill(BufferedFile& f);

inline int16_t fileGetByte(BufferedFile& f) {
  if (f.next < f.end) return *f.next++;
  return fileRefill(f);
}

// Reads up to n bytes, buffered bytes first; returns how many were read.
size_t fileRead(BufferedFile& f, void* out, size_t n);
// Seeks to an absolute position; false on failure. Buffered bytes are dropped.
bool fileSeek(BufferedFile& f, int64_t position);
// Position of the byte that the next fetch returns.
int64_t filePosition(const BufferedFile& f);
// Steps back to an earlier position whose byte is still buffered; false if it is not.
bool fileRewind(BufferedFile& f, int64_t position);
// Length of the open file in bytes, or -1 if it cannot be told.
int64_t fileLength(BufferedFile& f);
bool fileIsOpen(const BufferedFile& f);
// Closes the C stream and frees the buffer once; the handle stays valid, marked closed.
void fileClose(BufferedFile& f);
// Closes the file if it is still open and frees the handle.
void fileRelease(BufferedFile* f);

// Fault injection for tests: the Nth refill from now (1 = the next) fails as a read error.
// 0 turns it off.
void fileFailRefillAt(uint32_t n);
// Number of handles whose C stream is currently open (tests check that nothing leaks).
int32_t fileOpenCount();
