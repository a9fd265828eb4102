// The heap over malloc/free. Each block carries a small header with its size so that the
// live and peak byte counts stay exact.
//
// Freed blocks of the sizes that decoding tables use are kept for reuse: every Huffman-coded
// block allocates its tables (a root and often dozens of small subtables) and frees them at
// its end, and going to the C library for each costs more than decoding a small block. At
// most CACHE_LIMIT bytes are kept, and kept blocks do not count as live. Sanitizer builds
// keep none, so that a use after free is still caught.
//
// Streams on different threads share nothing through the heap: the kept blocks belong to the
// thread that freed them (and are released when it ends), the counters are atomic.
#include "runtime/heap.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<uint32_t> failCountdown{0};
struct AtomicStats {
  std::atomic<int64_t> liveBlocks{0};
  std::atomic<int64_t> liveBytes{0};
  std::atomic<int64_t> peakBytes{0};
  std::atomic<uint64_t> allocations{0};
};
AtomicStats stats;

// Keeps the block aligned for any type the decoder stores in it. The size is in the first
// word; a kept block links to the next kept block of its size in the second.
constexpr size_t HEADER_SIZE = 16;

#if defined(__SANITIZE_ADDRESS__)
#define VAVAVO_KEEP_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define VAVAVO_KEEP_BLOCKS 0
#endif
#endif
#ifndef VAVAVO_KEEP_BLOCKS
#define VAVAVO_KEEP_BLOCKS 1
#endif

constexpr size_t CACHE_LARGEST = 16 * 1024;
constexpr size_t CACHE_LIMIT = 256 * 1024;
constexpr int CACHE_SIZES = 16;

struct KeptSize {
  size_t size;
  void* first;  // raw block; its second header word links to the next
};
struct KeptBlocks {
  KeptSize sizes[CACHE_SIZES] = {};
  size_t bytes = 0;
  KeptBlocks() = default;
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;
  ~KeptBlocks();
};
thread_local KeptBlocks kept;

void* linkOf(void* raw) {
  void* next;
  std::memcpy(&next, static_cast<char*>(raw) + sizeof(size_t), sizeof next);
  return next;
}

KeptBlocks::~KeptBlocks() {
  for (KeptSize& k : sizes) {
    while (k.first != nullptr) {
      void* raw = k.first;
      k.first = linkOf(raw);
      std::free(raw);
    }
  }
}

void* takeKept(size_t size) {
  KeptBlocks& here = kept;
  for (KeptSize& k : here.sizes) {
    if (k.size == size && k.first != nullptr) {
      void* raw = k.first;
      k.first = linkOf(raw);
      here.bytes -= size;
      return raw;
    }
  }
  return nullptr;
}

bool keep(void* raw, size_t size) {
  KeptBlocks& here = kept;
  if (!VAVAVO_KEEP_BLOCKS || size > CACHE_LARGEST || here.bytes + size > CACHE_LIMIT) {
    return false;
  }
  KeptSize* slot = nullptr;
  for (KeptSize& k : here.sizes) {
    if (k.size == size) slot = &k;
  }
  for (KeptSize& k : here.sizes) {
    if (slot == nullptr && k.first == nullptr) slot = &k;
  }
  if (slot == nullptr) return false;
  slot->size = size;
  std::memcpy(static_cast<char*>(raw) + sizeof(size_t), &slot->first, sizeof slot->first);
  slot->first = raw;
  here.bytes += size;
  return true;
}

void* allocate(size_t size, bool zeroed) {
  stats.allocations.fetch_add(1, std::memory_order_relaxed);
  if (failCountdown.load(std::memory_order_relaxed) != 0 &&
      failCountdown.fetch_sub(1, std::memory_order_relaxed) == 1) {
    return nullptr;
  }
  void* raw = zeroed ? nullptr : takeKept(size);
  if (raw == nullptr) {
    raw = zeroed ? std::calloc(1, size + HEADER_SIZE) : std::malloc(size + HEADER_SIZE);
  }
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  stats.liveBlocks.fetch_add(1, std::memory_order_relaxed);
  int64_t live = stats.liveBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) +
                 static_cast<int64_t>(size);
  int64_t peak = stats.peakBytes.load(std::memory_order_relaxed);
  while (live > peak && !stats.peakBytes.compare_exchange_weak(peak, live)) {
  }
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
  stats.liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  stats.liveBytes.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
  if (!keep(raw, size)) std::free(raw);
}

void heapFailAt(uint32_t n) {
  failCountdown.store(n, std::memory_order_relaxed);
}
HeapStats heapStats() {
  return HeapStats{stats.liveBlocks.load(), stats.liveBytes.load(), stats.peakBytes.load(),
                   stats.allocations.load()};
}
void heapResetPeak() {
  stats.peakBytes.store(stats.liveBytes.load());
}
