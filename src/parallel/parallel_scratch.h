// One deflate stream decoded on several threads without an index: the compressed bytes are
// cut into chunks of about `chunkBytes`; chunk 0 starts at the stream's first block, every
// later chunk at the first block start the block finder sees in its range (block_finder.h).
// Each chunk is decoded with its unknown history as markers (inflate/marker_inflate.h) only
// until its own output makes the history known (a block boundary after 32 KiB free of
// markers); from there the ordinary byte decoder goes on, from that window, up to the first
// block boundary at or after its range's end. The markers of the first stretch are replaced
// once the output before the chunk is known.
//
// What is handed out is only ever what the one-thread decoder gives: a chunk's output is used
// only when its first block starts exactly where the output handed out so far ended (its
// start read from the previous chunk's real end, never from the finder alone); a chunk that
// does not join so (a false start, no start found, a chunk too large for its buffer) is
// decoded instead by the ordinary decoder from where the output ended, up to the first
// boundary at or after the chunk's range. The decoding ahead stops, and hands the rest back to
// its caller's serial decoder, at the first doubt it cannot settle this way: data the ordinary
// decoder refuses, a distance that reaches before the stream's start, the stream's last
// block. The hand-off (ScratchHandoff) is a block boundary with its window and CRC register,
// plus the count of bytes after it that were already handed out, so that the serial decoder
// meets every fault at the place and with the code it would have met alone.
//
// The delivering thread (the caller's) only joins: it checks a decoded chunk's start against
// the output so far and resolves the chunk's last 32 KiB, which become the next chunk's
// window; replacing the rest of the markers and the chunk's CRC are left to any thread, so
// that the one serial step per chunk costs about 32 KiB of work.
//
// Recording an index (scratchRecordIndex): the delivering thread adds a checkpoint, in output
// order, at each block boundary whose whole state it knows once the output before it has been
// handed out, the first such boundary at or after each spacing step: a joined chunk's start
// (the join front's window, the CRC register of the output before it), the boundaries the
// ordinary decoder meets in a chunk decoded as bytes (kept by the decoding thread with their
// offset and CRC register within the chunk, at most one per eighth of the spacing, so that a
// few are kept per chunk; the window is the chunk's own bytes), and every boundary of the
// ordinary decoder's stretches. Each is a boundary the stream's decoding passes, with the
// output, window and CRC register that decoding has there.
//
// Memory: threads + 2 chunk slots of `symbolLimit` 16-bit symbols and as many bytes (3 bytes
// per symbol), a 32 KiB window and one ordinary decoder's window and tables each (and 64 KiB
// for the boundaries the marker decoding reports while an index is recorded), and one more
// such decoder for the delivering thread; nothing grows with the input but the index. A chunk whose
// output would pass symbolLimit ends early (at a block boundary) or is left to the ordinary
// decoder, which streams.
#pragma once

#include <cstddef>
#include <cstdint>

struct ScratchSettings {
  uint32_t threads;    // decoding threads in all, the caller's included (>= 2)
  size_t chunkBytes;   // compressed bytes per chunk
  size_t symbolLimit;  // output symbols a chunk may hold
};

// Where the serial decoder takes over: a block boundary (`inputBit` from data[0]) with the
// `windowLength` bytes of output before it and the CRC register of the `output` bytes before
// it; `skip` bytes after it were handed out already.
struct ScratchHandoff {
  uint64_t inputBit;
  uint64_t output;
  uint32_t crc;
  uint32_t windowLength;
  const uint8_t* window;
  uint64_t skip;
};

// What the stages cost, for the benchmark's model: nanoseconds of thread time summed over
// threads.
struct ScratchTimes {
  uint64_t finding;    // block finding (any thread)
  uint64_t markers;    // decoding with markers, narrowing the plain part, its CRC (any thread)
  uint64_t bytes;      // decoding a chunk's rest as bytes once its window is known (any thread)
  uint64_t replacing;  // replacing the markers before the last 32 KiB, the CRC (any thread)
  uint64_t handoff;    // joining: the last 32 KiB resolved into the next window (one thread)
  uint64_t serial;     // stretches decoded by the ordinary decoder (the delivering thread)
  uint64_t chunks;     // stretches delivered: chunks joined, and the ordinary decoder's
  uint64_t joined;     // chunks whose marker output was used
  uint64_t switched;   // chunks decoded as bytes after their first stretch (used or not)
};

struct ScratchDecode;
struct Index;

// Decoding of the deflate stream whose first block header is at `startBit` of data (size
// bytes, all of them kept by the caller until release; what follows the stream may follow).
// Absent when out of memory. Starts threads only at the first read.
ScratchDecode* scratchStart(const uint8_t* data, size_t size, uint64_t startBit,
                            const ScratchSettings& settings, uint32_t crcRegister);
// From the first read on, checkpoints of member `member` of `index` (this stream is that
// member's deflate data; its output starts at the member's output offset) are appended to `index`
// as the output is handed out; the index must end at or before the stream's start and its next
// checkpoint be due after it. Before the first read only.
void scratchRecordIndex(ScratchDecode& d, Index* index, uint32_t member);
// Whether recording stopped because memory ran out (the index is then left as it was then).
bool scratchIndexFailed(const ScratchDecode& d);
// Whether checkpoints are being recorded.
bool scratchRecording(const ScratchDecode& d);
// Copies up to size bytes of output: the count, 0 once the decoding ahead stopped (then see
// scratchHandoff). Never fails: what it cannot decode is the serial decoder's.
size_t scratchRead(ScratchDecode& d, uint8_t* out, size_t size);
// Only after scratchRead returned 0 with size > 0.
const ScratchHandoff& scratchHandoff(const ScratchDecode& d);
// Stops the decoding ahead where the output handed out so far ends (for a caller that wants
// its serial decoder back there, say to seek) and returns that hand-off.
const ScratchHandoff& scratchStopHere(ScratchDecode& d);
// The CRC register over everything handed out so far.
uint32_t scratchCrcRegister(const ScratchDecode& d);
// The input byte where the block of the next byte to hand out starts, or nearby.
uint64_t scratchInputByte(const ScratchDecode& d);
// The stage times so far (the threads may still add to them).
ScratchTimes scratchTimes(ScratchDecode& d);
// Stops and joins the threads (each finishes the chunk it decodes) and frees everything.
// Accepts absent.
void scratchRelease(ScratchDecode* d);
