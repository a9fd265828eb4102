// The stream operations behind the six exports, on a state record of the caller's choice.
// The exports pass globalState(); tests pass records of their own.
#pragma once

#include <cstdint>

#include "api/unzip_state.h"

// Allocates the window (zero-filled) if it is absent: 0 present, 1 allocation failed.
int16_t ensureWindow(UnzipState& s);
// Resets the stream fields for a freshly opened file: 0 ready, 1 no window.
int16_t startStream(UnzipState& s, BufferedFile* file, int16_t format);
// Frees the window and both decoding-table chains.
void releaseBuffers(UnzipState& s);

int16_t allocWindow(UnzipState& s);                                       // VAVAVOALLOC
int16_t openStream(UnzipState& s, const char* fileName, int16_t format);  // VAVAVOOPEN
int16_t readStream(UnzipState& s, void* buffer, uint16_t count);          // VAVAVOREAD
int16_t closeStream(UnzipState& s);                                       // VAVAVOCLOSE
void freeBuffers(UnzipState& s);                                          // VAVAVOFREE
uint32_t recordedSize(const char* fileName);                              // DORAVEVAZEZIDU

// Reading and closing, in the wide internal result type (block loop and stream end).
int32_t readInflated(UnzipState& s, uint8_t* buffer, uint16_t count);
int16_t finishStream(UnzipState& s);
