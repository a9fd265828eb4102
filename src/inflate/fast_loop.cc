// The fast decoding loop. It decodes the same table entries as the exact path
// (decodeSymbol, huffman_tables.h); it differs only in how it refills and in its bounds
// checks, which it makes once per pass instead of once per bit or byte. It comes in two
// forms, chosen per block when the block's code is read (flatLoop): one with a path of its
// own for literals, for most data, and a flat one where a literal is a one-byte match, for
// text, where literals and matches alternate unpredictably: both from the one loop body of
// decode_loop.h. Both keep the rules below; a pass of the flat form is one symbol.
//
// Why the loop is safe. It runs on locals: a 64-bit accumulator, the input pointer into the
// buffered file's buffer, and the window position. Each pass starts only when
// - at least PASS_INPUT bytes are buffered, so no load passes the buffer's end and no bit is
//   made up;
// - the count leaves room for 260 bytes (two literals and a longest match), so a pass never
//   cuts a match and leaves no copy pending; when the count, not the ring's end, stops the
//   loop, the same loop body runs on in a checked form that measures each symbol against the
//   count and leaves a match that does not fit to the exact path;
// - the window position is before the window's end: a pass may run up to 259 bytes past it
//   into the slack, which continues the window linearly (no match source can reach the
//   window's start that those bytes stand for, since no distance exceeds 32768). When the
//   loop ends, the window is flushed up to its end and the bytes past it move to its start.
// Limits are computed as positions (offsets from the window's start), and a match's source
// position is taken modulo the ring before a pointer is formed, so no pointer ever points
// outside the window's block.
//
// The bit reading and the loop's body are in decode_loop.h, shared with the marker decoder;
// here the body writes bytes into the ring (RingOutput). On the way out the whole bytes held
// that this call loaded are given back to the input's buffer, so the accumulator holds what
// it held on entry at most (never more than 23 bits) and the byte readers see the input
// exactly where the deflate data stands.
//
// Distances before the member's start. Where the stream interface rejects them
// (rejectFarDistances), they can only occur while the member's output is shorter than
// MAX_DISTANCE; until then the ring has not wrapped since the member started at position 0,
// so a match is too far exactly when its distance exceeds its destination's position. Calls
// made while the history is short run the loop with that test (nearStart), in its form with
// a literal path whatever the block chose; a too-far match ends the loop at its symbol, which
// the exact path then decodes and rejects. Once the history is full the switch is off for
// good and the loops run without the test.
#include "inflate/fast_loop.h"

#include <cstddef>
#include <cstring>

#include "core/byte_order.h"
#include "inflate/decode_loop.h"
#include "inflate/huffman_tables.h"
#include "inflate/inflate.h"
#include "inflate/window.h"
#include "runtime/buffered_file.h"

namespace {

using namespace decode_loop;

// Match copies move whole words and may write up to 31 bytes past the match's end: those
// bytes are either in the slack after the ring or ring bytes older than any distance reaches
// (WINDOW_SIZE), and later output overwrites them before they are delivered.

// Copies a match whose source starts at position `from`, at the far end of the ring (the
// distance reaches back across position 0): the source runs ahead of the destination up to
// the ring's end, then continues from position 0, `distance` bytes behind. An ascending
// word copy of a source that lies ahead never reads a byte it has written. Words read past
// the ring's end come from the slack and are overwritten by the second piece.
inline void copyAcrossStart(uint8_t* window, uint8_t* to, uint32_t from, uint32_t distance,
                            uint32_t length) {
  uint32_t first = WINDOW_SIZE - from;
  if (first >= length) first = length;
  const uint8_t* source = window + from;
  for (uint32_t k = 0; k < first; k += 8) copy8(to + k, source + k);
  if (first < length) copyBehind(to + first, distance, length - first);
}

// The ring position of a match's source: `distance` bytes behind `position`, or, when the
// distance reaches back across position 0, that far behind it from the ring's far end.
inline uint32_t sourcePosition(uint32_t position, uint32_t distance) {
  return distance <= position ? position - distance : position + WINDOW_SIZE - distance;
}

// Copies a match to `out`, its source `distance` bytes back in the ring: behind the
// destination, or, when the distance reaches back across position 0, ahead of it near the
// ring's end. Most matches are a word or more away and lie within the ring from their source
// on: those are moved by whole words in one path whatever their position, so the branch here
// is rare and well predicted. The rest: a short distance, a source behind that runs past the
// ring's end into the slack (which continues the ring there), or a source ahead that runs
// past the end and continues at position 0. Positions, not pointers, until the source is
// known to lie inside the block.
VAVAVO_ALWAYS_INLINE void copyMatch(uint8_t* window, uint8_t* out, uint32_t distance,
                                    uint32_t length) {
  const auto position = static_cast<uint32_t>(out - window);
  const uint32_t from = sourcePosition(position, distance);
  if (distance >= 8 && from + length <= WINDOW_SIZE) {
    copyWords(out, window + from, distance, length);
  } else if (from < position) {
    copyBehind(out, distance, length);
  } else {
    copyAcrossStart(window, out, from, distance, length);
  }
}

// The byte values in order and 64 more bytes, so that the 64 bytes read from a value's own
// place start with that value: the flat loop moves a literal as a one-byte match from here.
constexpr auto BYTE_RUN = [] {
  struct Run {
    uint8_t b[256 + 64];
  } run{};
  for (uint32_t i = 0; i < 256 + 64; ++i) run.b[i] = static_cast<uint8_t>(i);
  return run;
}();

// The byte decoder's output: bytes into the ring. The tables sit at a fixed offset after the
// ring, in the window's block (ensureWindow): addressed from the window, they take no
// registers of their own in the loop.
struct RingOutput : TableReads<WINDOW_SIZE + WINDOW_SLACK + offsetof(DecodeTables, lit),
                               WINDOW_SIZE + WINDOW_SLACK + offsetof(DecodeTables, dist)> {
  using Symbol = uint8_t;
  static uint8_t literal(HuffEntry e) { return static_cast<uint8_t>(e >> 16); }
  // The ring has slack after its end and bytes older than any distance ahead of the write
  // position, so the checked form copies as the unchecked one does.
  template <bool checked>
  VAVAVO_ALWAYS_INLINE void copy(uint8_t* window, uint8_t* out, uint32_t distance,
                                 uint32_t length) {
    copyMatch(window, out, distance, length);
  }
  // The flat form's copy (decodeLoop with flat, chosen for blocks whose code chose it:
  // flatLoop): in text, literals and matches alternate with no pattern a processor could
  // learn, and guessing wrong about every other symbol costs more than the flat path's extra
  // work. A literal is a match of length one whose source is its value in BYTE_RUN; the
  // choice between the two is made with masks and a conditional move. A symbol is copied as
  // four 16-byte moves when that is exact: a literal, or a match of at most 64 bytes at least
  // 16 bytes away (each move reads only bytes written before it) whose source does not run
  // past the ring's end. Longer, nearer or wrapping matches go to copyMatch. Returns the
  // symbol's length.
  VAVAVO_ALWAYS_INLINE uint32_t copyFlat(uint8_t* window, uint8_t* out, uint32_t value,
                                         uint32_t distance, uint32_t isLiteral) {
    // A literal's value carries the literal flag, which the mask clears.
    const uint32_t length = (value & (isLiteral - 1)) + isLiteral;
    const auto position = static_cast<uint32_t>(out - window);
    const uint32_t from = sourcePosition(position, distance);
    // Three tests, each nearly always passed, rather than one test of their combination: a
    // literal passes each one (its distance 0 wraps to the largest value below, its length
    // is 1 and its own position is inside the ring), so none of them depends on whether a
    // literal or a match came.
    if (__builtin_expect(length > 64, 0) || __builtin_expect(distance - 1 < 15, 0) ||
        __builtin_expect(from + length > WINDOW_SIZE, 0)) {
      copyMatch(window, out, distance, length);
    } else {
      // A conditional move, not a branch (a literal's distance is 0, so window + from is
      // the destination then, inside the window either way).
      const uint8_t* const source = isLiteral != 0 ? BYTE_RUN.b + (value & 0xFF) : window + from;
      // Each move reads after the one before it wrote: a match at least 16 bytes away
      // repeats itself as an ascending byte copy would.
      copy16(out, source);
      copy16(out + 16, source + 16);
      copy16(out + 32, source + 32);
      copy16(out + 48, source + 48);
    }
    return length;
  }
};

using ByteRegisters = LoopRegisters<uint8_t>;
using ByteLimits = LoopLimits<uint8_t>;

// The checked loop runs once per call at most, near the count's end: kept out of line, it
// leaves the registers of the unchecked loop as they would be without it.
VAVAVO_NOINLINE LoopEnd decodeCheckedLoop(ByteRegisters& r, uint8_t* const window,
                                          const ByteLimits& limits) {
  RingOutput ring;
  return decodeLoop<RingOutput, true, false>(r, ring, window, window, limits);
}
VAVAVO_NOINLINE LoopEnd decodeCheckedLoopNear(ByteRegisters& r, uint8_t* const window,
                                              const ByteLimits& limits) {
  RingOutput ring;
  return decodeLoop<RingOutput, true, true>(r, ring, window, window, limits);
}

#if defined(VAVAVO_FAST_BMI2)
VAVAVO_TARGET_BMI2 VAVAVO_NOINLINE LoopEnd decodeCheckedLoopBmi2(ByteRegisters& r,
                                                                 uint8_t* const window,
                                                                 const ByteLimits& limits) {
  RingOutput ring;
  return decodeLoop<RingOutput, true, false>(r, ring, window, window, limits);
}
VAVAVO_TARGET_BMI2 VAVAVO_NOINLINE LoopEnd decodeCheckedLoopNearBmi2(ByteRegisters& r,
                                                                     uint8_t* const window,
                                                                     const ByteLimits& limits) {
  RingOutput ring;
  return decodeLoop<RingOutput, true, true>(r, ring, window, window, limits);
}
#endif

using CheckedLoop = LoopEnd (*)(ByteRegisters&, uint8_t*, const ByteLimits&);

// One function for each form of the unchecked loop, so that each is compiled with the
// registers to itself. nearStart: the member's output is still shorter than MAX_DISTANCE and
// far distances are rejected (the header comment); the flat form is not used then.
template <bool flat, bool nearStart, CheckedLoop decodeChecked>
VAVAVO_ALWAYS_INLINE int32_t fastLoop(UnzipState& s, uint32_t room) {
  BufferedFile& file = *s.input;
  const size_t available = inputAvailable(file);
  if (available < PASS_INPUT) return 0;
  if (room < PASS_OUTPUT) return 0;
  uint8_t* const window = s.window;
  if (reinterpret_cast<const uint8_t*>(s.litTables) != window + RingOutput::LIT_OFFSET ||
      reinterpret_cast<const uint8_t*>(s.distTables) != window + RingOutput::DIST_OFFSET) {
    return 0;
  }
  if (s.litBits != LIT_LOOKUP_BITS || s.distBits != DIST_LOOKUP_BITS) return 0;
  // The test by position holds only while the ring has not wrapped since the member began,
  // which a history shorter than the ring guarantees; anything else is left to the exact path.
  if (nearStart && memberHistory(s) != s.windowPos) return 0;

  const uint8_t* const inStart = inputBytes(file);
  // A pass may start anywhere before the window's end and run on into the slack after it;
  // the bytes written there are moved to the window's start when the loop ends.
  uint32_t limit = s.windowPos + (room - PASS_OUTPUT);
  // Whether the count, rather than the ring's end, sets the limit.
  const bool byCount = limit < WINDOW_SIZE - 1;
  if (limit > WINDOW_SIZE - 1) limit = WINDOW_SIZE - 1;
  const ByteLimits limits{inStart + (available - PASS_INPUT), window + limit, s.windowPos + room};
  uint8_t* const outStart = window + s.windowPos;

  // Each pass starts refilled, with the entry of its first symbol already looked up: the
  // previous pass looked it up before its match copy, so the lookup does not wait for it.
  ByteRegisters r{s.bitBuffer, s.bitCount, inStart, outStart, 0};
  enterLoop<RingOutput>(r, window);
  LoopEnd end;
  if constexpr (flat && !nearStart) {
    RingOutput ring;
    end = decodeLoop<RingOutput, false, false, true>(r, ring, window, window, limits);
  } else {
    RingOutput ring;
    end = decodeLoop<RingOutput, false, nearStart>(r, ring, window, window, limits);
  }
  if (end == LoopEnd::limit && byCount) end = decodeChecked(r, window, limits);
  if (end == LoopEnd::endOfBlock) s.state &= STATE_END_OF_BLOCK_MASK;

  // Give back the whole bytes held that this call loaded, so that the input stands where
  // the deflate data does and the accumulator keeps at most what it held on entry.
  uint32_t bitcnt = r.bitcnt & 63;
  const uint8_t* in = r.in;
  auto give = static_cast<uint32_t>(in - inStart);
  if (give > bitcnt / 8) give = bitcnt / 8;
  in -= give;
  bitcnt -= give * 8;
  inputTake(file, static_cast<size_t>(in - inStart));
  s.bitBuffer = static_cast<uint32_t>(r.bitbuf & lowMask(bitcnt));
  s.bitCount = static_cast<uint16_t>(bitcnt);
  auto position = static_cast<uint32_t>(r.out - window);
  if (position >= WINDOW_SIZE) {
    // The wrap: deliver up to the window's end, then move what was written past it to the
    // window's start, where those bytes belong in the ring.
    s.windowPos = static_cast<uint16_t>(WINDOW_SIZE);
    flushWindow(s);
    position -= WINDOW_SIZE;
    std::memcpy(window, window + WINDOW_SIZE, position);
    s.flushPos = 0;
  }
  s.windowPos = static_cast<uint16_t>(position);
  if (end == LoopEnd::invalid) {
    s.lastError = ERR_BAD_DATA;
    return -1;
  }
  return static_cast<int32_t>(r.out - outStart);
}

#if defined(VAVAVO_FAST_BMI2)
// The same loops for processors with BMI2 and AVX2 (shifts and bit-field extraction without
// flag dependencies, 32-byte moves), chosen at run time.
VAVAVO_TARGET_BMI2 int32_t fastLoopBmi2(UnzipState& s, uint32_t room) {
  return fastLoop<false, false, decodeCheckedLoopBmi2>(s, room);
}
VAVAVO_TARGET_BMI2 int32_t fastLoopFlatBmi2(UnzipState& s, uint32_t room) {
  return fastLoop<true, false, decodeCheckedLoopBmi2>(s, room);
}
VAVAVO_TARGET_BMI2 int32_t fastLoopNearBmi2(UnzipState& s, uint32_t room) {
  return fastLoop<false, true, decodeCheckedLoopNearBmi2>(s, room);
}
#endif

}  // namespace

int32_t inflateFast(UnzipState& s, uint32_t room) {
  const bool flat = s.flatLoop != 0;
  const bool near = s.rejectFarDistances != 0 && distancesChecked(s);
#if defined(VAVAVO_FAST_BMI2)
  if (__builtin_cpu_supports("bmi2") && __builtin_cpu_supports("avx2")) {
    if (near) return fastLoopNearBmi2(s, room);
    return flat ? fastLoopFlatBmi2(s, room) : fastLoopBmi2(s, room);
  }
#endif
  if (near) return fastLoop<false, true, decodeCheckedLoopNear>(s, room);
  return flat ? fastLoop<true, false, decodeCheckedLoop>(s, room)
              : fastLoop<false, false, decodeCheckedLoop>(s, room);
}
