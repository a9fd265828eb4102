// Fuzz target for the marker decoder: any input, from any bit, into any capacity, against
// the byte decoder started at the same bit over a window of zeros. The marker decoder's
// symbols, with every marker resolved to a zero byte, must be the byte decoder's bytes; both
// must fail alike and end alike (tests/support/zero_window_check.h says exactly how). A
// crash, a sanitizer report or a difference aborts.
//
// Input layout:
//   bytes 0-1   the start bit, little-endian, taken modulo the data's bits
//   byte 2      the capacity: 0..127 -> that many times 37 symbols (MARKER_FULL and the
//               checked loop's end), 128..255 -> 1 MiB symbols
//   the rest    the deflate data
//
// After each input nothing may stay allocated on the library's heap and no file may stay
// open.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "support/zero_window_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 4) return 0;
  const uint8_t* data = input + 3;
  const size_t dataSize = size - 3;
  const uint64_t start = (input[0] | static_cast<uint64_t>(input[1]) << 8) % (dataSize * 8);
  const size_t capacity = input[2] < 128 ? size_t{input[2]} * 37 : size_t{1} << 20;
  const std::string difference = compareWithZeroWindow(data, dataSize, start, capacity);
  if (!difference.empty()) {
    std::fprintf(stderr, "marker decoder: %s (start bit %llu, capacity %zu)\n",
                 difference.c_str(), static_cast<unsigned long long>(start), capacity);
    std::abort();
  }
  if (heapStats().liveBlocks != 0 || fileOpenCount() != 0) {
    std::fprintf(stderr, "marker decoder: left %lld heap blocks and %d open files\n",
                 static_cast<long long>(heapStats().liveBlocks), fileOpenCount());
    std::abort();
  }
  return 0;
}
