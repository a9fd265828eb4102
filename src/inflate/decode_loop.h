// The body of the fast decoding loop, shared by the byte decoder (fast_loop.cc: bytes into
// the ring window) and the marker decoder (marker_inflate.cc: 16-bit symbols into a linear
// array, with markers for bytes before the start). Both decode the same table entries as the
// exact path (decodeSymbol, huffman_tables.h); what differs between them is given by an
// output type (the `Out` parameter of decodeLoop):
//   Symbol          the type written per output position (uint8_t or uint16_t)
//   litEntry,       the entry at an index of the literal/length or the distance table,
//   distEntry       from the table base the loop is given (each a plain read: the loop's
//                   register use is sensitive to anything more between it and the table;
//                   TableReads below has them for tables at fixed offsets)
//   literal(e)      the symbol of a literal entry
//   copy<checked>   copies a match to `out`, `distance` positions back from it; unchecked it
//                   may write whole words up to 31 bytes past the match's end, checked it
//                   writes nothing past the match
//   copyFlat        only for the flat form: writes a literal or a match
// and by three switches: checked (every symbol measured against the count), nearStart (a
// match reaching before position 0 stops the loop at its symbol) and flat (no path of its own
// for literals).
//
// Bit reading. The loop runs on locals: a 64-bit accumulator, its count and the input
// pointer. A refill ORs the next 8 bytes in above the bits held and advances the input by the
// whole bytes that fit, leaving 56..63 bits held: enough for three main-table literals (11
// bits each) and the next lookup, or for a length and a distance with all their extra bits
// (15 + 5 + 15 + 13 = 48). Bits above the count are then the low bits of the next byte, which
// the next refill ORs in again at the same place. An entry's low byte is the number of bits
// its code and extra bits take, so one shift drops both; the extra bits are read from a copy
// of the accumulator taken before the shift. A pass refills at most twice (once after its
// literals, once at its end for the next pass's first lookup), each refill loads 8 bytes and
// advances at most 7, so a pass that starts with PASS_INPUT bytes ahead of its input pointer
// loads no byte past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/byte_order.h"
#include "inflate/huffman_tables.h"

// The loops are also compiled for processors with BMI2 and AVX2 (shifts and bit-field
// extraction without flag dependencies, 32-byte moves), chosen at run time.
#if defined(__x86_64__) && defined(__GNUC__)
#define VAVAVO_FAST_BMI2 1
#define VAVAVO_TARGET_BMI2 __attribute__((target("bmi,bmi2,avx2,lzcnt,popcnt")))
#endif

#if defined(__GNUC__)
#define VAVAVO_ALWAYS_INLINE inline __attribute__((always_inline))
#define VAVAVO_NOINLINE __attribute__((noinline))
#else
#define VAVAVO_ALWAYS_INLINE inline
#define VAVAVO_NOINLINE
#endif

namespace decode_loop {

constexpr uint32_t MAX_MATCH = 258;
// The most a pass writes: two literals, then a longest match.
constexpr uint32_t PASS_OUTPUT = MAX_MATCH + 2;
// The input bytes a pass may load from its start.
constexpr uint32_t PASS_INPUT = 24;
// The most an unchecked match copy writes past the match's end.
constexpr uint32_t COPY_OVERRUN = 31;

static inline uint64_t lowMask(uint32_t n) {
  return (uint64_t{1} << n) - 1;
}

// Word moves read the whole word before they write it, so a source that overlaps the
// destination is well defined; memmove says so and compiles to the same load and store as
// memcpy.
static inline void copy8(uint8_t* to, const uint8_t* from) {
  std::memmove(to, from, 8);
}

static inline void copy16(uint8_t* to, const uint8_t* from) {
  std::memmove(to, from, 16);
}

// Copies `length` bytes whose source lies `distance` bytes behind the destination, with the
// result of an ascending byte copy (an overlap repeats the last `distance` bytes). Writes up
// to 7 bytes past the end.
static inline void copyBehind(uint8_t* to, uint32_t distance, uint32_t length) {
  const uint8_t* from = to - distance;
  if (distance >= 8) {
    for (uint32_t k = 0; k < length; k += 8) copy8(to + k, from + k);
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
}

// Copies by whole words from a source that lies at least a word behind the destination, or
// anywhere ahead of it. The first 32 bytes are moved unconditionally, which covers most
// matches without a data-dependent branch; up to COPY_OVERRUN bytes past the end are written.
static inline void copyWords(uint8_t* to, const uint8_t* from, uint32_t distance, uint32_t length) {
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
}

// The decoder's main tables always have these sizes (buildHuffmanTable never lowers them).
constexpr uint64_t LIT_MASK = (uint64_t{1} << LIT_LOOKUP_BITS) - 1;
constexpr uint64_t DIST_MASK = (uint64_t{1} << DIST_LOOKUP_BITS) - 1;

// An entry's value plus its extra bits, read from `saved`, the accumulator as it was before
// the entry's bits were dropped. Lengths and distances carry no flags: the value is the
// whole high half, and the code length (bits 8..11) may be read with the flag bits above
// it, which are zero. A literal has no extra bits: its value is its byte with the literal
// flag above it.
static inline uint32_t valueWithExtra(HuffEntry e, uint64_t saved) {
  return (e >> 16) + static_cast<uint32_t>((saved & lowMask(e & 0xFF)) >> ((e >> 8) & 63));
}

// The loop's registers: the accumulator and its count, the input and output pointers, and
// the entry of the next symbol, already looked up.
template <class Symbol>
struct LoopRegisters {
  uint64_t bitbuf;
  uint32_t bitcnt;
  const uint8_t* in;
  Symbol* out;
  HuffEntry e;
};

// The table reads of an output type (its base): entries read from a fixed offset past the base
// the loop is given (the window, whose block holds the tables after the ring, or the tables'
// record), so that the tables take no register of their own in the loop. Internal linkage, as
// the helpers here have (static): with the external linkage of a class template in a named
// namespace, the compiler laid out the byte decoder's loops differently, 2.5% more
// instructions per byte on text.
namespace {
template <size_t LitOffset, size_t DistOffset>
struct TableReads {
  static constexpr size_t LIT_OFFSET = LitOffset;
  static constexpr size_t DIST_OFFSET = DistOffset;
  static HuffEntry litEntry(const uint8_t* base, uint64_t index) {
    HuffEntry e;
    std::memcpy(&e, base + LIT_OFFSET + 4 * index, 4);
    return e;
  }
  static HuffEntry distEntry(const uint8_t* base, uint64_t index) {
    HuffEntry e;
    std::memcpy(&e, base + DIST_OFFSET + 4 * index, 4);
    return e;
  }
};
}  // namespace

// Where the bounds of a loop lie: the input pointer past which no pass starts, and for the
// output either the last position at which an unchecked pass starts (any pass fits) or the
// count's end, against which a checked loop measures every symbol.
template <class Symbol>
struct LoopLimits {
  const uint8_t* inLimit;
  const Symbol* outLimit;
  uint32_t countEnd;
};

// Every loop is entered refilled, with its first symbol's entry looked up (as each pass leaves
// the registers for the next): the refill takes the accumulator's count up to 56..63 bits.
template <class Out>
static VAVAVO_ALWAYS_INLINE void enterLoop(LoopRegisters<typename Out::Symbol>& r,
                                           const uint8_t* tables) {
  r.bitbuf |= loadLe64(r.in) << (r.bitcnt & 63);
  r.in += (63 - (r.bitcnt & 63)) >> 3;
  r.bitcnt |= 56;
  r.e = Out::litEntry(tables, r.bitbuf & LIT_MASK);
}

enum class LoopEnd : uint8_t { limit, endOfBlock, invalid, tooFar };

// Whether the count has room for one more symbol at `out` (always, unchecked).
template <bool checked, class Symbol>
static inline bool hasRoom(const Symbol* out, const Symbol* origin, uint32_t countEnd) {
  return !checked || static_cast<uint32_t>(out - origin) < countEnd;
}

// How a loop ends at an exceptional entry that is not a link.
static inline LoopEnd exceptionalEnd(HuffEntry e) {
  return (e & HUFF_END_OF_BLOCK) != 0 ? LoopEnd::endOfBlock : LoopEnd::invalid;
}

}  // namespace decode_loop

// The loops' bit steps, on their locals bitbuf, bitcnt and in. Inside a loop only the
// low 6 bits of bitcnt count: a drop subtracts the whole entry, whose low byte (at most 28)
// is the bits to consume, so the low 6 bits stay exact (the count never exceeds 63) and the
// bits above are ignored. Shift counts are taken modulo 64 for the same reason, which the
// processor's shifts do by themselves. A link is followed by dropping the main table's bits
// and looking up the subtable with the bits after them.
#define VAVAVO_REFILL()                      \
  do {                                       \
    bitbuf |= loadLe64(in) << (bitcnt & 63); \
    in += (63 - (bitcnt & 63)) >> 3;         \
    bitcnt |= 56;                            \
  } while (0)
#define VAVAVO_DROP(entry) \
  do {                     \
    bitbuf >>= (entry)&63; \
    bitcnt -= (entry);     \
  } while (0)
#define VAVAVO_FOLLOW_LINK(entry, lookup, base)                                           \
  do {                                                                                    \
    VAVAVO_DROP(entry);                                                                   \
    (entry) = lookup(base, ((entry) >> 16) + (bitbuf & lowMask(entryCodeLength(entry)))); \
  } while (0)

namespace decode_loop {

// The decoding loop, in its forms from one body. Flat (unchecked only), every symbol takes
// the same path: a literal is a match of length one whose distance code takes no bits, which
// the output's copyFlat(origin, out, value, distance, isLiteral) writes, returning its length
// (see fast_loop.cc). Otherwise literals have a path of their own. Unchecked, every pass fits
// in the count (the loop runs while `out` is at or before outLimit). Checked, each literal is
// written only while the count has room for it, and a match that would not fit in what is
// left of the count is left undecoded (the accumulator and the input go back to where its
// symbol starts) for the caller. With nearStart, a match that reaches before position 0 is
// left undecoded the same way (LoopEnd::tooFar). Positions are counted from `origin`; the
// tables are read from `tables`.
template <class Out, bool checked, bool nearStart, bool flat = false>
static VAVAVO_ALWAYS_INLINE LoopEnd decodeLoop(LoopRegisters<typename Out::Symbol>& r, Out& sink,
                                               typename Out::Symbol* const origin,
                                               const uint8_t* const tables,
                                               const LoopLimits<typename Out::Symbol>& limits) {
  using Symbol = typename Out::Symbol;
  static_assert(!flat || (!checked && !nearStart), "the flat form is unchecked only");
  uint64_t bitbuf = r.bitbuf;
  uint32_t bitcnt = r.bitcnt;
  const uint8_t* in = r.in;
  Symbol* out = r.out;
  HuffEntry e = r.e;
  LoopEnd end = LoopEnd::limit;
  const uint8_t* const inLimit = limits.inLimit;
  const Symbol* const outLimit = limits.outLimit;
  const uint32_t countEnd = limits.countEnd;

  while (in <= inLimit && (checked ? hasRoom<checked>(out, origin, countEnd) : out <= outLimit)) {
    if (!flat && entryIsLiteral(e)) {
      // Up to three literals from one refill.
      VAVAVO_DROP(e);
      *out++ = Out::literal(e);
      e = Out::litEntry(tables, bitbuf & LIT_MASK);
      if (entryIsLiteral(e) && hasRoom<checked>(out, origin, countEnd)) {
        VAVAVO_DROP(e);
        *out++ = Out::literal(e);
        e = Out::litEntry(tables, bitbuf & LIT_MASK);
        if (entryIsLiteral(e) && hasRoom<checked>(out, origin, countEnd)) {
          VAVAVO_DROP(e);
          *out++ = Out::literal(e);
          VAVAVO_REFILL();
          e = Out::litEntry(tables, bitbuf & LIT_MASK);
          continue;
        }
      }
      VAVAVO_REFILL();
      // Checked, the next symbol starts a pass of its own, where the count is measured again.
      if (checked) continue;
    }
    // Where the symbol starts, for a checked loop to go back to.
    const uint64_t bitbufAtSymbol = bitbuf;
    const uint32_t bitcntAtSymbol = bitcnt;
    const uint8_t* const inAtSymbol = in;
    if ((e & HUFF_EXCEPTIONAL) != 0) {
      if ((e & HUFF_SUBTABLE) != 0) {
        VAVAVO_FOLLOW_LINK(e, Out::litEntry, tables);
        if (!flat && entryIsLiteral(e)) {
          VAVAVO_DROP(e);
          *out++ = Out::literal(e);
          VAVAVO_REFILL();
          e = Out::litEntry(tables, bitbuf & LIT_MASK);
          continue;
        }
      }
      if ((e & HUFF_EXCEPTIONAL) != 0) {
        end = exceptionalEnd(e);
        if (end == LoopEnd::endOfBlock) VAVAVO_DROP(e);
        break;
      }
    }
    uint64_t saved = bitbuf;
    VAVAVO_DROP(e);
    // Flat, a literal's value is its byte with the literal flag above it.
    const uint32_t length = valueWithExtra(e, saved);
    const uint32_t isLiteral = flat ? e >> 31 : 0;

    // Flat, a literal takes no distance: the all-zero entry drops nothing and is worth 0.
    e = Out::distEntry(tables, bitbuf & DIST_MASK);
    if (flat) e &= isLiteral - 1;
    if ((e & HUFF_EXCEPTIONAL) != 0) {
      if ((e & HUFF_SUBTABLE) != 0) {
        VAVAVO_FOLLOW_LINK(e, Out::distEntry, tables);
      }
      if ((e & HUFF_EXCEPTIONAL) != 0) {
        end = LoopEnd::invalid;
        break;
      }
    }
    saved = bitbuf;
    VAVAVO_DROP(e);
    const uint32_t distance = valueWithExtra(e, saved);
    if (checked && length > countEnd - static_cast<uint32_t>(out - origin)) {
      bitbuf = bitbufAtSymbol;
      bitcnt = bitcntAtSymbol;
      in = inAtSymbol;
      break;
    }
    if (nearStart && distance > static_cast<uint32_t>(out - origin)) {
      bitbuf = bitbufAtSymbol;
      bitcnt = bitcntAtSymbol;
      in = inAtSymbol;
      end = LoopEnd::tooFar;
      break;
    }
    // The next pass's first entry is looked up before the match copy, so that the lookup
    // does not wait for it.
    VAVAVO_REFILL();
    e = Out::litEntry(tables, bitbuf & LIT_MASK);

    if constexpr (flat) {
      out += sink.copyFlat(origin, out, length, distance, isLiteral);
    } else {
      sink.template copy<checked>(origin, out, distance, length);
      out += length;
    }
  }

  r.bitbuf = bitbuf;
  r.bitcnt = bitcnt;
  r.in = in;
  r.out = out;
  r.e = e;
  return end;
}

}  // namespace decode_loop
