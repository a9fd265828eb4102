// The marker decoder: see marker_inflate.h.
//
// Between blocks the decoder's state is a bit position in the input and the symbols written
// so far; each block header is read through a stream record (UnzipState) over a memory view
// of the input, positioned at that bit, and each Huffman-coded block's data through the
// shared loop body (decode_loop.h), entered afresh at a bit position. The loop needs
// PASS_INPUT bytes ahead of each pass; the last few bytes of the input are copied into a
// small buffer followed by zeros, so that the same loop decodes them, and a block whose
// decoding consumed any of those zeros ends after the data: invalid.
//
// Output is linear, so a match inside the symbols written copies from them directly. The
// unchecked loop runs while a pass, with the words a copy writes past its end, fits in the
// capacity; near its end the checked loop copies exactly and stops at a symbol that does
// not fit (MARKER_FULL). Only a distance that reaches before position 0 makes markers; no
// distance can reach further back than 32768 before the start, so none is too far.
#include "inflate/marker_inflate.h"

#include <cstring>

#include "core/byte_order.h"
#include "inflate/bit_reader.h"
#include "inflate/decode_loop.h"
#include "inflate/huffman_tables.h"
#include "inflate/inflate.h"
#include "runtime/buffered_file.h"

namespace {

using namespace decode_loop;

// Copies `length` symbols from `distance` symbols behind `to`, as an ascending copy would.
// Symbols are moved as bytes, two per symbol: a byte copy at twice the distance repeats the
// same symbols. Writes up to COPY_OVERRUN bytes past the end.
VAVAVO_ALWAYS_INLINE void copySymbolsBehind(uint16_t* to, uint32_t distance, uint32_t length) {
  auto* bytes = reinterpret_cast<uint8_t*>(to);
  if (distance >= 4) {
    copyWords(bytes, bytes - 2 * distance, 2 * distance, 2 * length);
  } else {
    copyBehind(bytes, 2 * distance, 2 * length);
  }
}

// A match that reaches `before` symbols before position 0: those become markers, the rest
// copies from position 0 on. Exact (it writes nothing past the match); rare, since only the
// first 32768 symbols can take it.
VAVAVO_NOINLINE void copyWithMarkers(uint16_t* origin, uint16_t* out, uint32_t before,
                                     uint32_t length) {
  const uint32_t markers = before < length ? before : length;
  const uint32_t first = MARKER_BASE + MAX_DISTANCE - before;
  for (uint32_t k = 0; k < markers; ++k) out[k] = static_cast<uint16_t>(first + k);
  for (uint32_t k = markers; k < length; ++k) out[k] = origin[k - markers];
}

// The marker decoder's output for the shared loop: 16-bit symbols into a linear array, the
// tables addressed from their own record. markerEnd is the position after the last symbol
// that may be a marker: a match made of markers, or copied from a source that starts before
// markerEnd, moves it to the match's end.
struct MarkerOutput : TableReads<offsetof(DecodeTables, lit), offsetof(DecodeTables, dist)> {
  using Symbol = uint16_t;
  static uint16_t literal(HuffEntry e) { return static_cast<uint16_t>((e >> 16) & 0xFF); }

  uint32_t markerEnd;

  template <bool checked>
  VAVAVO_ALWAYS_INLINE void copy(uint16_t* origin, uint16_t* out, uint32_t distance,
                                 uint32_t length) {
    const auto position = static_cast<uint32_t>(out - origin);
    const uint32_t end = position + length;
    if (distance > position) {
      copyWithMarkers(origin, out, distance - position, length);
      markerEnd = end;
      return;
    }
    markerEnd = position - distance < markerEnd ? end : markerEnd;
    if (checked) {
      const uint16_t* from = out - distance;
      for (uint32_t k = 0; k < length; ++k) out[k] = from[k];
    } else {
      copySymbolsBehind(out, distance, length);
    }
  }
};

using MarkerRegisters = LoopRegisters<uint16_t>;
using MarkerLimits = LoopLimits<uint16_t>;

// Where a run of the loop reads: `bytes` (the input, or the copy of its tail) and where in
// the input they start, the pointer past which no pass starts, and how many bits of them
// are data.
struct InputSpan {
  const uint8_t* bytes;
  uint64_t startBit;
  const uint8_t* inLimit;
  uint64_t dataBits;
};

// The loop's registers entered at input bit `bit` of `span` (at least 16 bytes readable
// from its byte), with the first entry looked up.
MarkerRegisters enterAt(const InputSpan& span, uint64_t bit, uint16_t* out, const uint8_t* tables) {
  const uint64_t offset = bit - span.startBit;
  const uint8_t* in = span.bytes + offset / 8;
  uint64_t bitbuf = loadLe64(in);
  in += 7;
  const auto skip = static_cast<uint32_t>(offset % 8);
  bitbuf >>= skip;
  MarkerRegisters r{bitbuf, 56 - skip, in, out, 0};
  enterLoop<MarkerOutput>(r, tables);
  return r;
}

uint64_t bitAfter(const InputSpan& span, const MarkerRegisters& r) {
  return span.startBit + static_cast<uint64_t>(r.in - span.bytes) * 8 - (r.bitcnt & 63);
}

// The loop over one span: unchecked while whole passes fit, then checked up to the capacity.
VAVAVO_ALWAYS_INLINE LoopEnd runLoopBody(const InputSpan& span, MarkerRegisters& r,
                                         MarkerOutput& sink, uint16_t* origin,
                                         const uint8_t* tables, uint32_t capacity) {
  const uint32_t margin = PASS_OUTPUT + (COPY_OVERRUN + 1) / 2;
  LoopEnd end = LoopEnd::limit;
  MarkerOutput local = sink;
  if (capacity > margin) {
    const MarkerLimits limits{span.inLimit, origin + (capacity - margin), capacity};
    end = decodeLoop<MarkerOutput, false, false>(r, local, origin, tables, limits);
  }
  if (end == LoopEnd::limit && r.in <= span.inLimit) {
    const MarkerLimits limits{span.inLimit, origin + capacity, capacity};
    end = decodeLoop<MarkerOutput, true, false>(r, local, origin, tables, limits);
  }
  sink = local;
  // A block that fills the output exactly still ends: the checked loop stops before the
  // symbol after the last one that fits, with that symbol's entry looked up and the
  // accumulator refilled, so its end-of-block code can be taken here.
  if (end == LoopEnd::limit && r.in <= span.inLimit &&
      static_cast<uint32_t>(r.out - origin) == capacity) {
    HuffEntry e = r.e;
    uint64_t bitbuf = r.bitbuf;
    uint32_t bitcnt = r.bitcnt;
    if ((e & HUFF_SUBTABLE) != 0) {
      bitbuf >>= e & 63;
      bitcnt -= e;
      e = MarkerOutput::litEntry(tables, (e >> 16) + (bitbuf & lowMask(entryCodeLength(e))));
    }
    if ((e & (HUFF_END_OF_BLOCK | HUFF_SUBTABLE)) == HUFF_END_OF_BLOCK) {
      r.bitbuf = bitbuf >> (e & 63);
      r.bitcnt = bitcnt - e;
      end = LoopEnd::endOfBlock;
    }
  }
  return end;
}

LoopEnd runLoopPlain(const InputSpan& span, MarkerRegisters& r, MarkerOutput& sink,
                     uint16_t* origin, const uint8_t* tables, uint32_t capacity) {
  return runLoopBody(span, r, sink, origin, tables, capacity);
}

#if defined(VAVAVO_FAST_BMI2)
VAVAVO_TARGET_BMI2 LoopEnd runLoopBmi2(const InputSpan& span, MarkerRegisters& r,
                                       MarkerOutput& sink, uint16_t* origin, const uint8_t* tables,
                                       uint32_t capacity) {
  return runLoopBody(span, r, sink, origin, tables, capacity);
}
#endif

LoopEnd runLoop(const InputSpan& span, MarkerRegisters& r, MarkerOutput& sink, uint16_t* origin,
                const uint8_t* tables, uint32_t capacity) {
#if defined(VAVAVO_FAST_BMI2)
  if (__builtin_cpu_supports("bmi2") && __builtin_cpu_supports("avx2")) {
    return runLoopBmi2(span, r, sink, origin, tables, capacity);
  }
#endif
  return runLoopPlain(span, r, sink, origin, tables, capacity);
}

// The input bytes the loop reads in place: a pass starting at the limit loads at most
// PASS_INPUT bytes; entering loads 15. Whatever is left after that is decoded from a copy.
constexpr size_t TAIL_START = PASS_INPUT + 16;
constexpr size_t TAIL_BYTES = TAIL_START + 8;

// Decodes a Huffman-coded block's data from input bit `bit` to its end-of-block code.
// Returns 0 with `bit` and `out` after the block, or MARKER_FULL or ERR_BAD_DATA.
int32_t decodeCodes(const MarkerDecode& d, const uint8_t* tables, MarkerOutput& sink,
                    uint32_t capacity, uint64_t& bit, uint16_t*& out) {
  LoopEnd end = LoopEnd::limit;
  if (d.inputSize - bit / 8 >= TAIL_START) {
    const InputSpan span{d.input, 0, d.input + (d.inputSize - PASS_INPUT),
                         static_cast<uint64_t>(d.inputSize) * 8};
    MarkerRegisters r = enterAt(span, bit, out, tables);
    end = runLoop(span, r, sink, d.out, tables, capacity);
    bit = bitAfter(span, r);
    out = r.out;
    if (end == LoopEnd::endOfBlock) return 0;
    if (end == LoopEnd::invalid) return ERR_BAD_DATA;
    if (r.in <= span.inLimit) return MARKER_FULL;
  }
  // The tail: fewer than TAIL_START bytes from the byte of `bit` on, then zeros. A pass may
  // start up to 8 bytes past the data, where the accumulator cannot hold any bit of it.
  uint8_t tail[TAIL_BYTES + PASS_INPUT + 16] = {};
  const size_t from = static_cast<size_t>(bit / 8);
  const size_t count = d.inputSize - from;
  std::memcpy(tail, d.input + from, count);
  const InputSpan span{tail, static_cast<uint64_t>(from) * 8, tail + count + 8,
                       static_cast<uint64_t>(count) * 8};
  MarkerRegisters r = enterAt(span, bit, out, tables);
  end = runLoop(span, r, sink, d.out, tables, capacity);
  const uint64_t after = bitAfter(span, r);
  if (after - span.startBit > span.dataBits) return ERR_BAD_DATA;
  bit = after;
  out = r.out;
  if (end == LoopEnd::endOfBlock) return 0;
  if (end == LoopEnd::invalid || r.in > span.inLimit) return ERR_BAD_DATA;
  return MARKER_FULL;
}

// Positions the stream record's bit reader at input bit `bit` (within the input).
void readFrom(UnzipState& s, BufferedFile& f, const MarkerDecode& d, uint64_t bit) {
  memoryView(f, d.input + bit / 8, d.inputSize - static_cast<size_t>(bit / 8));
  s.bitBuffer = 0;
  s.bitCount = 0;
  s.padBits = 0;
  const auto partial = static_cast<uint32_t>(bit % 8);
  if (partial != 0) {
    s.bitBuffer = static_cast<uint32_t>(fileGetByte(f)) >> partial;
    s.bitCount = static_cast<uint16_t>(8 - partial);
  }
}

// The input bit the stream record's bit reader stands at.
uint64_t readerBit(const UnzipState& s, const BufferedFile& f, const MarkerDecode& d) {
  return static_cast<uint64_t>(byteSpan(d.input, inputBytes(f))) * 8 + s.padBits - s.bitCount;
}

// A stored block's data: LEN and NLEN from the next byte boundary, then LEN bytes.
int32_t copyStored(UnzipState& s, BufferedFile& f, const MarkerDecode& d, uint32_t capacity,
                   uint64_t& bit, uint16_t*& out) {
  const uint32_t v = readWord32(s);
  if (inputEnded(f)) return ERR_BAD_DATA;
  const uint32_t len = v & 0xFFFF;
  if ((v >> 16) != (len ^ 0xFFFF)) return ERR_BAD_DATA;
  if (inputAvailable(f) < len) return ERR_BAD_DATA;
  if (len > capacity - static_cast<uint32_t>(out - d.out)) return MARKER_FULL;
  const uint8_t* bytes = inputBytes(f);
  for (uint32_t k = 0; k < len; ++k) out[k] = bytes[k];
  out += len;
  inputTake(f, len);
  bit = readerBit(s, f, d);
  return 0;
}

// The position after the last marker among symbols[from, to), or `plainFrom` when there is
// none.
size_t plainStart(const uint16_t* symbols, size_t from, size_t to, size_t plainFrom) {
  constexpr size_t GROUP = 32;
  size_t i = to;
  // Backwards: the last marker is what counts, and it is usually near the end or absent.
  while (i > from) {
    const size_t begin = i - from >= GROUP ? i - GROUP : from;
    uint32_t any = 0;
    for (size_t k = begin; k < i; ++k) any |= symbols[k];
    if (any >= MARKER_BASE) {
      for (size_t k = i; k > begin; --k) {
        if (symbols[k - 1] >= MARKER_BASE) return k;
      }
    }
    i = begin;
  }
  return plainFrom;
}

}  // namespace

int32_t inflateMarkers(MarkerDecode& d) {
  d.produced = 0;
  d.endBit = d.startBit;
  d.lastBlock = false;
  d.firstPlainRun = 0;
  d.markCount = 0;
  d.windowKnown = false;
  d.status = 0;
  if (d.input == nullptr || d.startBit / 8 >= d.inputSize) {
    d.status = ERR_BAD_DATA;
    return d.status;
  }
  const auto capacity = static_cast<uint32_t>(
      d.outCapacity < MARKER_CAPACITY_LIMIT ? d.outCapacity : MARKER_CAPACITY_LIMIT);

  DecodeTables tables;
  BufferedFile f;
  UnzipState s{};
  s.input = &f;
  s.tables = &tables;
  MarkerOutput sink{{}, 0};
  uint64_t bit = d.startBit;
  uint16_t* out = d.out;
  size_t scanned = 0;    // symbols looked at for markers
  size_t plainFrom = 0;  // no marker in [plainFrom, scanned)

  while (!d.lastBlock && bit < d.stopBit && static_cast<uint32_t>(out - d.out) < capacity) {
    if (d.stopOnceWindowKnown) {
      // markerEnd errs on the side of markers (any copy from before it extends it), which on
      // text keeps it near the end for long after the last real marker: the symbols are
      // looked at instead, each once.
      plainFrom = plainStart(d.out, scanned, d.produced, plainFrom);
      scanned = d.produced;
      if (d.produced >= plainFrom + size_t{MAX_DISTANCE}) {
        d.windowKnown = true;
        break;
      }
    }
    if (d.marks != nullptr && d.markCount < d.markCapacity) {
      d.marks[d.markCount++] = BlockMark{bit, d.produced};
    }
    if (bit / 8 >= d.inputSize) {
      d.status = ERR_BAD_DATA;
      break;
    }
    readFrom(s, f, d, bit);
    fillBits(s, 3);
    const uint32_t header = s.bitBuffer & 7u;
    dropBits(s, 3);
    const uint32_t type = header >> 1;
    int32_t r = 0;
    s.state = 0;
    if (bitsOverrun(s) || type == 3) {
      r = ERR_BAD_DATA;
    } else if (type == 0) {
      r = copyStored(s, f, d, capacity, bit, out);
    } else {
      r = type == 1 ? setUpFixedBlock(s) : readDynamicHeader(s);
      if (r < 0) {
        r = ERR_BAD_DATA;
      } else {
        bit = readerBit(s, f, d);
        r = decodeCodes(d, reinterpret_cast<const uint8_t*>(&tables), sink, capacity, bit, out);
      }
    }
    if (r != 0) {
      d.status = r;
      break;
    }
    d.produced = static_cast<size_t>(out - d.out);
    d.endBit = bit;
    d.lastBlock = (header & 1u) != 0;
  }
  d.firstPlainRun = sink.markerEnd < d.produced ? sink.markerEnd : d.produced;
  if (d.windowKnown) d.firstPlainRun = plainFrom;
  return d.status;
}

void resolveMarkers(const uint16_t* symbols, size_t count, const uint8_t* window, uint8_t* bytes) {
  // One table for bytes and markers alike: a symbol is its index, so that a stretch where
  // markers and bytes alternate costs one load per symbol and no branch to mispredict.
  uint8_t table[MARKER_BASE + MAX_DISTANCE];
  for (uint32_t v = 0; v < MARKER_BASE; ++v) table[v] = static_cast<uint8_t>(v);
  std::memcpy(table + MARKER_BASE, window, MAX_DISTANCE);
  // Runs of plain bytes are the rule once the first 32 KiB are past: a group without a
  // marker is narrowed with no load per symbol, which the compiler does in vector registers.
  constexpr size_t GROUP = 32;
  size_t i = 0;
  for (; i + GROUP <= count; i += GROUP) {
    uint32_t any = 0;
    for (size_t k = 0; k < GROUP; ++k) any |= symbols[i + k];
    if (any < MARKER_BASE) {
      for (size_t k = 0; k < GROUP; ++k) bytes[i + k] = static_cast<uint8_t>(symbols[i + k]);
      continue;
    }
    for (size_t k = 0; k < GROUP; ++k) bytes[i + k] = table[symbols[i + k]];
  }
  for (; i < count; ++i) bytes[i] = table[symbols[i]];
}
