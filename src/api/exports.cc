// The exported operations, the one state record they share, and the window's lifetime.
//
// Beyond the plain order of calls (alloc, open, reads, close, free), callers may call in any
// order; no sequence reads through a closed or absent file, window or table:
// - the file handle stays in openedFile after a close, marked closed, so a second close
//   finds it closed; input is absent from the close on, so reads fail their readiness test;
// - VAVAVOFREE on a stream whose header was accepted marks it lost (streamLost): its window
//   and tables are gone, so every later read and the close fail with lastError 0, even after
//   a new VAVAVOALLOC.
#include <cstring>

#include "api/stream.h"
#include "crc/crc32.h"
#include "inflate/fast_tables.h"
#include "inflate/huffman_tables.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "vavavo.h"

UnzipState& globalState() {
  static UnzipState state{};
  return state;
}

int16_t ensureWindow(UnzipState& s) {
  // One block holds the window and, after it, the fast loop's lookup tables. Zero-filled:
  // a match that reaches back before the stream's first byte copies zeros, never earlier
  // heap contents.
  if (s.window == nullptr) {
    s.window =
        static_cast<uint8_t*>(heapAllocZeroed(WINDOW_SIZE + WINDOW_SLACK + sizeof(FastTables)));
    s.fast = s.window == nullptr
                 ? nullptr
                 : reinterpret_cast<FastTables*>(s.window + WINDOW_SIZE + WINDOW_SLACK);
    s.fastValid = false;
  }
  return s.window == nullptr ? 1 : 0;
}

int16_t startStream(UnzipState& s, BufferedFile* file, int16_t format) {
  s.lastError = ERR_UNINITIALIZED;
  const bool reused = s.window != nullptr;
  if (ensureWindow(s) != 0) {
    s.lastError = ERR_NO_MEMORY;
    return 1;
  }
  // Every stream starts from a window of zeros: a window that an abandoned stream (never
  // closed) left behind, or that VAVAVOALLOC made before an earlier stream, may hold data
  // that a match reaching back before the new stream's first byte must not see. A window
  // allocated just now is zero already.
  if (reused) std::memset(s.window, 0, WINDOW_SIZE + WINDOW_SLACK);
  s.fastValid = false;
  // Tables that an abandoned stream still holds can never be used again.
  freeHuffmanTables(s, s.litTables);
  freeHuffmanTables(s, s.distTables);
  s.input = file;
  s.state = 0;
  s.format = static_cast<uint8_t>(format & 0xFF);
  s.outTotal = 0;
  crcReset(s);
  s.windowPos = 0;
  s.bitBuffer = 0;
  s.bitCount = 0;
  s.flushPos = 0;
  s.padBits = 0;
  s.inputFailed = false;
  s.streamFailed = false;
  s.streamLost = false;
  return 0;
}

void releaseBuffers(UnzipState& s) {
  if (s.window != nullptr) {
    heapFree(s.window);
    s.window = nullptr;
    s.fast = nullptr;
    s.fastValid = false;
    if (s.input != nullptr && (s.state & STATE_HEADER_DONE) != 0) s.streamLost = true;
  }
  freeHuffmanTables(s, s.litTables);
  freeHuffmanTables(s, s.distTables);
}

int16_t allocWindow(UnzipState& s) {
  return ensureWindow(s);
}

int16_t openStream(UnzipState& s, const char* fileName, int16_t format) {
  // A handle that a close has closed is only a husk; one still open belongs to a stream that
  // the caller abandoned without a close and stays open, as nothing may close it behind the
  // caller's back.
  if (s.openedFile != nullptr && !fileIsOpen(*s.openedFile)) fileRelease(s.openedFile);
  s.openedFile = fileOpen(fileName);
  if (s.openedFile == nullptr) return 10;
  return startStream(s, s.openedFile, format);
}

int16_t readStream(UnzipState& s, void* buffer, uint16_t count) {
  return static_cast<int16_t>(
      static_cast<uint16_t>(readInflated(s, static_cast<uint8_t*>(buffer), count)));
}

int16_t closeStream(UnzipState& s) {
  if (s.openedFile == nullptr) return 0;
  int16_t r = finishStream(s);
  fileClose(*s.openedFile);
  return r;
}

void freeBuffers(UnzipState& s) {
  releaseBuffers(s);
}

extern "C" {

VAVAVO_API int16_t VAVAVO_CALL VAVAVOALLOC(void) {
  return allocWindow(globalState());
}

VAVAVO_API int16_t VAVAVO_CALL VAVAVOOPEN(const char* fileName, int16_t format) {
  return openStream(globalState(), fileName, format);
}

VAVAVO_API int16_t VAVAVO_CALL VAVAVOREAD(void* buffer, uint16_t count) {
  return readStream(globalState(), buffer, count);
}

VAVAVO_API int16_t VAVAVO_CALL VAVAVOCLOSE(void) {
  return closeStream(globalState());
}

VAVAVO_API void VAVAVO_CALL VAVAVOFREE(void) {
  freeBuffers(globalState());
}

VAVAVO_API uint32_t VAVAVO_CALL DORAVEVAZEZIDU(const char* fileName) {
  return recordedSize(fileName);
}

}  // extern "C"
