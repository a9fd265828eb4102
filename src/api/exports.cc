// The exported operations and the one state record they share: a thin layer over the
// stream of container/stream.h.
//
// Beyond the plain order of calls (alloc, open, reads, close, free), callers may call in any
// order; no sequence reads through a closed or absent file, window or table:
// - the file handle stays in openedFile after a close, marked closed, so a second close
//   finds it closed; input is absent from the close on, so reads fail their readiness test;
// - VAVAVOFREE on a stream whose header was accepted makes it lost (StreamStatus::lost): its
//   window and tables are gone, so every later read and the close fail with lastError 0,
//   even after a new VAVAVOALLOC.
#include "api/stream.h"
#include "inflate/window.h"
#include "runtime/buffered_file.h"
#include "vavavo.h"

UnzipState& globalState() {
  static UnzipState state{};
  return state;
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
