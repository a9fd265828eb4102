// The random-access index: see index.h. Arrays grow by doubling through the library's heap;
// each window is a heap block of its own, so that dropping a checkpoint drops its window.
#include "index/index.h"

#include <cstring>

#include "runtime/heap.h"

namespace {

// Grows an array of `size` bytes per element to hold one more: false when out of memory.
bool grow(void** array, size_t* capacity, size_t count, size_t size) {
  if (count < *capacity) return true;
  size_t wanted = *capacity == 0 ? 16 : *capacity * 2;
  if (wanted > SIZE_MAX / size) return false;
  void* bigger = heapAlloc(wanted * size);
  if (bigger == nullptr) return false;
  if (count > 0) std::memcpy(bigger, *array, count * size);
  heapFree(*array);
  *array = bigger;
  *capacity = wanted;
  return true;
}

}  // namespace

void indexInit(Index& x, uint64_t spacing) {
  x = Index{};
  x.spacing = spacing == 0 ? INDEX_DEFAULT_SPACING : spacing;
}

void indexRelease(Index& x) {
  for (size_t i = 0; i < x.pointCount; ++i) heapFree(x.points[i].window);
  heapFree(x.points);
  heapFree(x.members);
  const uint64_t spacing = x.spacing;
  x = Index{};
  x.spacing = spacing;
}

bool indexAddMember(Index& x, uint64_t input, uint64_t output) {
  if (x.memberCount > 0) {
    const IndexMember& last = x.members[x.memberCount - 1];
    if (input <= last.input || output < last.output) return false;
  }
  void* array = x.members;
  if (!grow(&array, &x.memberCapacity, x.memberCount, sizeof(IndexMember))) return false;
  x.members = static_cast<IndexMember*>(array);
  x.members[x.memberCount++] = IndexMember{input, output};
  return true;
}

bool indexAddCheckpoint(Index& x, const IndexCheckpoint& point, const uint8_t* window) {
  if (x.pointCount > 0 && point.output <= x.points[x.pointCount - 1].output) return false;
  void* array = x.points;
  if (!grow(&array, &x.pointCapacity, x.pointCount, sizeof(IndexCheckpoint))) return false;
  x.points = static_cast<IndexCheckpoint*>(array);
  IndexCheckpoint copy = point;
  copy.window = nullptr;
  if (copy.windowLength > 0) {
    copy.window = static_cast<uint8_t*>(heapAlloc(copy.windowLength));
    if (copy.window == nullptr) return false;
    if (window != nullptr) std::memcpy(copy.window, window, copy.windowLength);
  }
  x.points[x.pointCount++] = copy;
  return true;
}

const IndexCheckpoint* indexFind(const Index& x, uint64_t output) {
  // The first checkpoint past `output`, by bisection; the one before it is the answer.
  size_t low = 0;
  size_t high = x.pointCount;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (x.points[mid].output <= output) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low == 0 ? nullptr : &x.points[low - 1];
}

uint64_t indexNextDue(const Index& x) {
  if (x.pointCount == 0) return x.spacing;
  const uint64_t last = x.points[x.pointCount - 1].output;
  return last > UINT64_MAX - x.spacing ? UINT64_MAX : last + x.spacing;
}
