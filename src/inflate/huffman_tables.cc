// Table construction. Codes are visited in canonical order (by length, then by symbol),
// each as its bit-reversed value i; the codes too long for the tables opened so far open a
// new table one level deeper, sized to the fewest index bits (at most the lookup bits) that
// the codes still to come of up to that length will fill. The patterns that no symbol takes
// are filled with invalid entries of the longest length (filler codes), so every table is
// complete. Blocks are first filled with invalid entries, so that no index can ever be
// unset, whatever lengths the builder is given.
#include "inflate/huffman_tables.h"

#include "inflate/bit_reader.h"
#include "runtime/heap.h"

namespace {
constexpr int MAX_BITS = 16;
constexpr int MAX_SYMBOLS = 288;

HuffEntry* allocateTable(uint32_t entries) {
  auto* block = static_cast<HuffEntry*>(heapAlloc(sizeof(HuffEntry) * (entries + 1)));
  if (block == nullptr) return nullptr;
  HuffEntry invalid{};
  invalid.op = OP_INVALID;
  invalid.subtable = nullptr;
  block[0] = invalid;
  block[0].op = 0;
  for (uint32_t k = 1; k <= entries; ++k) block[k] = invalid;
  return block + 1;
}
}  // namespace

int16_t buildHuffmanTable(UnzipState& s, const uint16_t* lengths, uint16_t lengthCount,
                          uint16_t simpleCount, const uint16_t* baseValues,
                          const uint16_t* extraBits, HuffEntry*& head, uint16_t& lookupBits) {
  uint32_t count[MAX_BITS + 1] = {};
  for (uint32_t n = 0; n < lengthCount; ++n) ++count[lengths[n]];
  if (count[0] == lengthCount) {
    head = nullptr;
    lookupBits = 0;
    return 0;
  }

  int kmin = 1;
  while (count[kmin] == 0) ++kmin;
  int g = MAX_BITS;
  while (count[g] == 0) --g;
  int l = lookupBits;
  if (l < kmin) l = kmin;
  if (l > g) l = g;
  lookupBits = static_cast<uint16_t>(l);

  // Over-subscription; y becomes the number of unused patterns of the longest length.
  int32_t y = 1 << kmin;
  for (int j = kmin; j < g; ++j) {
    y -= static_cast<int32_t>(count[j]);
    if (y < 0) return 2;
    y *= 2;
  }
  y -= static_cast<int32_t>(count[g]);
  if (y < 0) return 2;
  count[g] += static_cast<uint32_t>(y);

  uint32_t offset[MAX_BITS + 2] = {};
  for (int j = 1; j < g; ++j) offset[j + 1] = offset[j] + count[j];
  uint16_t sorted[MAX_SYMBOLS];
  for (uint16_t sym = 0; sym < lengthCount; ++sym) {
    if (lengths[sym] != 0) sorted[offset[lengths[sym]]++] = sym;
  }
  uint32_t m = lengthCount - count[0];

  uint32_t savedCode[MAX_BITS] = {};
  HuffEntry* tableAt[MAX_BITS] = {};
  HuffEntry* current = nullptr;
  HuffEntry* lastBlock = nullptr;  // header record of the block allocated last
  uint32_t i = 0;
  int h = -1;
  int w = -l;
  uint32_t p = 0;
  uint32_t z = 0;
  head = nullptr;

  for (int k = kmin; k <= g; ++k) {
    uint32_t a = count[k];
    while (a-- > 0) {
      while (k > w + l) {
        ++h;
        w += l;
        int zmax = g - w;
        if (zmax > l) zmax = l;
        int j = k - w;
        if ((1u << j) > a + 1 && j < zmax) {
          uint32_t f = (1u << j) - (a + 1);
          while (++j < zmax) {
            f <<= 1;
            if (f <= count[w + j]) break;
            f -= count[w + j];
          }
        }
        HuffEntry* table = allocateTable(1u << j);
        if (table == nullptr) {
          freeHuffmanTables(s, head);
          s.lastError = ERR_NO_MEMORY;
          return -1;
        }
        if (lastBlock == nullptr) {
          head = table;
        } else {
          lastBlock->subtable = table;
        }
        lastBlock = table - 1;
        current = table;
        tableAt[h] = table;
        z = 1u << j;
        if (h > 0) {
          savedCode[h] = i;
          HuffEntry& link = tableAt[h - 1][i >> (w - l)];
          link.op = static_cast<uint8_t>(16 + j);
          link.bits = static_cast<uint8_t>(l);
          link.subtable = table;
        }
      }

      HuffEntry e{};
      e.bits = static_cast<uint8_t>(k - w);
      if (p == m) {
        e.op = OP_INVALID;
      } else {
        uint16_t sym = sorted[p++];
        if (sym < simpleCount) {
          e.op = sym < 256 ? OP_LITERAL : OP_END_OF_BLOCK;
          e.value = sym;
        } else {
          e.op = static_cast<uint8_t>(extraBits[sym - simpleCount] & 0xFF);
          e.value = baseValues[sym - simpleCount];
        }
      }
      for (uint32_t idx = i >> w; idx < z; idx += 1u << (k - w)) current[idx] = e;

      uint32_t b = 1u << (k - 1);
      while ((i & b) != 0) {
        i ^= b;
        b >>= 1;
      }
      i ^= b;
      while ((i & ((1u << w) - 1)) != savedCode[h]) {
        --h;
        w -= l;
      }
    }
  }
  return (y != 0 && g != 1) ? 1 : 0;
}

uint16_t decodeSymbol(UnzipState& s, uint16_t& valueOut, const HuffEntry* table,
                      uint16_t lookupBits) {
  if (table == nullptr) return OP_INVALID;
  LocalBits bits(s);
  uint32_t n = lookupBits;
  for (;;) {
    bits.fill(s, n);
    const HuffEntry& e = table[bits.buffer & lowBitMask[n]];
    if (e.op == OP_INVALID) return OP_INVALID;
    bits.drop(e.bits);
    if (e.op > OP_LITERAL) {
      table = e.subtable;
      n = e.op - 16u;
      continue;
    }
    valueOut = e.value;
    bits.store(s);
    return e.op;
  }
}

void freeHuffmanTables(UnzipState& s, HuffEntry*& head) {
  // The fast loop's tables describe the same block as the chained ones: they go together.
  s.fastValid = false;
  HuffEntry* p = head;
  while (p != nullptr) {
    HuffEntry* blockHeader = p - 1;
    HuffEntry* next = blockHeader->subtable;
    heapFree(blockHeader);
    p = next;
  }
  head = nullptr;
}
