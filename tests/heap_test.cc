// The heap: live and peak counts, the fail switch, and the reuse of freed table blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "runtime/heap.h"

namespace {

TEST(Heap, CountsWhatIsLiveAndItsPeak) {
  const HeapStats before = heapStats();
  heapResetPeak();
  void* a = heapAlloc(1000);
  void* b = heapAlloc(3000);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(heapStats().liveBlocks, before.liveBlocks + 2);
  EXPECT_EQ(heapStats().liveBytes, before.liveBytes + 4000);
  heapFree(a);
  heapFree(b);
  EXPECT_EQ(heapStats().liveBlocks, before.liveBlocks);
  EXPECT_EQ(heapStats().liveBytes, before.liveBytes);
  EXPECT_EQ(heapStats().peakBytes, before.liveBytes + 4000);
}

// A block freed and asked for again at the same size may be handed out again; the switch
// must still fail the allocation it names, whether or not such a block is at hand.
TEST(Heap, FailSwitchAppliesToEveryAllocationAlsoWhenAFreedBlockIsAtHand) {
  for (size_t size : {size_t{48}, size_t{2064}, size_t{8208}}) {
    SCOPED_TRACE(size);
    heapFree(heapAlloc(size));
    heapFailAt(1);
    EXPECT_EQ(heapAlloc(size), nullptr);
    heapFailAt(2);
    void* first = heapAlloc(size);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(heapAlloc(size), nullptr);
    heapFailAt(0);
    heapFree(first);
  }
}

TEST(Heap, ReusedBlocksAreWholeAndZeroedBlocksAreZero) {
  const int64_t liveBefore = heapStats().liveBlocks;
  void* blocks[8];
  for (void*& p : blocks) {
    p = heapAlloc(2064);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, 2064);
  }
  for (void* p : blocks) heapFree(p);
  EXPECT_EQ(heapStats().liveBlocks, liveBefore);
  // Blocks handed out again are distinct and usable over their whole size.
  for (void*& p : blocks) {
    p = heapAlloc(2064);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x11, 2064);
  }
  for (size_t i = 0; i < 8; ++i) {
    for (size_t j = i + 1; j < 8; ++j) EXPECT_NE(blocks[i], blocks[j]);
    EXPECT_EQ(static_cast<uint8_t*>(blocks[i])[2063], 0x11);
  }
  for (void* p : blocks) heapFree(p);
  auto* zeroed = static_cast<uint8_t*>(heapAllocZeroed(2064));
  ASSERT_NE(zeroed, nullptr);
  for (size_t k = 0; k < 2064; ++k) ASSERT_EQ(zeroed[k], 0) << "byte " << k;
  heapFree(zeroed);
  EXPECT_EQ(heapStats().liveBlocks, liveBefore);
}

}  // namespace
