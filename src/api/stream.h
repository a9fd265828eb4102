// The stream operations behind the six exports, on a state record of the caller's choice.
// The exports pass globalState(); tests pass records of their own. The stream itself (start,
// reads, close, release) is container/stream.h.
#pragma once

#include <cstdint>

#include "container/stream.h"
#include "core/unzip_state.h"

int16_t allocWindow(UnzipState& s);                                       // VAVAVOALLOC
int16_t openStream(UnzipState& s, const char* fileName, int16_t format);  // VAVAVOOPEN
int16_t readStream(UnzipState& s, void* buffer, uint16_t count);          // VAVAVOREAD
int16_t closeStream(UnzipState& s);                                       // VAVAVOCLOSE
void freeBuffers(UnzipState& s);                                          // VAVAVOFREE
uint32_t recordedSize(const char* fileName);                              // DORAVEVAZEZIDU
