// The heap: the only code of the library that allocates memory for decoding (the window
// and the decoding tables). It counts what is live so that tests can find leaks and measure
// the peak, and it has a switch that makes the Nth allocation from now fail.
#pragma once

#include <cstddef>
#include <cstdint>

void* heapAlloc(size_t size);
// Allocates a block whose bytes are all zero.
void* heapAllocZeroed(size_t size);
void heapFree(void* block);

// Make the Nth allocation from now fail (1 = the next one); 0 turns the switch off.
void heapFailAt(uint32_t n);
// Blocks and bytes currently allocated, the peak of bytes since the last reset, and the
// number of allocations attempted.
struct HeapStats {
  int64_t liveBlocks;
  int64_t liveBytes;
  int64_t peakBytes;
  uint64_t allocations;
};
HeapStats heapStats();
void heapResetPeak();
