// The heap over malloc/free. Each block carries a small header with its size so that the
// live and peak byte counts stay exact.
#include "runtime/heap.h"

#include <cstdlib>
#include <cstring>

namespace {
uint32_t failCountdown = 0;
HeapStats stats{};

// Keeps the block aligned for any type the decoder stores in it.
constexpr size_t HEADER_SIZE = 16;

void* allocate(size_t size, bool zeroed) {
  ++stats.allocations;
  if (failCountdown != 0 && --failCountdown == 0) return nullptr;
  void* raw = zeroed ? std::calloc(1, size + HEADER_SIZE) : std::malloc(size + HEADER_SIZE);
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  ++stats.liveBlocks;
  stats.liveBytes += static_cast<int64_t>(size);
  if (stats.liveBytes > stats.peakBytes) stats.peakBytes = stats.liveBytes;
  return static_cast<char*>(raw) + HEADER_SIZE;
}
}  // namespace

void* heapAlloc(size_t size) {
  return allocate(size, false);
}
void* heapAllocZeroed(size_t size) {
  return allocate(size, true);
}

void heapFree(void* block) {
  if (block == nullptr) return;
  char* raw = static_cast<char*>(block) - HEADER_SIZE;
  size_t size;
  std::memcpy(&size, raw, sizeof size);
  --stats.liveBlocks;
  stats.liveBytes -= static_cast<int64_t>(size);
  std::free(raw);
}

void heapFailAt(uint32_t n) {
  failCountdown = n;
}
HeapStats heapStats() {
  return stats;
}
void heapResetPeak() {
  stats.peakBytes = stats.liveBytes;
}
