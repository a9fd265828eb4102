// The one record of decoding state. Every operation of the library reads and writes it
// directly; the six exports work on a single zero-initialised instance in static storage
// (`globalState`), so every caller shares one stream, while tests make records of their own.
//
// Field widths are part of the design: counts within one read are 16-bit, totals, recorded
// sizes and CRCs 32-bit. A block decoder's result is int32_t so that a full read of 65535
// bytes stays apart from -1 until the export takes the low 16 bits.
#pragma once

#include <cstdint>

struct BufferedFile;

// State flags: the bits of UnzipState::state.
inline constexpr uint8_t STATE_BLOCK_KIND = 0x03;  // 0 none, else the deflate block type + 1
inline constexpr uint8_t BLOCK_STORED = 1;
inline constexpr uint8_t BLOCK_FIXED = 2;
inline constexpr uint8_t BLOCK_DYNAMIC = 3;
inline constexpr uint8_t STATE_COPY_PENDING = 0x10;
inline constexpr uint8_t STATE_BLOCK_READY = 0x20;
inline constexpr uint8_t STATE_HEADER_DONE = 0x40;
inline constexpr uint8_t STATE_LAST_BLOCK = 0x80;
// Ending a block keeps only these two flags, so the block kind returns to 0.
inline constexpr uint8_t STATE_END_OF_BLOCK_MASK = STATE_HEADER_DONE | STATE_LAST_BLOCK;

// The one status of a stream (UnzipState::status): whether it can go on and what its next
// read does. Every transition is made in one place, named here.
enum class StreamStatus : uint8_t {
  idle = 0,       // no stream: a zero record, or closed (finishStream)
  headerPending,  // opened; the container header is not yet accepted (startStream)
  betweenBlocks,  // the header accepted, or a block ended that was not the last; the next
                  // read starts with a block header (readContainerHeader, inflateBlocks)
  inBlock,        // a block header was read; its decoder runs until the block ends
                  // (inflateBlocks)
  ended,          // the last block ended: reads give 0, the close verifies (inflateBlocks)
  failed,         // a read failed on the data: every later read and the close fail
                  // (readInflated)
  cutShort,       // the same, because the deflate data ends before its last block does
                  // (readInflated)
  lost,           // VAVAVOFREE released the window (and tables) of a stream whose header was
                  // accepted: it can only fail (releaseBuffers)
};

// Container formats (values of UnzipState::format).
inline constexpr uint8_t FORMAT_DETECT = 0;
inline constexpr uint8_t FORMAT_PKZIP = 1;
inline constexpr uint8_t FORMAT_GZIP = 2;

// Last-error codes, indexes into errorMessages.
inline constexpr int16_t ERR_UNINITIALIZED = 0;
inline constexpr int16_t ERR_NO_MEMORY = 1;
inline constexpr int16_t ERR_BAD_MAGIC = 2;
inline constexpr int16_t ERR_BAD_METHOD = 3;
inline constexpr int16_t ERR_HEADER_EOF = 4;
inline constexpr int16_t ERR_BAD_DATA = 5;
inline constexpr int16_t ERR_DATA_LEFT = 6;
inline constexpr int16_t ERR_SIZE_MISMATCH = 7;
inline constexpr int16_t ERR_BAD_CRC = 8;
inline constexpr int16_t ERR_WRITE = 9;
inline constexpr int16_t ERR_INTERNAL = 10;
inline constexpr int ERROR_MESSAGE_COUNT = 11;

extern const char* const errorMessages[ERROR_MESSAGE_COUNT];

// The deflate window: no distance reaches further back.
inline constexpr uint32_t MAX_DISTANCE = 32768;
// The sliding window, the dictionary and the only output buffer: a ring of the last
// WINDOW_SIZE output bytes, 4096 more than a distance reaches, so that the bytes just ahead of
// the write position are always older than any match can refer to. A match copy may then
// write whole words up to 31 bytes past its end without saving what was there.
inline constexpr uint32_t WINDOW_SIZE = MAX_DISTANCE + 4096;
// Bytes allocated after the ring: the fast loop may write up to 259 bytes past the ring's
// end before it wraps, and a match copy that moves whole words up to 31 bytes past its own
// end.
inline constexpr uint32_t WINDOW_SLACK = 320;

// One decoding table entry: see inflate/huffman_tables.h for its layout.
using HuffEntry = uint32_t;

struct DecodeTables;

struct UnzipState {
  // Stream and container.
  BufferedFile* openedFile;  // opened by VAVAVOOPEN, closed by VAVAVOCLOSE (handle kept)
  BufferedFile* input;       // the file the decoder reads; absent when no stream is open
  uint8_t format;
  uint8_t state;
  uint16_t method;
  uint16_t headerFlags;
  uint32_t expectedCrc;
  uint32_t expectedSize;
  int16_t lastError;

  // Buffers.
  uint8_t* window;
  HuffEntry* litTables;
  HuffEntry* distTables;
  uint16_t litBits;
  uint16_t distBits;

  // Positions and counters.
  uint16_t windowPos;
  uint16_t flushPos;
  uint8_t* outCursor;
  uint32_t outTotal;
  uint16_t copyLength;
  uint16_t copySource;
  uint16_t storedLeft;
  // Stored bytes delivered during the current read straight to the caller, the last ones
  // just before outCursor, that the window has not been given yet (at most MAX_DISTANCE
  // count; 0 between reads). See settleStoredHistory.
  uint32_t historyOwed;

  // Bit reader and CRC.
  uint32_t bitBuffer;
  uint16_t bitCount;
  uint32_t crc;

  // End of input inside the deflate data: how many of the bits held in bitBuffer are zero
  // bits supplied by a fill that found no byte (always the top padBits of the bitCount).
  // Consuming one of them means the stream is cut short; see bit_reader.h.
  uint16_t padBits;
  StreamStatus status;
  // The fast loop's form for the current block, chosen from its code: 1 the flat form (text),
  // 0 the one with a path for literals. See fast_loop.cc.
  uint8_t flatLoop;
  // Whether a distance that reaches before the first byte of the current member (gzip
  // member, zip entry, raw deflate stream) is invalid data: set by the stream interface for
  // each member; the six exports leave it clear, and such a distance copies zeros from the
  // cleared window there. Cleared for good once the member's output reaches MAX_DISTANCE
  // (distancesChecked, inflate.h), so the decoders test it only while the history is short.
  uint8_t rejectFarDistances;

  // The one table set (literal/length, distance, code-length), held in the window's block.
  // litTables and distTables point into it while a Huffman-coded block is set up, and are
  // absent otherwise.
  DecodeTables* tables;

  // Nonzero: the block loop returns as soon as a block ends, so that its caller can note the
  // boundary (an index's checkpoint) before any bit of the next block is read. See
  // inflate/block_boundary.h.
  uint8_t stopAtBlockEnd;
};

// The instance that the six exports use.
UnzipState& globalState();
