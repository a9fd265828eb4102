// The marker decoder against the byte decoder, for the MarkerDecode suite and the marker fuzz
// target: from any bit of any input, the byte decoder started there with a window of zeros
// (far distances copy zeros, as the six exports have it) gives exactly the marker decoder's
// symbols with every marker resolved to a zero byte, fails where the marker decoder finds
// the data invalid, and ends where it ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/unzip_state.h"
#include "inflate/block_boundary.h"
#include "inflate/inflate.h"
#include "inflate/marker_inflate.h"
#include "inflate/window.h"
#include "runtime/buffered_file.h"

struct ByteDecode {
  std::vector<uint8_t> bytes;
  bool ended = false;   // the last block ended
  bool failed = false;  // a read failed on the data
};

// The byte decoder from input bit `startBit` with a zero window, until its last block ends,
// a read fails, or more than `limit` bytes came.
inline ByteDecode decodeBytesFrom(const uint8_t* data, size_t size, uint64_t startBit,
                                  size_t limit) {
  ByteDecode result;
  BufferedFile* file = memoryOpen(data, size);
  UnzipState s{};
  if (file == nullptr || !resumeAtBoundary(s, file, startBit, nullptr, 0, 0)) {
    result.failed = true;
  } else {
    // A read that fails hands out nothing: reads that stop at each block's end keep the
    // blocks before the one that fails.
    s.stopAtBlockEnd = 1;
    uint8_t buffer[4096];
    while (result.bytes.size() <= limit) {
      const int32_t r = inflateBlocks(s, buffer, sizeof buffer);
      if (r < 0) {
        result.failed = true;
        break;
      }
      result.bytes.insert(result.bytes.end(), buffer, buffer + r);
      if (s.status == StreamStatus::ended) {
        result.ended = true;
        break;
      }
    }
  }
  releaseWindow(s);
  if (file != nullptr) fileRelease(file);
  return result;
}

// Runs both decoders from `startBit` (the marker decoder into `capacity` symbols, no stop
// bit) and returns what differs, or an empty string.
inline std::string compareWithZeroWindow(const uint8_t* data, size_t size, uint64_t startBit,
                                         size_t capacity) {
  std::vector<uint16_t> symbols(capacity);
  MarkerDecode d{};
  d.input = data;
  d.inputSize = size;
  d.startBit = startBit;
  d.stopBit = UINT64_MAX;
  d.out = symbols.data();
  d.outCapacity = capacity;
  const int32_t status = inflateMarkers(d);
  if (status != 0 && status != MARKER_FULL && status != ERR_BAD_DATA) return "unknown status";
  if (d.produced > capacity || d.firstPlainRun > d.produced) return "counts out of range";
  if (d.endBit > static_cast<uint64_t>(size) * 8 || d.endBit < startBit) return "bad end bit";
  const ByteDecode bytes = decodeBytesFrom(data, size, startBit, capacity + 65536);
  if (bytes.bytes.size() < d.produced) return "marker decoder produced more";
  std::vector<uint8_t> resolved(d.produced);
  const std::vector<uint8_t> zeros(MAX_DISTANCE, 0);
  resolveMarkers(symbols.data(), d.produced, zeros.data(), resolved.data());
  for (size_t i = 0; i < d.produced; ++i) {
    if (symbols[i] >= MARKER_BASE + MAX_DISTANCE) return "symbol out of range";
    if (i >= d.firstPlainRun && symbols[i] >= MARKER_BASE) return "marker after firstPlainRun";
    if (resolved[i] != bytes.bytes[i]) return "symbol " + std::to_string(i) + " differs";
  }
  if (status == ERR_BAD_DATA && !bytes.failed) return "only the marker decoder failed";
  if (status == 0 && d.produced < capacity && !d.lastBlock) return "stopped for no reason";
  if (status == 0 && d.lastBlock && (!bytes.ended || bytes.bytes.size() != d.produced)) {
    return "the byte decoder did not end with the marker decoder";
  }
  if (bytes.ended && bytes.bytes.size() < capacity &&
      (status != 0 || !d.lastBlock || d.produced != bytes.bytes.size())) {
    return "only the byte decoder ended";
  }
  if (bytes.failed && status == 0 && d.lastBlock) return "only the byte decoder failed";
  return {};
}
