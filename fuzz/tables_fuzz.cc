// Fuzz target for the decoding tables: arbitrary code lengths go to buildHuffmanTable, and
// when the build gives a usable (0) or incomplete (1) set, arbitrary bits are decoded through
// it with decodeSymbol; then the set is freed and nothing may stay allocated. Decoding through
// a usable set, or an incomplete one that is a single root table (as the fixed distance code
// is), must agree with a plain bit-by-bit canonical decoder (RFC 1951, 3.2.2). An incomplete
// set with subtables is never decoded by the callers and may hold invalid entries where a code
// should be; through it, decoding must only stay within the set and give known ops.
//
// Input layout:
//   byte 0      which caller's code: 0 code-length code (up to 19 lengths, all simple
//               values), 1 literal/length code (simple values below 257, then length bases),
//               2 distance code (up to 30 lengths, all from the distance bases)
//   byte 1      the wanted lookup bits, 5..15 (callers ask for 5 to 9; much smaller roots
//               are outside the builder's contract)
//   byte 2, 3   the number of lengths, 1 up to the caller's most (19, 288 or 30)
//   next bytes  one length per byte, its low 4 bits (0..15)
//   the rest    the bits to decode, least significant bit of each byte first
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "inflate/huffman_tables.h"
#include "inflate/inflate.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "tables_fuzz: %s\n", what);
  std::abort();
}

struct CodeKind {
  uint16_t maxCount;
  uint16_t simpleCount;
  const uint16_t* baseValues;
  const uint16_t* extraBits;
};
constexpr CodeKind kKinds[3] = {
    {19, 19, nullptr, nullptr},
    {288, 257, lengthBase, lengthExtra},
    {30, 0, distBase, distExtra},
};

// The canonical code as RFC 1951 assigns it, decoded one bit at a time.
struct Canonical {
  uint16_t count[16] = {};
  uint16_t symbols[288] = {};  // by length, then by symbol

  Canonical(const uint16_t* lengths, uint16_t n) {
    for (uint16_t i = 0; i < n; ++i) ++count[lengths[i]];
    count[0] = 0;
    uint16_t offset[16] = {};
    for (int len = 1; len < 15; ++len) offset[len + 1] = offset[len] + count[len];
    for (uint16_t i = 0; i < n; ++i) {
      if (lengths[i] != 0) symbols[offset[lengths[i]]++] = i;
    }
  }

  // The symbol whose code starts at bit position pos, and its length; -1 when none.
  int decode(const uint8_t* bits, size_t byteCount, uint64_t pos, int& length) const {
    int code = 0;
    int first = 0;
    int index = 0;
    for (int len = 1; len <= 15; ++len) {
      uint64_t at = pos + static_cast<uint64_t>(len - 1);
      int bit = at / 8 < byteCount ? (bits[at / 8] >> (at % 8)) & 1 : 0;
      code |= bit;
      if (code - first < count[len]) {
        length = len;
        return symbols[index + code - first];
      }
      index += count[len];
      first = (first + count[len]) << 1;
      code <<= 1;
    }
    return -1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const CodeKind& kind = kKinds[data[0] % 3];
  auto wantedBits = static_cast<uint16_t>(data[1] % 11 + 5);
  auto lengthCount = static_cast<uint16_t>(((data[2] << 8) | data[3]) % kind.maxCount + 1);
  size_t pos = 4;
  uint16_t lengths[288] = {};
  for (uint16_t i = 0; i < lengthCount; ++i, ++pos) {
    lengths[i] = pos < size ? static_cast<uint16_t>(data[pos] & 15) : 0;
  }
  if (pos > size) pos = size;
  const uint8_t* bits = data + pos;
  const size_t byteCount = size - pos;

  UnzipState s{};
  HuffEntry* head = nullptr;
  uint16_t lookupBits = wantedBits;
  int16_t r = buildHuffmanTable(s, lengths, lengthCount, kind.simpleCount, kind.baseValues,
                                kind.extraBits, head, lookupBits);
  check(r >= -1 && r <= 2, "the build gave an unknown result");
  if (r == 2 || r == -1) check(head == nullptr, "a failed build left tables behind");
  if (r == 1) check(head != nullptr, "an incomplete build left no tables");

  if (r == 0 || r == 1) {
    // A handle over the bits in memory: no stream, so a refill meets the end at once.
    BufferedFile in{};
    in.next = const_cast<uint8_t*>(bits);
    in.end = in.next + byteCount;
    s.input = &in;
    Canonical reference(lengths, lengthCount);
    // Record 0 of the root's block links to the next block of the chain.
    const bool exact = r == 0 || head[-1].subtable == nullptr;
    const uint64_t bitLimit = static_cast<uint64_t>(byteCount) * 8 + 32;
    for (;;) {
      uint64_t at = static_cast<uint64_t>(in.next - bits) * 8 + s.padBits - s.bitCount;
      if (at >= bitLimit) break;
      const uint32_t heldBefore = s.bitCount;
      const uint32_t bufferBefore = s.bitBuffer;
      uint16_t value = 0xFFFF;
      uint16_t op = decodeSymbol(s, value, head, lookupBits);
      if (!exact) {
        check(op <= 13 || op == OP_END_OF_BLOCK || op == OP_LITERAL || op == OP_INVALID,
              "decoding gave an unknown op");
        if (op == OP_INVALID) break;
        continue;
      }
      int length = 0;
      int symbol = reference.decode(bits, byteCount, at, length);
      if (symbol < 0) {
        check(op == OP_INVALID, "a bit pattern without a code decoded as a symbol");
        check(s.bitCount == heldBefore && s.bitBuffer == bufferBefore,
              "an invalid code consumed bits");
        break;
      }
      auto sym = static_cast<uint16_t>(symbol);
      uint16_t expectedOp = OP_LITERAL;
      uint16_t expectedValue = sym;
      if (sym >= kind.simpleCount) {
        auto k = static_cast<uint16_t>(sym - kind.simpleCount);
        expectedOp = kind.extraBits[k] & 0xFF;
        expectedValue = kind.baseValues[k];
      } else if (sym >= 256) {
        expectedOp = OP_END_OF_BLOCK;
      }
      if (expectedOp == OP_INVALID) {
        // Symbols that the format does not allow (lengths 286 and 287) decode as invalid.
        check(op == OP_INVALID, "a disallowed symbol decoded as valid");
        break;
      }
      uint64_t after = static_cast<uint64_t>(in.next - bits) * 8 + s.padBits - s.bitCount;
      if (op != expectedOp || value != expectedValue || after - at != uint64_t(length)) {
        std::fprintf(stderr,
                     "symbol %d (code of %d bits at bit %llu): op %u value %u after %llu bits, "
                     "expected op %u value %u; lookup bits %u\n",
                     symbol, length, static_cast<unsigned long long>(at), op, value,
                     static_cast<unsigned long long>(after - at), expectedOp, expectedValue,
                     lookupBits);
        check(false, "a symbol decoded differently from its canonical code");
      }
    }
    s.input = nullptr;
  }
  freeHuffmanTables(s, head);
  check(head == nullptr, "the free left the head set");
  check(heapStats().liveBlocks == 0, "table blocks left allocated after the free");
  return 0;
}
