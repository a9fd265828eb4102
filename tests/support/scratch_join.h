// The ordinary decoder resumed at a block boundary, and the from-scratch engine joined with it
// at its hand-off (the engine's output up to the hand-off, then the ordinary decoder's from
// there): what the ParallelScratch suite and the parallel fuzz target hold the engine to.
// Header only and free of GoogleTest, so that the fuzz build uses it too: a check that does
// not hold comes back as text, for the caller to fail on its own way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/container.h"
#include "container/stream.h"
#include "core/unzip_state.h"
#include "crc/crc32.h"
#include "inflate/block_boundary.h"
#include "inflate/inflate.h"
#include "inflate/window.h"
#include "parallel/parallel_scratch.h"
#include "runtime/buffered_file.h"

struct BoundaryDecode {
  std::vector<uint8_t> out;
  bool failed = false;
  bool capped = false;   // stopped once `out` held the cap (and cut there)
  bool resumed = false;  // the decoder took the boundary
  uint32_t crc = 0;      // the decoder's CRC register at its end
};

// The ordinary decoder over raw deflate data from `bit` on, with the given history, until it
// ends, fails, or `out` holds `cap` bytes. What a read delivered before a fault counts, as the
// stream interface counts it. With `boundaries`, the output offset of every block boundary it
// passes is appended there.
inline BoundaryDecode decodeFromBoundary(const uint8_t* data, size_t size, uint64_t bit,
                                         const uint8_t* window, uint32_t length, uint64_t output,
                                         uint32_t crc, size_t cap = SIZE_MAX,
                                         std::vector<uint64_t>* boundaries = nullptr) {
  BoundaryDecode d;
  BufferedFile* in = memoryOpen(data, size);
  if (in == nullptr) return d;
  UnzipState s{};
  d.resumed = resumeAtBoundary(s, in, bit, window, length, crc);
  s.method = METHOD_DEFLATE;
  s.outTotal = static_cast<uint32_t>(output);
  s.rejectFarDistances = output < MAX_DISTANCE ? 1 : 0;
  s.stopAtBlockEnd = boundaries != nullptr ? 1 : 0;
  uint8_t buffer[30000];
  while (d.resumed && d.out.size() < cap) {
    s.outCursor = buffer;
    const int32_t r = readInflated(s, buffer, sizeof buffer);
    if (r < 0) {
      d.out.insert(d.out.end(), buffer, s.outCursor);
      d.failed = true;
      break;
    }
    d.out.insert(d.out.end(), buffer, buffer + r);
    if (boundaries != nullptr && s.status == StreamStatus::betweenBlocks) {
      boundaries->push_back(output + d.out.size());
    } else if (r == 0) {
      break;
    }
  }
  if (d.out.size() >= cap) {
    d.capped = true;
    d.out.resize(cap);
  }
  d.crc = s.crc;
  releaseWindow(s);
  fileRelease(in);
  return d;
}

struct ScratchJoin {
  BoundaryDecode joined;        // `resumed`: the ordinary decoder took the hand-off
  const char* fault = nullptr;  // the first check that did not hold
  ScratchTimes times{};
};

// The from-scratch engine over raw deflate data `data`, read in reads of `readSize`, then the
// ordinary decoder from its hand-off, up to `cap` bytes in all. Checked on the way: the
// engine has nothing after its hand-off, the hand-off's CRC register is that of the bytes
// before it, the bytes handed out twice (the hand-off's skip) agree, and the ordinary
// decoder's CRC register is that of what it decoded. With `index`, the engine records its
// checkpoints there (as member 0).
inline ScratchJoin joinScratch(const uint8_t* data, size_t size, const ScratchSettings& settings,
                               size_t readSize, size_t cap = SIZE_MAX, Index* index = nullptr) {
  ScratchJoin j;
  std::vector<uint8_t>& out = j.joined.out;
  ScratchDecode* d = scratchStart(data, size, 0, settings, CRC_REGISTER_START);
  if (d == nullptr) {
    j.fault = "the engine did not start";
    return j;
  }
  if (index != nullptr) scratchRecordIndex(*d, index, 0);
  std::vector<uint8_t> buffer(readSize);
  while (out.size() < cap) {
    const size_t n = scratchRead(*d, buffer.data(), buffer.size());
    if (n == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
  }
  if (out.size() >= cap) {
    j.joined.capped = true;
    out.resize(cap);
    scratchRelease(d);
    return j;
  }
  const bool readsOn = scratchRead(*d, buffer.data(), 1) != 0;
  const ScratchHandoff h = scratchHandoff(*d);
  if (readsOn) {
    j.fault = "the engine reads on after its hand-off";
  } else if (h.output + h.skip != out.size()) {
    j.fault = "the hand-off's output and skip do not add up to what the engine handed out";
  } else if (h.crc != crcRegisterUpdate(CRC_REGISTER_START, out.data(), h.output)) {
    j.fault = "the hand-off's CRC register is not that of the bytes before it";
  }
  const BoundaryDecode rest =
      decodeFromBoundary(data, size, h.inputBit, h.window, h.windowLength, h.output, h.crc, cap);
  j.times = scratchTimes(*d);
  scratchRelease(d);
  if (j.fault != nullptr) return j;
  j.joined.resumed = rest.resumed;
  if (!rest.resumed) {
    j.fault = "the ordinary decoder did not take the hand-off's boundary";
    return j;
  }
  if (!rest.failed && !rest.capped &&
      rest.crc != crcRegisterUpdate(h.crc, rest.out.data(), rest.out.size())) {
    j.fault = "the ordinary decoder's CRC register is not that of its output";
    return j;
  }
  if (rest.out.size() < h.skip && !rest.capped) {
    j.fault = "the ordinary decoder gives less than the bytes handed out twice";
    return j;
  }
  const size_t kept = static_cast<size_t>(h.output);
  const size_t twice = std::min(rest.out.size(), static_cast<size_t>(h.skip));
  if (!std::equal(rest.out.begin(), rest.out.begin() + static_cast<ptrdiff_t>(twice),
                  out.begin() + static_cast<ptrdiff_t>(kept))) {
    j.fault = "the bytes handed out twice differ";
    return j;
  }
  out.insert(out.end(), rest.out.begin() + static_cast<ptrdiff_t>(twice), rest.out.end());
  j.joined.failed = rest.failed;
  j.joined.capped = rest.capped || out.size() >= cap;
  if (out.size() > cap) out.resize(cap);
  return j;
}
