// A stream on a state record of its own, opened on a temporary file with the given content;
// the window, the tables and the file are released when it goes away, whatever happened.
#pragma once

#include <cstdint>

#include "api/stream.h"
#include "core/unzip_state.h"
#include "runtime/buffered_file.h"
#include "support/fixtures.h"

struct OpenStream {
  TempFile file;
  UnzipState s{};
  int16_t opened = -100;

  OpenStream(const Bytes& content, int16_t format) : file(content) {
    opened = openStream(s, file.path(), format);
  }
  ~OpenStream() {
    freeBuffers(s);
    fileRelease(s.openedFile);
  }
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;
};
