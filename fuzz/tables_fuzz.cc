// Fuzz target for the decoding tables: arbitrary code lengths go to buildHuffmanTable, and
// when the build gives a usable (0), incomplete (1) or empty (4) table, arbitrary bits are
// decoded through it with decodeSymbol. Decoding through a usable table, or an incomplete one,
// must agree with a plain bit-by-bit canonical decoder (RFC 1951, 3.2.2): every code the
// lengths give decodes to its symbol and consumes its length, and a pattern that no code
// takes decodes as invalid and consumes nothing. The build writes only within the capacity
// it is given and allocates nothing.
//
// Input layout:
//   byte 0      which caller's code: 0 code-length code (up to 19 lengths), 1 literal/length
//               code (up to 288), 2 distance code (up to 30)
//   byte 1      the wanted lookup bits, 5..15 (the decoder asks for 7, 8 and 11)
//   byte 2, 3   the number of lengths, 1 up to the caller's most (19, 288 or 30)
//   next bytes  one length per byte, its low 4 bits (0..15)
//   the rest    the bits to decode, least significant bit of each byte first
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "inflate/huffman_tables.h"
#include "inflate/inflate.h"
#include "runtime/buffered_file.h"
#include "runtime/heap.h"
#include "support/huffman_meaning.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "tables_fuzz: %s\n", what);
  std::abort();
}

struct CodeKind {
  uint16_t maxCount;
  HuffCode code;
};
constexpr CodeKind kKinds[3] = {
    {19, HuffCode::codeLength},
    {288, HuffCode::literalLength},
    {30, HuffCode::distance},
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

  // The table, then guard entries that no build may touch.
  constexpr uint32_t kCapacity = 1u << 15;
  constexpr uint32_t kGuard = 64;
  constexpr HuffEntry kUnwritten = 0xA5A5A5A5u;
  std::vector<HuffEntry> table(kCapacity + kGuard, kUnwritten);
  const uint64_t allocationsBefore = heapStats().allocations;
  uint16_t lookupBits = wantedBits;
  int16_t r =
      buildHuffmanTable(table.data(), kCapacity, lengths, lengthCount, kind.code, lookupBits);
  check(r >= 0 && r <= 4, "the build gave an unknown result");
  check(heapStats().allocations == allocationsBefore, "the build allocated");
  for (uint32_t k = kCapacity; k < kCapacity + kGuard; ++k) {
    check(table[k] == kUnwritten, "the build wrote past its capacity");
  }

  UnzipState s{};
  if (r == 0 || r == 1 || r == 4) {
    // A handle over the bits in memory: no stream, so a refill meets the end at once.
    BufferedFile in{};
    in.next = const_cast<uint8_t*>(bits);
    in.end = in.next + byteCount;
    s.input = &in;
    Canonical reference(lengths, lengthCount);
    const uint64_t bitLimit = static_cast<uint64_t>(byteCount) * 8 + 32;
    for (;;) {
      uint64_t at = static_cast<uint64_t>(in.next - bits) * 8 + s.padBits - s.bitCount;
      if (at >= bitLimit) break;
      const uint32_t heldBefore = s.bitCount;
      const uint32_t bufferBefore = s.bitBuffer;
      HuffEntry e = decodeSymbol(s, table.data(), lookupBits);
      int length = 0;
      int symbol = reference.decode(bits, byteCount, at, length);
      if (symbol < 0) {
        check(e == HUFF_INVALID_ENTRY, "a bit pattern without a code decoded as a symbol");
        // Nothing consumed: the bits held before are still held, at the same place; the
        // bytes fetched for the lookup may stay held above them, unconsumed.
        const uint64_t stillAt =
            static_cast<uint64_t>(in.next - bits) * 8 + s.padBits - s.bitCount;
        const uint32_t keptMask = heldBefore >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << heldBefore) - 1;
        check(stillAt == at && s.bitCount >= heldBefore && (s.bitBuffer & keptMask) == bufferBefore,
              "an invalid code consumed bits");
        break;
      }
      Meaning want = meaningOf(kind.code, static_cast<uint32_t>(symbol));
      Meaning got = meaningOf(e);
      if (want.flags == HUFF_INVALID) {
        // Symbols that the format does not allow (lengths 286, 287, distances 30, 31).
        check(e == HUFF_INVALID_ENTRY, "a disallowed symbol decoded as valid");
        break;
      }
      uint64_t after = static_cast<uint64_t>(in.next - bits) * 8 + s.padBits - s.bitCount;
      if (got != want || after - at != uint64_t(length)) {
        std::fprintf(stderr,
                     "symbol %d (code of %d bits at bit %llu): entry %08x after %llu bits; "
                     "lookup bits %u\n",
                     symbol, length, static_cast<unsigned long long>(at), e,
                     static_cast<unsigned long long>(after - at), lookupBits);
        check(false, "a symbol decoded differently from its canonical code");
      }
    }
    s.input = nullptr;
  }
  return 0;
}
