// The fast decoding loop and its tables: see fast_tables.h.
//
// Why the loop is safe. It runs on locals: a 64-bit accumulator, the input pointer into the
// buffered file's buffer, and the window position. Each pass starts only when
// - at least 24 bytes are buffered: a pass refills at most twice, each refill loads 8 bytes
//   and advances at most 7, so no load passes the buffer's end and no bit is made up;
// - the count leaves room for 260 bytes (two literals and a longest match), so a pass never
//   cuts a match and leaves no copy pending;
// - the window position is before the window's end: a pass may run up to 259 bytes past it
//   into the slack, which continues the window linearly (no match source can reach the
//   window's start that those bytes stand for, since no distance exceeds 32768). When the
//   loop ends, the window is flushed up to its end and the bytes past it move to its start.
// A refill ORs the next 8 bytes in above the bits held and advances the input by the whole
// bytes that fit, leaving 56..63 bits held. Bits above the count are then the low bits of
// the next byte, which the next refill ORs in again at the same place. On the way out the
// whole bytes held that this call loaded are given back to the input's buffer, so the
// accumulator holds what it held on entry at most (never more than 23 bits) and the byte
// readers see the input exactly where the deflate data stands.
#include "inflate/fast_tables.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "inflate/huffman_tables.h"
#include "inflate/inflate.h"
#include "inflate/window.h"
#include "runtime/buffered_file.h"

namespace {

constexpr uint32_t MAX_MATCH = 258;
// The most a pass writes: two literals, then a longest match.
constexpr uint32_t PASS_OUTPUT = MAX_MATCH + 2;
constexpr uint32_t PASS_INPUT = 24;

constexpr std::array<uint8_t, 256> makeByteReversal() {
  std::array<uint8_t, 256> r{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t v = 0;
    for (uint32_t k = 0; k < 8; ++k) v |= ((b >> k) & 1u) << (7 - k);
    r[b] = static_cast<uint8_t>(v);
  }
  return r;
}
constexpr std::array<uint8_t, 256> byteReversal = makeByteReversal();

// The code of `length` bits (at most 16) with its bits in the order the input delivers them.
inline uint32_t reverseCode(uint32_t code, uint32_t length) {
  uint32_t r =
      static_cast<uint32_t>(byteReversal[code & 0xFF]) << 8 | byteReversal[(code >> 8) & 0xFF];
  return r >> (16 - length);
}

// Fills one table with every code of at most `bits` bits at each index that starts with
// it. The table grows from one entry by doubling: at each length the entries so far are
// replicated into the new upper half (a shorter code keeps covering every index that starts
// with it), then the codes of that length take their single index. Indexes that no code
// reaches, and those where a longer code starts, keep the SLOW entry they began with.
template <uint32_t (*entryOf)(uint32_t)>
void fillTable(uint32_t* table, uint32_t bits, const uint16_t* lengths, uint32_t count) {
  uint32_t lengthCount[16] = {};
  for (uint32_t n = 0; n < count; ++n) ++lengthCount[lengths[n]];
  uint32_t offset[17] = {};
  for (uint32_t len = 1; len < 16; ++len) offset[len + 1] = offset[len] + lengthCount[len];
  uint16_t byLength[288];
  for (uint32_t sym = 0; sym < count; ++sym) {
    if (lengths[sym] != 0) byLength[offset[lengths[sym]]++] = static_cast<uint16_t>(sym);
  }
  table[0] = FAST_KIND_SLOW;
  uint32_t code = 0;
  uint32_t next = 0;
  for (uint32_t len = 1; len <= bits; ++len) {
    std::memcpy(table + (1u << (len - 1)), table, sizeof(uint32_t) << (len - 1));
    code <<= 1;
    for (uint32_t k = 0; k < lengthCount[len]; ++k, ++code) {
      uint32_t sym = byLength[next++];
      table[reverseCode(code, len)] = entryOf(sym) | len;
    }
  }
}

uint32_t litEntry(uint32_t sym) {
  if (sym < 256) return FAST_LITERAL | (sym << 16);
  if (sym == 256) return FAST_KIND_END;
  uint32_t k = sym - 257;
  if (k >= 29) return FAST_KIND_SLOW;  // 286, 287: invalid, reported by the chained tables
  return FAST_KIND_LENGTH | (static_cast<uint32_t>(lengthExtra[k]) << 11) |
         (static_cast<uint32_t>(lengthBase[k]) << 16);
}

uint32_t distEntry(uint32_t sym) {
  if (sym >= 30) return FAST_KIND_SLOW;
  return FAST_KIND_LENGTH | (static_cast<uint32_t>(distExtra[sym]) << 11) |
         (static_cast<uint32_t>(distBase[sym]) << 16);
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline bool isLiteral(uint32_t entry) {
  return static_cast<int32_t>(entry) < 0;
}

inline uint64_t lowMask(uint32_t n) {
  return (uint64_t{1} << n) - 1;
}

// Word moves read the whole word before they write it, so a source that overlaps the
// destination (a match reaching back across the ring's start to a source just ahead of it)
// is well defined; memmove says so and compiles to the same load and store as memcpy.
inline void copy8(uint8_t* to, const uint8_t* from) {
  std::memmove(to, from, 8);
}

inline void store8(uint8_t* to, uint64_t v) {
  std::memcpy(to, &v, 8);
}

// Copies a match whose source lies `distance` bytes behind the destination inside the
// window, with the result of an ascending byte copy (an overlap repeats the last `distance`
// bytes). Whole words are moved and the last one may run up to 7 bytes past the match's
// end; those bytes are history that later matches may still refer to, so they are saved
// first and put back after. The window's block has slack after its end for this.
inline void copyBehind(uint8_t* to, uint32_t distance, uint32_t length) {
  uint8_t* const end = to + length;
  uint8_t saved[8];
  std::memcpy(saved, end, 8);
  const uint8_t* from = to - distance;
  if (distance >= 8) {
    do {
      copy8(to, from);
      to += 8;
      from += 8;
    } while (to < end);
  } else if (distance == 1) {
    std::memset(to, from[0], length);
  } else {
    // A period shorter than a word: copy byte by byte until a whole multiple of the period
    // that spans a word has been written, then move words from that far back.
    // The smallest multiple of distances 2..7 that is at least 8.
    constexpr uint8_t wordPeriod[8] = {0, 0, 8, 9, 8, 10, 12, 14};
    const uint32_t period = wordPeriod[distance];
    uint32_t k = 0;
    for (; k < length && k < period; ++k) to[k] = from[k];
    for (; k < length; k += 8) copy8(to + k, to + k - period);
  }
  std::memcpy(end, saved, 8);
}

// Copies a match by whole words from a source that lies at least a word behind the
// destination, or anywhere ahead of it, and does not pass the window's end (words read past
// it come from the slack and land only past the match's end). The first 32 bytes are moved
// unconditionally, which covers most matches without a data-dependent branch; up to 31
// bytes past the match's end are saved first and put back after.
inline void copy16(uint8_t* to, const uint8_t* from) {
  std::memmove(to, from, 16);
}

inline void copyWords(uint8_t* to, const uint8_t* from, uint32_t distance, uint32_t length) {
  uint8_t* const end = to + length;
  uint8_t saved[32];
  std::memcpy(saved, end, 32);
  if (distance >= 16) {
    copy16(to, from);
    copy16(to + 16, from + 16);
    for (uint32_t k = 32; k < length; k += 16) copy16(to + k, from + k);
  } else {
    copy8(to, from);
    copy8(to + 8, from + 8);
    copy8(to + 16, from + 16);
    copy8(to + 24, from + 24);
    for (uint32_t k = 32; k < length; k += 8) copy8(to + k, from + k);
  }
  std::memcpy(end, saved, 32);
}

// Copies a match whose source starts at `from`, at the far end of the ring (the distance
// reaches back across position 0): the source runs ahead of the destination up to the
// window's end, then continues from position 0, `distance` bytes behind. An ascending word
// copy of a source that lies ahead never reads a byte it has written. Words read past the
// window's end come from the slack and are overwritten by the second piece.
inline void copyAcrossStart(uint8_t* window, uint8_t* to, uint32_t from, uint32_t distance,
                            uint32_t length) {
  uint32_t first = WINDOW_SIZE - from;
  if (first >= length) first = length;
  uint8_t* const end = to + length;
  uint8_t saved[8];
  std::memcpy(saved, end, 8);
  const uint8_t* source = window + from;
  for (uint32_t k = 0; k < first; k += 8) copy8(to + k, source + k);
  std::memcpy(end, saved, 8);
  if (first < length) copyBehind(to + first, distance, length - first);
}

// Walks the chained tables for one symbol on the local accumulator. Returns false for an
// invalid code or an absent table.
inline bool walkChained(const HuffEntry* table, uint32_t lookupBits, uint64_t& bitbuf,
                        uint32_t& bitcnt, const HuffEntry*& found) {
  if (table == nullptr) return false;
  uint32_t n = lookupBits;
  for (;;) {
    const HuffEntry& e = table[bitbuf & lowMask(n)];
    if (e.op == OP_INVALID) return false;
    bitbuf >>= e.bits;
    bitcnt -= e.bits;
    if (e.op > OP_LITERAL) {
      table = e.subtable;
      n = e.op - 16u;
      continue;
    }
    found = &e;
    return true;
  }
}

}  // namespace

void buildFastTables(UnzipState& s, const uint16_t* litLengths, uint32_t litCount,
                     const uint16_t* distLengths, uint32_t distCount) {
  if (s.fast == nullptr) return;
  fillTable<litEntry>(s.fast->lit, FAST_LIT_BITS, litLengths, litCount);
  fillTable<distEntry>(s.fast->dist, FAST_DIST_BITS, distLengths, distCount);
  s.fastValid = true;
}

// On x86-64 Linux the loop is also built for processors with BMI2 (variable shifts and bit
// field extraction without flag dependencies), chosen at load time.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
int32_t
inflateFast(UnzipState& s, uint32_t room) {
  BufferedFile& file = *s.input;
  if (file.end - file.next < static_cast<ptrdiff_t>(PASS_INPUT)) return 0;
  if (room < PASS_OUTPUT) return 0;

  const uint8_t* in = file.next;
  const uint8_t* const inStart = in;
  const uint8_t* const inLimit = file.end - PASS_INPUT;
  uint8_t* const window = s.window;
  uint8_t* const windowEnd = window + WINDOW_SIZE;
  uint8_t* out = window + s.windowPos;
  uint8_t* const outStart = out;
  // A pass may start anywhere before the window's end and run on into the slack after it;
  // the bytes written there are moved to the window's start when the loop ends.
  // The limit is worked out as a position before a pointer is formed from it, so no pointer
  // ever points outside the window's block.
  size_t limitPos = s.windowPos + static_cast<size_t>(room - PASS_OUTPUT);
  if (limitPos > WINDOW_SIZE - 1) limitPos = WINDOW_SIZE - 1;
  uint8_t* const outLimit = window + limitPos;
  uint64_t bitbuf = s.bitBuffer;
  uint32_t bitcnt = s.bitCount;
  // The tables sit at a fixed offset after the window, in the same block (ensureWindow):
  // addressed from the window, they take no registers of their own in the loop.
  constexpr size_t litOffset = WINDOW_SIZE + WINDOW_SLACK + offsetof(FastTables, lit);
  constexpr size_t distOffset = WINDOW_SIZE + WINDOW_SLACK + offsetof(FastTables, dist);
  if (reinterpret_cast<uint8_t*>(s.fast) != window + WINDOW_SIZE + WINDOW_SLACK) return 0;
  auto entryAt = [window](size_t offset, uint64_t index) {
    uint32_t e;
    std::memcpy(&e, window + offset + 4 * index, 4);
    return e;
  };
  constexpr uint64_t litMask = (1u << FAST_LIT_BITS) - 1;
  constexpr uint64_t distMask = (1u << FAST_DIST_BITS) - 1;
  bool failed = false;

#define VAVAVO_REFILL()             \
  do {                              \
    bitbuf |= load64(in) << bitcnt; \
    in += (63 - bitcnt) >> 3;       \
    bitcnt |= 56;                   \
  } while (0)
#define VAVAVO_DROP(n) \
  do {                 \
    bitbuf >>= (n);    \
    bitcnt -= (n);     \
  } while (0)

  while (in <= inLimit && out <= outLimit) {
    VAVAVO_REFILL();
    uint32_t e = entryAt(litOffset, bitbuf & litMask);
    if (isLiteral(e)) {
      // Up to three literals from one refill: fast-table codes have at most 11 bits.
      VAVAVO_DROP(e & 0xFF);
      *out++ = static_cast<uint8_t>(e >> 16);
      e = entryAt(litOffset, bitbuf & litMask);
      if (isLiteral(e)) {
        VAVAVO_DROP(e & 0xFF);
        *out++ = static_cast<uint8_t>(e >> 16);
        e = entryAt(litOffset, bitbuf & litMask);
        if (isLiteral(e)) {
          VAVAVO_DROP(e & 0xFF);
          *out++ = static_cast<uint8_t>(e >> 16);
          continue;
        }
      }
      // A length and its distance take up to 48 bits.
      VAVAVO_REFILL();
    }

    uint32_t length;
    if ((e & FAST_KIND_MASK) == FAST_KIND_LENGTH) {
      uint32_t codeBits = e & 0xFF;
      uint32_t extra = (e >> 11) & 31;
      length = (e >> 16) + static_cast<uint32_t>((bitbuf >> codeBits) & lowMask(extra));
      VAVAVO_DROP(codeBits + extra);
    } else if ((e & FAST_KIND_MASK) == FAST_KIND_END) {
      VAVAVO_DROP(e & 0xFF);
      s.state &= STATE_END_OF_BLOCK_MASK;
      break;
    } else {
      const HuffEntry* found = nullptr;
      if (!walkChained(s.litTables, s.litBits, bitbuf, bitcnt, found)) {
        failed = true;
        break;
      }
      if (found->op == OP_LITERAL) {
        *out++ = static_cast<uint8_t>(found->value);
        continue;
      }
      if (found->op == OP_END_OF_BLOCK) {
        s.state &= STATE_END_OF_BLOCK_MASK;
        break;
      }
      length = found->value + static_cast<uint32_t>(bitbuf & lowMask(found->op));
      VAVAVO_DROP(found->op);
    }

    uint32_t distance;
    e = entryAt(distOffset, bitbuf & distMask);
    if ((e & FAST_KIND_MASK) == FAST_KIND_LENGTH) {
      uint32_t codeBits = e & 0xFF;
      uint32_t extra = (e >> 11) & 31;
      distance = (e >> 16) + static_cast<uint32_t>((bitbuf >> codeBits) & lowMask(extra));
      VAVAVO_DROP(codeBits + extra);
    } else {
      const HuffEntry* found = nullptr;
      if (!walkChained(s.distTables, s.distBits, bitbuf, bitcnt, found)) {
        failed = true;
        break;
      }
      distance = found->value + static_cast<uint32_t>(bitbuf & lowMask(found->op));
      VAVAVO_DROP(found->op);
    }

    // The source is `distance` bytes back in the ring: behind the destination, or, when
    // the distance reaches back across position 0, ahead of it near the window's end. Most
    // matches are a word or more away and lie within the window from their source on: those
    // are moved by whole words in one path whatever their position, so the branch here is
    // rare and well predicted. The rest: a short distance, a source behind that runs past
    // the window's end into the slack (which continues the window there), or a source ahead
    // that runs past the end and continues at position 0.
    // Positions, not pointers, until the source is known to lie inside the window.
    const auto outPos = static_cast<size_t>(out - window);
    const uint8_t* from =
        window + (outPos >= distance ? outPos - distance : outPos + WINDOW_SIZE - distance);
    if (distance >= 8 && from + length <= windowEnd) {
      copyWords(out, from, distance, length);
    } else if (from < out) {
      copyBehind(out, distance, length);
    } else {
      copyAcrossStart(window, out, static_cast<uint32_t>(from - window), distance, length);
    }
    out += length;
  }
#undef VAVAVO_DROP
#undef VAVAVO_REFILL

  // Give back the whole bytes held that this call loaded, so that the input stands where
  // the deflate data does and the accumulator keeps at most what it held on entry.
  auto give = static_cast<uint32_t>(in - inStart);
  if (give > bitcnt / 8) give = bitcnt / 8;
  in -= give;
  bitcnt -= give * 8;
  file.next = const_cast<uint8_t*>(in);
  s.bitBuffer = static_cast<uint32_t>(bitbuf & lowMask(bitcnt));
  s.bitCount = static_cast<uint16_t>(bitcnt);
  auto position = static_cast<uint32_t>(out - window);
  if (position >= WINDOW_SIZE) {
    // The wrap: deliver up to the window's end, then move what was written past it to the
    // window's start, where those bytes belong in the ring.
    s.windowPos = static_cast<uint16_t>(WINDOW_SIZE);
    flushWindow(s);
    position -= WINDOW_SIZE;
    std::memcpy(window, windowEnd, position);
    s.flushPos = 0;
  }
  s.windowPos = static_cast<uint16_t>(position);
  if (failed) {
    s.lastError = ERR_BAD_DATA;
    return -1;
  }
  return static_cast<int32_t>(out - outStart);
}
